// Test helpers for firmware messages: sim-encoded wire bytes as the driver's Message value.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/oleauto.h"

namespace testwire {

// A VT_ARRAY | VT_UI1 variant holding `bytes`, lower bound `lowerBound`.
inline platform::Variant ByteArrayVariant(const std::vector<std::uint8_t>& bytes, LONG lowerBound = 0) {
    platform::SafeArrayPtr array(SafeArrayCreateVector(VT_UI1, lowerBound, static_cast<ULONG>(bytes.size())));
    void* data = nullptr;
    SafeArrayAccessData(array.get(), &data);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array.get());
    return platform::Variant(std::move(array));
}

inline std::vector<std::uint8_t> ByteArrayContents(SAFEARRAY* array) {
    std::vector<std::uint8_t> out(array->rgsabound[0].cElements);
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    if (!out.empty()) std::memcpy(out.data(), data, out.size());
    SafeArrayUnaccessData(array);
    return out;
}

}  // namespace testwire
