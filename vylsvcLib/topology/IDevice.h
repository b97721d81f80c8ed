// A device the service tracks: an endpoint device in a port's chain or a peer computer on a port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/UniqueID.h"

class AclDevice;

struct IDevice {
    virtual ~IDevice() = default;

    virtual unsigned GetSecurityLevel() const = 0;
    virtual int GetState() const = 0;
    virtual UniqueID GetUniqueID() const = 0;
    virtual void SetUserDecision(const int decision) = 0;
    virtual void Apprrove() = 0;
    virtual void Reserved1() = 0;  // not implemented: throws std::logic_error
    virtual void Reserved2() = 0;  // not implemented: throws std::logic_error
    virtual void SendChallenge() = 0;
    virtual void Reserved3() = 0;  // not implemented: throws std::logic_error
    // A copy of the challenge last sent to the device.
    virtual std::vector<std::uint8_t> GetChallenge() const = 0;
    virtual void SetChallenge(const std::vector<std::uint8_t>& challenge) = 0;
    virtual std::uint8_t GetReserved() const = 0;
    virtual void SendKey() = 0;
    // The only way the device's state changes: one event through its state machine.
    virtual void OnEventArrive(int event) = 0;
    virtual std::uint8_t GetWarnings() const = 0;
    virtual void SetWarnings(std::uint8_t warnings) = 0;
    virtual std::uint8_t GetErrors() const = 0;
    virtual void SetErrors(std::uint8_t errors) = 0;
    virtual std::uint8_t GetUserNotified() const = 0;
    virtual void SetUserNotified(std::uint8_t userNotified) = 0;
    virtual unsigned GetPortNumber() const = 0;
    virtual void SetPortNumber(unsigned port) = 0;
    virtual unsigned GetPositionInChain() const = 0;
    virtual unsigned GetDepth() const = 0;
    virtual std::wstring GetControllerId() const = 0;
    virtual void SetControllerId(const std::wstring& controllerId) = 0;
    virtual std::int64_t GetConnectTime() const = 0;
    virtual void SetConnectTime(std::int64_t connectTime) = 0;
    virtual bool IsTunneled() const = 0;
    // A new ACL record for this device; nothing is stored.
    virtual std::shared_ptr<AclDevice> CreateAclDevice() = 0;
    // Sets bits of the user-notified bitmap in one atomic step (the others keep their value).
    virtual void AddUserNotified(std::uint8_t bits) = 0;
};
