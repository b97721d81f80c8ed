// Helpers for tests and the host tool: a fresh machine, fast clocks.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/machine.h"

namespace platform::testing {

// Replaces the process's machine with a new, empty one and returns it.
inline Machine& FreshMachine(std::optional<std::filesystem::path> stateDirectory = std::nullopt,
                             double durationScale = 1.0) {
    Machine& m = ResetMachine(std::move(stateDirectory));
    m.clock().SetDurationScale(durationScale);
    return m;
}

}  // namespace platform::testing
