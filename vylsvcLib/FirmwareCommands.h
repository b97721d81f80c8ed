// Outgoing firmware commands and mailbox command values.
//
// A command is built as 32-bit words in host order, zero-filled, its last word left for the
// checksum that the wire form adds. A byte string (a challenge, a key) lies in its words in memory
// order: word k of the field holds bytes 4k to 4k+3 as a little-endian value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/types.h"

struct IEPDevice;

inline constexpr std::uint32_t APPROVE_PCI_CONNECTION_COMMAND_CODE = 4;
inline constexpr std::uint32_t CHALLENGE_PCI_CONNECTION_COMMAND_CODE = 5;
inline constexpr std::uint32_t ADD_DEVICE_AND_KEY_COMMAND_CODE = 6;

// Words 0 code, 1-4 device unique id, 5 route bytes, 6 checksum.
struct _APPROVE_PCI_CONNECTION_COMMAND {
    static constexpr std::uint32_t kLength = 28;
    static std::vector<std::uint32_t> Build(const IEPDevice& device);
};

// Words 0 code, 1-4 device unique id, 5 route bytes, 6-13 the challenge, 14 checksum.
struct _CHALLENGE_PCI_CONNECTION_COMMAND {
    static constexpr std::uint32_t kLength = 60;
    static constexpr size_t kChallengeBytes = 32;
    static std::vector<std::uint32_t> Build(const IEPDevice& device, std::span<const BYTE> challenge);
};

// Words 0 code, 1-4 device unique id, 5 route bytes, 6-13 the unprotected key, 14 checksum. The
// caller wipes words 6-13 (WipeKeyWords) on every path once the command is sent or given up.
struct _ADD_DEVICE_AND_KEY_COMMAND {
    static constexpr std::uint32_t kLength = 60;
    static constexpr size_t kKeyBytes = 32;
    static constexpr size_t kKeyWord = 6;
    static std::vector<std::uint32_t> Build(const IEPDevice& device, std::span<const BYTE> rawKey);
    static void WipeKeyWords(std::vector<std::uint32_t>& command);
};

// Mailbox commands (VylWmiMailboxCommand).
inline constexpr std::uint32_t MAILBOX_SAVE_APPROVED_DEVICES = 5;
inline constexpr std::uint32_t MAILBOX_DISCONNECT_ALL_PATHS = 6;
inline constexpr std::uint32_t MAILBOX_DISCONNECT_PORT_PATHS = 0x10;
inline constexpr std::uint32_t MAILBOX_APPLY_SECURITY_SETTINGS = 0x20;

// The command that disconnects the paths of one port; none for port 16 and above, whose number
// would run into the settings commands.
std::optional<std::uint32_t> DisconnectPortPathsCommand(unsigned port);

// The settings command: bit 0 set when CertifiedOnly is off, bit 2 OverrideFirstDepth.
std::uint32_t SecuritySettingsCommand(bool certifiedOnly, bool overrideFirstDepth);
