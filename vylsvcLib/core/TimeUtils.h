// The machine's time of day in whole seconds since 1970-01-01 UTC.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/machine.h"

inline std::int64_t CurrentTime64() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               platform::CurrentMachine().clock().WallNow().time_since_epoch())
        .count();
}
