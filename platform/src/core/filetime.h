// FILETIME counts (100 ns steps since 1601-01-01 UTC) to and from the wall clock.
#pragma once

#include <chrono>
#include <ratio>

namespace platform::detail {

using FileTimeTicks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;

inline constexpr std::chrono::sys_days kFileTimeEpoch{std::chrono::year{1601} / std::chrono::January / 1};

// Rounds to 100 ns first: the span from 1601 in nanoseconds does not fit in 64 bits.
template <class Duration>
long long ToFileTime(std::chrono::sys_time<Duration> t) {
    return (std::chrono::floor<FileTimeTicks>(t) - kFileTimeEpoch).count();
}

inline std::chrono::sys_time<FileTimeTicks> FromFileTime(long long ticks) {
    return kFileTimeEpoch + FileTimeTicks{ticks};
}

}  // namespace platform::detail
