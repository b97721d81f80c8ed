// Incoming firmware messages: message types, codes, and one read-only structure per message.
//
// A structure owns a copy of the received message in host form (32-bit words, least significant
// byte first) and reads its fields from those bytes; it is never a cast of bytes to a struct.
// Construction checks the message (length, name records, link, depth) and throws when it does not
// hold what the structure reads; the bytes are wiped when the structure goes away.
// GetBufStruct<T> is the only road from a received message to a structure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Trace.h"
#include "platform/types.h"

// ---- message types (PDF) ---------------------------------------------------------------------

inline constexpr DWORD PDF_READ_CONFIGURATION_REGISTERS = 1;
inline constexpr DWORD PDF_WRITE_CONFIGURATION_REGISTERS = 2;
inline constexpr DWORD PDF_INTER_DOMAIN_REQUEST = 6;
inline constexpr DWORD PDF_INTER_DOMAIN_RESPONSE = 7;
inline constexpr DWORD PDF_FW_TO_SW_NOTIFICATION = 10;
inline constexpr DWORD PDF_SW_TO_FW_COMMAND = 11;
inline constexpr DWORD PDF_FW_TO_SW_RESPONSE = 12;

// ---- codes (byte 0 of responses and notifications) -------------------------------------------

inline constexpr BYTE DRIVER_READY_RESPONSE_CODE = 3;
inline constexpr BYTE APPROVE_PCI_CONNECTION_RESPONSE_CODE = 4;
inline constexpr BYTE CHALLENGE_PCI_CONNECTION_RESPONSE_CODE = 5;
inline constexpr BYTE ADD_DEVICE_AND_KEY_RESPONSE_CODE = 6;
inline constexpr BYTE INTER_DOMAIN_PACKET_SENT_RESPONSE_CODE = 8;
inline constexpr BYTE APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE_CODE = 16;

inline constexpr BYTE DEVICE_CONNECTED_NOTIFICATION_CODE = 3;
inline constexpr BYTE DEVICE_DISCONNECTED_NOTIFICATION_CODE = 4;
inline constexpr BYTE INTER_DOMAIN_CONNECTED_NOTIFICATION_CODE = 6;
inline constexpr BYTE INTER_DOMAIN_DISCONNECTED_NOTIFICATION_CODE = 7;

// ---- XDomain packets -------------------------------------------------------------------------

// Packet types (dword 7 of every XDomain packet).
inline constexpr DWORD XDOMAIN_PROPERTIES_READ_REQUEST_TYPE = 3;
inline constexpr DWORD XDOMAIN_PROPERTIES_READ_RESPONSE_TYPE = 4;
inline constexpr DWORD XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION_TYPE = 5;
inline constexpr DWORD XDOMAIN_PROPERTIES_CHANGED_RESPONSE_TYPE = 6;
inline constexpr DWORD XDOMAIN_ERROR_RESPONSE_TYPE = 7;
inline constexpr DWORD XDOMAIN_AUTHENTICATION_TYPE = 19;

// The protocol UUID in dwords 3-6 of every XDomain packet.
inline constexpr std::array<DWORD, 4> XDOMAIN_PROTOCOL_UUID = {0x0ED738B6, 0xBB40FF42, 0xE290C297,
                                                               0x07FFB2C0};

// Error codes of an XDomain error response.
inline constexpr DWORD XDOMAIN_ERROR_NONE = 0;
inline constexpr DWORD XDOMAIN_ERROR_NOT_READY = 4;

// Kinds of an XDomain authentication packet.
inline constexpr DWORD XDOMAIN_AUTHENTICATION_KEY = 0;
inline constexpr DWORD XDOMAIN_AUTHENTICATION_CHALLENGE_REQUEST = 1;
inline constexpr DWORD XDOMAIN_AUTHENTICATION_CHALLENGE_RESPONSE = 2;

// ---- helpers ---------------------------------------------------------------------------------

