// vylsim's command line: the command, its options and its arguments, checked before anything runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SimPc.h"

namespace vylsim {

struct CommandLine {
    std::string command = "demo";
    std::optional<std::filesystem::path> machine;
    std::optional<unsigned> level;
    std::optional<std::pair<DWORD, DWORD>> release1x;
    std::vector<std::string> arguments;  // the scenario file of `run`
    bool help = false;
};

// A security level: one digit, 0 to 3.
std::optional<unsigned> ParseLevel(const std::string& text);
// Release 1.x's policy: two decimal 32-bit numbers, ALLOW_ANY,FIRST_DEPTH, nothing else.
std::optional<std::pair<DWORD, DWORD>> ParseRelease1x(const std::string& text);

// `args` are the words after the program name; nullopt with `error` (one sentence) when they are
// not understood.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& error);

// VYL_MACHINE names the machine's directory when the command takes one and --machine is not given.
void MachineFromEnvironment(CommandLine& line);

// --level, --release1x and the demo set up a fresh machine; on a directory that holds one already
// they would do nothing (the demo's story would not hold). The sentence that says so, or nullopt.
std::optional<std::string> FreshMachineOptionProblem(const CommandLine& line);

}  // namespace vylsim
