// Text conversions (UTF-8, UTF-16LE, wide) and the case-insensitive comparisons the service uses.
// Invalid input never fails a conversion: each bad sequence becomes U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;

namespace platform {

inline constexpr wchar_t kReplacementChar = 0xFFFD;

std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

// UTF-16 little endian, as it crosses to the driver and peers. No terminator is added or expected.
std::vector<std::uint8_t> WideToUtf16LE(std::wstring_view text);
std::wstring Utf16LEToWide(const std::uint8_t* bytes, std::size_t size);
std::u16string WideToUtf16(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view text);

// ASCII case folding: only A-Z and a-z are treated as equal letters.
wchar_t AsciiToLower(wchar_t c);
int CompareNoCase(std::wstring_view a, std::wstring_view b);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
std::wstring AsciiLower(std::wstring_view text);

// Orders wide strings case-insensitively (ASCII folding); for maps keyed by names.
struct LessNoCase {
    using is_transparent = void;
    bool operator()(std::wstring_view a, std::wstring_view b) const { return CompareNoCase(a, b) < 0; }
};

}  // namespace platform

// With srcLength -1 the source's terminator is converted and counted too. dstSize 0 asks for the
// size needed. Returns the number of units written (or needed), 0 on failure with GetLastError set.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst, int dstSize,
                        LPCSTR defaultChar, BOOL* usedDefaultChar);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst, int dstSize);

// Null-safe: a null string sorts before every other and equals only null.
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
int _wcsicmp(const wchar_t* a, const wchar_t* b);
int lstrlenW(LPCWSTR s);
