// MOF text of any content: the compiler refuses it with a place and a reason, or accepts it;
// it never crashes, reads outside the text or runs away.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/testing.h"
#include "platform/wmi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = [] {
        platform::testing::FreshMachine();
        platform::wmi::CompileMof(
            L"#pragma namespace(\"root\\\\Fuzz\") class Base { [key] string Id; uint32 Level; };");
        return true;
    }();
    (void)ready;
    std::wstring text(data, data + size);
    platform::wmi::MofResult r;
    HRESULT hr = platform::wmi::CheckMof(text, &r, L"root\\Fuzz");
    if (FAILED(hr) && (r.line == 0 || r.message.empty())) __builtin_trap();
    if (SUCCEEDED(hr) && r.line != 0) __builtin_trap();
    return 0;
}
