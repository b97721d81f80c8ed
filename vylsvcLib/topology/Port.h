#pragma once

#include <mutex>

#include "topology/IPort.h"

// Guards its chain and its peer pointer; never calls out of the port while holding its lock except
// to read a device's connect time, state and rejection flag.
class Port : public IPort {
public:
    Port() = default;

    void Reserved1() override;
    void Reserved2() override;
    DevicesMap GetDevices() const override;
    std::shared_ptr<IEPDevice> GetDeviceAt(std::uint32_t depth) const override;
    void RemoveDevice(std::uint32_t depth) override;
    void AddEPDevice(std::uint32_t depth, std::shared_ptr<IEPDevice> device) override;
    bool HasDeviceAt(std::uint32_t depth) const override;
    bool ContainsDevice(const UniqueID& id) const override;
    std::shared_ptr<IDevice> GetDevice(const UniqueID& id) const override;
    unsigned GetDevicesCount() const override;
    void ClearDevices() override;
    bool IsNewInChain(std::int64_t time, std::uint32_t depth) const override;
    bool IsPreviousDeviceRejected(std::uint32_t depth) const override;
    bool IsPreviousDeviceSwRejected(std::uint32_t depth) const override;
    bool HasP2PDevice() const override;
    std::shared_ptr<IP2PDevice> getP2PDevice() const override;
    void SetP2PDevice(std::shared_ptr<IP2PDevice> device) override;
    void RemoveP2PDevice() override;

private:
    mutable std::mutex mutex_;
    DevicesMap devices_;
    std::shared_ptr<IP2PDevice> peer_;
};
