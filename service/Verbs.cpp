#include "Verbs.h"

#include <stdexcept>

namespace {

// SEAM: the installation, task and migration verbs are not built yet. Until each one replaces its
// entry below, running it fails (the process entry logs the exception and exits with 1); it never
// claims a success it did not have.
[[noreturn]] void VerbNotBuilt() {
    throw std::logic_error("This command-line verb is not available in this build");
}

}  // namespace

const std::array<CommandLineVerb, 6>& CommandLineVerbs() {
    static const std::array<CommandLineVerb, 6> verbs{{
        {L"install", VerbNotBuilt},
        {L"ScheduleTasks", VerbNotBuilt},
        {L"UnScheduleTasks", VerbNotBuilt},
        {L"ConditionalServiceStart", VerbNotBuilt},
        {L"SaveFwPolicyFrom1.xToFile", VerbNotBuilt},
        {L"ReadFwPolicyFromFileIntoRegistry", VerbNotBuilt},
    }};
    return verbs;
}
