// An endpoint device in the chain of a port, made from the firmware's device-connected notification.
#pragma once

#include <memory>
#include <string>

#include "topology/DeviceBase.h"
#include "topology/IEPDevice.h"

class _DEVICE_CONNECTED_NOTIFICATION;

class EPDevice : public DeviceBase, public IEPDevice, public std::enable_shared_from_this<IEPDevice> {
public:
    // Reads the connection manager's current settings for the warning and error bits. Throws when a
    // name record is not of its type (no device is made).
    EPDevice(const std::wstring& controllerId, unsigned securityLevel,
             const _DEVICE_CONNECTED_NOTIFICATION& message, bool previousDeviceSwRejected,
             bool previousDeviceRejected);

    // IDevice operations of this kind.
    void Apprrove() override;
    void SendChallenge() override;
    void SendKey() override;
    void OnEventArrive(int event) override;
    unsigned GetPositionInChain() const override { return GetDepth(); }
    std::shared_ptr<AclDevice> CreateAclDevice() override;

    // IEPDevice
    bool GetFlagBit8() const override { return certified_; }
    bool GetFlagBit14() const override { return firstDepthDevice_; }
    unsigned GetSecurityCapability() const override { return securityCapability_; }
    std::uint8_t GetByte21() const override { return byte21_; }
    std::uint8_t GetByte20() const override { return byte20_; }
    unsigned GetDevicePower() const override { return devicePower_; }
    const std::wstring& GetModelName() const override { return modelName_; }
    const std::wstring& GetVendorName() const override { return vendorName_; }
    bool IsSwRejected() const override;
    std::shared_ptr<IEPDevice> GetPreviousDevice() override;
    bool IsSecurityLevelSupported(unsigned level) const override;
    void MarkPreviousRejected() override;

private:
    const bool certified_;
    const bool firstDepthDevice_;
    const bool bit13_;
    const unsigned securityCapability_;
    const std::uint8_t byte21_;
    const std::uint8_t byte20_;
    const unsigned devicePower_;
    // Written by the constructor only.
    std::wstring modelName_;
    std::wstring vendorName_;
};
