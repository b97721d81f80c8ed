// The firmware of one simulated controller: device chains per port, the keys stored in devices,
// the security policy, the NVM behind the configuration-register mailbox, and the answers to
// everything the service sends. Messages to the host leave on the firmware's own thread, in order,
// never inside the call that delivered the service's message.
//
// Every message received is checked (length, checksum, byte order, form); a message that fails is
// recorded as a violation, which tests treat as a failure of the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "xlbus/FirmwareCodec.h"

namespace sim::peer {
class PeerComputer;
}

namespace sim::xlbus {

// An endpoint device as it is plugged in.
struct DeviceSpec {
    UniqueId id{};
    std::string vendor = "Vendor";
    std::string model = "Model";
    bool certified = true;
    unsigned power = 0;
    unsigned securityLevel = 2;  // the level the device supports (2: it can hold a key)
    bool dock = false;
    bool firstDepth = false;
    std::optional<Block32> key;  // the key stored in the device
};

struct FirmwareSettings {
    std::uint8_t securityLevel = 1;
    bool acceptsUncertified = true;  // CertifiedOnly off
    bool allowDockAnyDepth = false;
    bool overrideFirstDepth = true;
    std::uint8_t romVersion = 1;
    std::uint8_t ramVersion = 1;        // the running image's; a power cycle after an authenticated update
                                        // takes the new image's
    std::uint32_t versionOffset = 0x9;  // the NVM byte that holds an image's version
    unsigned ports = 2;
    unsigned dmaPort = 5;
    // How long the controller takes to come back after a power cycle. Its controller-down event and
    // its new driver-ready response travel on two subscriptions; the pause keeps them in order, as
    // a real controller's restart does.
    std::chrono::milliseconds bootTime{50};
};

// How the firmware answers; tests change these to reach the service's error paths.
struct AnswerKnobs {
    bool approveError = false;
    bool challengeError = false;
    bool addKeyError = false;
    bool silent = false;  // commands get no answer at all
    std::chrono::milliseconds delay{0};
    unsigned mailboxStatusCode = 0;  // bits 4-7 of the status register
    bool authenticateFails = false;
    unsigned pendingAnswers = 0;    // reads of the command register that still show a command pending
    unsigned busyAnswers = 0;       // reads of the status register that show an authentication busy (4)
    bool approvePeerError = false;  // the approve-inter-domain response carries its error flag
};

// How a peer link comes up.
struct PeerLinkOptions {
    unsigned depth = 1;
    bool pathBuilt = false;  // the notification says the path is already built
};

// An XDomain packet of the service's for no connected peer.
struct UnroutedPacket {
    std::uint32_t pdf = 0;
    XDomainPacket packet;
};

struct SentCommand {
    std::uint32_t pdf = 0;
    FirmwareCommand command;
};

class Firmware {
public:
    // Receives each message to the host: raises the driver's message event.
    using HostSink = std::function<void(const WireMessage&)>;

    // Told, on the firmware's thread, that the controller went away (a power cycle) before it
    // comes back with a new driver-ready response.
    using DownSink = std::function<void()>;

    Firmware(std::wstring instanceName, FirmwareSettings settings, HostSink sink, DownSink down = {});
    ~Firmware();
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    const std::wstring& InstanceName() const { return instanceName_; }

    // The controller starts (or restarts): the firmware sends its driver-ready response, then
    // reports every device plugged (an open tunnel with the already-notified flag) and peer link.
    void Start();
    // Plugs a device at the end of the port's chain and reports it; returns its depth.
    unsigned Plug(unsigned port, const DeviceSpec& device);
    // Unplugs the device at `depth` and every device behind it; the firmware reports the one at
    // `depth` (the host drops the rest of the chain itself).
    void Unplug(unsigned port, unsigned depth);
    // The system sleeps: the firmware keeps its chains; on resume it restarts and reports every
    // device again, those it saved as approved with the already-notified flag, and every peer link.
    void Suspend();
    void Resume();

    // The driver hands over a message the service wrote (VylWmiMessageToFW) ...
    void Receive(std::uint32_t pdf, const Bytes& wire);
    // ... or a mailbox command (VylWmiMailboxCommand).
    void Mailbox(std::uint32_t command);

    // A peer computer connects on `port`: the firmware names the link's route (the peer's route
    // words with the port's link in word 1 bits 0-5) and reports the peer. The service's XDomain
    // packets on that route go to the peer on the firmware's thread; the peer's packets reach the
    // host through the firmware's queue. A peer already on the port is disconnected first.
    void ConnectPeer(unsigned port, std::shared_ptr<peer::PeerComputer> peer, PeerLinkOptions options = {});
    void DisconnectPeer(unsigned port);
    // The driver hands over a peer-link approval: answered (response code 16) when a peer is
    // connected on `route`; false when none is. Identities that do not match the link's are violations.
    bool ApprovePeer(std::uint64_t route, const UniqueId& local, const UniqueId& remote);
    bool HasPeer(unsigned port) const;
    bool IsPeerTunneled(unsigned port) const;
    // Whether a peer link was ever connected here.
    bool HadPeerLinks() const;
    std::vector<UnroutedPacket> UnroutedPackets() const;