// The port of a link: links 1 and 2 are port 0, links 3 and 4 port 1, and so on. Link 0 belongs to
// no port: std::out_of_range.
unsigned LinkToPort(unsigned link);

// Host-form access to a message: dword n is the word at byte offset 4n, least significant byte first.
namespace firmware {
inline DWORD ReadDword(const BYTE* bytes) {
    return static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
           static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
}
inline void WriteDword(BYTE* bytes, DWORD value) {
    bytes[0] = static_cast<BYTE>(value);
    bytes[1] = static_cast<BYTE>(value >> 8);
    bytes[2] = static_cast<BYTE>(value >> 16);
    bytes[3] = static_cast<BYTE>(value >> 24);
}
}  // namespace firmware

// The bytes of one received message, wiped when released. Not copyable: structures are shared.
class FirmwareMessage {
public:
    ~FirmwareMessage();
    FirmwareMessage(const FirmwareMessage&) = delete;
    FirmwareMessage& operator=(const FirmwareMessage&) = delete;

    size_t Size() const { return size_; }
    std::span<const BYTE> Bytes() const { return {bytes_, size_}; }

    // Out of the message: std::out_of_range.
    DWORD Dword(size_t index) const;
    BYTE Byte(size_t offset) const;
    // `width` bits of dword `index` from bit `first`.
    DWORD Bits(size_t index, unsigned first, unsigned width) const {
        return (Dword(index) >> first) & ((width >= 32) ? 0xFFFFFFFFu : ((1u << width) - 1));
    }
    bool Bit(size_t index, unsigned bit) const { return Bits(index, bit, 1) != 0; }
    // `count` dwords from `first`, in order.
    std::vector<DWORD> Dwords(size_t first, size_t count) const;
    // Whether the dwords from `first` are `words`, compared in place.
    bool DwordsEqual(size_t first, std::span<const DWORD> words) const;

protected:
    explicit FirmwareMessage(std::span<const BYTE> message);

    // Throws the rejection of a message: the structure's name, the message's length and why.
    [[noreturn]] static void Reject(const char* structure, size_t length, const char* reason);
    static void RequireLength(const char* structure, std::span<const BYTE> message, size_t minimum);
    // A 3-bit link of 0 names no port.
    static void RequireLink(const char* structure, std::span<const BYTE> message, size_t dword);
    // A device depth of 0 would be the host itself.
    static void RequireDepth(const char* structure, std::span<const BYTE> message, size_t dword);
    // Zeroes `count` bytes from `offset` (a secret the message carried), within the message.
    void WipeBytes(size_t offset, size_t count) const;

private:
    // Every fixed-size structure fits in the structure itself (one allocation with its shared
    // owner); longer messages take a buffer of their own.
    static constexpr size_t kInlineBytes = 128;
    BYTE inline_[kInlineBytes];
    std::unique_ptr<BYTE[]> heap_;
    BYTE* bytes_;
    size_t size_;
};

// Responses and notifications: the code in byte 0.
class FirmwareCodedMessage : public FirmwareMessage {
public:
    BYTE Code() const { return Byte(0); }

protected:
    using FirmwareMessage::FirmwareMessage;
};

// ---- responses (PDF_FW_TO_SW_RESPONSE) -------------------------------------------------------

class _DRIVER_READY_RESPONSE : public FirmwareCodedMessage {
public:
    static constexpr const char* kName = "_DRIVER_READY_RESPONSE";
    static constexpr size_t kMinimumLength = 12;
    static void Validate(std::span<const BYTE> message);
    explicit _DRIVER_READY_RESPONSE(std::span<const BYTE> message);

    // The firmware accepts devices that are not certified (dword 0 bit 9).
    bool AcceptsUncertifiedDevices() const { return Bit(0, 9); }
    bool AllowDockAnyDepth() const { return Bit(0, 10); }
    bool OverrideFirstDepth() const { return Bit(0, 11); }
    BYTE FwRomVersion() const { return Byte(4); }
    BYTE FwRamVersion() const { return Byte(5); }
    BYTE SecurityLevel() const { return static_cast<BYTE>(Bits(1, 16, 4)); }
};

