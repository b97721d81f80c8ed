// The DMTF date-time text of WMI: yyyymmddHHMMSS.mmmmmmsUUU (sUUU: the offset from UTC in minutes)
// or, for intervals, ddddddddHHMMSS.mmmmmm:000. Any field may be all asterisks (a wildcard).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::dmtf {

inline constexpr std::size_t kLength = 25;

// Whether the text is a well-formed date-time or interval.
bool IsValid(std::wstring_view text);

// Microseconds since 1970-01-01 00:00 UTC (date-times) or the interval's length; nothing for a
// malformed text or one with wildcards.
std::optional<long long> ToMicroseconds(std::wstring_view text);

// The UTC date-time text of a time (offset +000), years 0000-9999.
std::wstring FormatUtc(std::chrono::sys_time<std::chrono::microseconds> t);

// Whether the text is an interval (its separator is ':').
inline bool IsInterval(std::wstring_view text) {
    return text.size() == kLength && text[21] == L':';
}

}  // namespace platform::dmtf
