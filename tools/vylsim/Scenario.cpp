/*
 * Reads scenario files and plays them against a SimPc. The `#!` lines are handled apart from the
 * play: ApplyHeader puts them into the options a fresh machine starts with, and RunScenario skips
 * them. RunScenario feeds the remaining commands to Execute one by one, keeps the output and exit
 * code of the last one, and holds the `expect` lines that follow against them.
 */
#include "Scenario.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "CommandLine.h"

namespace vylsim {
namespace {

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

std::optional<std::string> ReadScenario(const std::filesystem::path& path, std::string& error) {
    std::error_code ec;
    std::ifstream file;
    // Opening a directory as a stream can succeed on some systems, so the file type is tested
    // first and the stream stays closed for anything but a regular file.
    if (std::filesystem::is_regular_file(path, ec)) file.open(path, std::ios::binary);
    std::string text;
    if (file.is_open()) text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!file.is_open() || file.bad()) {
        error = "cannot read the scenario '" + path.string() + "'";
        return std::nullopt;
    }
    return text;
}

bool ApplyHeader(const std::string& scenario, PcOptions& options, std::string& error) {
    std::istringstream in(scenario);
    bool top = true;
    for (std::string raw; std::getline(in, raw);) {
        const std::string line = Trim(raw);
        if (line.rfind("#!", 0) != 0) {
            // Blank lines keep the header open; the first other line, a plain `#` comment
            // included, closes it, and a `#!` line after that is an error.
            top = top && line.empty();
            continue;
        }
        if (!top) {
            error = "header line '" + line + "' is not at the top";
            return false;
        }
        std::istringstream words(line.substr(2));
        std::string key, value;
        words >> key >> value;
        std::string rest;
        if (words >> rest) {
            error = "unexpected '" + rest + "' in header line '" + line + "'";
            return false;
        }
        if (key == "level") {
            const auto level = ParseLevel(value);
            if (!level) {
                error = "level takes 0, 1, 2 or 3, not '" + value + "'";
                return false;
            }
            options.securityLevel = *level;
        } else if (key == "release1x") {
            options.release1x = ParseRelease1x(value);
            if (!options.release1x) {
                error = "release1x takes two numbers of 32 bits, ALLOW_ANY,FIRST_DEPTH, not '" + value + "'";
                return false;
            }
        } else {
            error = "unknown header line '" + line + "'";
            return false;
        }
    }
    return true;
}

int RunScenario(SimPc& pc, std::istream& in, const std::string& name, std::ostream& out, std::ostream& err) {
    std::string last;
    std::string lastCommand;
    int lastCode = 0;
    // True while no exit code is waiting to be checked. A command sets it to false and
    // `expect-exit` sets it back, so a non-zero code is allowed only if the scenario names it.
    bool codeChecked = true;
    int lineNumber = 0;
    auto mismatch = [&](const std::string& what) {
        out << std::flush;
        err << name << ":" << lineNumber << ": mismatch: " << what << '\n';
        if (!lastCommand.empty()) err << "  after: " << lastCommand << '\n';
        return 1;
    };
    auto checkCode = [&] {
        if (!codeChecked && lastCode != 0) return false;
        return true;
    };
    for (std::string raw; std::getline(in, raw);) {
        ++lineNumber;
        const std::string line = Trim(raw);
        if (line.empty() || line.rfind("#!", 0) == 0) continue;
        if (line[0] == '#') {
            // The code is checked where the next step begins, since `expect-exit` may stand after
            // several `expect` lines. Checking before the heading is printed keeps the failure
            // under the step it belongs to.
            if (!checkCode()) return mismatch("exit code " + std::to_string(lastCode));
            out << "\n== " << Trim(line.substr(1)) << '\n';
            continue;
        }
        if (line.rfind("expect-exit ", 0) == 0) {
            codeChecked = true;
            // Compared as text, so `expect-exit 01` does not match code 1.
            if (std::to_string(lastCode) != Trim(line.substr(12)))
                return mismatch("exit code " + std::to_string(lastCode) + ", expected " +
                                Trim(line.substr(12)));
            continue;
        }
        if (line.rfind("expect-not ", 0) == 0) {
            const std::string text = Trim(line.substr(11));
            // `last` holds one command's output, so text printed by an earlier command neither
            // satisfies nor breaks an expectation.
            if (last.find(text) != std::string::npos) return mismatch("\"" + text + "\" is in the output");
            continue;
        }
        if (line.rfind("expect ", 0) == 0) {
            const std::string text = Trim(line.substr(7));
            if (last.find(text) == std::string::npos)
                return mismatch("\"" + text + "\" is not in the output");
            continue;
        }
        if (!checkCode()) return mismatch("exit code " + std::to_string(lastCode));
        std::ostringstream buffer;
        out << "> " << line << '\n';
        lastCommand = line;
        lastCode = pc.Execute(line, buffer);
        codeChecked = false;
        last = buffer.str();
        out << last << std::flush;
        if (pc.Quit()) break;
    }
    // The last command has no follower to trigger the check, so it is made here, also after
    // `quit`.
    if (!checkCode()) return mismatch("exit code " + std::to_string(lastCode));
    // The end of the input ends a running watch.
    std::ostringstream rest;
    pc.EndOfInput(rest);
    out << rest.str() << std::flush;
    return 0;
}

}  // namespace vylsim