// Shared layout of the approve and add-device-and-key responses.
class DeviceCommandResponse : public FirmwareCodedMessage {
public:
    static constexpr size_t kMinimumLength = 24;
    bool Error() const { return Bit(0, 8); }
    // Dwords 1-4: the device the command was for.
    std::vector<DWORD> UniqueId() const { return Dwords(1, 4); }

protected:
    using FirmwareCodedMessage::FirmwareCodedMessage;
};

class _APPROVE_PCI_CONNECTION_RESPONSE : public DeviceCommandResponse {
public:
    static constexpr const char* kName = "_APPROVE_PCI_CONNECTION_RESPONSE";
    static void Validate(std::span<const BYTE> message);
    explicit _APPROVE_PCI_CONNECTION_RESPONSE(std::span<const BYTE> message);
};

class _ADD_DEVICE_AND_KEY_RESPONSE : public DeviceCommandResponse {
public:
    static constexpr const char* kName = "_ADD_DEVICE_AND_KEY_RESPONSE";
    static void Validate(std::span<const BYTE> message);
    explicit _ADD_DEVICE_AND_KEY_RESPONSE(std::span<const BYTE> message);
};

class _CHALLENGE_PCI_CONNECTION_RESPONSE : public FirmwareCodedMessage {
public:
    static constexpr const char* kName = "_CHALLENGE_PCI_CONNECTION_RESPONSE";
    static constexpr size_t kMinimumLength = 92;
    static constexpr size_t kResponseOffset = 56;
    static constexpr size_t kResponseSize = 32;
    static void Validate(std::span<const BYTE> message);
    explicit _CHALLENGE_PCI_CONNECTION_RESPONSE(std::span<const BYTE> message);

    bool Error() const { return Bit(0, 8); }
    bool NoKey() const { return Bit(0, 9); }
    std::vector<DWORD> UniqueId() const { return Dwords(1, 4); }
    // Bytes 56-87 as they stand in the host form; valid while the structure lives.
    std::span<const BYTE, kResponseSize> ChallengeResponse() const {
        return std::span<const BYTE, kResponseSize>(Bytes().data() + kResponseOffset, kResponseSize);
    }
};

class _APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE : public FirmwareCodedMessage {
public:
    static constexpr const char* kName = "_APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE";
    static constexpr size_t kMinimumLength = 12;
    static void Validate(std::span<const BYTE> message);
    explicit _APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE(std::span<const BYTE> message);

    bool Error() const { return Bit(0, 8); }
    unsigned Link() const { return Bits(1, 16, 3); }
    unsigned Port() const { return LinkToPort(Link()); }
};

// ---- notifications (PDF_FW_TO_SW_NOTIFICATION) -----------------------------------------------

class _DEVICE_CONNECTED_NOTIFICATION : public FirmwareCodedMessage {
public:
    static constexpr const char* kName = "_DEVICE_CONNECTED_NOTIFICATION";
    static constexpr size_t kMinimumLength = 32;
    static constexpr size_t kNameRecordsOffset = 24;
    static constexpr BYTE kVendorNameRecordType = 1;
    static constexpr BYTE kModelNameRecordType = 2;
    static void Validate(std::span<const BYTE> message);
    explicit _DEVICE_CONNECTED_NOTIFICATION(std::span<const BYTE> message);

    bool Certified() const { return Bit(0, 8); }
    unsigned DevicePower() const { return Bits(0, 9, 2); }
    unsigned SecurityLevel() const { return Bits(0, 11, 2); }
    bool DockDevice() const { return Bit(0, 13); }
    bool FirstDepthDevice() const { return Bit(0, 14); }
    std::vector<DWORD> UniqueId() const { return Dwords(1, 4); }
    BYTE RouteByte0() const { return Byte(20); }
    BYTE RouteByte1() const { return Byte(21); }
    unsigned Link() const { return Bits(5, 16, 3); }
    unsigned Port() const { return LinkToPort(Link()); }
    unsigned Depth() const { return Bits(5, 20, 4); }
    bool AlreadyNotified() const { return Bit(5, 24); }
    bool RejectedByFirmware() const { return Bit(5, 25); }

