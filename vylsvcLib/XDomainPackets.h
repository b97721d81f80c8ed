// The XDomain packets the service builds for a peer computer. Words are in host order; the last
// word of each packet is left for the checksum.
#pragma once

#include <cstdint>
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

}  // namespace XDomainPackets

// A properties read request for offset 0 (18 words).
std::vector<std::uint32_t> BuildPropertiesReadRequest(IP2PDevice& peer);
// A properties-changed notification (13 words).
std::vector<std::uint32_t> BuildPropertiesChangedNotification(IP2PDevice& peer);
// A properties-changed response with sequence number 0 (9 words); the caller sets the sequence.
std::vector<std::uint32_t> BuildPropertiesChangedResponse(IP2PDevice& peer);
