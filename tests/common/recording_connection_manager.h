// A connection manager that records the driver events the message sinks hand it, for the dispatch
// tests, the dispatch fuzz target and the dispatch benchmark. Its flags and its response lock are
// the real ones of the connection-manager base; a peer on a port can be set for XDomain packets.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "topology/ConnectionManagerBase.h"
#include "topology/DeviceBase.h"
#include "keys/DeviceKey.h"
#include "driver/FirmwareMessages.h"
#include "topology/IP2PDevice.h"

// A peer computer with the identities an XDomain packet is checked against.
class RecordingPeer : public DeviceBase, public IP2PDevice {
public:
    // The peer's id goes to DeviceBase as the device's own id, while the local id stays in this
    // class; the two getters below read them from these separate places, so swapping the arguments
    // swaps the two ends of the connection.
    RecordingPeer(const UniqueID& peer, const UniqueID& local, unsigned port)
        : DeviceBase(L"ctrl", 2, peer, port, 1), local_(local) {}

    // The action and notification overrides down this class do nothing, so code under test may
    // call them freely; no call is recorded, and a test cannot tell from the peer that one
    // happened.
    void Apprrove() override {}
    void SendChallenge() override {}
    void SendKey() override {}
    void OnEventArrive(int) override {}
    unsigned GetPositionInChain() const override { return GetDepth(); }
    // Gives a null pointer, so a caller that wants an ACL entry from this peer must check the
    // result before using it.
    std::shared_ptr<AclDevice> CreateAclDevice() override { return nullptr; }
    void SetLocalProperties(const XDomainProperties::Properties&) override { Unused(); }
    // There is no properties object to return a reference to, so the property accessors throw
    // instead of handing out a dummy.
    XDomainProperties::Properties& GetLocalProperties() override { Unused(); }
    std::uint64_t GetRoute() const override { return 0; }
    UniqueID GetLocalUniqueID() const override { return local_; }
    std::uint8_t GetPeerPort() const override { return 0; }
    XDomainProperties::XDomainPropertiesManager& GetPropertiesManager() override { Unused(); }
    bool GetPeerOS() const override { return false; }
    void SetPeerOS(bool) override {}
    // The remote end is the device itself, so this is the id given to the constructor as `peer`.
    UniqueID GetRemoteUniqueID() const override { return GetUniqueID(); }
    std::wstring GetComputerName() const override { return L"Peer"; }
    void SetComputerName(const std::wstring&) override {}
    void notifyPropertiesChangeResponse() override {}

private:
    // The noreturn attribute lets overrides that return a value or a reference end in this call
    // without a return statement.
    [[noreturn]] static void Unused() { throw std::logic_error("not handled by RecordingPeer"); }
    const UniqueID local_;
};

class RecordingConnectionManager : public ConnectionManagerBase {
public:
    // An event owns copies of its data, so it stays valid after the driver message is gone. The
    // controller id is empty for the Sx events, and the message is empty for those and for
    // OnControllerDown.
    struct Event {
        std::string handler;
        std::wstring controllerId;
        std::vector<BYTE> message;  // the structure's bytes
    };

    RecordingConnectionManager() : ConnectionManagerBase(nullptr, nullptr) {}

    // Called with the handler's name as a message reaches it (a test may hold the handler there).
    // Set before messages come.
    std::function<void(const std::string&)> onHandle;
    // Recording can be turned off (the benchmark measures the dispatch, not the recording).
    std::atomic<bool> recording{true};
    // Goes up for each handled event even when recording is off. Record raises it before the event
    // is stored, so a thread that waits on the count may briefly find Events() one entry short.
    std::atomic<std::size_t> count{0};