    // The two name records: byte 0 the record's length with its header, byte 1 its type, then
    // the 8-bit text without terminator.
    BYTE VendorNameType() const { return Byte(VendorRecordOffset() + 1); }
    std::string VendorName() const { return RecordText(VendorRecordOffset()); }
    BYTE ModelNameType() const { return Byte(ModelRecordOffset() + 1); }
    std::string ModelName() const { return RecordText(ModelRecordOffset()); }

private:
    static size_t VendorRecordOffset() { return kNameRecordsOffset; }
    size_t ModelRecordOffset() const { return kNameRecordsOffset + Byte(kNameRecordsOffset); }
    std::string RecordText(size_t offset) const;
};

class _DEVICE_DISCONNECTED_NOTIFICATION : public FirmwareCodedMessage {
public:
    static constexpr const char* kName = "_DEVICE_DISCONNECTED_NOTIFICATION";
    static constexpr size_t kMinimumLength = 12;
    static void Validate(std::span<const BYTE> message);
    explicit _DEVICE_DISCONNECTED_NOTIFICATION(std::span<const BYTE> message);

    unsigned Link() const { return Bits(1, 16, 3); }
    unsigned Port() const { return LinkToPort(Link()); }
    unsigned Depth() const { return Bits(1, 20, 4); }
};

class _INTER_DOMAIN_CONNECTED_NOTIFICATION : public FirmwareCodedMessage {
public:
    static constexpr const char* kName = "_INTER_DOMAIN_CONNECTED_NOTIFICATION";
    static constexpr size_t kMinimumLength = 60;
    static void Validate(std::span<const BYTE> message);
    explicit _INTER_DOMAIN_CONNECTED_NOTIFICATION(std::span<const BYTE> message);

    unsigned Link() const { return Bits(1, 16, 3); }
    unsigned Port() const { return LinkToPort(Link()); }
    // The path to the peer is already built.
    bool PathAlreadyBuilt() const { return Bit(1, 19); }
    unsigned Depth() const { return Bits(1, 20, 4); }
    // Dwords 2-5: the peer computer.
    std::vector<DWORD> UniqueId() const { return Dwords(2, 4); }
    // Dwords 6-9: this computer's domain as the peer knows it.
    std::vector<DWORD> LocalUniqueId() const { return Dwords(6, 4); }
    // Dwords 10-11: the first two words of every XDomain packet to the peer.
    std::array<DWORD, 2> RouteWords() const { return {Dword(10), Dword(11)}; }
    // Dword 10 in the low half, dword 11 in the high half.
    std::uint64_t Route() const { return static_cast<std::uint64_t>(Dword(11)) << 32 | Dword(10); }
    // Dword 13 bits 0-5: the link the peer device keeps its peer port from.
    unsigned PeerLink() const { return Bits(13, 0, 6); }
    unsigned PeerPort() const { return LinkToPort(PeerLink()); }
};

class _INTER_DOMAIN_DISCONNECTED_NOTIFICATION : public FirmwareCodedMessage {
public:
    static constexpr const char* kName = "_INTER_DOMAIN_DISCONNECTED_NOTIFICATION";
    static constexpr size_t kMinimumLength = 12;
    static void Validate(std::span<const BYTE> message);
    explicit _INTER_DOMAIN_DISCONNECTED_NOTIFICATION(std::span<const BYTE> message);

    unsigned Link() const { return Bits(1, 16, 3); }
    unsigned Port() const { return LinkToPort(Link()); }
};

// ---- configuration registers (PDF_READ_CONFIGURATION_REGISTERS) ------------------------------

