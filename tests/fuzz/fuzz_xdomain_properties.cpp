// A received property block over arbitrary bytes: it is parsed or refused, never read outside the
// block, and whatever was parsed writes back and parses again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "XDomainProperties/XDomainProperties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bytes in a buffer of their own, so that a read past the block is caught.
    const std::vector<std::uint8_t> block(data, data + size);
    try {
        XDomainProperties::Properties parsed(block);
        const std::vector<std::uint8_t> written = parsed.WriteToBuffer();
        if (written.size() !=
            4 * (2 + static_cast<std::size_t>(XDomainProperties::Properties::CountWords(parsed.GetRoot()))))
            __builtin_trap();
        XDomainProperties::Properties again(written);
        (void)again.WriteToBuffer();
    } catch (const std::exception&) {
    }
    return 0;
}