    // Returns a copy taken under the lock, so a test can walk it while other threads still add
    // events.
    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        return events_;
    }
    // Takes no lock of its own: Events() locks the mutex, which is not recursive, so holding it
    // here as well would deadlock.
    std::vector<std::string> Handlers() const {
        std::vector<std::string> names;
        for (const auto& e : Events()) names.push_back(e.handler);
        return names;
    }
    // Call this between messages, not during one: Record counts before it takes the lock, so an
    // event in flight could be counted before the reset and stored after it, leaving one event
    // with a count of 0.
    void Clear() {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        events_.clear();
        count = 0;
    }
    // The peer GetP2PDevice answers for (controller id, port); none elsewhere.
    void SetPeer(const std::wstring& controllerId, unsigned port, std::shared_ptr<IP2PDevice> peer) {
        // A second call for the same id and port replaces the peer. A null peer is stored like any
        // other, and the lookup then returns null rather than throwing.
        std::lock_guard<std::mutex> lock(eventsMutex_);
        peers_[{controllerId, port}] = std::move(peer);
    }

    void OnDeviceConnect(const std::wstring& id, const _DEVICE_CONNECTED_NOTIFICATION& m) override {
        // The name is a literal that Handlers() and onHandle report as it stands, so it has to be
        // kept in step with the method when either is renamed.
        Record("OnDeviceConnect", id, m);
    }
    void OnDeviceDisconnected(const std::wstring& id, const _DEVICE_DISCONNECTED_NOTIFICATION& m) override {
        Record("OnDeviceDisconnected", id, m);
    }
    void OnInterDomainConnect(const std::wstring& id,
                              const _INTER_DOMAIN_CONNECTED_NOTIFICATION& m) override {
        Record("OnInterDomainConnect", id, m);
    }
    void OnInterDomainDisconnected(const std::wstring& id,
                                   const _INTER_DOMAIN_DISCONNECTED_NOTIFICATION& m) override {
        Record("OnInterDomainDisconnected", id, m);
    }
    void OnPropertiesChangeNotification(const std::wstring& id,
                                        const _XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION& m) override {
        Record("OnPropertiesChangeNotification", id, m);
    }
    void OnPropertiesReadRequest(const std::wstring& id, const _XDOMAIN_PROPERTIES_READ_REQUEST& m) override {
        Record("OnPropertiesReadRequest", id, m);
    }
    void OnPropertiesReadResponse(const std::wstring& id,
                                  const _XDOMAIN_PROPERTIES_READ_RESPONSE& m) override {
        Record("OnPropertiesReadResponse", id, m);
    }
    void OnInterDomainAuthenticationRequest(const std::wstring& id,
                                            const P2PMessages::_XDOMAIN_AUTHENTICATION& m) override {
        // Request and response share one structure type, so the compiler would not notice if the
        // two names were exchanged; the name is what tells the two events apart.
        Record("OnInterDomainAuthenticationRequest", id, m);
    }
    void OnInterDomainAuthenticationResponse(const std::wstring& id,
                                             const P2PMessages::_XDOMAIN_AUTHENTICATION& m) override {
        Record("OnInterDomainAuthenticationResponse", id, m);
    }
    void OnPropertiesChangeResponse(const std::wstring& id,
                                    const _XDOMAIN_PROPERTIES_CHANGED_RESPONSE& m) override {
        Record("OnPropertiesChangeResponse", id, m);
    }
    // Has no message structure, so it stores the event itself, with empty bytes. onHandle is not
    // called here, so a test cannot hold this handler through it.
    void OnControllerDown(const std::wstring& id) override {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        ++count;
        if (recording) events_.push_back({"OnControllerDown", id, {}});
    }
    void OnEnterToSx() override { Record("OnEnterToSx", L""); }
    void OnExitFromSx() override { Record("OnExitFromSx", L""); }
    void OnDriverReadyResponse(const std::wstring& id, const _DRIVER_READY_RESPONSE& m) override {
        Record("OnDriverReadyResponse", id, m);
    }
    void OnApprovePCIconnectionResponse(const std::wstring& id,
                                        const _APPROVE_PCI_CONNECTION_RESPONSE& m) override {
        Record("OnApprovePCIconnectionResponse", id, m);
    }
    void OnPCIConnectionChallengeResponse(const std::wstring& id,
                                          const _CHALLENGE_PCI_CONNECTION_RESPONSE& m) override {
        Record("OnPCIConnectionChallengeResponse", id, m);
    }
    void OnApproveInterDomainConnectionResponse(const std::wstring& id,
                                                const _APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE& m) override {
        Record("OnApproveInterDomainConnectionResponse", id, m);
    }
    void OnAddDeviceAndKeyResponse(const std::wstring& id, const _ADD_DEVICE_AND_KEY_RESPONSE& m) override {
        Record("OnAddDeviceAndKeyResponse", id, m);
    }
    // With a peer set for (L"ctrl0", 1), port 1 returns it, while port 2 or another controller id
    // throws runtime_error. The caller gets its own shared pointer, so the peer lives on even if
    // SetPeer replaces it meanwhile.
    std::shared_ptr<IP2PDevice> GetPortP2PDevice(std::wstring controllerId, unsigned port) override {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        auto it = peers_.find({controllerId, port});
        if (it == peers_.end())
            throw std::runtime_error("getP2PDevice failed: P2P device doesn't exist in port");
        return it->second;
    }
    // Same lookup and same exception as GetPortP2PDevice, which does the locking; locking here too
    // would deadlock.
    std::shared_ptr<IP2PDevice> GetP2PDevice(std::wstring controllerId, unsigned port) override {
        return GetPortP2PDevice(std::move(controllerId), port);
    }

    // Not reached by the sinks.
    void InitalizeDriver() override { Unused(); }
    void InitializeServiceProvider() override { Unused(); }
    void LoadRegistryData() override { Unused(); }
    std::string GetLocalHostName() override { Unused(); }
    void Reserved4() override { Unused(); }
    void Reserved5() override { Unused(); }
    void SendDriverCommand(unsigned, std::wstring) override { Unused(); }
    void SendVeyralinkIpPropertiesChange() override { Unused(); }
    bool IsInACL(const UniqueID&) override { Unused(); }
    bool IsDeviceInACL(std::shared_ptr<IDevice>) override { Unused(); }
    DeviceKey GetDeviceKey(const UniqueID&) override { Unused(); }
    AclMap GetACL() override { Unused(); }
    std::shared_ptr<AclDevice> GetAclEntry(const UniqueID&) override { Unused(); }
    void AddDeviceToACL(std::shared_ptr<IDevice>) override { Unused(); }
    bool RemoveDeviceFromACL(const UniqueID&) override { Unused(); }
    void RemoveFromACL(std::shared_ptr<IDevice>) override { Unused(); }
    // Unlike its neighbours this does nothing instead of throwing, so a call to it passes
    // unnoticed.
    void InitACL() override {}
    void QueryDriverInformation() override { Unused(); }
    void SetAclEntry(std::shared_ptr<AclDevice>) override { Unused(); }
    DeviceKey GetRemoteComputerKey(const UniqueID&) override { Unused(); }