    // Sends a raw message to the host as it stands (malformed input tests).
    void InjectToHost(std::uint32_t pdf, Bytes wire);

    void SetKnobs(const AnswerKnobs& knobs);
    FirmwareSettings Settings() const;

    // Waits until every queued message has been delivered to the host sink.
    bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // What the firmware saw and holds.
    std::vector<std::string> Violations() const;
    std::vector<SentCommand> Commands() const;
    std::vector<std::uint32_t> MailboxCommands() const;
    bool IsTunneled(unsigned port, unsigned depth) const;
    std::optional<Block32> StoredKey(unsigned port, unsigned depth) const;
    unsigned ChainLength(unsigned port) const;
    std::uint32_t NvmWord(std::uint32_t wordAddress) const;
    void SetNvm(std::vector<std::uint8_t> image);
    // The NVM's contents up to its last written (not erased) byte.
    std::vector<std::uint8_t> Nvm() const;
    // The CSS header written through the mailbox: the words of its two blocks, as far as written.
    std::vector<std::uint32_t> CssHeader() const;
    unsigned PowerCycles() const;

private:
    struct PluggedDevice {
        DeviceSpec spec;
        bool tunneled = false;
        bool rejected = false;
    };
    struct Outgoing {
        std::chrono::steady_clock::time_point due;
        WireMessage message;
        bool controllerDown = false;
        std::shared_ptr<peer::PeerComputer> toPeer;  // a host packet for this peer
        std::uint64_t link = 0;
    };
    struct PeerGate;
    struct PeerLink {
        std::uint64_t id = 0;
        std::shared_ptr<peer::PeerComputer> peer;
        std::uint64_t route = 0;
        PeerLinkOptions options;
        UniqueId peerId{};
        UniqueId hostId{};
        unsigned peerLink = 1;
        bool tunneled = false;
        std::shared_ptr<PeerGate> gate;
    };

    static unsigned LinkOf(unsigned port) { return port * 2 + 1; }
    std::uint16_t RouteOf(unsigned port, unsigned depth) const;

    // Called with mutex_ held.
    void QueueLocked(std::uint32_t pdf, const Words& payload);
    void QueueWireLocked(std::uint32_t pdf, Bytes wire);
    void ViolationLocked(std::string what);
    void NotifyConnectedLocked(unsigned port, unsigned depth, bool alreadyNotified);
    // Reports every plugged device; `update` brings each up to date and says whether it is
    // reported as already notified.
    void ReportDevicesLocked(const std::function<bool(PluggedDevice&, unsigned depth)>& update);
    bool RejectedByPolicyLocked(const DeviceSpec& d, unsigned depth) const;
    PluggedDevice* FindLocked(const UniqueId& id, std::uint16_t route, unsigned* port, unsigned* depth);
    void HandleCommandLocked(const FirmwareCommand& c);
    void HandleConfigurationLocked(const ConfigurationRequest& r);
    void RunMailboxCommandLocked(std::uint32_t commandWord);
    // Takes the port's peer link down; the returned gate must be closed once mutex_ is released.
    std::shared_ptr<PeerGate> DisconnectPeerLocked(unsigned port);
    static void Close(const std::shared_ptr<PeerGate>& gate);
    void NotifyPeerLocked(unsigned port, bool pathBuilt);
    void ReannouncePeersLocked();
    void FromPeer(std::uint64_t link, const WireMessage& m);
    const PeerLink* LinkLocked(std::uint64_t id) const;
    void RestartLocked();
    void Run();

    const std::wstring instanceName_;
    HostSink sink_;
    DownSink down_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    FirmwareSettings settings_;
    AnswerKnobs knobs_;
    std::map<unsigned, std::vector<PluggedDevice>> chains_;  // port -> devices by depth - 1
    std::vector<UniqueId> savedApproved_;
    bool suspended_ = false;
    std::vector<std::string> violations_;
    std::vector<SentCommand> commands_;
    std::vector<std::uint32_t> mailbox_;
    std::map<unsigned, std::uint32_t> registers_;  // configuration space of the DMA port
    std::vector<std::uint8_t> nvm_;
    std::vector<std::uint32_t> cssHeader_;
    unsigned pendingLeft_ = 0;
    unsigned busyLeft_ = 0;
    unsigned powerCycles_ = 0;
    bool imageAuthenticated_ = false;                   // since the last block written
    std::chrono::steady_clock::time_point bootedAt_{};  // nothing leaves before it
    std::map<unsigned, PeerLink> peers_;                // port -> its peer link
    std::uint64_t nextLink_ = 1;
    std::vector<UnroutedPacket> unrouted_;

    std::deque<Outgoing> queue_;
    bool delivering_ = false;
    bool stopping_ = false;
    std::condition_variable idle_;
    std::thread worker_;
};

}  // namespace sim::xlbus
