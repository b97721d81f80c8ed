/*
 * Simulates one bus controller: it answers commands, configuration register accesses and peer
 * packets from the host, and reports plugged devices and peer links. Receive decodes a host
 * message and acts on it at once, but the answers go into queue_, which the worker thread in Run
 * delivers in order through sink_, down_ or a peer's own Receive. Public calls take mutex_, and
 * functions ending in Locked expect the caller to hold it. The worker releases mutex_ around
 * deliveries, so a callback can call back in. A peer link has a gate with its own mutex, which
 * comes before mutex_ in the lock order.
 */
#include "xlbus/Firmware.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "peer/PeerComputer.h"

namespace sim::xlbus {

namespace {

constexpr unsigned kDataRegister = 0x3F;
constexpr unsigned kCommandRegister = 0x4F;
constexpr unsigned kStatusRegister = 0x50;
// Must stay a multiple of 4, since the block commands address whole words: 1 << 20 bytes are word
// addresses 0 to 0x3FFFF, and 0x40000 is the first one refused.
constexpr std::size_t kNvmBytes = 1 << 20;
constexpr std::size_t kCssHeaderWords = 32;

// HMAC-SHA256 yields 32 bytes, which fill the returned block exactly, so the length that OpenSSL
// reports needs no further handling.
Block32 Hmac(const Block32& key, const Block32& message) {
    Block32 out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(),
         &len);
    return out;
}

std::string Hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

}  // namespace

// What a peer's sink reaches: the firmware, until the link goes down. The sink holds the gate's
// mutex while it queues a packet, so a closed gate means no packet of that link is on its way in.
struct Firmware::PeerGate {
    std::mutex mutex;
    // Null once the link is closed. Read and cleared under the gate's mutex; ConnectPeer can set
    // it without that mutex because no sink knows the gate yet.
    Firmware* firmware = nullptr;
    std::uint64_t link = 0;
};

// Call this without mutex_ held. A peer's sink locks the gate and then mutex_ in FromPeer, so
// closing a gate under mutex_ would take the two in the opposite order and could deadlock. When it
// returns, no sink is inside FromPeer for this gate and later packets are dropped. A null gate,
// meaning there was no link, is ignored.
void Firmware::Close(const std::shared_ptr<PeerGate>& gate) {
    if (!gate) return;
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->firmware = nullptr;
}

Firmware::Firmware(std::wstring instanceName, FirmwareSettings settings, HostSink sink, DownSink down)
    : instanceName_(std::move(instanceName)),
      sink_(std::move(sink)),
      down_(std::move(down)),
      settings_(settings),
      nvm_(kNvmBytes, 0xFF) {
    // Started in the body, after the members are constructed, because Run uses the mutex, the
    // queue and the callbacks at once.
    worker_ = std::thread([this] { Run(); });
}

// Messages still queued are dropped, not delivered. The gates are collected under mutex_ but
// closed after it is released, and this happens before the join so that no peer thread can reach
// the members once they are destroyed. It must not run on the worker thread, from sink_ or down_
// for example, as a thread cannot join itself.
Firmware::~Firmware() {
    std::vector<std::shared_ptr<PeerGate>> gates;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto& [port, link] : peers_) gates.push_back(link.gate);
        peers_.clear();
    }
    for (const auto& g : gates) Close(g);
    cv_.notify_all();
    worker_.join();
}

// Depth goes in the low byte and link in the high byte: link 3 at depth 2 gives 0x0302. FindLocked
// takes the same layout apart.
std::uint16_t Firmware::RouteOf(unsigned port, unsigned depth) const {
    return static_cast<std::uint16_t>((depth & 0xFF) | ((LinkOf(port) & 0xFF) << 8));
}

void Firmware::QueueLocked(std::uint32_t pdf, const Words& payload) {
    QueueWireLocked(pdf, Encode(payload));
}

// The due time is the configured delay from now, but not before bootedAt_, so nothing queued here
// during a power cycle gets out until the controller is back. Delivery is strictly first in, first
// out: an entry that is due earlier still waits for those ahead of it.
void Firmware::QueueWireLocked(std::uint32_t pdf, Bytes wire) {
    queue_.push_back(Outgoing{std::max(std::chrono::steady_clock::now() + knobs_.delay, bootedAt_),
                              WireMessage{pdf, std::move(wire)}});
    cv_.notify_all();
}

