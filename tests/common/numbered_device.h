// The simulated device numbered `n`: id A000+n:B000+n:C000+n:D000+n, Kelvo's "Dock n".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "xlbus/Firmware.h"

namespace testdevices {

inline sim::xlbus::UniqueId Id(std::uint32_t n) {
    return {0xA000 + n, 0xB000 + n, 0xC000 + n, 0xD000 + n};
}

inline sim::xlbus::DeviceSpec Dock(std::uint32_t n, std::optional<sim::xlbus::Block32> key = std::nullopt) {
    sim::xlbus::DeviceSpec spec;
    spec.id = Id(n);
    spec.vendor = "Kelvo";
    spec.model = "Dock " + std::to_string(n);
    spec.key = key;
    return spec;
}

}  // namespace testdevices
