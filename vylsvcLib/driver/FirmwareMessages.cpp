#include "driver/FirmwareMessages.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

unsigned LinkToPort(unsigned link) {
    if (link == 0) throw std::out_of_range("Link 0 belongs to no port");
    return (link - 1) >> 1;
}

// ---- FirmwareMessage -------------------------------------------------------------------------

FirmwareMessage::FirmwareMessage(std::span<const BYTE> message) : bytes_(inline_), size_(message.size()) {
    if (size_ > kInlineBytes) {
        heap_.reset(new BYTE[size_]);
        bytes_ = heap_.get();
    }
    if (!message.empty()) std::memcpy(bytes_, message.data(), message.size());
}

FirmwareMessage::~FirmwareMessage() {
    SecureZeroMemory(bytes_, size_);
}

void FirmwareMessage::WipeBytes(size_t offset, size_t count) const {
    if (offset >= size_) return;
    SecureZeroMemory(bytes_ + offset, std::min(count, size_ - offset));
}

DWORD FirmwareMessage::Dword(size_t index) const {
    if (index >= size_ / 4) throw std::out_of_range("Firmware message has no dword " + std::to_string(index));
    return firmware::ReadDword(bytes_ + 4 * index);
}

BYTE FirmwareMessage::Byte(size_t offset) const {
    if (offset >= size_) throw std::out_of_range("Firmware message has no byte " + std::to_string(offset));
    return bytes_[offset];
}

std::vector<DWORD> FirmwareMessage::Dwords(size_t first, size_t count) const {
    std::vector<DWORD> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) out.push_back(Dword(first + i));
    return out;
}

bool FirmwareMessage::DwordsEqual(size_t first, std::span<const DWORD> words) const {
    if (first > size_ / 4 || words.size() > size_ / 4 - first)
        throw std::out_of_range("Firmware message has no dword " + std::to_string(first + words.size() - 1));
    for (size_t i = 0; i < words.size(); ++i)
        if (firmware::ReadDword(bytes_ + 4 * (first + i)) != words[i]) return false;
    return true;
}

void FirmwareMessage::Reject(const char* structure, size_t length, const char* reason) {
    throw std::invalid_argument(std::string(structure) + ": invalid message of " + std::to_string(length) +
                                " bytes (" + reason + ")");
}

void FirmwareMessage::RequireLength(const char* structure, std::span<const BYTE> message, size_t minimum) {
    if (message.size() < minimum)
        Reject(structure, message.size(), ("shorter than " + std::to_string(minimum)).c_str());
}

void FirmwareMessage::RequireLink(const char* structure, std::span<const BYTE> message, size_t dword) {
    if (((firmware::ReadDword(message.data() + 4 * dword) >> 16) & 0x7) == 0)
        Reject(structure, message.size(), "link 0");
}

void FirmwareMessage::RequireDepth(const char* structure, std::span<const BYTE> message, size_t dword) {
    if (((firmware::ReadDword(message.data() + 4 * dword) >> 20) & 0xF) == 0)
        Reject(structure, message.size(), "depth 0");
}

// Each structure checks the message before its bytes are copied.
#define VYL_STRUCTURE_CONSTRUCTOR(T, Base) \
    T::T(std::span<const BYTE> message) : Base((Validate(message), message)) {}

// ---- responses -------------------------------------------------------------------------------

void _DRIVER_READY_RESPONSE::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
}
VYL_STRUCTURE_CONSTRUCTOR(_DRIVER_READY_RESPONSE, FirmwareCodedMessage)

void _APPROVE_PCI_CONNECTION_RESPONSE::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
}
VYL_STRUCTURE_CONSTRUCTOR(_APPROVE_PCI_CONNECTION_RESPONSE, DeviceCommandResponse)

void _ADD_DEVICE_AND_KEY_RESPONSE::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
}
VYL_STRUCTURE_CONSTRUCTOR(_ADD_DEVICE_AND_KEY_RESPONSE, DeviceCommandResponse)

void _CHALLENGE_PCI_CONNECTION_RESPONSE::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
}
VYL_STRUCTURE_CONSTRUCTOR(_CHALLENGE_PCI_CONNECTION_RESPONSE, FirmwareCodedMessage)

void _APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
    RequireLink(kName, message, 1);
}
VYL_STRUCTURE_CONSTRUCTOR(_APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE, FirmwareCodedMessage)

// ---- notifications ---------------------------------------------------------------------------

