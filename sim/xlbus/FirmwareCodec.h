// The simulated firmware's message codec, written apart from the service's: its own CRC-32C and
// its own byte order, so that an encoder fault on one side is not mirrored by the other.
//
// A message is a list of 32-bit words; on the wire each word travels most significant byte
// first and the last word is a CRC-32C (Castagnoli) of all bytes before it, also big-endian.
// Builders take field values and return the payload words (checksum not included); Encode adds
// the checksum and produces the wire bytes. Decoders check the wire form and read the fields of
// what the service sends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::xlbus {

using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;
using UniqueId = std::array<std::uint32_t, 4>;
using Block32 = std::array<std::uint8_t, 32>;

// Message types.
enum Pdf : std::uint32_t {
    kPdfReadConfigurationRegisters = 1,
    kPdfWriteConfigurationRegisters = 2,
    kPdfInterDomainRequest = 6,
    kPdfInterDomainResponse = 7,
    kPdfFwToSwNotification = 10,
    kPdfSwToFwCommand = 11,
    kPdfFwToSwResponse = 12,
};

// Bitwise CRC-32C: reflected polynomial 0x82F63B78, initial value and final XOR 0xFFFFFFFF.
std::uint32_t Crc32c(const std::uint8_t* data, std::size_t size);

// Payload words -> wire bytes with the checksum word appended.
Bytes Encode(const Words& payload);

struct WireMessage {
    std::uint32_t pdf;
    Bytes wire;
};

// Checks a message on the wire: at least 8 bytes, a multiple of 4, a matching checksum.
struct DecodedWire {
    bool ok = false;
    std::string error;  // why it is not ok
    Words payload;      // the words before the checksum, host order
    std::uint32_t checksum = 0;
};
DecodedWire DecodeWire(const Bytes& wire);

// A 32-byte string laid into 8 words in memory order: word k holds bytes 4k..4k+3, little-endian.
void PutBlock(Words& words, std::size_t first, const Block32& block);
Block32 GetBlock(const Words& words, std::size_t first);

// ---- incoming messages (firmware -> service) -------------------------------------------------

struct DriverReady {
    bool acceptsUncertified = false;  // dword 0 bit 9
    bool allowDockAnyDepth = false;
    bool overrideFirstDepth = false;
    std::uint8_t romVersion = 0;
    std::uint8_t ramVersion = 0;
    std::uint8_t securityLevel = 0;  // 0-3
};
Words BuildDriverReadyResponse(const DriverReady& f);

// Approve PCI connection (code 4) and add device and key (code 6) responses.
Words BuildDeviceCommandResponse(std::uint8_t code, bool error, const UniqueId& device);

struct ChallengeResponse {
    bool error = false;
    bool noKey = false;
    UniqueId device{};
    Block32 response{};
};
Words BuildChallengeResponse(const ChallengeResponse& f);

Words BuildApproveInterDomainResponse(bool error, unsigned link);

struct DeviceConnected {
    bool certified = false;
    unsigned power = 0;          // 2 bits
    unsigned securityLevel = 0;  // 2 bits
    bool dock = false;
    bool firstDepth = false;
    UniqueId device{};
    std::uint8_t route0 = 0;
    std::uint8_t route1 = 0;
    unsigned link = 1;   // 3 bits
    unsigned depth = 1;  // 4 bits
    bool alreadyNotified = false;
    bool rejected = false;
    std::string vendor;
    std::string model;
    std::uint8_t vendorType = 1;
    std::uint8_t modelType = 2;
};
Words BuildDeviceConnected(const DeviceConnected& f);

Words BuildDeviceDisconnected(unsigned link, unsigned depth);

struct InterDomainConnected {
    unsigned link = 1;
    bool pathBuilt = false;
    unsigned depth = 1;
    UniqueId peer{};
    UniqueId local{};
    std::array<std::uint32_t, 2> route{};
    unsigned peerLink = 1;  // 6 bits
};
Words BuildInterDomainConnected(const InterDomainConnected& f);

Words BuildInterDomainDisconnected(unsigned link);

// Answer to a configuration-register read: the request's route and address word, one data word.
Words BuildReadConfigurationResponse(std::uint64_t route, std::uint32_t addressWord, std::uint32_t data);
// Answer to a write: the request's first three words.
Words BuildWriteConfigurationResponse(std::uint64_t route, std::uint32_t addressWord);

// ---- XDomain packets (both directions) -------------------------------------------------------

inline constexpr std::array<std::uint32_t, 4> kXDomainProtocolUuid = {0x0ED738B6, 0xBB40FF42, 0xE290C297,
                                                                      0x07FFB2C0};
enum XDomainType : std::uint32_t {
    kXdPropertiesReadRequest = 3,
    kXdPropertiesReadResponse = 4,
    kXdPropertiesChangedNotification = 5,
    kXdPropertiesChangedResponse = 6,
    kXdErrorResponse = 7,
    kXdAuthentication = 19,
};

struct XDomainHeader {
    std::uint64_t route = 0;  // dword 0 low half, dword 1 high half
    unsigned sequence = 0;    // 2 bits
    std::uint32_t type = 0;
};

Words BuildXdReadRequest(const XDomainHeader& h, const UniqueId& source, const UniqueId& destination,
                         unsigned offset);
Words BuildXdReadResponse(const XDomainHeader& h, const UniqueId& source, const UniqueId& destination,
                          unsigned offset, unsigned totalWords, std::uint32_t generation, const Words& data);
Words BuildXdChangedNotification(const XDomainHeader& h, const UniqueId& source);
Words BuildXdChangedResponse(const XDomainHeader& h);
Words BuildXdErrorResponse(const XDomainHeader& h, std::uint32_t errorCode);
Words BuildXdAuthentication(const XDomainHeader& h, const UniqueId& source, const UniqueId& destination,
                            std::uint32_t kind, const Block32& payload);

// ---- outgoing messages (service -> firmware) -------------------------------------------------

struct FirmwareCommand {
    std::uint8_t code = 0;  // 4 approve, 5 challenge, 6 add device and key
    UniqueId device{};
    std::uint16_t route = 0;       // bits 0-15 of word 5
    std::optional<Block32> block;  // the challenge or the key (codes 5 and 6)
};

struct ConfigurationRequest {
    bool write = false;
    std::uint64_t route = 0;
    unsigned offset = 0;    // bits 0-12
    unsigned length = 0;    // bits 13-18, words
    unsigned port = 0;      // bits 19-24
    unsigned space = 0;     // bits 25-26
    unsigned sequence = 0;  // bits 27-28
    Words data;             // write only
};

struct XDomainPacket {
    XDomainHeader header;
    unsigned lengthField = 0;
    UniqueId source{};
    UniqueId destination{};
    unsigned offset = 0;           // read request / response
    unsigned totalWords = 0;       // read response
    std::uint32_t generation = 0;  // read response
    Words data;                    // read response
    std::uint32_t errorCode = 0;   // error response
    std::uint32_t kind = 0;        // authentication
    Block32 payload{};             // authentication
};

// Each returns nothing and sets `error` when the message does not have the form it must have
// (length, code, protocol UUID, length field, reserved bits).
std::optional<FirmwareCommand> DecodeFirmwareCommand(const Words& payload, std::string& error);
std::optional<ConfigurationRequest> DecodeConfigurationRequest(std::uint32_t pdf, const Words& payload,
                                                               std::string& error);
std::optional<XDomainPacket> DecodeXDomainPacket(const Words& payload, std::string& error);

}  // namespace sim::xlbus
