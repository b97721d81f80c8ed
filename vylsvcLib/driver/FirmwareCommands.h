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

// ---- configuration registers and the NVM mailbox ---------------------------------------------
//
// The mailbox is three registers in the configuration space of the controller's DMA port: the
// data register (up to 16 words), the command register (the command word below) and the status
// register (bits 0-3 the result of the last command, 0 success; bits 4-7 a code that must be at
// most 2 for the answer to count).
inline constexpr std::uint32_t NVM_DATA_REGISTER = 0x3F;
inline constexpr std::uint32_t NVM_MAILBOX_COMMAND_REGISTER = 0x4F;
inline constexpr std::uint32_t NVM_MAILBOX_STATUS_REGISTER = 0x50;
inline constexpr std::uint32_t NVM_DATA_REGISTER_WORDS = 16;

// Command words: bit 0 pending, bit 1 a block of the CSS header, bits 2-23 the NVM word address,
// bits 24-27 a word count, bits 28-31 the operation.
inline constexpr std::uint32_t NVM_AUTHENTICATE_COMMAND = 0x10000001;
inline constexpr std::uint32_t NVM_POWER_CYCLE_COMMAND = 0x40000001;
inline constexpr std::uint32_t NVM_MAX_WORD_ADDRESS = 0x3FFFFF;
inline constexpr std::uint32_t NVM_MAX_BYTE_ADDRESS = 0xFFFFFF;
// The word address the CSS header blocks are written to.
inline constexpr std::uint32_t NVM_CSS_HEADER_ADDRESS = NVM_MAX_WORD_ADDRESS;

// Writes `wordCount` (1-16) data words to `wordAddress`; an image block, or (imageBlock false) a
// block of the CSS header.
std::uint32_t NvmWriteBlockCommand(std::uint32_t wordAddress, bool imageBlock, std::uint32_t wordCount);
// Reads the word holding `byteAddress` into the data register.
std::uint32_t NvmReadCommand(std::uint32_t byteAddress, std::uint32_t byteCount);

// Word 2 of a configuration-register request: bits 0-12 the register, 13-18 the length in words,
// 19-24 the DMA port, 25-26 the configuration space (1), 27-28 the sequence number (1).
std::uint32_t ConfigurationRegisterAddress(std::uint32_t dmaPort, std::uint32_t offset, std::uint32_t words);

// Words 0-1 route 0 (the controller itself), 2 the address word, 3 checksum.
struct _READ_CONFIGURATION_REGISTERS_REQUEST {
    static constexpr std::uint32_t kLength = 16;
    static std::vector<std::uint32_t> Build(std::uint32_t dmaPort, std::uint32_t offset);
};

// Words 0-1 route 0, 2 the address word, 3 onwards the 1-16 data words, last the checksum.
struct _WRITE_CONFIGURATION_REGISTERS_REQUEST {
    static constexpr std::uint32_t Length(size_t dataWords) {
        return static_cast<std::uint32_t>(16 + 4 * dataWords);
    }
    static std::vector<std::uint32_t> Build(std::uint32_t dmaPort, std::uint32_t offset,
                                            std::span<const std::uint32_t> data);
};
