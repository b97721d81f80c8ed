// Firmware messages in host form, built from field values for topology tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/FirmwareMessages.h"

namespace testmsg {

// Writes one 32-bit word by word index, first growing the buffer with zero bytes if it is too
// short. Index 1 needs 4 * 2 = 8 bytes and is written at offset 4. The buffer never shrinks here,
// so words can be written in any order.
inline void PutDword(std::vector<BYTE>& bytes, std::size_t index, std::uint32_t value) {
    if (bytes.size() < 4 * (index + 1)) bytes.resize(4 * (index + 1));
    firmware::WriteDword(bytes.data() + 4 * index, value);
}

struct DeviceConnected {
    std::vector<std::uint32_t> id{0x11111111, 0x22222222, 0x33333333, 0x44444444};
    unsigned link = 1;
    unsigned depth = 1;
    bool certified = true;
    unsigned devicePower = 0;
    unsigned securityCapability = 2;
    bool dock = false;        // bit 13
    bool firstDepth = false;  // bit 14
    bool alreadyNotified = false;
    bool rejectedByFirmware = false;
    std::uint8_t route0 = 0;
    std::uint8_t route1 = 0;
    std::string vendor = "Kelvo";
    std::string model = "Dock";
    std::uint8_t vendorType = 1;
    std::uint8_t modelType = 2;

    // Six fixed words (24 bytes) come first, then the two texts. `id` must hold at least four
    // words, as the loop indexes it unchecked.
    std::vector<BYTE> Bytes() const {
        std::vector<BYTE> bytes;
        // The defaults give 3 + 0x100 + 0x1000 = 0x1103. The masks keep an oversized field from
        // spilling into its neighbours.
        PutDword(bytes, 0,
                 3u | (certified ? 1u << 8 : 0) | (devicePower & 3u) << 9 | (securityCapability & 3u) << 11 |
                     (dock ? 1u << 13 : 0) | (firstDepth ? 1u << 14 : 0));
        for (std::size_t i = 0; i < 4; ++i) PutDword(bytes, 1 + i, id[i]);
        PutDword(bytes, 5,
                 route0 | static_cast<std::uint32_t>(route1) << 8 | (link & 7u) << 16 | (depth & 0xFu) << 20 |
                     (alreadyNotified ? 1u << 24 : 0) | (rejectedByFirmware ? 1u << 25 : 0));
        // The length byte counts itself and the type byte, so "Kelvo" gives 7 and "Dock" gives 6.
        // Texts must stay within 253 characters to fit that byte.
        for (const auto& [type, text] : {std::pair{vendorType, vendor}, std::pair{modelType, model}}) {
            bytes.push_back(static_cast<BYTE>(text.size() + 2));
            bytes.push_back(type);
            bytes.insert(bytes.end(), text.begin(), text.end());
        }
        // With the default texts 24 + 7 + 6 = 37 bytes round up to 40, and the last word makes 44.
        // Everything added here is zero.
        bytes.resize((bytes.size() + 3) / 4 * 4 + 4);  // padding and the checksum word
        return bytes;
    }
    _DEVICE_CONNECTED_NOTIFICATION Message() const {
        const auto bytes = Bytes();
        return _DEVICE_CONNECTED_NOTIFICATION(std::span<const BYTE>(bytes));
    }
};

// A driver-ready response: ROM and RAM version bytes, security level, settings bits 9-11.
inline std::vector<BYTE> DriverReadyBytes(std::uint8_t rom, std::uint8_t ram, unsigned securityLevel,
                                          std::uint32_t settingsBits = 0) {
    std::vector<BYTE> bytes;
    PutDword(bytes, 0, 3u | (settingsBits & 0xE00u));
    // For example, rom 0x12, ram 0x34 and level 2 give 0x00023412.
    PutDword(bytes, 1, rom | static_cast<std::uint32_t>(ram) << 8 | (securityLevel & 0xFu) << 16);
    PutDword(bytes, 2, 0);
    return bytes;
}

inline _DRIVER_READY_RESPONSE DriverReady(std::uint8_t rom, std::uint8_t ram, unsigned securityLevel) {
    const auto bytes = DriverReadyBytes(rom, ram, securityLevel);
    return _DRIVER_READY_RESPONSE(std::span<const BYTE>(bytes));
}

}  // namespace testmsg
