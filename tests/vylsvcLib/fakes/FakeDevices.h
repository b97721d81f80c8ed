// Devices for topology tests: the real device base with the firmware and state-machine operations
// recorded instead of sent.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "topology/DeviceBase.h"
#include "topology/IEPDevice.h"
#include "topology/IP2PDevice.h"
#include "XDomainProperties/XDomainProperties.h"
#include "XDomainProperties/XDomainPropertiesManager.h"

class FakeEPDevice : public DeviceBase, public IEPDevice, public std::enable_shared_from_this<IEPDevice> {
public:
    FakeEPDevice(const UniqueID& id, unsigned depth, unsigned port = 0,
                 const std::wstring& controllerId = L"ctrl", unsigned securityLevel = 1)
        : DeviceBase(controllerId, securityLevel, id, port, depth) {}

    // Test control: the state the state machine would have stored.
    void SetState(int state) { StoreState(state); }

    // Counts the call without touching the stored state; a test that needs the device approved
    // afterwards must call SetState itself.
    void Apprrove() override { ++approvals; }
    void SendChallenge() override {}
    void SendKey() override {}
    void OnEventArrive(int event) override { lastEvent = event; }
    // An endpoint's position equals its depth, while FakeP2PDevice reports one more: at depth 1
    // the two answer 1 and 2.
    unsigned GetPositionInChain() const override { return GetDepth(); }
    std::shared_ptr<AclDevice> CreateAclDevice() override { return nullptr; }

    bool GetFlagBit8() const override { return false; }
    bool GetFlagBit14() const override { return false; }
    unsigned GetSecurityCapability() const override { return 0; }
    std::uint8_t GetByte21() const override { return 0; }
    std::uint8_t GetByte20() const override { return 0; }
    unsigned GetDevicePower() const override { return 0; }
    const std::wstring& GetModelName() const override { return name_; }
    const std::wstring& GetVendorName() const override { return name_; }
    // Derived from the stored state, so SetState(19) makes the device count as rejected and any
    // other value clears it.
    bool IsSwRejected() const override { return GetState() == 19; }
    std::shared_ptr<IEPDevice> GetPreviousDevice() override { return nullptr; }
    bool IsSecurityLevelSupported(unsigned) const override { return true; }
    void MarkPreviousRejected() override {}

    std::atomic<int> approvals{0};
    // Holds just the newest event: after events 3 and 7 it reads 7. The initial -1 keeps "nothing
    // arrived" distinct from event 0.
    std::atomic<int> lastEvent{-1};

private:
    const std::wstring name_ = L"Fake";
};

// A peer on the real device base. Route, local id and local properties are its own; a test that
// needs a properties manager installs one.
class FakeP2PDevice : public DeviceBase, public IP2PDevice, public std::enable_shared_from_this<IP2PDevice> {
public:
    FakeP2PDevice(const UniqueID& id, unsigned depth = 1, unsigned port = 0,
                  const std::wstring& controllerId = L"ctrl")
        : DeviceBase(controllerId, 2, id, port, depth) {}
    FakeP2PDevice(const UniqueID& remote, const UniqueID& local, std::uint64_t route, unsigned depth = 1,
                  unsigned port = 0, const std::wstring& controllerId = L"ctrl")
        : DeviceBase(controllerId, 2, remote, port, depth), local_(local), route_(route) {}

    void Apprrove() override {}
    void SendChallenge() override {}
    void SendKey() override {}
    void OnEventArrive(int) override {}
    unsigned GetPositionInChain() const override { return GetDepth() + 1; }
    std::shared_ptr<AclDevice> CreateAclDevice() override { return nullptr; }

    void SetLocalProperties(const XDomainProperties::Properties& properties) override {
        properties_ = properties;
    }
    XDomainProperties::Properties& GetLocalProperties() override { return properties_; }
    std::uint64_t GetRoute() const override { return route_; }
    UniqueID GetLocalUniqueID() const override { return local_; }
    std::uint8_t GetPeerPort() const override { return 0; }
    XDomainProperties::XDomainPropertiesManager& GetPropertiesManager() override {
        if (!manager) throw std::logic_error("no properties manager installed");
        return *manager;
    }
    bool GetPeerOS() const override { return peerOS_.load(); }
    void SetPeerOS(bool peerOS) override { peerOS_.store(peerOS); }
    UniqueID GetRemoteUniqueID() const override { return GetUniqueID(); }
    std::wstring GetComputerName() const override {
        std::lock_guard<std::mutex> lock(nameMutex_);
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
    const std::uint64_t route_ = 0;
    XDomainProperties::Properties properties_;
    std::atomic<bool> peerOS_{false};
    mutable std::mutex nameMutex_;
    std::wstring name_ = L"Computer";
};
