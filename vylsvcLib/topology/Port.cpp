#include "topology/Port.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "topology/IEPDevice.h"
#include "topology/IP2PDevice.h"
#include "core/Trace.h"

namespace {
constexpr int kStateRejected = 13;
constexpr double kChainWindowSeconds = 2.0;

double SecondsBetween(std::int64_t a, std::int64_t b) {
    return std::fabs(static_cast<double>(a) - static_cast<double>(b));
}
}  // namespace

void Port::Reserved1() {
    throw std::logic_error("The method or operation is not implemented.");
}

void Port::Reserved2() {
    throw std::logic_error("The method or operation is not implemented.");
}

IPort::DevicesMap Port::GetDevices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
}

std::shared_ptr<IEPDevice> Port::GetDeviceAt(std::uint32_t depth) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(depth);
        if (it != devices_.end()) return it->second;
    }
    WppTraceEntryError("Port", "Port::GetDeviceAt", __LINE__,
                       "Trying to get a device at position %u which doesn't exist", depth);
    throw std::runtime_error("Trying to get a device at position which doesn't exist");
}

void Port::RemoveDevice(std::uint32_t depth) {
    std::shared_ptr<IEPDevice> removed;  // released after the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(depth);
        if (it != devices_.end()) {
            removed = std::move(it->second);
            devices_.erase(it);
            return;
        }
    }
    WppTraceEntryWarning("Port", "Port::RemoveDevice", __LINE__,
                         "Trying to remove a device at position %u which doesn't exist", depth);
}

void Port::AddEPDevice(std::uint32_t depth, std::shared_ptr<IEPDevice> device) {
    std::shared_ptr<IEPDevice> replaced;
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& slot = devices_[depth];
        taken = slot != nullptr;
        replaced = std::exchange(slot, std::move(device));
    }
    if (taken)
        WppTraceEntryWarning(
            "Port", "Port::AddEPDevice", __LINE__,
            "Adding a device in depth %u. Slot is already taken, will override existing data", depth);
}

bool Port::HasDeviceAt(std::uint32_t depth) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.count(depth) != 0;
}

bool Port::ContainsDevice(const UniqueID& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [depth, device] : devices_)
        if (device->GetUniqueID() == id) return true;
    return false;
}

std::shared_ptr<IDevice> Port::GetDevice(const UniqueID& id) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [depth, device] : devices_)
            if (device->GetUniqueID() == id) return device;
    }
    WppTraceEntryError("Port", "Port::GetDevice", __LINE__,
                       "Called GetDevice() with a UUID that doesn't exist in the port");
    throw std::runtime_error("Called GetDevice() with a UUID that doesn't exist in the port");
}

unsigned Port::GetDevicesCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<unsigned>(devices_.size());
}

void Port::ClearDevices() {
    DevicesMap removed;
    std::lock_guard<std::mutex> lock(mutex_);
    removed.swap(devices_);
}

bool Port::IsNewInChain(std::int64_t time, std::uint32_t depth) const {
    bool changed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(depth);
        if (it == devices_.end())
            throw std::runtime_error("There is no device at depth " + std::to_string(depth));
        const std::int64_t connected = it->second->GetConnectTime();
        if (devices_.size() == 1 || depth == 1) {
            changed = SecondsBetween(connected, time) > kChainWindowSeconds;
        } else {
            auto previous = devices_.find(depth - 1);
            // A gap right above the device: nothing to compare with, so the chain changed.
            changed = previous == devices_.end() ||
                      SecondsBetween(connected, previous->second->GetConnectTime()) > kChainWindowSeconds;
        }
    }
    if (changed)
        WppTraceEntryInfo("Port", "Port::IsNewInChain", __LINE__,
                          "The device in position %u changed the chain", depth);
    return changed;
}

bool Port::IsPreviousDeviceRejected(std::uint32_t depth) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::uint32_t i = 1; i < depth; ++i) {
        auto it = devices_.find(i);
        if (it == devices_.end()) return false;
        if (it->second->GetState() == kStateRejected) return true;
    }
    return false;
}

bool Port::IsPreviousDeviceSwRejected(std::uint32_t depth) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (devices_.count(depth) == 0) return false;
    for (std::uint32_t i = depth; i > 1; --i) {
        auto previous = devices_.find(i - 1);
        if (previous == devices_.end()) return false;
        if (previous->second->IsSwRejected()) return true;
    }
    return false;
}

bool Port::HasP2PDevice() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_ != nullptr;
}

std::shared_ptr<IP2PDevice> Port::getP2PDevice() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!peer_) throw std::runtime_error("getP2PDevice failed: P2P device doesn't exist in port");
    return peer_;
}

void Port::SetP2PDevice(std::shared_ptr<IP2PDevice> device) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(peer_, device);
}

void Port::RemoveP2PDevice() {
    std::shared_ptr<IP2PDevice> removed;
    std::lock_guard<std::mutex> lock(mutex_);
    removed.swap(peer_);
}
