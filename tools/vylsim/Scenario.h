// Scenario files: the shell's commands, one a line, with the outcomes they must show.
//
//   # text            a step of the story (printed as a heading)
//   COMMAND           a shell command (see `help`)
//   expect TEXT       the last command's output holds TEXT
//   expect-not TEXT   ... does not hold it
//   expect-exit N     the last command's exit code is N (without it, a non-zero code is a mismatch)
//   #! level N        (at the top) a fresh machine's controller is at security level N
//   #! release1x A,F  (at the top) a fresh machine carries release 1.x's firmware policy
#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "SimPc.h"

namespace vylsim {

// The text of the scenario file `path`; nullopt with `error` set when it cannot be read (a
// directory is no file).
std::optional<std::string> ReadScenario(const std::filesystem::path& path, std::string& error);

// Applies the scenario's `#!` lines to the options of a fresh machine; false with `error` set
// when one is not understood.
bool ApplyHeader(const std::string& scenario, PcOptions& options, std::string& error);

// Plays `in` on a booted PC; stops at the first mismatch, which goes to `err`. 0 all matched, 1 a
// mismatch.
int RunScenario(SimPc& pc, std::istream& in, const std::string& name, std::ostream& out, std::ostream& err);

}  // namespace vylsim
