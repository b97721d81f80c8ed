/*
 * Converts text between wide strings, UTF-8 and UTF-16, and offers ASCII-only case folding and
 * comparison, with Win32-style functions on top. Wide characters are treated as whole code points,
 * so a wide string holds no surrogate pairs after a conversion. The converters do not fail: bad
 * input turns into the replacement character. The Win32 functions check their arguments, convert
 * the whole text into a temporary string, then let one helper measure or copy it, reporting
 * failure as 0 plus SetLastError.
 */
#include "platform/strings.h"

#include <cstring>

#include "platform/errors.h"

namespace platform {
namespace {

bool IsValidScalar(std::uint32_t cp) {
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
    // Replacing a bad value before the length is chosen keeps the output well-formed whatever the
    // caller passes.
    if (!IsValidScalar(cp)) cp = kReplacementChar;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC takes this branch and gives E2 82 AC: the top 4 bits, the middle 6 and the low 6.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at text[i]; advances i. Malformed input yields U+FFFD and consumes
// the maximal invalid prefix (at least one byte), so decoding always terminates.
std::uint32_t DecodeUtf8(std::string_view text, std::size_t& i, bool& valid) {
    auto b0 = static_cast<std::uint8_t>(text[i]);
    valid = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra;
    std::uint32_t cp;
    // The smallest value that needs this many bytes, kept to reject overlong forms after decoding.
    std::uint32_t min;
    // C0 and C1 could begin only overlong forms, and F5 upward would exceed U+10FFFF, so these
    // lead bytes fall to the last branch along with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        valid = false;
        return kReplacementChar;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= text.size() || (static_cast<std::uint8_t>(text[j]) & 0xC0) != 0x80) {
            // Stops on the offending byte without consuming it, so it is decoded afresh: E2 82 41
            // gives U+FFFD and then 'A'.
            i = j;
            valid = false;
            return kReplacementChar;
        }
        cp = (cp << 6) | (static_cast<std::uint8_t>(text[j]) & 0x3F);
    }
    i = j;
    // Catches sequences whose bytes have the right shape but a wrong value: E0 80 80 decodes to 0,
    // below 0x800, and ED A0 80 decodes to the surrogate 0xD800.
    if (cp < min || !IsValidScalar(cp)) {
        valid = false;
        return kReplacementChar;
    }
    return cp;
}

}  // namespace

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) AppendUtf8(out, static_cast<std::uint32_t>(c));
    return out;
}

std::wstring Utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    bool valid;
    for (std::size_t i = 0; i < text.size();) out.push_back(static_cast<wchar_t>(DecodeUtf8(text, i, valid)));
    return out;
}

std::u16string WideToUtf16(std::wstring_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto cp = static_cast<std::uint32_t>(wc);
        if (!IsValidScalar(cp)) cp = kReplacementChar;
        if (cp >= 0x10000) {
            // The remaining 20 bits are split into two halves of 10. U+1F600 leaves 0xF600, which
            // gives 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::wstring Utf16ToWide(std::u16string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t u = text[i];
        // The length test must come before text[i + 1] is read, since a high surrogate may be the
        // last unit.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // An unpaired surrogate costs one replacement character; the unit after it is then
            // examined on its own.
            out.push_back(kReplacementChar);
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

std::vector<std::uint8_t> WideToUtf16LE(std::wstring_view text) {
    std::u16string units = WideToUtf16(text);
    std::vector<std::uint8_t> out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

std::wstring Utf16LEToWide(const std::uint8_t* bytes, std::size_t size) {
    std::u16string units;
    if (bytes != nullptr) {
        units.reserve(size / 2 + 1);
        for (std::size_t i = 0; i + 1 < size; i += 2)
            units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    std::wstring out = Utf16ToWide(units);
    // An odd last byte is half a unit, so it is reported as one replacement character: 3 bytes
    // give one unit and then U+FFFD.
    if (bytes != nullptr && size % 2 != 0) out.push_back(kReplacementChar);
    return out;
}

wchar_t AsciiToLower(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
}

// Compares after folding to lower case, so '_' (0x5F) sorts before 'A', which counts as 0x61. When
// one text is a prefix of the other, the shorter comes first.
int CompareNoCase(std::wstring_view a, std::wstring_view b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        wchar_t x = AsciiToLower(a[i]);
        wchar_t y = AsciiToLower(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

std::wstring AsciiLower(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out) c = AsciiToLower(c);
    return out;
}

}  // namespace platform

namespace {

// Copies `produced` into dst (or only measures it) with the Win32 size conventions.
template <class C>
int Deliver(const std::basic_string<C>& produced, C* dst, int dstSize) {
    auto needed = static_cast<int>(produced.size());
    // A size of zero asks for the required length, so it is answered before dst is checked and dst
    // may then be null.
    if (dstSize == 0) return needed;
    if (dst == nullptr || dstSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dstSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // No terminator is added here; the output ends in one only if the source range included it.
    std::memcpy(dst, produced.data(), produced.size() * sizeof(C));
    return needed;
}

}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst, int dstSize,
                        LPCSTR, BOOL* usedDefaultChar) {
    // Set before the arguments are checked, and it stays FALSE even when characters are replaced
    // with U+FFFD.
    if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
    if (src == nullptr || srcLength == 0 || srcLength < -1 || (codePage != CP_UTF8 && codePage != CP_ACP)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A length of -1 takes in the terminator, so L"ab" converts to 3 bytes and the returned count
    // includes the null.
    std::wstring_view view = srcLength == -1 ? std::wstring_view(src, std::wcslen(src) + 1)
                                             : std::wstring_view(src, static_cast<std::size_t>(srcLength));
    if ((flags & WC_ERR_INVALID_CHARS) != 0) {
        for (wchar_t c : view) {
            auto cp = static_cast<std::uint32_t>(c);
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                SetLastError(1113);  // ERROR_NO_UNICODE_TRANSLATION
                return 0;
            }
        }
    }
    return Deliver(platform::WideToUtf8(view), dst, dstSize);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst, int dstSize) {
    if (src == nullptr || srcLength == 0 || srcLength < -1 || (codePage != CP_UTF8 && codePage != CP_ACP)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string_view view = srcLength == -1 ? std::string_view(src, std::strlen(src) + 1)
                                            : std::string_view(src, static_cast<std::size_t>(srcLength));
    std::wstring out = platform::Utf8ToWide(view);
    // Strict mode detects bad bytes by converting back: each malformed sequence became U+FFFD,
    // which re-encodes as EF BF BD and no longer matches the source. A genuine U+FFFD in the input
    // survives the round trip and is accepted.
    if ((flags & MB_ERR_INVALID_CHARS) != 0 && platform::WideToUtf8(out) != view) {
        SetLastError(1113);
        return 0;
    }
    return Deliver(out, dst, dstSize);
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    // Null sorts before any string, and two nulls are equal.
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    return platform::CompareNoCase(a, b);
}

int _wcsicmp(const wchar_t* a, const wchar_t* b) {
    return lstrcmpiW(a, b);
}

int lstrlenW(LPCWSTR s) {
    return s == nullptr ? 0 : static_cast<int>(std::wcslen(s));
}