private:
    // Throws logic_error, which a handler for the runtime_error of a missing peer does not catch,
    // so an unexpected call is not mistaken for an absent peer.
    [[noreturn]] static void Unused() { throw std::logic_error("not handled by RecordingConnectionManager"); }

    void Record(const char* handler, const std::wstring& id, const FirmwareMessage& m) {
        // Runs before the count and without the lock, so a hook that blocks here leaves Events()
        // and SetPeer usable from other threads, and the hook itself may call them. While it
        // blocks, the message is neither counted nor stored.
        if (onHandle) onHandle(handler);
        ++count;
        // Leaves before the bytes are copied or the lock is taken: three messages with recording
        // off give a count of 3 and no events.
        if (!recording) return;
        auto bytes = m.Bytes();
        std::lock_guard<std::mutex> lock(eventsMutex_);
        events_.push_back({handler, id, std::vector<BYTE>(bytes.begin(), bytes.end())});
    }
    // For events without a message. It does not call onHandle.
    void Record(const char* handler, const std::wstring& id) {
        ++count;
        std::lock_guard<std::mutex> lock(eventsMutex_);
        if (recording) events_.push_back({handler, id, {}});
    }

    // Guards both the events and the peers, but not onHandle. Mutable so that the const readers
    // can lock it.
    mutable std::mutex eventsMutex_;
    std::vector<Event> events_;
    // Keys compare the controller id exactly, including case, so L"ctrl0" and L"CTRL0" are
    // different controllers here.
    std::map<std::pair<std::wstring, unsigned>, std::shared_ptr<IP2PDevice>> peers_;
};
