// A peer computer for the XDomain tests: the real device base with its own local properties, route
// and identities, and a properties manager the test installs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "DeviceBase.h"
#include "IP2PDevice.h"
#include "XDomainProperties.h"
#include "XDomainPropertiesManager.h"

// The handshake calls do nothing and no ACL device is created, so a test gets a peer that only
// stores and returns data. The name and the OS flag can be used from several threads; the
// properties have no lock.
class XDomainTestPeer : public DeviceBase, public IP2PDevice {
public:
    XDomainTestPeer(const UniqueID& remote, const UniqueID& local, std::uint64_t route, unsigned port = 0,
                    const std::wstring& controllerId = L"ctrl")
        : DeviceBase(controllerId, 2, remote, port, 1), local_(local), route_(route) {}

    void Apprrove() override {}
    void SendChallenge() override {}
    void SendKey() override {}
    void OnEventArrive(int) override {}
    unsigned GetPositionInChain() const override { return 2; }
    std::shared_ptr<AclDevice> CreateAclDevice() override { return nullptr; }

    void SetLocalProperties(const XDomainProperties::Properties& properties) override {
        properties_ = properties;
    }
    // Returns the stored object itself, so a caller's changes stay in the peer.
    XDomainProperties::Properties& GetLocalProperties() override { return properties_; }
    std::uint64_t GetRoute() const override { return route_; }
    UniqueID GetLocalUniqueID() const override { return local_; }
    std::uint8_t GetPeerPort() const override { return 0; }
    XDomainProperties::XDomainPropertiesManager& GetPropertiesManager() override {
        // Fails with a clear error instead of dereferencing null when a test uses the manager
        // before installing one.
        if (!manager) throw std::logic_error("no properties manager installed");
        return *manager;
    }
    bool GetPeerOS() const override { return peerOS_.load(); }
    void SetPeerOS(bool peerOS) override { peerOS_.store(peerOS); }
    // The remote id was handed to the device base, so the peer's own id and the remote id are the
    // same value.
    UniqueID GetRemoteUniqueID() const override { return GetUniqueID(); }
    std::wstring GetComputerName() const override {
        std::lock_guard<std::mutex> lock(nameMutex_);
        // The copy is made while the lock is held, so a later name change does not affect the
        // caller's string.
        return name_;
    }
    void SetComputerName(const std::wstring& name) override {
        std::lock_guard<std::mutex> lock(nameMutex_);
        name_ = name;
    }
    void notifyPropertiesChangeResponse() override {}

    std::unique_ptr<XDomainProperties::XDomainPropertiesManager> manager;

private:
    const UniqueID local_;
    const std::uint64_t route_;
    XDomainProperties::Properties properties_;
    std::atomic<bool> peerOS_{false};
    // Mutable so that the const getter can lock it.
    mutable std::mutex nameMutex_;
    std::wstring name_;
};
