// GUID and SID texts of any content: each is refused or parsed, and a parsed one prints in its
// canonical form, which parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/guid.h"
#include "platform/security.h"
#include "platform/testing.h"

// Reads the input as text, one character per byte, and offers it to the GUID parsers and then to
// the SID parsers. Each value that parses is printed and parsed again, and a difference traps. The
// Windows-style calls and the platform helpers are also checked against each other on the same
// value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = [] {
        platform::testing::FreshMachine();
        return true;
    }();
    (void)ready;
    const std::wstring text(data, data + size);

    if (auto guid = platform::GuidFromString(text)) {
        const std::wstring form = platform::GuidToString(*guid);
        // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
        if (form.size() != 38) __builtin_trap();
        auto back = platform::GuidFromString(form);
        if (!back || std::memcmp(&*back, &*guid, sizeof(GUID)) != 0) __builtin_trap();
        wchar_t buffer[39];
        // StringFromGUID2 counts the terminating zero in its result, hence 39 for the same text.
        if (StringFromGUID2(*guid, buffer, 39) != 39 || form != buffer) __builtin_trap();
    }
    CLSID clsid{};
    // c_str() ends at the first zero character, so this call may see a shorter text than
    // GuidFromString did above.
    if (SUCCEEDED(CLSIDFromString(text.c_str(), &clsid))) {
        auto back = platform::GuidFromString(platform::GuidToString(clsid));
        if (!back || std::memcmp(&*back, &clsid, sizeof(GUID)) != 0) __builtin_trap();
    }

    PSID sid = nullptr;
    if (ConvertStringSidToSidW(text.c_str(), &sid)) {
        if (!IsValidSid(sid)) __builtin_trap();
        LPWSTR printed = nullptr;
        if (!ConvertSidToStringSidW(sid, &printed)) __builtin_trap();
        PSID again = nullptr;
        if (!ConvertStringSidToSidW(printed, &again) || !EqualSid(sid, again)) __builtin_trap();
        auto value = platform::Sid::FromString(printed);
        if (!value || value->ToString() != printed) __builtin_trap();
        // Both SIDs and the printed text were allocated by the API and are released with
        // LocalFree.
        LocalFree(again);
        LocalFree(printed);
        LocalFree(sid);
    }
    if (auto value = platform::Sid::FromString(text)) {
        auto back = platform::Sid::FromString(value->ToString());
        if (!back || back->ToString() != value->ToString()) __builtin_trap();
    }
    return 0;
}
