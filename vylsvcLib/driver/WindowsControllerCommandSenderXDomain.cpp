// The XDomain packets the command sender sends to peer computers: read responses from the local
// property block, properties-changed notifications and the three authentication packets.
#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/CryptUtl.h"
#include "keys/DeviceKey.h"
#include "driver/FirmwareMessages.h"
#include "topology/IP2PDevice.h"
#include "core/SecureBuffer.h"
#include "core/Trace.h"
#include "driver/WindowsControllerCommandSender.h"
#include "XDomainProperties/XDomainPackets.h"
#include "XDomainProperties/XDomainProperties.h"

namespace {

constexpr const char* kFile = "WindowsControllerCommandSender";

// Host-form bytes as words, the last one the checksum slot.
std::vector<std::uint32_t> ToWords(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint32_t> words(bytes.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = firmware::ReadDword(bytes.data() + 4 * i);
    return words;
}

// Logs a failure of an authentication sender and lets it go on to the caller.
template <class Body>
void LoggedAuthentication(const char* function, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        WppTraceEntryError(kFile, function, __LINE__, "Exception : %s", e.what());
        throw;
    } catch (...) {
        WppTraceEntryError(kFile, function, __LINE__, "Unknown error");
        throw;
    }
}

}  // namespace

std::vector<std::uint8_t> ControllerCommandSenderBase::BuildReadPropertiesResponse(IP2PDevice& peer,
                                                                                   std::uint32_t offset,
                                                                                   std::uint8_t sequence) {
    const XDomainProperties::Properties& local = peer.GetLocalProperties();
    const std::vector<std::uint8_t> block = local.WriteToBuffer();
    const std::uint64_t blockBytes = block.size();
    const std::uint64_t start = 4 * std::uint64_t{offset};
    // An offset at or past the end of the block gets an answer without data.
    const std::uint64_t n =
        start < blockBytes
            ? std::min<std::uint64_t>(blockBytes - start, XDomainPackets::kReadResponseMaxDataBytes)
            : 0;
    const std::uint64_t totalWords = blockBytes / 4;
    // The packet names the block's size in 16 bits: a larger block is refused, never cut.
    if (totalWords > 0xFFFFu)
        throw std::length_error("XDomain property block of " + std::to_string(totalWords) +
                                " words does not fit the 16-bit total of a read response");

    std::vector<std::uint32_t> words((XDomainPackets::kReadResponseFixedBytes + n) / 4, 0);
    const std::uint64_t route = peer.GetRoute();
    words[0] = static_cast<std::uint32_t>(route);
    words[1] = static_cast<std::uint32_t>(route >> 32);
    words[2] = (static_cast<std::uint32_t>((n + 64) / 4 - 1) & 0x3Fu) |
               (static_cast<std::uint32_t>(sequence) & 3u) << 27;
    std::copy(std::begin(XDomainPackets::kProtocolUuid), std::end(XDomainPackets::kProtocolUuid),
              words.begin() + 3);
    words[7] = XDomainPackets::kReadResponseType;
    const UniqueID source = peer.GetLocalUniqueID();
    const UniqueID destination = peer.GetRemoteUniqueID();
    if (source.size() != 4 || destination.size() != 4)
        throw std::invalid_argument("A peer-link identifier has not four words");
    std::copy(source.begin(), source.end(), words.begin() + 8);
    std::copy(destination.begin(), destination.end(), words.begin() + 12);
    words[16] = static_cast<std::uint32_t>(totalWords) << 16 | (offset & 0xFFFFu);
    words[17] = local.GetGeneration();
    for (std::uint64_t k = 0; k < n / 4; ++k) {
        std::uint32_t w;
        std::memcpy(&w, block.data() + start + 4 * k, sizeof w);
        words[18 + k] = w;
    }

    std::vector<std::uint8_t> bytes(4 * words.size());
    for (std::size_t i = 0; i < words.size(); ++i) firmware::WriteDword(bytes.data() + 4 * i, words[i]);
    return bytes;
}

