// A peer computer on a port: the local property directory offered to it, the manager that reads
// its directory, and the wait of its approval for its answer to a properties-changed notification.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "topology/DeviceBase.h"
#include "topology/IP2PDevice.h"
#include "XDomainProperties/XDomainProperties.h"
#include "XDomainProperties/XDomainPropertiesManager.h"

class _INTER_DOMAIN_CONNECTED_NOTIFICATION;

class P2PDevice : public DeviceBase, public IP2PDevice, public std::enable_shared_from_this<IP2PDevice> {
public:
    // How often, and how long each time, the approval asks the peer for its answer.
    static constexpr unsigned kApproveAttempts = 60;
    static constexpr std::chrono::seconds kApproveWait{1};

    P2PDevice(const std::wstring& controllerId, unsigned securityLevel,
              const _INTER_DOMAIN_CONNECTED_NOTIFICATION& message, const std::string& localHostName);
    ~P2PDevice() override;
    P2PDevice(const P2PDevice&) = delete;
    P2PDevice& operator=(const P2PDevice&) = delete;

    // IDevice operations of this kind.
    void Apprrove() override;
    void SendChallenge() override;
    void SendKey() override;
    void OnEventArrive(int event) override;
    unsigned GetPositionInChain() const override { return GetDepth() + 1; }
    std::shared_ptr<AclDevice> CreateAclDevice() override;

    // IP2PDevice
    void SetLocalProperties(const XDomainProperties::Properties& properties) override;
    // Changed only while the device is built (and by SetLocalProperties, which nothing calls while
    // the peer is served).
    XDomainProperties::Properties& GetLocalProperties() override { return localProperties_; }
    std::uint64_t GetRoute() const override { return route_; }
    UniqueID GetLocalUniqueID() const override { return localUniqueId_; }
    std::uint8_t GetPeerPort() const override { return peerPort_; }
    XDomainProperties::XDomainPropertiesManager& GetPropertiesManager() override {
        return *propertiesManager_;
    }
    bool GetPeerOS() const override { return peerOS_.load(); }
    void SetPeerOS(bool peerOS) override { peerOS_.store(peerOS); }
    UniqueID GetRemoteUniqueID() const override { return remoteUniqueId_; }
    std::wstring GetComputerName() const override;
    void SetComputerName(const std::wstring& name) override;
    void notifyPropertiesChangeResponse() override;

private:
    // The manager's callbacks: the peer's directory was read and is supported, is not supported,
    // or could not be read. They run on the manager's threads and find the device through its own
    // weak reference, so a device being destroyed is left alone.
    void OnPropertiesRead();
    void PassEvent(int event);

    const std::uint64_t route_;
    const UniqueID remoteUniqueId_;
    const UniqueID localUniqueId_;
    const std::uint8_t peerPort_;
    XDomainProperties::Properties localProperties_;
    std::atomic<bool> peerOS_{false};
    mutable std::mutex mutex_;  // guards computerName_ and answers_
    std::wstring computerName_ = L"Computer";
    // The peer's answers to properties-changed notifications so far; an approval waits for one
    // more than it saw at its start.
    std::uint64_t answers_ = 0;
    std::condition_variable answered_;
    // Last, so it goes first: its request thread ends before the other fields are released.
    std::unique_ptr<XDomainProperties::XDomainPropertiesManager> propertiesManager_;
};