void Firmware::ViolationLocked(std::string what) {
    violations_.push_back(std::move(what));
}

void Firmware::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The predicate tests stopping_ first, and the loop leaves with entries still queued, so
        // destruction does not wait for a long boot time.
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        auto due = queue_.front().due;
        if (std::chrono::steady_clock::now() < due) {
            // Sleeping releases mutex_, so the state may have changed on waking. Starting the loop
            // again rechecks stopping_ and the due time instead of assuming the wait ran its full
            // length.
            cv_.wait_until(lock, due);
            continue;
        }
        Outgoing next = std::move(queue_.front());
        queue_.pop_front();
        // A packet for a link that went down after it was sent is lost with the link.
        if (next.toPeer && LinkLocked(next.link) == nullptr) {
            // This path skips the notification at the end of the loop, so it needs its own;
            // otherwise a waiter in WaitIdle could sleep until its timeout although the queue is
            // empty.
            if (queue_.empty()) idle_.notify_all();
            continue;
        }
        // Set before mutex_ is released: the entry has already left the queue, and without this
        // flag WaitIdle would report idle while the callback is still running.
        delivering_ = true;
        lock.unlock();
        std::vector<WireMessage> answers;
        if (next.toPeer) {
            // The peer is called without mutex_, and its answers are collected rather than queued
            // here, because the link must be looked up again once the lock is back.
            answers = next.toPeer->Receive(next.message.pdf, next.message.wire);
        } else if (next.controllerDown) {
            if (down_) down_();
        } else if (sink_) {
            sink_(next.message);
        }
        lock.lock();
        // The peer's answers follow on the same link, unless it went down meanwhile.
        if (next.toPeer && LinkLocked(next.link) != nullptr)
            for (auto& a : answers) QueueWireLocked(a.pdf, std::move(a.wire));
        delivering_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    delivering_ = false;
    idle_.notify_all();
}

// Returns false on timeout, and true when idle or when the firmware is stopping. Entries that are
// not yet due count as work, so the timeout has to cover the delay and any boot time. Called from
// inside a delivery it cannot succeed, since delivering_ is set for that whole time.
bool Firmware::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return stopping_ || (queue_.empty() && !delivering_); });
}

// The driver-ready response is queued first, then the devices, then the peers, and the queue keeps
// that order for the host.
void Firmware::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    RestartLocked();
    // What is plugged stays as it is: an open tunnel is reported as already notified.
    ReportDevicesLocked([](PluggedDevice& p, unsigned) { return p.tunneled; });
    ReannouncePeersLocked();
}

// The update callback may change the device, and its result becomes the alreadyNotified flag. It
// runs before the notification is built, so the message carries the new rejected state. Within a
// port, devices are reported from depth 1 outwards.
void Firmware::ReportDevicesLocked(const std::function<bool(PluggedDevice&, unsigned depth)>& update) {
    for (auto& [port, chain] : chains_) {
        for (unsigned i = 0; i < chain.size(); ++i)
            NotifyConnectedLocked(port, i + 1, update(chain[i], i + 1));
    }
}

void Firmware::RestartLocked() {
    DriverReady ready;
    ready.acceptsUncertified = settings_.acceptsUncertified;
    ready.allowDockAnyDepth = settings_.allowDockAnyDepth;
    ready.overrideFirstDepth = settings_.overrideFirstDepth;
    ready.romVersion = settings_.romVersion;
    ready.ramVersion = settings_.ramVersion;
    ready.securityLevel = settings_.securityLevel;
    QueueLocked(kPdfFwToSwResponse, BuildDriverReadyResponse(ready));
}

// The first-depth and dock rules apply only beyond depth 1; the certification rule applies at any
// depth. A device marked firstDepth at depth 2 is therefore rejected unless overrideFirstDepth is
// set, whereas at depth 1 that mark has no effect.
bool Firmware::RejectedByPolicyLocked(const DeviceSpec& d, unsigned depth) const {
    if (!settings_.acceptsUncertified && !d.certified) return true;
    if (d.firstDepth && depth > 1 && !settings_.overrideFirstDepth) return true;
    if (d.dock && depth > 1 && !settings_.allowDockAnyDepth) return true;
    return false;
}

