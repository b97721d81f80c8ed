#include "topology/Controller.h"

#include <stdexcept>
#include <utility>

#include "driver/DriverCommandResponseLock.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/IConnectionManager.h"
#include "driver/IControllerCommandSender.h"
#include "topology/IEPDevice.h"
#include "topology/IP2PDevice.h"
#include "topology/IPort.h"
#include "core/Trace.h"

Controller::Controller(const _DRIVER_READY_RESPONSE& response, const std::wstring& controllerId)
    : controllerId_(controllerId),
      details_(std::make_shared<const ControllerDetails>(response)),
      responseLocks_{std::make_shared<DriverCommandResponseLock>(kResponseTimeoutSeconds)} {}

Controller::Controller(const std::wstring& controllerId, std::shared_ptr<const ControllerDetails> details)
    : controllerId_(controllerId),
      details_(std::move(details)),
      responseLocks_{std::make_shared<DriverCommandResponseLock>(kResponseTimeoutSeconds)} {
    if (!details_) throw std::invalid_argument("Controller::Controller: no controller details");
}

std::shared_ptr<IPort> Controller::FindPort(std::uint32_t portNumber) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(portNumber);
    return it == ports_.end() ? nullptr : it->second;
}

std::shared_ptr<IPort> Controller::FindBackupPort(std::uint32_t portNumber) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = backupPorts_.find(portNumber);
    return it == backupPorts_.end() ? nullptr : it->second;
}

void Controller::AddPort(std::uint32_t portNumber, std::shared_ptr<IPort> port) {
    bool existed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& slot = ports_[portNumber];
        existed = slot != nullptr;
        slot.swap(port);  // the replaced port is released after the lock
    }
    if (existed)
        WppTraceEntryWarning("Controller", "Controller::AddPort", __LINE__,
                             "Trying to add port number %u which already exist", portNumber);
}

void Controller::RemovePortDevices(std::uint32_t portNumber) {
    if (auto port = FindPort(portNumber)) {
        port->ClearDevices();
        return;
    }
    WppTraceEntryWarning("Controller", "Controller::RemovePortDevices", __LINE__,
                         "Trying to remove all device from port number %u which doesn't exist", portNumber);
}

int Controller::GetNvmVersion(std::uint8_t& version) {
    const std::uint32_t offset = nvmVersionOffset_.load();
    std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    std::vector<std::uint8_t> data;
    const int status = manager->GetCommandSender()->ReadNVM(controllerId_, data, offset, 1);
    if (status != 0) return status;
    if (data.size() != 4) {
        WppTraceEntryError("Controller", "Controller::GetNvmVersion", __LINE__,
                           "ReadNVM returned %zu bytes instead of a 4-byte word", data.size());
        return 1;
    }
    version = data[offset % 4];
    return status;
}

unsigned Controller::GetSecurityLevel() const {
    return GetDetails()->GetSecurityLevel();
}

IController::PortsMap Controller::GetPorts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_;
}

std::shared_ptr<IPort> Controller::GetPortAt(std::uint32_t portNumber) const {
    if (auto port = FindPort(portNumber)) return port;
    WppTraceEntryError("Controller", "Controller::GetPortAt", __LINE__,
                       "Trying to get port number %u which doesn't exists", portNumber);
    throw std::runtime_error("Trying to get port with number that doesn't exists");
}

unsigned Controller::GetPortsCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<unsigned>(ports_.size());
}

bool Controller::HasPort(std::uint32_t portNumber) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_.count(portNumber) != 0;
}

bool Controller::HasBackupPort(std::uint32_t portNumber) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backupPorts_.count(portNumber) != 0;
}

void Controller::ClearAllPorts() {
    for (const auto& [number, port] : GetPorts()) port->ClearDevices();
}

std::shared_ptr<const ControllerDetails> Controller::GetDetails() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return details_;
}

void Controller::SetDetails(std::shared_ptr<const ControllerDetails> details) {
    if (!details) throw std::invalid_argument("Controller::SetDetails: no controller details");
    std::lock_guard<std::mutex> lock(mutex_);
    details_.swap(details);
}

void Controller::Clear() {
    PortsMap removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed.swap(ports_);
    }
    WppTraceEntryInfo("Controller", "Controller::Clear", __LINE__, "Controller was cleared");
}

