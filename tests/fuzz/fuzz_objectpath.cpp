// Object paths of any content: parsed or refused, and a parsed path's keys matched against a
// class without reading outside it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../../platform/src/wmi/core.h"
#include "platform/testing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::wmi;
    static ClassPtr cls = [] {
        platform::testing::FreshMachine();
        CompileMof(
            L"#pragma namespace(\"root\\\\Fuzz\") class Keyed { [key] string Name; [key] uint32 Slot; "
            L"[key] boolean On; [key] sint64 Big; string Other; };");
        return CurrentCore()->FindClass(L"root\\Fuzz", L"Keyed");
    }();
    std::wstring text(data, data + size);
    ObjectPath path;
    if (ParseObjectPath(text, path) != WBEM_S_NO_ERROR) return 0;
    if (path.className.empty()) __builtin_trap();
    std::vector<CimValue> values(cls->properties.size());
    if (SUCCEEDED(KeysToValues(path, *cls, values))) {
        bool match = false;
        MatchKeys(path, *cls, values, match);
    }
    return 0;
}