// Depth counts from 1 and must name a plugged device, as the chain is indexed without a check.
void Firmware::NotifyConnectedLocked(unsigned port, unsigned depth, bool alreadyNotified) {
    const PluggedDevice& p = chains_[port][depth - 1];
    DeviceConnected n;
    n.certified = p.spec.certified;
    n.power = p.spec.power;
    n.securityLevel = p.spec.securityLevel;
    n.dock = p.spec.dock;
    n.firstDepth = p.spec.firstDepth;
    n.device = p.spec.id;
    std::uint16_t route = RouteOf(port, depth);
    n.route0 = static_cast<std::uint8_t>(route & 0xFF);
    n.route1 = static_cast<std::uint8_t>(route >> 8);
    n.link = LinkOf(port);
    n.depth = depth;
    n.alreadyNotified = alreadyNotified;
    n.rejected = p.rejected;
    n.vendor = p.spec.vendor;
    n.model = p.spec.model;
    QueueLocked(kPdfFwToSwNotification, BuildDeviceConnected(n));
}

unsigned Firmware::Plug(unsigned port, const DeviceSpec& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& chain = chains_[port];
    auto depth = static_cast<unsigned>(chain.size() + 1);
    PluggedDevice p{device, false, false};
    // The verdict is stored with the device. A later change of settings does not touch it until a
    // power cycle evaluates the policy again.
    p.rejected = RejectedByPolicyLocked(device, depth);
    // At level 0 the firmware opens every tunnel it does not reject by itself.
    if (settings_.securityLevel == 0 && !p.rejected) p.tunneled = true;
    chain.push_back(p);
    if (!suspended_) NotifyConnectedLocked(port, depth, false);
    return depth;
}

void Firmware::Unplug(unsigned port, unsigned depth) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& chain = chains_[port];
    if (depth == 0 || depth > chain.size()) return;
    // Everything behind the unplugged device goes too, but the host gets one message, for the
    // depth given: unplugging depth 2 of a chain of three leaves one device and reports only depth
    // 2.
    chain.resize(depth - 1);
    if (!suspended_) QueueLocked(kPdfFwToSwNotification, BuildDeviceDisconnected(LinkOf(port), depth));
}

void Firmware::Suspend() {
    std::lock_guard<std::mutex> lock(mutex_);
    // While suspended, plugging, unplugging and peer link changes update the state without a
    // notification. Resume then reports what is present, so a device removed in the meantime is
    // simply missing from that report.
    suspended_ = true;
}

// Tunnels are restored from the identifiers saved by mailbox command 5, wherever the device now
// sits. At security level 0 a device that is not rejected is tunneled even if it was not saved,
// but only saved ones are reported as already notified. The saved list stays in place until the
// next command 5.
void Firmware::Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    suspended_ = false;
    RestartLocked();
    ReportDevicesLocked([this](PluggedDevice& p, unsigned) {
        bool saved =
            std::find(savedApproved_.begin(), savedApproved_.end(), p.spec.id) != savedApproved_.end();
        p.tunneled = saved || (settings_.securityLevel == 0 && !p.rejected);
        return saved;
    });
    ReannouncePeersLocked();
}

// Looks first at the position the route names, then searches all chains by identifier. A device
// found elsewhere is still returned, with a violation recorded for the wrong route. When the
// result is null, port and depth are left untouched. The pointer goes into a chain's vector, so it
// is valid only until that chain changes.
Firmware::PluggedDevice* Firmware::FindLocked(const UniqueId& id, std::uint16_t route, unsigned* port,
                                              unsigned* depth) {
    // The route names the position; the identifier must be the device's there.
    const unsigned routeDepth = route & 0xFF;
    const unsigned routeLink = route >> 8;
    // Two links belong to a port, counted from 1: links 1 and 2 are port 0, links 3 and 4 are port
    // 1. Route 0x0302 thus means port 1, depth 2. Link 0 names no position and is excluded below.
    const unsigned routePort = routeLink >= 1 ? (routeLink - 1) / 2 : 0;
    PluggedDevice* atRoute = nullptr;
    if (routeLink >= 1 && routeDepth >= 1) {
        auto it = chains_.find(routePort);
        if (it != chains_.end() && routeDepth <= it->second.size()) atRoute = &it->second[routeDepth - 1];
    }
    if (atRoute && atRoute->spec.id == id) {
        if (port) *port = routePort;
        if (depth) *depth = routeDepth;
        return atRoute;
    }
    for (auto& [p, chain] : chains_) {
        for (unsigned i = 0; i < chain.size(); ++i) {
            if (chain[i].spec.id != id) continue;
            ViolationLocked("command for device at port " + std::to_string(p) + " depth " +
                            std::to_string(i + 1) + " carries route " + Hex(route));
            if (port) *port = p;
            if (depth) *depth = i + 1;
            return &chain[i];
        }
    }
    // A device that is not plugged: a route that names another device would act on that one.
    if (atRoute)
        ViolationLocked("command for a device that is not plugged carries route " + Hex(route) +
                        " of another device");
    return nullptr;
}

