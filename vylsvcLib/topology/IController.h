// One Veyralink host controller, named by the bus driver's WMI instance name of the controller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/UniqueID.h"

class ControllerDetails;
class DriverCommandResponseLock;
struct IDevice;
struct IEPDevice;
struct IP2PDevice;
struct IPort;

struct IController {
    using PortsMap = std::map<std::uint32_t, std::shared_ptr<IPort>>;

    virtual const std::wstring& GetControllerId() const = 0;
    virtual void AddPort(std::uint32_t portNumber, std::shared_ptr<IPort> port) = 0;
    virtual void RemovePortDevices(std::uint32_t portNumber) = 0;
    virtual int GetNvmVersion(std::uint8_t& version) = 0;
    virtual unsigned GetSecurityLevel() const = 0;
    // A copy of the ports map, in ascending port number.
    virtual PortsMap GetPorts() const = 0;
    virtual std::shared_ptr<IPort> GetPortAt(std::uint32_t portNumber) const = 0;
    virtual unsigned GetPortsCount() const = 0;
    virtual bool HasPort(std::uint32_t portNumber) const = 0;
    virtual bool HasBackupPort(std::uint32_t portNumber) const = 0;
    virtual void ClearAllPorts() = 0;
    virtual std::shared_ptr<const ControllerDetails> GetDetails() const = 0;
    virtual void SetDetails(std::shared_ptr<const ControllerDetails> details) = 0;
    virtual std::uint32_t GetDmaPort() const = 0;
    virtual void SetDmaPort(std::uint32_t dmaPort) = 0;
    virtual void SetNvmVersionOffset(std::uint32_t offset) = 0;
    virtual void Clear() = 0;
    virtual void ClearBackup() = 0;
    // The backup ports become a copy of `ports` (the same port objects).
    virtual void TakePorts(const PortsMap& ports) = 0;
    virtual void AddEPDevice(std::uint32_t portNumber, std::uint32_t depth,
                             std::shared_ptr<IEPDevice> device) = 0;
    virtual void AddP2PDevice(std::uint32_t portNumber, std::shared_ptr<IP2PDevice> device) = 0;
    virtual void SetDriverReadyTime(std::int64_t time) = 0;
    virtual std::int64_t GetDriverReadyTime() const = 0;
    virtual bool HasDevice(const UniqueID& id) const = 0;
    virtual std::shared_ptr<IDevice> GetDevice(const UniqueID& id) const = 0;
    virtual int FwUpdatePerformUpdate(std::uint32_t imageSize, const std::vector<std::uint8_t>& image) = 0;
    // The connection manager's response lock (one for all controllers); the caller holds the
    // connection manager for the whole exchange.
    virtual DriverCommandResponseLock& GetResponseLock() = 0;
    virtual ~IController() = default;
};