void Controller::ClearBackup() {
    PortsMap removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed.swap(backupPorts_);
    }
    WppTraceEntryInfo("Controller", "Controller::ClearBackup", __LINE__, "ControllerBackup was cleared");
}

void Controller::TakePorts(const PortsMap& ports) {
    if (&ports == &backupPorts_) return;
    PortsMap copy = ports;
    std::lock_guard<std::mutex> lock(mutex_);
    backupPorts_.swap(copy);
}

void Controller::AddEPDevice(std::uint32_t portNumber, std::uint32_t depth,
                             std::shared_ptr<IEPDevice> device) {
    WppTraceEntryInfo("Controller", "Controller::AddEPDevice", __LINE__, "Adding EP device to controller");
    std::shared_ptr<IPort> port = FindPort(portNumber);
    if (!port) {
        WppTraceEntryError("Controller", "Controller::AddEPDevice", __LINE__, "Port %u does not exist!",
                           portNumber);
        throw std::runtime_error("Port does not exist!");
    }
    port->AddEPDevice(depth, device);
    const bool chainChanged = port->IsNewInChain(GetDriverReadyTime(), depth);

    std::shared_ptr<IEPDevice> predecessor;
    const std::shared_ptr<IPort> backup = FindBackupPort(portNumber);
    if (backup && backup->HasDeviceAt(depth)) {
        try {
            predecessor = backup->GetDeviceAt(depth);
        } catch (const std::runtime_error&) {
            predecessor = nullptr;  // cleared meanwhile
        }
    }
    const bool newDevice = !(predecessor && predecessor->GetUniqueID() == device->GetUniqueID());
    WppTraceEntryInfo("Controller", "Controller::AddEPDevice", __LINE__, "TimeStampFail: %d, NewDevice: %d",
                      chainChanged ? 1 : 0, newDevice ? 1 : 0);

    std::uint8_t userNotified = 0;
    if (!chainChanged && !newDevice) {
        WppTraceEntryInfo("Controller", "Controller::AddEPDevice", __LINE__,
                          "Chain of port %u wasn't changed, device: %u", portNumber, depth);
        userNotified = predecessor->GetUserNotified();
    } else {
        WppTraceEntryInfo("Controller", "Controller::AddEPDevice", __LINE__,
                          "Chain of port %u has been changed, device: %u", portNumber, depth);
        if (backup) {
            backup->ClearDevices();
            WppTraceEntryInfo("Controller", "Controller::AddEPDevice", __LINE__,
                              "Controller backup was cleared");
        }
    }
    device->SetUserNotified(userNotified);
}

void Controller::AddP2PDevice(std::uint32_t portNumber, std::shared_ptr<IP2PDevice> device) {
    WppTraceEntryInfo("Controller", "Controller::AddP2PDevice", __LINE__, "Adding P2P device to controller");
    std::shared_ptr<IPort> port = FindPort(portNumber);
    if (!port) {
        WppTraceEntryError("Controller", "Controller::AddP2PDevice", __LINE__, "Port %u does not exist!",
                           portNumber);
        throw std::runtime_error("Port does not exist!");
    }
    port->SetP2PDevice(std::move(device));
}

DriverCommandResponseLock& Controller::GetResponseLock() {
    std::lock_guard<std::mutex> lock(mutex_);
    return *responseLocks_.back();
}

void Controller::ShareResponseLock(std::shared_ptr<DriverCommandResponseLock> lock) {
    if (!lock) throw std::invalid_argument("Controller::ShareResponseLock: no lock");
    std::lock_guard<std::mutex> guard(mutex_);
    if (responseLocks_.back() != lock) responseLocks_.push_back(std::move(lock));
}

bool Controller::HasDevice(const UniqueID& id) const {
    for (const auto& [number, port] : GetPorts())
        if (port->ContainsDevice(id)) return true;
    return false;
}

std::shared_ptr<IDevice> Controller::GetDevice(const UniqueID& id) const {
    for (const auto& [number, port] : GetPorts())
        if (port->ContainsDevice(id)) return port->GetDevice(id);
    WppTraceEntryError("Controller", "Controller::GetDevice", __LINE__,
                       "Called GetDevice() with a UUID that doesn't exist in the controller");
    throw std::runtime_error("Called GetDevice() with a UUID that doesn't exist in the controller");
}
