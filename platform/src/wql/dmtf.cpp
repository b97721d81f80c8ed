/*
 * Reads and writes 25-character date texts. Split cuts a text at fixed offsets into eight numbers
 * and refuses a bad shape or range; IsValid reports only whether that worked, while ToMicroseconds
 * turns the numbers into a single count. A wildcard field travels as -1, which passes validation
 * but stops the conversion. FormatUtc goes the other way without using Split, and no changing
 * state is shared between calls.
 */
#include "dmtf.h"

#include <cstdio>

namespace platform::dmtf {
namespace {

bool Digit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

// Reads a field of `n` characters at `at`: digits (value returned), all asterisks (-1) or bad (-2).
long long Field(std::wstring_view s, std::size_t at, std::size_t n) {
    // Field digits carry no sign, so -1 and -2 can't clash with a value read. A mix such as `1*`
    // clears both flags and gives -2.
    bool stars = true, digits = true;
    long long v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] != L'*') stars = false;
        if (!Digit(s[i]))
            digits = false;
        else
            v = v * 10 + (s[i] - L'0');
    }
    if (digits) return v;
    return stars ? -1 : -2;
}

struct Parts {
    long long f[8];  // year/days, month, day, hour, minute, second, micro, offset
    bool wildcard = false;
    bool interval = false;
};

std::optional<Parts> Split(std::wstring_view s) {
    // The length test must stay first: the fixed indexes below reach up to 24.
    if (s.size() != kLength || s[14] != L'.') return std::nullopt;
    Parts p;
    p.interval = s[21] == L':';
    if (!p.interval && s[21] != L'+' && s[21] != L'-') return std::nullopt;
    // Pairs are {start, length}. A zero length marks a field that intervals lack, which is stored
    // as 0.
    static const std::size_t dateLayout[8][2] = {{0, 4},  {4, 2},  {6, 2},  {8, 2},
                                                 {10, 2}, {12, 2}, {15, 6}, {22, 3}};
    static const std::size_t intervalLayout[8][2] = {{0, 8},  {0, 0},  {0, 0},  {8, 2},
                                                     {10, 2}, {12, 2}, {15, 6}, {22, 3}};
    const auto& layout = p.interval ? intervalLayout : dateLayout;
    for (int i = 0; i < 8; ++i) {
        if (layout[i][1] == 0) {
            p.f[i] = 0;
            continue;
        }
        long long v = Field(s, layout[i][0], layout[i][1]);
        if (v == -2) return std::nullopt;
        if (v == -1) p.wildcard = true;
        p.f[i] = v;
    }
    if (p.interval && p.f[7] != 0) return std::nullopt;
    // Lets a wildcard (-1) through whatever the range.
    auto in = [](long long v, long long lo, long long hi) { return v == -1 || (v >= lo && v <= hi); };
    if (!p.interval && (!in(p.f[1], 1, 12) || !in(p.f[2], 1, 31))) return std::nullopt;
    if (!in(p.f[3], 0, 23) || !in(p.f[4], 0, 59) || !in(p.f[5], 0, 60)) return std::nullopt;
    return p;
}

// Days since 1970-01-01; a day past the month's end counts on into the next month.
long long DaysFromCivil(long long y, long long m, long long d) {
    using namespace std::chrono;
    const year_month_day first{year{static_cast<int>(y)}, month{static_cast<unsigned>(m)}, day{1}};
    return (sys_days{first} + days{d - 1}).time_since_epoch().count();
}

}  // namespace

bool IsValid(std::wstring_view text) {
    return Split(text).has_value();
}

std::optional<long long> ToMicroseconds(std::wstring_view text) {
    auto p = Split(text);
    if (!p || p->wildcard) return std::nullopt;
    const long long* f = p->f;
    long long seconds = f[3] * 3600 + f[4] * 60 + f[5];
    // The largest interval, 99999999 days and a full day of seconds, is about 8.64e18 microseconds
    // and still fits a signed 64-bit value.
    if (p->interval) return (f[0] * 86400 + seconds) * 1000000 + f[6];
    long long days = DaysFromCivil(f[0], f[1], f[2]);
    // The offset is subtracted to reach UTC: 12:00 with +060 becomes 11:00.
    long long offsetMinutes = text[21] == L'-' ? -f[7] : f[7];
    return (days * 86400 + seconds - offsetMinutes * 60) * 1000000 + f[6];
}

std::wstring FormatUtc(std::chrono::sys_time<std::chrono::microseconds> t) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the time of day non-negative before 1970: -1
    // microsecond gives 19691231235959.999999+000.
    const sys_days date = floor<days>(t);
    const year_month_day ymd{date};
    const hh_mm_ss<microseconds> time{t - date};
    wchar_t text[32];
    std::swprintf(text, 32, L"%04d%02u%02u%02d%02d%02d.%06lld+000", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()),
                  static_cast<long long>(time.subseconds().count()));
    return text;
}

}  // namespace platform::dmtf