void Firmware::Receive(std::uint32_t pdf, const Bytes& wire) {
    std::lock_guard<std::mutex> lock(mutex_);
    DecodedWire decoded = DecodeWire(wire);
    if (!decoded.ok) {
        ViolationLocked("pdf " + std::to_string(pdf) + ": " + decoded.error);
        return;
    }
    std::string error;
    switch (pdf) {
        case kPdfSwToFwCommand: {
            auto c = DecodeFirmwareCommand(decoded.payload, error);
            if (!c) {
                ViolationLocked("command: " + error);
                return;
            }
            // Recorded before it is handled, so Commands also lists those that get no answer
            // because the firmware is silent or booting.
            commands_.push_back(SentCommand{pdf, *c});
            HandleCommandLocked(*c);
            return;
        }
        case kPdfReadConfigurationRegisters:
        case kPdfWriteConfigurationRegisters: {
            auto r = DecodeConfigurationRequest(pdf, decoded.payload, error);
            if (!r) {
                ViolationLocked("configuration request: " + error);
                return;
            }
            HandleConfigurationLocked(*r);
            return;
        }
        case kPdfInterDomainRequest:
        case kPdfInterDomainResponse: {
            auto packet = DecodeXDomainPacket(decoded.payload, error);
            if (!packet) {
                ViolationLocked("xdomain packet: " + error);
                return;
            }
            for (auto& [port, link] : peers_) {
                if (link.route != packet->header.route) continue;
                // Handed over on the firmware's thread, after what is already queued.
                Outgoing o{std::chrono::steady_clock::now(), WireMessage{pdf, wire}};
                // The entry shares ownership of the peer, which keeps it alive during delivery,
                // and carries the link id, so Run can drop the packet if that link has gone, even
                // when a new one took over the port.
                o.toPeer = link.peer;
                o.link = link.id;
                queue_.push_back(std::move(o));
                cv_.notify_all();
                return;
            }
            // The host sends only to a peer it knows on a link that is up.
            ViolationLocked("xdomain packet of type " + std::to_string(packet->header.type) + " on route " +
                            std::to_string(packet->header.route) + " with no peer");
            unrouted_.push_back(UnroutedPacket{pdf, *packet});
            return;
        }
        default:
            ViolationLocked("message of unknown type " + std::to_string(pdf));
    }
}

void Firmware::HandleCommandLocked(const FirmwareCommand& c) {
    unsigned port = 0, depth = 0;
    // Looked up before the silent and boot checks, so a wrong route is recorded as a violation
    // even when no answer follows.
    PluggedDevice* d = FindLocked(c.device, c.route, &port, &depth);
    // A controller that is restarting loses the commands of the devices it had before; it reports
    // them again when it is back.
    if (knobs_.silent || std::chrono::steady_clock::now() < bootedAt_) return;
    switch (c.code) {
        case 4: {  // approve PCI connection
            // An unknown or rejected device gets an error answer rather than silence, and its
            // tunnel state does not change.
            bool error = knobs_.approveError || d == nullptr || d->rejected;
            if (!error) d->tunneled = true;
            QueueLocked(kPdfFwToSwResponse, BuildDeviceCommandResponse(4, error, c.device));
            return;
        }
        case 5: {  // challenge PCI connection
            ChallengeResponse r;
            r.device = c.device;
            r.error = knobs_.challengeError || d == nullptr;
            // A missing key is not an error by itself: a plugged device without one answers with
            // noKey set and error clear, unless challengeError is on. An unknown device gives
            // error without noKey.
            r.noKey = d != nullptr && !d->spec.key.has_value();
            if (d != nullptr && d->spec.key && c.block) r.response = Hmac(*d->spec.key, *c.block);
            QueueLocked(kPdfFwToSwResponse, BuildChallengeResponse(r));
            return;
        }
        case 6: {  // add device and key
            bool error = knobs_.addKeyError || d == nullptr;
            if (!error && c.block) {
                // The key is stored in the plugged device itself, so later challenges use it and
                // it survives suspend and power cycles, but unplugging the device loses it.
                d->spec.key = *c.block;
                d->tunneled = true;
            }
            QueueLocked(kPdfFwToSwResponse, BuildDeviceCommandResponse(6, error, c.device));
            return;
        }
        default:
            ViolationLocked("command code " + std::to_string(c.code));
    }
}

