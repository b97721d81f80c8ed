#include "driver/FirmwareCommands.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "driver/FirmwareMessages.h"
#include "topology/IEPDevice.h"

namespace {

constexpr size_t kIdWords = 4;

// Code, unique id and route bytes of a command of `words` words.
std::vector<std::uint32_t> Header(const IEPDevice& device, std::uint32_t code, size_t words) {
    const UniqueID id = device.GetUniqueID();
    if (id.size() != kIdWords)
        throw std::invalid_argument("An endpoint device's unique id has " + std::to_string(id.size()) +
                                    " words instead of 4");
    std::vector<std::uint32_t> command(words, 0);
    command[0] = code & 0xFFu;
    for (size_t i = 0; i < kIdWords; ++i) command[1 + i] = id[i];
    command[5] =
        static_cast<std::uint32_t>(device.GetByte20()) | static_cast<std::uint32_t>(device.GetByte21()) << 8;
    return command;
}

void PutBytes(std::vector<std::uint32_t>& command, size_t firstWord, std::span<const BYTE> bytes) {
    for (size_t k = 0; k < bytes.size() / 4; ++k)
        command[firstWord + k] = firmware::ReadDword(bytes.data() + 4 * k);
}

}  // namespace

std::vector<std::uint32_t> _APPROVE_PCI_CONNECTION_COMMAND::Build(const IEPDevice& device) {
    return Header(device, APPROVE_PCI_CONNECTION_COMMAND_CODE, kLength / 4);
}

std::vector<std::uint32_t> _CHALLENGE_PCI_CONNECTION_COMMAND::Build(const IEPDevice& device,
                                                                    std::span<const BYTE> challenge) {
    if (challenge.size() != kChallengeBytes)
        throw std::invalid_argument("A challenge has " + std::to_string(challenge.size()) +
                                    " bytes instead of 32");
    std::vector<std::uint32_t> command = Header(device, CHALLENGE_PCI_CONNECTION_COMMAND_CODE, kLength / 4);
    PutBytes(command, 6, challenge);
    return command;
}

std::vector<std::uint32_t> _ADD_DEVICE_AND_KEY_COMMAND::Build(const IEPDevice& device,
                                                              std::span<const BYTE> rawKey) {
    if (rawKey.size() != kKeyBytes)
        throw std::invalid_argument("A device key has " + std::to_string(rawKey.size()) +
                                    " bytes instead of 32");
    std::vector<std::uint32_t> command = Header(device, ADD_DEVICE_AND_KEY_COMMAND_CODE, kLength / 4);
    PutBytes(command, kKeyWord, rawKey);
    return command;
}

void _ADD_DEVICE_AND_KEY_COMMAND::WipeKeyWords(std::vector<std::uint32_t>& command) {
    if (command.size() < kKeyWord) return;
    const size_t words = std::min(kKeyBytes / 4, command.size() - kKeyWord);
    SecureZeroMemory(command.data() + kKeyWord, words * sizeof(std::uint32_t));
}

std::optional<std::uint32_t> DisconnectPortPathsCommand(unsigned port) {
    if (port >= 0x10) return std::nullopt;
    return MAILBOX_DISCONNECT_PORT_PATHS + port;
}

std::uint32_t SecuritySettingsCommand(bool certifiedOnly, bool overrideFirstDepth) {
    return MAILBOX_APPLY_SECURITY_SETTINGS | (overrideFirstDepth ? 4u : 0u) | (certifiedOnly ? 0u : 1u);
}

std::uint32_t NvmWriteBlockCommand(std::uint32_t wordAddress, bool imageBlock, std::uint32_t wordCount) {
    return 1u | (imageBlock ? 0u : 1u) << 1 | (wordAddress & NVM_MAX_WORD_ADDRESS) << 2 |
           ((wordCount - 1) & 0xFu) << 24;
}

std::uint32_t NvmReadCommand(std::uint32_t byteAddress, std::uint32_t byteCount) {
    const std::uint32_t words = ((byteAddress & 3u) + byteCount + 3) / 4;
    return 0x20000001u | (byteAddress & 0xFFFFFCu) | (words & 0xFu) << 24;
}

std::uint32_t ConfigurationRegisterAddress(std::uint32_t dmaPort, std::uint32_t offset, std::uint32_t words) {
    return (offset & 0x1FFFu) | (words & 0x3Fu) << 13 | (dmaPort & 0x3Fu) << 19 | 1u << 25 | 1u << 27;
}

std::vector<std::uint32_t> _READ_CONFIGURATION_REGISTERS_REQUEST::Build(std::uint32_t dmaPort,
                                                                        std::uint32_t offset) {
    std::vector<std::uint32_t> request(kLength / 4, 0);
    request[2] = ConfigurationRegisterAddress(dmaPort, offset, 1);
    return request;
}

std::vector<std::uint32_t> _WRITE_CONFIGURATION_REGISTERS_REQUEST::Build(
    std::uint32_t dmaPort, std::uint32_t offset, std::span<const std::uint32_t> data) {
    if (data.empty() || data.size() > NVM_DATA_REGISTER_WORDS)
        throw std::invalid_argument("A configuration-register write carries " + std::to_string(data.size()) +
                                    " words instead of 1 to 16");
    std::vector<std::uint32_t> request(Length(data.size()) / 4, 0);
    request[2] = ConfigurationRegisterAddress(dmaPort, offset, static_cast<std::uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), request.begin() + 3);
    return request;
}