void _DEVICE_CONNECTED_NOTIFICATION::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
    const size_t length = message.size();
    // Both name records must be valid and end before the checksum word.
    const size_t end = length - 4;
    const size_t vendorLength = message[kNameRecordsOffset];
    if (vendorLength < 2 || vendorLength > 127) Reject(kName, length, "vendor name record length");
    const size_t model = kNameRecordsOffset + vendorLength;
    if (model + 2 > end) Reject(kName, length, "model name record outside the message");
    const size_t modelLength = message[model];
    if (modelLength < 2 || modelLength > 127) Reject(kName, length, "model name record length");
    if (model + modelLength > end) Reject(kName, length, "model name record outside the message");
    RequireLink(kName, message, 5);
    RequireDepth(kName, message, 5);
}
VYL_STRUCTURE_CONSTRUCTOR(_DEVICE_CONNECTED_NOTIFICATION, FirmwareCodedMessage)

std::string _DEVICE_CONNECTED_NOTIFICATION::RecordText(size_t offset) const {
    const size_t length = Byte(offset);
    // Validated: the record lies inside the message.
    return std::string(reinterpret_cast<const char*>(Bytes().data() + offset + 2), length - 2);
}

void _DEVICE_DISCONNECTED_NOTIFICATION::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
    RequireLink(kName, message, 1);
    RequireDepth(kName, message, 1);
}
VYL_STRUCTURE_CONSTRUCTOR(_DEVICE_DISCONNECTED_NOTIFICATION, FirmwareCodedMessage)

void _INTER_DOMAIN_CONNECTED_NOTIFICATION::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
    RequireLink(kName, message, 1);
    // The peer port is derived from the second link as well.
    if ((firmware::ReadDword(message.data() + 4 * 13) & 0x3F) == 0)
        Reject(kName, message.size(), "peer link 0");
}
VYL_STRUCTURE_CONSTRUCTOR(_INTER_DOMAIN_CONNECTED_NOTIFICATION, FirmwareCodedMessage)

void _INTER_DOMAIN_DISCONNECTED_NOTIFICATION::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
    RequireLink(kName, message, 1);
}
VYL_STRUCTURE_CONSTRUCTOR(_INTER_DOMAIN_DISCONNECTED_NOTIFICATION, FirmwareCodedMessage)

// ---- configuration registers -----------------------------------------------------------------

void _READ_CONFIGURATION_REGISTERS_RESPONSE::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
}
VYL_STRUCTURE_CONSTRUCTOR(_READ_CONFIGURATION_REGISTERS_RESPONSE, FirmwareMessage)

void _WRITE_CONFIGURATION_REGISTERS_RESPONSE::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
}
VYL_STRUCTURE_CONSTRUCTOR(_WRITE_CONFIGURATION_REGISTERS_RESPONSE, FirmwareMessage)

// ---- XDomain packets -------------------------------------------------------------------------

void _XDOMAIN_PROPERTIES_READ_REQUEST::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
}
VYL_STRUCTURE_CONSTRUCTOR(_XDOMAIN_PROPERTIES_READ_REQUEST, XDomainPacket)

void _XDOMAIN_PROPERTIES_READ_RESPONSE::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
    const unsigned lengthField = firmware::ReadDword(message.data() + 8) & 0x3F;
    if (lengthField < kMinimumLengthField) Reject(kName, message.size(), "length field below 15");
    // Dwords 0-2, the words the length field announces, and the checksum word.
    if (message.size() < 12 + 4 * size_t{lengthField} + 4)
        Reject(kName, message.size(), "data words outside the message");
}
VYL_STRUCTURE_CONSTRUCTOR(_XDOMAIN_PROPERTIES_READ_RESPONSE, XDomainPacket)

void _XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
}
VYL_STRUCTURE_CONSTRUCTOR(_XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION, XDomainPacket)

void _XDOMAIN_PROPERTIES_CHANGED_RESPONSE::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
}
VYL_STRUCTURE_CONSTRUCTOR(_XDOMAIN_PROPERTIES_CHANGED_RESPONSE, XDomainPacket)

void _XDOMAIN_ERROR_RESPONSE::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
}
VYL_STRUCTURE_CONSTRUCTOR(_XDOMAIN_ERROR_RESPONSE, XDomainPacket)

namespace P2PMessages {
void _XDOMAIN_AUTHENTICATION::Validate(std::span<const BYTE> message) {
    RequireLength(kName, message, kMinimumLength);
}
VYL_STRUCTURE_CONSTRUCTOR(_XDOMAIN_AUTHENTICATION, XDomainPacket)
}  // namespace P2PMessages
