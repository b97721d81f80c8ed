#include "XDomainProperties/XDomainPackets.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "driver/FirmwareMessages.h"
#include "topology/IP2PDevice.h"

namespace {

constexpr std::size_t kIdWords = 4;

void PutId(std::vector<std::uint32_t>& packet, std::size_t first, const UniqueID& id, const char* which) {
    if (id.size() != kIdWords)
        throw std::invalid_argument(std::string("The peer's ") + which + " id has " +
                                    std::to_string(id.size()) + " words instead of 4");
    std::copy(id.begin(), id.end(), packet.begin() + static_cast<std::ptrdiff_t>(first));
}

// Route, length field, protocol UUID and type of a packet of `bytes` bytes (checksum included);
// words 8-11 the source id and, when the packet has room, 12-15 the destination id.
std::vector<std::uint32_t> Header(IP2PDevice& peer, std::uint32_t bytes, std::uint32_t type,
                                  bool destination) {
    std::vector<std::uint32_t> packet(bytes / 4, 0);
    const std::uint64_t route = peer.GetRoute();
    packet[0] = static_cast<std::uint32_t>(route);
    packet[1] = static_cast<std::uint32_t>(route >> 32);
    // Words after word 2, the checksum word excluded.
    packet[2] = static_cast<std::uint32_t>(packet.size() - 4) & 0x3Fu;
    std::copy(std::begin(XDomainPackets::kProtocolUuid), std::end(XDomainPackets::kProtocolUuid),
              packet.begin() + 3);
    packet[7] = type;
    PutId(packet, 8, peer.GetLocalUniqueID(), "local");
    if (destination) PutId(packet, 12, peer.GetRemoteUniqueID(), "remote");
    return packet;
}

}  // namespace

std::vector<std::uint32_t> BuildPropertiesReadRequest(IP2PDevice& peer) {
    return Header(peer, XDomainPackets::kReadRequestBytes, XDomainPackets::kReadRequestType, true);
}

std::vector<std::uint32_t> BuildPropertiesChangedNotification(IP2PDevice& peer) {
    return Header(peer, XDomainPackets::kChangedNotificationBytes, XDomainPackets::kChangedNotificationType,
                  false);
}

std::vector<std::uint32_t> BuildPropertiesChangedResponse(IP2PDevice& peer) {
    // The header alone: no room for the ids.
    std::vector<std::uint32_t> packet(XDomainPackets::kChangedResponseBytes / 4, 0);
    const std::uint64_t route = peer.GetRoute();
    packet[0] = static_cast<std::uint32_t>(route);
    packet[1] = static_cast<std::uint32_t>(route >> 32);
    packet[2] = static_cast<std::uint32_t>(packet.size() - 4);
    std::copy(std::begin(XDomainPackets::kProtocolUuid), std::end(XDomainPackets::kProtocolUuid),
              packet.begin() + 3);
    packet[7] = XDomainPackets::kChangedResponseType;
    return packet;
}

void SetXDomainSequenceNumber(std::vector<std::uint32_t>& packet, unsigned sequence) {
    if (packet.size() < 3) throw std::invalid_argument("An XDomain packet has no header");
    packet[2] = (packet[2] & ~(3u << 27)) | (sequence & 3u) << 27;
}

std::vector<std::uint32_t> BuildAuthenticationPacket(IP2PDevice& peer, std::uint32_t kind,
                                                     std::span<const std::uint8_t> payload) {
    if (kind != XDomainPackets::kAuthenticationKey &&
        kind != XDomainPackets::kAuthenticationChallengeRequest &&
        kind != XDomainPackets::kAuthenticationChallengeResponse)
        throw std::logic_error("Unknown message code");
    if (payload.size() != XDomainPackets::kAuthenticationPayloadBytes)
        throw std::invalid_argument("An authentication payload has " + std::to_string(payload.size()) +
                                    " bytes instead of 32");
    std::vector<std::uint32_t> packet =
        Header(peer, XDomainPackets::kAuthenticationBytes, XDomainPackets::kAuthenticationType, true);
    packet[16] = kind;
    packet[17] = 0;
    for (std::size_t k = 0; k < payload.size() / 4; ++k)
        packet[XDomainPackets::kAuthenticationPayloadWord + k] = firmware::ReadDword(payload.data() + 4 * k);
    return packet;
}

void WipeAuthenticationPayload(std::vector<std::uint32_t>& packet) {
    constexpr std::size_t first = XDomainPackets::kAuthenticationPayloadWord;
    if (packet.size() <= first) return;
    const std::size_t words =
        std::min(XDomainPackets::kAuthenticationPayloadBytes / 4, packet.size() - first);
    SecureZeroMemory(packet.data() + first, words * sizeof(std::uint32_t));
}