// Mismatches in the request are recorded as violations, yet the request is still carried out and
// answered. The answer carries an address word rebuilt from the request: offset in bits 0 to 12,
// length from 13, port from 19, space from 25, sequence from 27. Offset 0x4F, length 1, port 5,
// space 1 and sequence 1 give 0x0A28204F.
void Firmware::HandleConfigurationLocked(const ConfigurationRequest& r) {
    if (r.route != 0) ViolationLocked("configuration request routed to " + std::to_string(r.route));
    if (r.port != settings_.dmaPort)
        ViolationLocked("configuration request for port " + std::to_string(r.port));
    if (r.space != 1 || r.sequence != 1) ViolationLocked("configuration request space/sequence");
    std::uint32_t addressWord = (r.offset & 0x1FFF) | ((r.length & 0x3F) << 13) | ((r.port & 0x3F) << 19) |
                                ((r.space & 3) << 25) | ((r.sequence & 3) << 27);
    if (r.write) {
        for (unsigned i = 0; i < r.data.size(); ++i) registers_[r.offset + i] = r.data[i];
        // The command runs after all words are stored and only when the write begins at the
        // command register. The data registers 0x3F to 0x4E, sixteen words, lie just below it and
        // have to be filled by an earlier write.
        if (r.offset == kCommandRegister && !r.data.empty()) RunMailboxCommandLocked(r.data[0]);
        if (!knobs_.silent)
            QueueLocked(kPdfWriteConfigurationRegisters,
                        BuildWriteConfigurationResponse(r.route, addressWord));
    } else {
        std::uint32_t value = registers_[r.offset];
        // Polling is what makes simulated time pass: with pendingAnswers at 2, two reads show bit
        // 0 still set and the third shows it clear. The stored value is not altered, and reads use
        // up the count even when the firmware is silent.
        if (r.offset == kCommandRegister && pendingLeft_ > 0) {
            --pendingLeft_;
            value |= 1;
        } else if (r.offset == kStatusRegister && busyLeft_ > 0) {
            --busyLeft_;
            // Replaces only the low four bits with 4; the status code in the bits above stays
            // visible.
            value = (value & ~0xFu) | 4;
        }
        if (!knobs_.silent)
            QueueLocked(kPdfReadConfigurationRegisters,
                        BuildReadConfigurationResponse(r.route, addressWord, value));
    }
}

