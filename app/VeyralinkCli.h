// The `veyralink` commands over a VeyralinkClient: plain tables, --json, errors on the error
// stream with exit code 1 (2 for a command line that is not understood).
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace veyralink {

struct CliContext {
    std::ostream& out;
    std::ostream& err;
    // Asks the user a question and returns the answer; nullptr when nobody can be asked.
    std::function<std::optional<std::string>(const std::string& question)> ask;
    // `watch` returns once this holds (checked between events; nullptr: only --count ends it).
    std::function<bool()> stopRequested;
    // The output is a terminal: progress redraws one line.
    bool terminal = false;
};

// `args` are the words after the program name.
int RunCli(const std::vector<std::string>& args, CliContext& context);

// The usage text of `veyralink`, or of one command.
std::string CliUsage(const std::string& command = {});

}  // namespace veyralink
