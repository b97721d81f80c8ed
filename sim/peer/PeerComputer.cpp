#include "peer/PeerComputer.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace sim::peer {
namespace {

using namespace sim::xlbus;

constexpr unsigned kMaxChunkWords = 45;  // 180 bytes

Block32 Hmac(const Block32& key, const Block32& message) {
    Block32 out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(),
         &len);
    return out;
}

// reset alone would leave the bytes in the optional's storage, so they are overwritten first, with
// a call the compiler does not optimise away. An empty optional is left as it is.
void Wipe(std::optional<Block32>& b) {
    if (b) OPENSSL_cleanse(b->data(), b->size());
    b.reset();
}

std::string Id(const UniqueId& id) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%08x:%08x:%08x:%08x", id[0], id[1], id[2], id[3]);
    return buf;
}

// The message type a host packet must travel with.
std::optional<std::uint32_t> PdfOf(const XDomainPacket& p) {
    switch (p.header.type) {
        case kXdPropertiesReadRequest:
        case kXdPropertiesChangedNotification:
            return kPdfInterDomainRequest;
        case kXdPropertiesReadResponse:
        case kXdPropertiesChangedResponse:
        case kXdErrorResponse:
            return kPdfInterDomainResponse;
        case kXdAuthentication:
            if (p.kind == 0 || p.kind == 1) return kPdfInterDomainRequest;
            if (p.kind == 2) return kPdfInterDomainResponse;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace

PeerComputer::PeerComputer(Identity identity, std::string name)
    : identity_(identity), directory_(DefaultDirectory(name)) {}

PeerComputer::~PeerComputer() {
    Wipe(keyFromHost_);
    Wipe(keyGiven_);
    Wipe(challenge_);
}

Identity PeerComputer::GetIdentity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_;
}

std::uint64_t PeerComputer::Route() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // route[1] is the high half: {2, 1} gives 0x0000000100000002. The cast comes first because
    // shifting a 32-bit value by 32 is undefined.
    return static_cast<std::uint64_t>(identity_.route[1]) << 32 | identity_.route[0];
}

void PeerComputer::SetRoute(const std::array<std::uint32_t, 2>& route) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.route = route;
}

void PeerComputer::SetSink(Sink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

XDomainHeader PeerComputer::HeaderLocked(unsigned sequence) const {
    XDomainHeader h;
    h.route = static_cast<std::uint64_t>(identity_.route[1]) << 32 | identity_.route[0];
    h.sequence = sequence & 3;
    return h;
}

unsigned PeerComputer::NextSequenceLocked() {
    return ++sequence_ & 3;
}

WireMessage PeerComputer::PacketLocked(std::uint32_t pdf, const Words& payload) const {
    return WireMessage{pdf, Encode(payload)};
}

void PeerComputer::ViolationLocked(std::string what) {
    violations_.push_back(std::move(what));
}

// The sink is copied under the mutex and called without it, because the call may lead back into
// Receive, which locks the same mutex. With no sink the packet is dropped and recorded as a
// violation.
void PeerComputer::Send(const WireMessage& m) {
    Sink sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink = sink_;
        if (!sink) ViolationLocked("packet to the host with no link to carry it");
    }
    if (sink) sink(m);
}

