// The simulated PC's hardware: which device is plugged where, the computer on each peer link, and
// the keys the devices and computers hold, the controller's image and security settings. It belongs to the
// machine: it stays across a reboot and is kept in the machine's directory, in the file "hardware" that only
// its owner may read, with every key sealed by DPAPI under the machine's account (LocalSystem).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "xlbus/FirmwareCodec.h"

namespace vylsim {

struct Hardware {
    std::map<unsigned, std::vector<std::string>> chains;  // port -> device names by depth
    std::map<unsigned, std::string> peers;                // port -> the computer on its link
    std::map<std::string, sim::xlbus::Block32> keys;      // device or computer -> the key it holds
    std::optional<std::uint8_t> firmware;                 // the version the controller runs
    std::vector<std::uint8_t> nvm;                        // its NVM, up to the last byte written
    // The security settings the controller took last: they survive its power cycles.
    struct Policy {
        bool acceptsUncertified = true;
        bool overrideFirstDepth = true;
        bool allowDockAnyDepth = false;
        bool operator==(const Policy&) const = default;
    };
    std::optional<Policy> policy;

    bool operator==(const Hardware&) const = default;
};

// The hardware kept in `directory`: none when it holds no record; nullopt with `error` set (one
// sentence) when the record cannot be read, is damaged or holds a key that does not unseal.
std::optional<Hardware> LoadHardware(const std::filesystem::path& directory, std::string& error);
// Replaces the record in `directory`; false with `error` set when it could not be written.
bool SaveHardware(const std::filesystem::path& directory, const Hardware& hardware, std::string& error);

}  // namespace vylsim
