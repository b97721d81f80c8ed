// The XDomain packets the service builds for a peer computer. Words are in host order; the last
// word of each packet is left for the checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct IP2PDevice;

namespace XDomainPackets {

inline constexpr std::uint32_t kProtocolUuid[4] = {0x0ED738B6, 0xBB40FF42, 0xE290C297, 0x07FFB2C0};

inline constexpr std::uint32_t kReadRequestType = 3;
inline constexpr std::uint32_t kReadResponseType = 4;
inline constexpr std::uint32_t kChangedNotificationType = 5;
inline constexpr std::uint32_t kChangedResponseType = 6;
inline constexpr std::uint32_t kErrorResponseType = 7;
inline constexpr std::uint32_t kAuthenticationType = 19;

inline constexpr std::uint32_t kReadRequestBytes = 72;
inline constexpr std::uint32_t kChangedNotificationBytes = 52;
inline constexpr std::uint32_t kChangedResponseBytes = 36;
inline constexpr std::uint32_t kAuthenticationBytes = 108;

// Authentication kinds (word 16) and the 32 bytes they carry in words 18-25.
inline constexpr std::uint32_t kAuthenticationKey = 0;
inline constexpr std::uint32_t kAuthenticationChallengeRequest = 1;
inline constexpr std::uint32_t kAuthenticationChallengeResponse = 2;
inline constexpr std::size_t kAuthenticationPayloadWord = 18;
inline constexpr std::size_t kAuthenticationPayloadBytes = 32;

// Read responses: the fixed part (with the checksum word) and at most this many bytes of the block.
inline constexpr std::uint32_t kReadResponseFixedBytes = 76;
inline constexpr std::uint32_t kReadResponseMaxDataBytes = 180;

}  // namespace XDomainPackets

// A properties read request for offset 0 (18 words).
std::vector<std::uint32_t> BuildPropertiesReadRequest(IP2PDevice& peer);
// A properties-changed notification (13 words).
std::vector<std::uint32_t> BuildPropertiesChangedNotification(IP2PDevice& peer);
// A properties-changed response with sequence number 0 (9 words); the caller sets the sequence.
std::vector<std::uint32_t> BuildPropertiesChangedResponse(IP2PDevice& peer);
// Sets the 2-bit sequence number (word 2 bits 27-28) of a built packet.
void SetXDomainSequenceNumber(std::vector<std::uint32_t>& packet, unsigned sequence);
// An authentication packet (27 words) of `kind` carrying the 32 `payload` bytes in words 18-25, in
// memory order. Another kind: std::logic_error "Unknown message code".
std::vector<std::uint32_t> BuildAuthenticationPacket(IP2PDevice& peer, std::uint32_t kind,
                                                     std::span<const std::uint8_t> payload);
// Zeroes words 18-25 of an authentication packet (the key it may carry).
void WipeAuthenticationPayload(std::vector<std::uint32_t>& packet);