std::vector<WireMessage> PeerComputer::Receive(std::uint32_t pdf, const Bytes& wire) {
    std::vector<WireMessage> out;
    std::lock_guard<std::mutex> lock(mutex_);
    DecodedWire decoded = DecodeWire(wire);
    if (!decoded.ok) {
        ViolationLocked("host packet: " + decoded.error);
        return out;
    }
    std::string error;
    auto packet = DecodeXDomainPacket(decoded.payload, error);
    if (!packet) {
        ViolationLocked("host packet: " + error);
        return out;
    }
    const XDomainPacket& p = *packet;
    received_.push_back(ReceivedPacket{pdf, p});
    const std::string what = "host packet type " + std::to_string(p.header.type);

    auto expectedPdf = PdfOf(p);
    if (!expectedPdf) {
        ViolationLocked(what + " of authentication kind " + std::to_string(p.kind));
        return out;
    }
    if (pdf != *expectedPdf)
        ViolationLocked(what + " sent with PDF " + std::to_string(pdf) + " instead of " +
                        std::to_string(*expectedPdf));
    if (p.header.route != (static_cast<std::uint64_t>(identity_.route[1]) << 32 | identity_.route[0]))
        ViolationLocked(what + " on route " + std::to_string(p.header.route));
    const bool hasSource = p.header.type != kXdPropertiesChangedResponse && p.header.type != kXdErrorResponse;
    const bool hasDestination = hasSource && p.header.type != kXdPropertiesChangedNotification;
    if (hasSource && p.source != identity_.hostId)
        ViolationLocked(what + " from " + Id(p.source) + ", the host is " + Id(identity_.hostId));
    if (hasDestination && p.destination != identity_.id)
        ViolationLocked(what + " to " + Id(p.destination) + ", this computer is " + Id(identity_.id));
    // Packets the service starts carry sequence 0.
    const bool started = p.header.type == kXdPropertiesReadRequest ||
                         p.header.type == kXdPropertiesChangedNotification ||
                         p.header.type == kXdAuthentication;
    if (started && p.header.sequence != 0)
        ViolationLocked(what + " with sequence " + std::to_string(p.header.sequence));

    switch (p.header.type) {
        case kXdPropertiesReadRequest:
            AnswerReadRequestLocked(p, out);
            break;
        case kXdPropertiesReadResponse:
            TakeChunkLocked(p, out);
            break;
        case kXdPropertiesChangedNotification:
            ++notificationsReceived_;
            if (!changedKnobs_.neverAnswer && notificationsReceived_ >= changedKnobs_.answerFrom)
                out.push_back(PacketLocked(kPdfInterDomainResponse,
                                           BuildXdChangedResponse(HeaderLocked(p.header.sequence))));
            break;
        case kXdPropertiesChangedResponse: {
            // The host may answer notifications out of order; each answer names one of them.
            auto it =
                std::find(notificationSequences_.begin(), notificationSequences_.end(), p.header.sequence);
            if (it == notificationSequences_.end()) {
                ViolationLocked("changed response with sequence " + std::to_string(p.header.sequence) +
                                ", which no notification waiting for an answer carries");
                break;
            }
            notificationSequences_.erase(it);
            ++responsesReceived_;
            break;
        }
        case kXdErrorResponse:
            ViolationLocked("the host sent an error response");
            break;
        case kXdAuthentication:
            AuthenticationLocked(pdf, p, out);
            break;
        default:
            break;
    }
    return out;
}

void PeerComputer::AnswerReadRequestLocked(const XDomainPacket& p, std::vector<WireMessage>& out) {
    if (readKnobs_.silent) return;
    const XDomainHeader h = HeaderLocked(p.header.sequence);
    if (readKnobs_.errorAnswers != 0) {
        if (readKnobs_.errorAnswers > 0) --readKnobs_.errorAnswers;
        out.push_back(PacketLocked(kPdfInterDomainResponse, BuildXdErrorResponse(h, readKnobs_.errorCode)));
        return;
    }
    Words block = EncodeBlock(directory_);
    const auto total = static_cast<unsigned>(block.size());
    // A request past the end is answered with no data: nothing from outside the block.
    const unsigned offset = std::min<unsigned>(p.offset, total);
    const unsigned n = std::min(total - offset, kMaxChunkWords);
    Words chunk(block.begin() + offset, block.begin() + offset + n);
    out.push_back(PacketLocked(
        kPdfInterDomainResponse,
        BuildXdReadResponse(h, identity_.id, identity_.hostId, p.offset, total, generation_, chunk)));
    if (p.offset == 0 && readKnobs_.bumpGenerationAfterFirstChunk) {
        readKnobs_.bumpGenerationAfterFirstChunk = false;
        ++generation_;
    }
}

WireMessage PeerComputer::ReadRequestLocked(unsigned offset) {
    requestedOffset_ = offset;
    requestSequence_ = NextSequenceLocked();
    return PacketLocked(kPdfInterDomainRequest, BuildXdReadRequest(HeaderLocked(requestSequence_),
                                                                   identity_.id, identity_.hostId, offset));
}

