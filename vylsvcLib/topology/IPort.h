// One port of a controller: the chain of endpoint devices by depth (1 nearest the host) and at most
// one peer computer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/UniqueID.h"

struct IDevice;
struct IEPDevice;
struct IP2PDevice;

struct IPort {
    using DevicesMap = std::map<std::uint32_t, std::shared_ptr<IEPDevice>>;

    virtual void Reserved1() = 0;  // not implemented: throws std::logic_error
    virtual void Reserved2() = 0;  // not implemented: throws std::logic_error
    // A copy of the chain, in ascending depth.
    virtual DevicesMap GetDevices() const = 0;
    virtual std::shared_ptr<IEPDevice> GetDeviceAt(std::uint32_t depth) const = 0;
    virtual void RemoveDevice(std::uint32_t depth) = 0;
    virtual void AddEPDevice(std::uint32_t depth, std::shared_ptr<IEPDevice> device) = 0;
    virtual bool HasDeviceAt(std::uint32_t depth) const = 0;
    virtual bool ContainsDevice(const UniqueID& id) const = 0;
    virtual std::shared_ptr<IDevice> GetDevice(const UniqueID& id) const = 0;
    virtual unsigned GetDevicesCount() const = 0;
    virtual void ClearDevices() = 0;
    // Did the chain change at the device at `depth`? (the 2-second rule against `time` or the
    // previous device's connect time)
    virtual bool IsNewInChain(std::int64_t time, std::uint32_t depth) const = 0;
    virtual bool IsPreviousDeviceRejected(std::uint32_t depth) const = 0;
    virtual bool IsPreviousDeviceSwRejected(std::uint32_t depth) const = 0;
    virtual bool HasP2PDevice() const = 0;
    virtual std::shared_ptr<IP2PDevice> getP2PDevice() const = 0;
    virtual void SetP2PDevice(std::shared_ptr<IP2PDevice> device) = 0;
    virtual void RemoveP2PDevice() = 0;
    virtual ~IPort() = default;
};