void WindowsControllerCommandSender::SendReadPropertiesResponse(IP2PDevice& peer, std::uint32_t offset,
                                                                std::uint8_t sequence) {
    static constexpr const char* kFunction = "WindowsControllerCommandSender::SendReadPropertiesResponse";
    WppTraceEntryInfo(kFile, kFunction, __LINE__, "XDomainProperties: Sending Response with offset %u",
                      offset);
    try {
        const std::vector<std::uint8_t> response = BuildReadPropertiesResponse(peer, offset, sequence);
        SendMessageToFW(ToWords(response), static_cast<std::uint32_t>(response.size()),
                        PDF_INTER_DOMAIN_RESPONSE);
    } catch (const std::exception& e) {
        WppTraceEntryError(kFile, kFunction, __LINE__, "%s", e.what());
        throw;
    } catch (...) {
        WppTraceEntryError(kFile, kFunction, __LINE__, "SendReadPropertiesResponse failed");
        throw;
    }
}

void WindowsControllerCommandSender::SendPropertiesChangeNotification(IP2PDevice& peer) {
    static constexpr const char* kFunction =
        "WindowsControllerCommandSender::SendPropertiesChangeNotification";
    WppTraceEntryInfo(kFile, kFunction, __LINE__, "Sending properties change notification to other peer");
    try {
        SendMessageToFW(BuildPropertiesChangedNotification(peer), XDomainPackets::kChangedNotificationBytes,
                        PDF_INTER_DOMAIN_REQUEST);
    } catch (const std::exception& e) {
        WppTraceEntryError(kFile, kFunction, __LINE__, "Exception: %s", e.what());
        throw;
    } catch (...) {
        WppTraceEntryError(kFile, kFunction, __LINE__, "Unknown error");
        throw;
    }
}

void WindowsControllerCommandSender::SendKeyToInterDomain(IP2PDevice& peer, const DeviceKey& key) {
    static constexpr const char* kFunction = "WindowsControllerCommandSender::SendKeyToInterDomain";
    WppTraceEntryInfo(kFile, kFunction, __LINE__, "Sending key to inter domain");
    std::vector<std::uint32_t> packet;
    // The key words are zero again once the packet is sent or given up, before any failure is
    // logged or passed on.
    struct WipeOnExit {
        std::vector<std::uint32_t>& words;
        ~WipeOnExit() { WipeAuthenticationPayload(words); }
    };
    LoggedAuthentication(kFunction, [&] {
        WipeOnExit wipe{packet};
        {
            SecureBuffer rawKey;
            key.getDecryptedKey(rawKey);
            packet = BuildAuthenticationPacket(peer, XDomainPackets::kAuthenticationKey, rawKey);
        }
        SendMessageToFW(packet, XDomainPackets::kAuthenticationBytes, PDF_INTER_DOMAIN_REQUEST);
    });
}

void WindowsControllerCommandSender::SendChallengeRequestToInterDomain(IP2PDevice& peer) {
    static constexpr const char* kFunction =
        "WindowsControllerCommandSender::SendChallengeRequestToInterDomain";
    WppTraceEntryInfo(kFile, kFunction, __LINE__, "Sending challenge to inter domain");
    LoggedAuthentication(kFunction, [&] {
        const SecureBuffer challenge = CryptUtl::GenerateRandomBuffer();
        const std::vector<std::uint32_t> packet =
            BuildAuthenticationPacket(peer, XDomainPackets::kAuthenticationChallengeRequest, challenge);
        // Stored before the send: the peer's response is checked against it.
        peer.SetChallenge(std::vector<std::uint8_t>(challenge.begin(), challenge.end()));
        SendMessageToFW(packet, XDomainPackets::kAuthenticationBytes, PDF_INTER_DOMAIN_REQUEST);
    });
}

void WindowsControllerCommandSender::SendChallengeResponseToInterDomain(
    IP2PDevice& peer, const std::vector<std::uint8_t>& response) {
    static constexpr const char* kFunction =
        "WindowsControllerCommandSender::SendChallengeResponseToInterDomain";
    WppTraceEntryInfo(kFile, kFunction, __LINE__, "Sending challenge response to inter domain");
    LoggedAuthentication(kFunction, [&] {
        const std::vector<std::uint32_t> packet =
            BuildAuthenticationPacket(peer, XDomainPackets::kAuthenticationChallengeResponse, response);
        SendMessageToFW(packet, XDomainPackets::kAuthenticationBytes, PDF_INTER_DOMAIN_RESPONSE);
    });
}