class _READ_CONFIGURATION_REGISTERS_RESPONSE : public FirmwareMessage {
public:
    static constexpr const char* kName = "_READ_CONFIGURATION_REGISTERS_RESPONSE";
    static constexpr size_t kMinimumLength = 20;
    static void Validate(std::span<const BYTE> message);
    explicit _READ_CONFIGURATION_REGISTERS_RESPONSE(std::span<const BYTE> message);

    std::uint64_t Route() const { return static_cast<std::uint64_t>(Dword(1)) << 32 | Dword(0); }
    // Dword 2 as in the request; bits 0-12 the register that was read.
    DWORD AddressWord() const { return Dword(2); }
    unsigned RegisterOffset() const { return Bits(2, 0, 13); }
    // The first data word read.
    DWORD Data() const { return Dword(3); }
};

// The answer to a write of configuration registers: dword 2 as in the request.
class _WRITE_CONFIGURATION_REGISTERS_RESPONSE : public FirmwareMessage {
public:
    static constexpr const char* kName = "_WRITE_CONFIGURATION_REGISTERS_RESPONSE";
    static constexpr size_t kMinimumLength = 16;
    static void Validate(std::span<const BYTE> message);
    explicit _WRITE_CONFIGURATION_REGISTERS_RESPONSE(std::span<const BYTE> message);

    // Bits 0-12 the first register that was written.
    unsigned RegisterOffset() const { return Bits(2, 0, 13); }
};

// ---- XDomain packets (PDF_INTER_DOMAIN_REQUEST / _RESPONSE) ----------------------------------

// The 8-word header every XDomain packet starts with.
class XDomainPacket : public FirmwareMessage {
public:
    static constexpr size_t kHeaderWords = 8;
    std::uint64_t Route() const { return static_cast<std::uint64_t>(Dword(1)) << 32 | Dword(0); }
    std::array<DWORD, 2> RouteWords() const { return {Dword(0), Dword(1)}; }
    // Dword 2 bits 0-5: the number of words after dword 2, checksum excluded.
    unsigned LengthField() const { return Bits(2, 0, 6); }
    unsigned SequenceNumber() const { return Bits(2, 27, 2); }
    std::array<DWORD, 4> ProtocolUuid() const { return {Dword(3), Dword(4), Dword(5), Dword(6)}; }
    DWORD PacketType() const { return Dword(7); }

    // A packet that names its ends holds the source's and the destination's identity here.
    static constexpr size_t kSourceIdDword = 8;
    static constexpr size_t kDestinationIdDword = 12;
    static constexpr size_t kIdDwords = 4;
    // Whether the identity at `first` is `id`.
    bool IdAt(size_t first, std::span<const DWORD> id) const {
        return id.size() == kIdDwords && DwordsEqual(first, id);
    }

protected:
    using FirmwareMessage::FirmwareMessage;
};

class _XDOMAIN_PROPERTIES_READ_REQUEST : public XDomainPacket {
public:
    static constexpr const char* kName = "_XDOMAIN_PROPERTIES_READ_REQUEST";
    static constexpr size_t kMinimumLength = 72;
    static void Validate(std::span<const BYTE> message);
    explicit _XDOMAIN_PROPERTIES_READ_REQUEST(std::span<const BYTE> message);

    std::vector<DWORD> SourceId() const { return Dwords(kSourceIdDword, kIdDwords); }
    std::vector<DWORD> DestinationId() const { return Dwords(kDestinationIdDword, kIdDwords); }
    // The requested offset in words.
    unsigned Offset() const { return Bits(16, 0, 16); }
};

class _XDOMAIN_PROPERTIES_READ_RESPONSE : public XDomainPacket {
public:
    static constexpr const char* kName = "_XDOMAIN_PROPERTIES_READ_RESPONSE";
    static constexpr size_t kMinimumLength = 76;
    static constexpr unsigned kMinimumLengthField = 15;
    static constexpr size_t kDataOffset = 72;
    static void Validate(std::span<const BYTE> message);
    explicit _XDOMAIN_PROPERTIES_READ_RESPONSE(std::span<const BYTE> message);