// The word holds the start bit 0, the CSS flag in bit 1, a word address in bits 2 to 23, the count
// less one in bits 24 to 27 and the operation in bits 28 to 31. For example 0x0F000041 writes 16
// words from word address 0x10, that is bytes 0x40 to 0x7F.
void Firmware::RunMailboxCommandLocked(std::uint32_t word) {
    if ((word & 1) == 0) return;
    unsigned operation = word >> 28;
    std::uint32_t address = (word >> 2) & 0x3FFFFF;
    unsigned count = ((word >> 24) & 0xF) + 1;
    unsigned result = 0;
    switch (operation) {
        case 0:  // write block from the data registers
            // Any block write, even one that fails, withdraws the authentication, so
            // authenticating has to follow the last write for a power cycle to pick up the new
            // version.
            imageAuthenticated_ = false;
            if (word & 2) {  // a block of the CSS header
                if (address != 0x3FFFFF) ViolationLocked("CSS header block at word address " + Hex(address));
                // Two blocks make a header; the block after a whole header starts the next one.
                if (cssHeader_.size() >= kCssHeaderWords) cssHeader_.clear();
                // A block that would overrun the header is refused whole: with 20 words held, 16
                // more give result 1 and none is added.
                if (cssHeader_.size() + count > kCssHeaderWords) {
                    result = 1;
                    break;
                }
                for (unsigned i = 0; i < count; ++i) cssHeader_.push_back(registers_[kDataRegister + i]);
                break;
            }
            for (unsigned i = 0; i < count; ++i) {
                std::size_t at = (static_cast<std::size_t>(address) + i) * 4;
                // Checked word by word, so a block crossing the end of the memory keeps the words
                // that fitted and still reports result 1.
                if (at + 4 > nvm_.size()) {
                    result = 1;
                    break;
                }
                std::uint32_t v = registers_[kDataRegister + i];
                std::memcpy(&nvm_[at], &v, 4);
            }
            break;
        case 1:  // authenticate the written image
            result = knobs_.authenticateFails ? 1 : 0;
            imageAuthenticated_ = result == 0;
            busyLeft_ = knobs_.busyAnswers;
            break;
        case 2: {  // read one word into the data register
            std::size_t at = static_cast<std::size_t>(address) * 4;
            if (at + 4 > nvm_.size()) {
                result = 1;
            } else {
                std::uint32_t v;
                std::memcpy(&v, &nvm_[at], 4);
                registers_[kDataRegister] = v;
            }
            break;
        }
        case 4:  // power cycle: the controller goes away and comes back
            ++powerCycles_;
            // Queued before bootedAt_ moves, so the down event is due after the delay alone and
            // precedes the restart messages. With a delay of 10 ms and a boot time of 500 ms, down
            // comes at 10 ms and driver-ready at 510 ms.
            queue_.push_back(Outgoing{std::chrono::steady_clock::now() + knobs_.delay, WireMessage{}, true});
            bootedAt_ = std::chrono::steady_clock::now() + knobs_.delay + settings_.bootTime;
            // It comes back running the image it authenticated last.
            if (imageAuthenticated_ && settings_.versionOffset < nvm_.size())
                settings_.ramVersion = nvm_[settings_.versionOffset];
            imageAuthenticated_ = false;
            RestartLocked();
            ReportDevicesLocked([this](PluggedDevice& p, unsigned depth) {
                // The policy is evaluated again under the current settings, and tunnels reopen
                // only at level 0. Unlike Resume, this ignores the saved approvals and reports
                // every device as not yet notified.
                p.rejected = RejectedByPolicyLocked(p.spec, depth);
                p.tunneled = settings_.securityLevel == 0 && !p.rejected;
                return false;
            });
            ReannouncePeersLocked();
            break;
        default:
            result = 1;
    }
    // The start bit is cleared in the stored word, so completion shows once the pending answers
    // run out. The status register takes the result in bits 0 to 3 and mailboxStatusCode in bits 4
    // to 7: result 1 with code 3 reads 0x31.
    registers_[kCommandRegister] = word & ~1u;
    pendingLeft_ = knobs_.pendingAnswers;
    registers_[kStatusRegister] = (result & 0xF) | ((knobs_.mailboxStatusCode & 0xF) << 4);
}

void Firmware::Mailbox(std::uint32_t command) {
    std::shared_ptr<PeerGate> closed;
    std::unique_lock<std::mutex> lock(mutex_);
    mailbox_.push_back(command);
    // Command 5 copies the identifiers of the tunneled devices and command 6 closes all device
    // tunnels without notifying the host. The save has to come first, as after command 6 there is
    // nothing left to copy.
    if (command == 5) {
        savedApproved_.clear();
        for (auto& [port, chain] : chains_)
            for (auto& d : chain)
                if (d.tunneled) savedApproved_.push_back(d.spec.id);
    } else if (command == 6) {
        for (auto& [port, chain] : chains_)
            for (auto& d : chain) d.tunneled = false;
    } else if (command >= 0x10 && command < 0x20) {
        // disconnect the paths of one port: a peer link there goes down with them
        closed = DisconnectPeerLocked(command - 0x10);
    } else if ((command & ~0x5u) == 0x20) {
        // settings: bit 0 accepts uncertified devices, bit 2 overrides the first depth, bit 1 is 0
        settings_.acceptsUncertified = (command & 1) != 0;
        settings_.overrideFirstDepth = (command & 4) != 0;
    } else {
        ViolationLocked("mailbox command " + Hex(command));
    }
    lock.unlock();
    Close(closed);
}

