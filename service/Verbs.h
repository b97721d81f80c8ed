// The command-line verbs, in the order the process entry compares them with its first argument.
#pragma once

#include <array>

struct CommandLineVerb {
    const wchar_t* name;
    void (*run)();
};

const std::array<CommandLineVerb, 6>& CommandLineVerbs();
