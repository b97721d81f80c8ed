#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "topology/ControllerDetails.h"
#include "topology/IController.h"

// Guards its ports, backup ports and details with its own lock, held only while they are read or
// changed (never while a port or device is called, except for the port lookups themselves).
class Controller : public IController {
public:
    static constexpr std::int64_t kResponseTimeoutSeconds = 60;

    Controller(const _DRIVER_READY_RESPONSE& response, const std::wstring& controllerId);
    Controller(const std::wstring& controllerId, std::shared_ptr<const ControllerDetails> details);

    const std::wstring& GetControllerId() const override { return controllerId_; }
    void AddPort(std::uint32_t portNumber, std::shared_ptr<IPort> port) override;
    void RemovePortDevices(std::uint32_t portNumber) override;
    int GetNvmVersion(std::uint8_t& version) override;
    unsigned GetSecurityLevel() const override;
    PortsMap GetPorts() const override;
    std::shared_ptr<IPort> GetPortAt(std::uint32_t portNumber) const override;
    unsigned GetPortsCount() const override;
    bool HasPort(std::uint32_t portNumber) const override;
    bool HasBackupPort(std::uint32_t portNumber) const override;
    void ClearAllPorts() override;
    std::shared_ptr<const ControllerDetails> GetDetails() const override;
    void SetDetails(std::shared_ptr<const ControllerDetails> details) override;
    std::uint32_t GetDmaPort() const override { return dmaPort_.load(); }
    void SetDmaPort(std::uint32_t dmaPort) override { dmaPort_.store(dmaPort); }
    void SetNvmVersionOffset(std::uint32_t offset) override { nvmVersionOffset_.store(offset); }
    void Clear() override;
    void ClearBackup() override;
    void TakePorts(const PortsMap& ports) override;
    void AddEPDevice(std::uint32_t portNumber, std::uint32_t depth,
                     std::shared_ptr<IEPDevice> device) override;
    void AddP2PDevice(std::uint32_t portNumber, std::shared_ptr<IP2PDevice> device) override;
    void SetDriverReadyTime(std::int64_t time) override { driverReadyTime_.store(time); }
    std::int64_t GetDriverReadyTime() const override { return driverReadyTime_.load(); }
    bool HasDevice(const UniqueID& id) const override;
    std::shared_ptr<IDevice> GetDevice(const UniqueID& id) const override;
    int FwUpdatePerformUpdate(std::uint32_t imageSize, const std::vector<std::uint8_t>& image) override;
    // The lock this controller holds: its own until the connection manager that stores it shares
    // its lock with it, which then outlives this object when a driver-ready response replaces it.
    DriverCommandResponseLock& GetResponseLock() override;
    void ShareResponseLock(std::shared_ptr<DriverCommandResponseLock> lock);

private:
    std::shared_ptr<IPort> FindPort(std::uint32_t portNumber) const;
    std::shared_ptr<IPort> FindBackupPort(std::uint32_t portNumber) const;

    const std::wstring controllerId_;
    std::atomic<std::int64_t> driverReadyTime_{0};
    mutable std::mutex mutex_;  // guards ports_, details_, backupPorts_
    PortsMap ports_;
    std::shared_ptr<const ControllerDetails> details_;
    std::atomic<std::uint32_t> dmaPort_{0};
    PortsMap backupPorts_;
    std::atomic<std::uint32_t> nvmVersionOffset_{0};
    // The lock in use, last of every lock this controller has held: a reference handed out stays
    // valid for this object's life. Guarded by mutex_.
    std::vector<std::shared_ptr<DriverCommandResponseLock>> responseLocks_;
};