// ---- peer links -------------------------------------------------------------------------------

void Firmware::ConnectPeer(unsigned port, std::shared_ptr<peer::PeerComputer> peer, PeerLinkOptions options) {
    if (!peer) return;
    peer::Identity identity = peer->GetIdentity();
    std::array<std::uint32_t, 2> route = identity.route;
    // The low six bits of the upper route word are replaced by this port's link number, and the
    // peer is told the result, so both ends use the route that Receive and ApprovePeer match on.
    route[1] = (route[1] & ~0x3Fu) | (LinkOf(port) & 0x3F);
    peer->SetRoute(route);

    auto gate = std::make_shared<PeerGate>();
    std::shared_ptr<PeerGate> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A link already on this port goes down first, so the host sees its disconnect before the
        // new connect. Its gate is closed only after mutex_ is released.
        replaced = DisconnectPeerLocked(port);
        PeerLink link;
        link.id = nextLink_++;
        link.peer = peer;
        link.route = static_cast<std::uint64_t>(route[1]) << 32 | route[0];
        link.options = options;
        link.peerId = identity.id;
        link.hostId = identity.hostId;
        link.gate = gate;
        gate->firmware = this;
        gate->link = link.id;

        link.peerLink = identity.peerLink;
        peers_[port] = link;
        if (!suspended_) NotifyPeerLocked(port, options.pathBuilt);
    }
    Close(replaced);
    // Installed last, once the link is registered and, unless suspended, its notification is
    // queued, so packets sent through this sink line up behind it. The lambda owns the gate, not
    // the firmware, and may therefore outlive it.
    peer->SetSink([gate](const WireMessage& m) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (gate->firmware) gate->firmware->FromPeer(gate->link, m);
    });
}

void Firmware::NotifyPeerLocked(unsigned port, bool pathBuilt) {
    const PeerLink& link = peers_.at(port);
    InterDomainConnected n;
    n.link = LinkOf(port);
    n.pathBuilt = pathBuilt;
    n.depth = link.options.depth;
    n.peer = link.peerId;
    n.local = link.hostId;
    n.route = {static_cast<std::uint32_t>(link.route), static_cast<std::uint32_t>(link.route >> 32)};
    n.peerLink = link.peerLink;
    QueueLocked(kPdfFwToSwNotification, BuildInterDomainConnected(n));
}

// Returns the gate of the removed link, or null if the port had none. The caller must pass it to
// Close after releasing mutex_. Packets still queued for the peer are dropped by Run, as their
// link id no longer resolves.
std::shared_ptr<Firmware::PeerGate> Firmware::DisconnectPeerLocked(unsigned port) {
    auto it = peers_.find(port);
    if (it == peers_.end()) return nullptr;
    std::shared_ptr<PeerGate> gate = it->second.gate;
    peers_.erase(it);
    if (!suspended_) QueueLocked(kPdfFwToSwNotification, BuildInterDomainDisconnected(LinkOf(port)));
    return gate;
}

void Firmware::ReannouncePeersLocked() {
    // The controller came back: its peer links come up again, not yet approved.
    for (auto& [port, link] : peers_) {
        // Link ids and gates are kept, so the peer's sink goes on working across the restart; only
        // the approval is lost.
        link.tunneled = false;
        NotifyPeerLocked(port, false);
    }
}

void Firmware::DisconnectPeer(unsigned port) {
    std::shared_ptr<PeerGate> closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed = DisconnectPeerLocked(port);
    }
    Close(closed);
}

// Ids come from a counter and are not handed out again, so an old id cannot match a link that
// replaced it. The pointer is good only while mutex_ is held.
const Firmware::PeerLink* Firmware::LinkLocked(std::uint64_t id) const {
    for (const auto& [port, link] : peers_)
        if (link.id == id) return &link;
    return nullptr;
}

// Runs on the peer's thread with the gate's mutex held. The link is checked again because it may
// have been removed from peers_ before its gate was closed.
void Firmware::FromPeer(std::uint64_t link, const WireMessage& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (LinkLocked(link) == nullptr || stopping_) return;  // the link went down: the packet is lost
    QueueWireLocked(m.pdf, m.wire);
}

