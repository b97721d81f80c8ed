// Object paths of any content through the provider object's parser: a path is parsed or refused
// with InvalidParameterException, and a parsed key converts to the class's key type or is refused
// with InvalidValueType.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/testing.h"
#include "provider/ObjectPath.h"
#include "provider/WmiException.h"
#include "reflection/Provider.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvo::wmi;
    static const bool ready = [] {
        platform::testing::FreshMachine();
        return true;
    }();
    (void)ready;
    // Two readings of the bytes: one character per byte, and UTF-16LE.
    std::wstring narrow(data, data + size);
    std::wstring wide;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        wide.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    for (const std::wstring* text : {&narrow, &wide}) {
        ObjectPath path;
        try {
            path = ParseObjectPath(*text);
        } catch (const InvalidParameterException&) {
            continue;
        }
        if (path.path != *text) __builtin_trap();
        if (path.className.size() > text->size() || path.keyValue.size() > text->size()) __builtin_trap();
        for (int type = 0; type <= 6; ++type) {
            reflection::KeyableEntry entry{path.className, static_cast<reflection::value_type_enum>(type),
                                           nullptr};
            try {
                reflection::Provider::ConvertKey(entry, path.keyValue);
            } catch (const reflection::InvalidValueType&) {
            } catch (const WMIFailure&) {
                if (type != 6) __builtin_trap();
            }
        }
    }
    return 0;
}
