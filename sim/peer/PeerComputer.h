// The computer on the other end of a peer link, running the same XDomain protocol as the service:
// it serves its property directory in chunks, reads the host's directory, answers and sends
// properties-changed notifications, and takes part in the key exchange and challenge.
//
// Every packet from the host is checked (wire form, packet form, message type against packet type,
// source and destination ids against the link's identities) and recorded; what is wrong is a
// violation, which tests treat as a failure of the service.
//
// Thread safety: every member may be called from any thread. Answers to a host packet are returned
// by Receive; packets this computer starts (test controls) go to the sink, which is called without
// this computer's lock held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peer/PropertyBlock.h"
#include "xlbus/FirmwareCodec.h"

namespace sim::peer {

using xlbus::Block32;
using xlbus::Bytes;
using xlbus::WireMessage;

struct Identity {
    UniqueId id{};                         // this computer (the host's notification words 2-5)
    UniqueId hostId{};                     // the host's domain as this computer knows it (words 6-9)
    std::array<std::uint32_t, 2> route{};  // the link's route (words 10-11); the firmware sets the link bits
    unsigned peerLink = 1;                 // word 13 bits 0-5
};

// How this computer answers the host's read requests.
struct ReadKnobs {
    bool silent = false;                         // no answer at all
    std::uint32_t errorCode = 4;                 // an error response of this code (4 not ready, 5 error) ...
    int errorAnswers = 0;                        // ... for this many requests; -1 for every request
    bool bumpGenerationAfterFirstChunk = false;  // once: the directory changes after chunk 0 went out
};

struct ChangedKnobs {
    bool neverAnswer = false;
    unsigned answerFrom = 1;  // the first notification answered (1: every one)
};

struct AuthKnobs {
    bool silent = false;    // challenges get no answer
    bool wrongKey = false;  // answered with a key other than the one the host gave
};

struct ReceivedPacket {
    std::uint32_t pdf = 0;
    xlbus::XDomainPacket packet;
};

class PeerComputer {
public:
    using Sink = std::function<void(const WireMessage&)>;

    explicit PeerComputer(Identity identity, std::string name = "PEER-PC");
    ~PeerComputer();
    PeerComputer(const PeerComputer&) = delete;
    PeerComputer& operator=(const PeerComputer&) = delete;

    Identity GetIdentity() const;
    std::uint64_t Route() const;
    // The firmware names the route when it connects the link.
    void SetRoute(const std::array<std::uint32_t, 2>& route);
    // Where the packets this computer starts go.
    void SetSink(Sink sink);

    // A packet from the host in wire form: checked, recorded and answered; the answers, in order.
    std::vector<WireMessage> Receive(std::uint32_t pdf, const Bytes& wire);

    // Its own directory. Each change raises the generation.
    void SetName(const std::string& name);
    void DropAuthsup();
    void SetNetworkRevision(std::uint32_t revision);
    void EditDirectory(const std::function<void(Directory&)>& edit);
    void BumpGeneration();
    std::uint32_t Generation() const;
    Words Block() const;

    void SetReadKnobs(const ReadKnobs& knobs);
    void SetChangedKnobs(const ChangedKnobs& knobs);
    void SetAuthKnobs(const AuthKnobs& knobs);

    // Reads the host's directory from offset 0, chunk by chunk, as the host answers.
    void ReadHostDirectory();
    bool ReadingHost() const;
    std::optional<ParsedBlock> HostDirectory() const;  // once every chunk has arrived
    unsigned HostReadRestarts() const;                 // restarts after a generation change
    unsigned IgnoredChunks() const;                    // chunks that answered no request of ours

    // `count` read responses that answer no request: the first chunk of its directory, over and over.
    void FloodReadResponses(unsigned count);

    // Properties-changed exchange.
    void NotifyPropertiesChanged();  // a notification to the host, sequence 1, 2, 3, 0, ...
    unsigned ChangedNotificationsReceived() const;
    unsigned ChangedResponsesReceived() const;  // the host's answers (a wrong sequence is a violation)

    // Key exchange and challenge.
    void GiveKey(const Block32& key);  // kind 0; later challenges of the host are checked against it
    void ChallengeHost();              // kind 1 with 32 fresh random bytes
    std::optional<bool> HostAnswerValid() const;  // the last kind-2 answer of the host, checked
    std::optional<Block32> KeyFromHost() const;
    // The key the host gave it in an earlier run; it answers the host's challenges with it.
    void HoldKeyFromHost(const Block32& key);

    std::vector<ReceivedPacket> Received() const;
    std::vector<std::string> Violations() const;

private:
    xlbus::XDomainHeader HeaderLocked(unsigned sequence) const;
    unsigned NextSequenceLocked();
    WireMessage PacketLocked(std::uint32_t pdf, const Words& payload) const;
    void ViolationLocked(std::string what);
    void ChangedLocked();
    WireMessage ReadRequestLocked(unsigned offset);
    void AnswerReadRequestLocked(const xlbus::XDomainPacket& p, std::vector<WireMessage>& out);
    void TakeChunkLocked(const xlbus::XDomainPacket& p, std::vector<WireMessage>& out);
    void AuthenticationLocked(std::uint32_t pdf, const xlbus::XDomainPacket& p,
                              std::vector<WireMessage>& out);
    void Send(const WireMessage& m);

    mutable std::mutex mutex_;
    Identity identity_;
    Sink sink_;
    Directory directory_;
    std::uint32_t generation_ = 1;
    ReadKnobs readKnobs_;
    ChangedKnobs changedKnobs_;
    AuthKnobs authKnobs_;
    unsigned sequence_ = 0;

    // Reading the host.
    bool reading_ = false;
    unsigned requestedOffset_ = 0;
    unsigned requestSequence_ = 0;
    std::uint32_t hostGeneration_ = 0;
    unsigned hostTotal_ = 0;
    Words hostWords_;
    std::optional<ParsedBlock> hostDirectory_;
    unsigned restarts_ = 0;
    unsigned ignoredChunks_ = 0;

    unsigned notificationsReceived_ = 0;
    unsigned responsesReceived_ = 0;
    std::vector<unsigned> notificationSequences_;  // of our notifications not answered yet

    std::optional<Block32> keyFromHost_;
    std::optional<Block32> keyGiven_;
    std::optional<Block32> challenge_;
    std::optional<bool> hostAnswerValid_;

    std::vector<ReceivedPacket> received_;
    std::vector<std::string> violations_;
};

}  // namespace sim::peer