// True means that the route belongs to a peer link, not that the approval succeeded: wrong
// identifiers are answered with an error response and still return true. On false nothing is
// queued.
bool Firmware::ApprovePeer(std::uint64_t route, const UniqueId& local, const UniqueId& remote) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [port, link] : peers_) {
        if (link.route != route) continue;
        bool ok = true;
        if (local != link.hostId) {
            ViolationLocked("peer approval for port " + std::to_string(port) + " names another local id");
            ok = false;
        }
        if (remote != link.peerId) {
            ViolationLocked("peer approval for port " + std::to_string(port) + " names another peer id");
            ok = false;
        }
        if (knobs_.silent) return true;
        bool error = knobs_.approvePeerError || !ok;
        if (!error) link.tunneled = true;
        QueueLocked(kPdfFwToSwResponse, BuildApproveInterDomainResponse(error, LinkOf(port)));
        return true;
    }
    return false;
}

bool Firmware::HasPeer(unsigned port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.count(port) != 0;
}

bool Firmware::IsPeerTunneled(unsigned port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(port);
    return it != peers_.end() && it->second.tunneled;
}

bool Firmware::HadPeerLinks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays true after links are gone, since the counter only rises. It relies on the counter
    // starting at 1.
    return nextLink_ > 1;
}

std::vector<UnroutedPacket> Firmware::UnroutedPackets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unrouted_;
}

void Firmware::InjectToHost(std::uint32_t pdf, Bytes wire) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bytes go out as given, without Encode, so a malformed message can be sent to the host.
    // They still take their turn and the configured delay.
    QueueWireLocked(pdf, std::move(wire));
}

void Firmware::SetKnobs(const AnswerKnobs& knobs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Messages already queued keep their due times, and the pending and busy counts are reloaded
    // only by later mailbox register commands.
    knobs_ = knobs;
}

FirmwareSettings Firmware::Settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

std::vector<std::string> Firmware::Violations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
}

std::vector<SentCommand> Firmware::Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<std::uint32_t> Firmware::MailboxCommands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mailbox_;
}

bool Firmware::IsTunneled(unsigned port, unsigned depth) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = chains_.find(port);
    if (it == chains_.end() || depth == 0 || depth > it->second.size()) return false;
    return it->second[depth - 1].tunneled;
}

std::optional<Block32> Firmware::StoredKey(unsigned port, unsigned depth) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = chains_.find(port);
    if (it == chains_.end() || depth == 0 || depth > it->second.size()) return std::nullopt;
    return it->second[depth - 1].spec.key;
}

unsigned Firmware::ChainLength(unsigned port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = chains_.find(port);
    return it == chains_.end() ? 0 : static_cast<unsigned>(it->second.size());
}

// The word is copied in the machine's byte order, as the block write does, so on a little-endian
// machine bytes 01 02 03 04 read as 0x04030201. An address past the end gives 0.
std::uint32_t Firmware::NvmWord(std::uint32_t wordAddress) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t at = static_cast<std::size_t>(wordAddress) * 4;
    if (at + 4 > nvm_.size()) return 0;
    std::uint32_t v;
    std::memcpy(&v, &nvm_[at], 4);
    return v;
}

void Firmware::SetNvm(std::vector<std::uint8_t> image) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pads a short image with 0xFF and cuts a long one, so the memory keeps its fixed size.
    image.resize(kNvmBytes, 0xFF);
    nvm_ = std::move(image);
}

std::vector<std::uint8_t> Firmware::Nvm() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reverse iterator's base lies just past the last byte that is not 0xFF: 12 FF 34 FF FF
    // comes back as 12 FF 34, and a blank memory as an empty vector. Trailing 0xFF bytes of a
    // written image are therefore lost here.
    auto last = std::find_if(nvm_.rbegin(), nvm_.rend(), [](std::uint8_t b) { return b != 0xFF; });
    return std::vector<std::uint8_t>(nvm_.begin(), last.base());
}

std::vector<std::uint32_t> Firmware::CssHeader() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cssHeader_;
}

unsigned Firmware::PowerCycles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return powerCycles_;
}

}  // namespace sim::xlbus
