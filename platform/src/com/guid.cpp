/*
 * Converts GUIDs to and from their text form and makes random ones. GuidToString and
 * GuidFromString do the work on platform strings, and the COM-style functions at the end wrap them
 * with buffer checks and HRESULTs. The parser accepts text with or without braces, while
 * CLSIDFromString, and IIDFromString through it, accept only the braced form.
 */
#include "platform/guid.h"

#include <cstdio>
#include <cwchar>
#include <random>

#include "platform/errors.h"

namespace platform {

std::wstring GuidToString(const GUID& g) {
    // The text is always 38 characters, 39 with the terminator.
    wchar_t buf[40];
    std::swprintf(buf, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buf;
}

namespace {
int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}
}  // namespace

std::optional<GUID> GuidFromString(std::wstring_view t) {
    if (t.size() == 38) {
        if (t.front() != L'{' || t.back() != L'}') return std::nullopt;
        t = t.substr(1, 36);
    }
    if (t.size() != 36) return std::nullopt;
    std::uint8_t bytes[16];
    int n = 0;
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a dash and i +
    // 1 stays inside the text. The 32 digits fill exactly the 16 bytes.
    for (std::size_t i = 0; i < t.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != L'-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = HexValue(t[i]);
        int lo = HexValue(t[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    GUID g{};
    // The text gives the most significant byte first, so the fields are assembled by shifts,
    // whatever the host's byte order. Text starting 01020304-0506 gives Data1 0x01020304 and Data2
    // 0x0506.
    g.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
              static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    g.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    g.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return g;
}

GUID NewGuid() {
    static thread_local std::random_device rd;
    GUID g{};
    std::uint32_t w[4] = {rd(), rd(), rd(), rd()};
    g.Data1 = w[0];
    g.Data2 = static_cast<std::uint16_t>(w[1]);
    // The top four bits are replaced, so 0xABCD becomes 0x4BCD.
    g.Data3 = static_cast<std::uint16_t>(((w[1] >> 16) & 0x0FFF) | 0x4000);  // version 4
    for (int i = 0; i < 4; ++i) g.Data4[i] = static_cast<std::uint8_t>(w[2] >> (8 * i));
    for (int i = 0; i < 4; ++i) g.Data4[4 + i] = static_cast<std::uint8_t>(w[3] >> (8 * i));
    // Forces the top two bits to 10: 0xFF becomes 0xBF, and the fourth group always starts with 8,
    // 9, A or B.
    g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);  // variant 1
    return g;
}

}  // namespace platform

int StringFromGUID2(REFGUID guid, LPWSTR buffer, int size) {
    std::wstring s = platform::GuidToString(guid);
    // A buffer of 39 characters is the smallest that succeeds; the result counts the terminator.
    if (buffer == nullptr || size < static_cast<int>(s.size() + 1)) return 0;
    std::wmemcpy(buffer, s.c_str(), s.size() + 1);
    return static_cast<int>(s.size() + 1);
}

HRESULT CLSIDFromString(LPCWSTR text, CLSID* clsid) {
    if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
    std::wstring_view t(text);
    // Turns away the bare 36-character form that GuidFromString would accept.
    if (t.size() != 38) return static_cast<HRESULT>(0x800401F3u);  // CO_E_CLASSSTRING
    auto g = platform::GuidFromString(t);
    if (!g) return static_cast<HRESULT>(0x800401F3u);
    *clsid = *g;
    return S_OK;
}

HRESULT IIDFromString(LPCWSTR text, IID* iid) {
    HRESULT hr = CLSIDFromString(text, iid);
    // Same parsing, but malformed text is reported as E_INVALIDARG instead of the class-string
    // error.
    return hr == static_cast<HRESULT>(0x800401F3u) ? E_INVALIDARG : hr;
}

HRESULT CoCreateGuid(GUID* guid) {
    if (guid == nullptr) return E_INVALIDARG;
    *guid = platform::NewGuid();
    return S_OK;
}