void PeerComputer::TakeChunkLocked(const XDomainPacket& p, std::vector<WireMessage>& out) {
    if (!reading_) {
        ++ignoredChunks_;
        return;
    }
    if (p.header.sequence != requestSequence_)
        ViolationLocked("read response with sequence " + std::to_string(p.header.sequence) + " for request " +
                        std::to_string(requestSequence_));
    if (p.offset != requestedOffset_) {
        ViolationLocked("read response for offset " + std::to_string(p.offset) + ", asked for " +
                        std::to_string(requestedOffset_));
        ++ignoredChunks_;
        return;
    }
    const auto words = static_cast<unsigned>(p.data.size());
    const unsigned expected =
        p.offset >= p.totalWords ? 0 : std::min(p.totalWords - p.offset, kMaxChunkWords);
    if (words != expected) {
        ViolationLocked("read response at offset " + std::to_string(p.offset) + " of " +
                        std::to_string(p.totalWords) + " words carries " + std::to_string(words) +
                        " words, expected " + std::to_string(expected));
        reading_ = false;
        return;
    }
    if (p.offset == 0) {
        hostWords_.clear();
        hostGeneration_ = p.generation;
        hostTotal_ = p.totalWords;
    } else if (p.generation != hostGeneration_) {
        ++restarts_;
        hostWords_.clear();
        out.push_back(ReadRequestLocked(0));
        return;
    } else if (p.totalWords != hostTotal_) {
        ViolationLocked("read response total changed from " + std::to_string(hostTotal_) + " to " +
                        std::to_string(p.totalWords) + " in one generation");
    }
    hostWords_.insert(hostWords_.end(), p.data.begin(), p.data.end());
    if (hostWords_.size() < hostTotal_) {
        out.push_back(ReadRequestLocked(static_cast<unsigned>(hostWords_.size())));
        return;
    }
    reading_ = false;
    ParsedBlock parsed = ParseBlock(hostWords_);
    for (const auto& e : parsed.errors) ViolationLocked("host property block: " + e);
    hostDirectory_ = std::move(parsed);
}

void PeerComputer::AuthenticationLocked(std::uint32_t, const XDomainPacket& p,
                                        std::vector<WireMessage>& out) {
    switch (p.kind) {
        case 0:
            Wipe(keyFromHost_);
            keyFromHost_ = p.payload;
            return;
        case 1: {
            if (authKnobs_.silent) return;
            // Without a key the answer is 32 zero bytes, which the host will not accept.
            Block32 response{};
            if (keyFromHost_) {
                Block32 key = *keyFromHost_;
                if (authKnobs_.wrongKey) key[0] = static_cast<std::uint8_t>(key[0] ^ 0xFF);
                response = Hmac(key, p.payload);
                OPENSSL_cleanse(key.data(), key.size());
            }
            out.push_back(PacketLocked(
                kPdfInterDomainResponse,
                BuildXdAuthentication(HeaderLocked(0), identity_.id, identity_.hostId, 2, response)));
            return;
        }
        case 2: {
            if (!challenge_) {
                ViolationLocked("challenge response the host was not asked for");
                return;
            }
            if (!keyGiven_) {  // nothing to check it against: not accepted
                hostAnswerValid_ = false;
                Wipe(challenge_);
                return;
            }
            Block32 expected = Hmac(*keyGiven_, *challenge_);
            hostAnswerValid_ = CRYPTO_memcmp(expected.data(), p.payload.data(), expected.size()) == 0;
            OPENSSL_cleanse(expected.data(), expected.size());
            Wipe(challenge_);
            return;
        }
        default:
            return;
    }
}

void PeerComputer::ChangedLocked() {
    ++generation_;
}

void PeerComputer::SetName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    directory_.Put("deviceid", 't').text = name;
    ChangedLocked();
}

void PeerComputer::DropAuthsup() {
    std::lock_guard<std::mutex> lock(mutex_);
    directory_.Remove("authsup", 'v');
    ChangedLocked();
}

void PeerComputer::SetNetworkRevision(std::uint32_t revision) {
    std::lock_guard<std::mutex> lock(mutex_);
    directory_.Put("network", 'D').directory->Put("prtcrevs", 'v').value = revision;
    ChangedLocked();
}

// edit runs with the mutex held, so it must not call back into this object. The generation rises
// even if edit changes nothing.
void PeerComputer::EditDirectory(const std::function<void(Directory&)>& edit) {
    std::lock_guard<std::mutex> lock(mutex_);
    edit(directory_);
    ChangedLocked();
}