    std::vector<DWORD> SourceId() const { return Dwords(kSourceIdDword, kIdDwords); }
    std::vector<DWORD> DestinationId() const { return Dwords(kDestinationIdDword, kIdDwords); }
    // The offset of this chunk in words, and the total words of the block.
    unsigned Offset() const { return Bits(16, 0, 16); }
    unsigned TotalWords() const { return Bits(16, 16, 16); }
    DWORD Generation() const { return Dword(17); }
    // The chunk: (length field - 15) words from dword 18, host form.
    size_t DataWords() const { return LengthField() - kMinimumLengthField; }
    std::span<const BYTE> Data() const { return Bytes().subspan(kDataOffset, 4 * DataWords()); }
};

class _XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION : public XDomainPacket {
public:
    static constexpr const char* kName = "_XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION";
    static constexpr size_t kMinimumLength = 52;
    static void Validate(std::span<const BYTE> message);
    explicit _XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION(std::span<const BYTE> message);

    std::vector<DWORD> SourceId() const { return Dwords(kSourceIdDword, kIdDwords); }
};

class _XDOMAIN_PROPERTIES_CHANGED_RESPONSE : public XDomainPacket {
public:
    static constexpr const char* kName = "_XDOMAIN_PROPERTIES_CHANGED_RESPONSE";
    static constexpr size_t kMinimumLength = 36;
    static void Validate(std::span<const BYTE> message);
    explicit _XDOMAIN_PROPERTIES_CHANGED_RESPONSE(std::span<const BYTE> message);
};

class _XDOMAIN_ERROR_RESPONSE : public XDomainPacket {
public:
    static constexpr const char* kName = "_XDOMAIN_ERROR_RESPONSE";
    static constexpr size_t kMinimumLength = 40;
    static void Validate(std::span<const BYTE> message);
    explicit _XDOMAIN_ERROR_RESPONSE(std::span<const BYTE> message);

    // 0 none, 4 the peer is not ready, other values an error.
    DWORD ErrorCode() const { return Dword(8); }
};

namespace P2PMessages {

class _XDOMAIN_AUTHENTICATION : public XDomainPacket {
public:
    static constexpr const char* kName = "_XDOMAIN_AUTHENTICATION";
    static constexpr size_t kMinimumLength = 108;
    static constexpr size_t kPayloadOffset = 72;
    static constexpr size_t kPayloadSize = 32;
    static void Validate(std::span<const BYTE> message);
    explicit _XDOMAIN_AUTHENTICATION(std::span<const BYTE> message);

    std::vector<DWORD> SourceId() const { return Dwords(kSourceIdDword, kIdDwords); }
    std::vector<DWORD> DestinationId() const { return Dwords(kDestinationIdDword, kIdDwords); }
    // 0 key, 1 challenge request, 2 challenge response.
    DWORD Kind() const { return Dword(16); }
    // Words 18-25 in memory order (a key, a challenge or a response); valid while the structure
    // lives, wiped with it.
    std::span<const BYTE, kPayloadSize> Payload() const {
        return std::span<const BYTE, kPayloadSize>(Bytes().data() + kPayloadOffset, kPayloadSize);
    }
    // Zeroes the payload once the key it carried has been taken.
    void WipePayload() const { WipeBytes(kPayloadOffset, kPayloadSize); }
};

}  // namespace P2PMessages

// ---- GetBufStruct ----------------------------------------------------------------------------

// Turns a received message (host form) into a shared structure T owning a copy of all its bytes.
// A message T does not accept is logged and rethrown.
template <class T>
std::shared_ptr<T> GetBufStruct(std::span<const BYTE> message) {
    try {
        return std::make_shared<T>(message);
    } catch (const std::exception& e) {
        WppTraceEntryError("Utils", "GetBufStruct", __LINE__, "GetBufStruct failed: %s", e.what());
        throw;
    } catch (...) {
        WppTraceEntryError("Utils", "GetBufStruct", __LINE__, "GetBufStruct unknown exception");
        throw;
    }
}