void PeerComputer::BumpGeneration() {
    std::lock_guard<std::mutex> lock(mutex_);
    ChangedLocked();
}

std::uint32_t PeerComputer::Generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

Words PeerComputer::Block() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return EncodeBlock(directory_);
}

// Replaces the whole set, so a partly used errorAnswers count starts afresh.
void PeerComputer::SetReadKnobs(const ReadKnobs& knobs) {
    std::lock_guard<std::mutex> lock(mutex_);
    readKnobs_ = knobs;
}

void PeerComputer::SetChangedKnobs(const ChangedKnobs& knobs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The notification count is not reset, so answerFrom also counts those received before this
    // call.
    changedKnobs_ = knobs;
}

void PeerComputer::SetAuthKnobs(const AuthKnobs& knobs) {
    std::lock_guard<std::mutex> lock(mutex_);
    authKnobs_ = knobs;
}

// Starts from offset 0, abandoning a read in progress. The state is ready before Send, because the
// first answer may arrive while the sink is still running; later requests leave through Receive's
// return value.
void PeerComputer::ReadHostDirectory() {
    WireMessage m;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reading_ = true;
        hostWords_.clear();
        hostDirectory_.reset();
        m = ReadRequestLocked(0);
    }
    Send(m);
}

bool PeerComputer::ReadingHost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reading_;
}

std::optional<ParsedBlock> PeerComputer::HostDirectory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hostDirectory_;
}

unsigned PeerComputer::HostReadRestarts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return restarts_;
}

unsigned PeerComputer::IgnoredChunks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ignoredChunks_;
}

void PeerComputer::FloodReadResponses(unsigned count) {
    std::vector<WireMessage> flood;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Words block = EncodeBlock(directory_);
        const auto total = static_cast<unsigned>(block.size());
        const Words chunk(block.begin(), block.begin() + std::min(total, kMaxChunkWords));
        for (unsigned i = 0; i < count; ++i)
            flood.push_back(PacketLocked(kPdfInterDomainResponse,
                                         BuildXdReadResponse(HeaderLocked(0), identity_.id, identity_.hostId,
                                                             0, total, generation_, chunk)));
    }
    for (const auto& m : flood) Send(m);
}

void PeerComputer::NotifyPropertiesChanged() {
    WireMessage m;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unsigned sequence = NextSequenceLocked();
        notificationSequences_.push_back(sequence);
        m = PacketLocked(kPdfInterDomainRequest,
                         BuildXdChangedNotification(HeaderLocked(sequence), identity_.id));
    }
    Send(m);
}

unsigned PeerComputer::ChangedNotificationsReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notificationsReceived_;
}

unsigned PeerComputer::ChangedResponsesReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return responsesReceived_;
}

void PeerComputer::GiveKey(const Block32& key) {
    WireMessage m;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Wipe(keyGiven_);
        keyGiven_ = key;
        m = PacketLocked(kPdfInterDomainRequest,
                         BuildXdAuthentication(HeaderLocked(0), identity_.id, identity_.hostId, 0, key));
    }
    Send(m);
    // The encoded packet contains the key, so this copy is wiped after sending.
    OPENSSL_cleanse(m.wire.data(), m.wire.size());
}

void PeerComputer::ChallengeHost() {
    WireMessage m;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Block32 challenge{};
        if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
            ViolationLocked("no random bytes for a challenge");
            return;
        }
        challenge_ = challenge;
        hostAnswerValid_.reset();
        m = PacketLocked(kPdfInterDomainRequest, BuildXdAuthentication(HeaderLocked(0), identity_.id,
                                                                       identity_.hostId, 1, challenge));
    }
    Send(m);
}

// Empty while the latest challenge has no answer, then true or false. An answer that comes when no
// key was given counts as false.
std::optional<bool> PeerComputer::HostAnswerValid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hostAnswerValid_;
}

std::optional<Block32> PeerComputer::KeyFromHost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keyFromHost_;
}

void PeerComputer::HoldKeyFromHost(const Block32& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    Wipe(keyFromHost_);
    keyFromHost_ = key;
}

std::vector<ReceivedPacket> PeerComputer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> PeerComputer::Violations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
}

}  // namespace sim::peer
