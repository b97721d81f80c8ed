// The connection manager's handlers of driver events for controllers and endpoint devices, and of
// system sleep and wake. Each runs under the topology turn, so topology changes happen one at a
// time; the devices' state machines run inside it.
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include "keys/AclDevice.h"
#include "topology/ConnectionManagerBase.h"
#include "topology/Controller.h"
#include "topology/ControllerDetails.h"
#include "keys/CryptUtl.h"
#include "driver/FirmwareMessages.h"
#include "topology/IApplicationNotifier.h"
#include "driver/IControllerCommandSender.h"
#include "topology/IEPDevice.h"
#include "topology/Port.h"
#include "statemachine/StateMachine.h"
#include "core/TimeUtils.h"
#include "core/Trace.h"

namespace {

constexpr std::int64_t kDuplicateWindowSeconds = 1;

// The controller and the device a firmware response is for; throws with `noController` or
// `noDevice` (logged from `function`) when either is gone.
struct ResponseTarget {
    std::shared_ptr<IController> controller;
    std::shared_ptr<IDevice> device;
};

}  // namespace

std::shared_ptr<IController> ConnectionManagerBase::TakeBackupController(const std::wstring& controllerId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = controllersBackup_.find(controllerId);
    if (it == controllersBackup_.end()) return nullptr;
    auto controller = std::move(it->second);
    controllersBackup_.erase(it);
    return controller;
}

size_t ConnectionManagerBase::MoveControllersToBackup() {
    ControllersMap replaced;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    if (controllers_.empty()) return 0;
    const size_t moved = controllers_.size();
    replaced = std::exchange(controllersBackup_, std::exchange(controllers_, {}));
    return moved;
}

// ---- endpoint devices ------------------------------------------------------------------------

void ConnectionManagerBase::OnDeviceConnect(const std::wstring& controllerId,
                                            const _DEVICE_CONNECTED_NOTIFICATION& message) {
    WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnDeviceConnect", __LINE__,
                      "Device connected!");
    const unsigned portNumber = message.Port();
    const unsigned depth = message.Depth();
    auto turn = TakeTopologyTurn();

    std::shared_ptr<IController> controller = FindController(controllerId);
    if (!controller) {
        WppTraceEntryError(
            "ConnectionManagerBase", "ConnectionManagerBase::OnDeviceConnect", __LINE__,
            "Device connected to a controller that doesn't exist in the controllers' map in the "
            "connection manager");
        throw std::runtime_error(
            "Device connected to a controller that doesn't exist in the controllers' map in the connection "
            "manager");
    }
    const unsigned securityLevel = controller->GetSecurityLevel();
    if (securityLevel == 3) {
        WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnDeviceConnect", __LINE__,
                          "Device was connected to port %d, while SL3. No action will be taken",
                          static_cast<int>(portNumber));
        return;
    }
    if (!controller->HasPort(portNumber)) controller->AddPort(portNumber, std::make_shared<Port>());
    std::shared_ptr<IPort> port = controller->GetPortAt(portNumber);
    if (securityLevel == 0) {
        WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnDeviceConnect", __LINE__,
                          "Clearing all devices from port number %u", portNumber);
        port->ClearDevices();
    }

    std::shared_ptr<IEPDevice> device =
        CreateEPDevice(controllerId, static_cast<int>(securityLevel), message,
                       port->IsPreviousDeviceSwRejected(depth), port->IsPreviousDeviceRejected(depth));

    if (port->HasDeviceAt(depth)) {
        std::shared_ptr<IEPDevice> existing = port->GetDeviceAt(depth);
        if (existing->GetUniqueID() == device->GetUniqueID()) {
            const std::int64_t difference = device->GetConnectTime() - existing->GetConnectTime();
            WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnDeviceConnect", __LINE__,
                              "Another device instance exists. Time difference is : %d",
                              static_cast<int>(difference));
            if (std::llabs(difference) <= kDuplicateWindowSeconds) return;
        }
    }

    controller->AddEPDevice(portNumber, depth, device);
    device->OnEventArrive(GetEventForConnectedDevice(message, depth, controller, port, device));
    notifier_->SendTopologyChangeEvent(controllerId, PortBit(portNumber));
}

int ConnectionManagerBase::GetEventForConnectedDevice(const _DEVICE_CONNECTED_NOTIFICATION& message,
                                                      unsigned depth,
                                                      const std::shared_ptr<IController>& controller,
                                                      const std::shared_ptr<IPort>& port,
                                                      const std::shared_ptr<IEPDevice>& device) {
    if (message.RejectedByFirmware()) return FW_REJECTED;
    if (!device->IsSecurityLevelSupported(controller->GetSecurityLevel())) return SW_REJECTED;
    if (message.AlreadyNotified()) return CONNECTED_ALREADY_NOTIFIED;

    std::shared_ptr<IEPDevice> previous;
    if (depth > 1 && port->HasDeviceAt(depth - 1)) previous = port->GetDeviceAt(depth - 1);
    if (previous && previous->IsSwRejected()) return PREV_DEVICE_SW_REJECTED;
    if (depth > 1 && (!previous || !previous->IsTunneled()))
        return IsDeviceInACL(device) ? PREVIOUS_DEVICE_NOT_TUNNELED_THIS_IN_ACL
                                     : PREVIOUS_DEVICE_NOT_TUNNELED;

    const UniqueID id = device->GetUniqueID();
    if (IsInRejectionList(id)) {
        if (!port->IsNewInChain(controller->GetDriverReadyTime(), depth)) return CONNECTED_IN_REJECTION_LIST;
        RemoveFromRejectionList(id);
    }
    return IsDeviceInACL(device) ? CONNECTED_IN_ACL : CONNECTED_NOT_IN_ACL;
}

void ConnectionManagerBase::OnDeviceDisconnected(const std::wstring& controllerId,
                                                 const _DEVICE_DISCONNECTED_NOTIFICATION& message) {
    WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnDeviceDisconnected", __LINE__,
                      "Device disconnected!");
    auto turn = TakeTopologyTurn();
    std::shared_ptr<IController> controller = FindController(controllerId);
    if (!controller) {
        WppTraceEntryWarning("ConnectionManagerBase", "ConnectionManagerBase::OnDeviceDisconnected", __LINE__,
                             "Device has been disconnected from a controller that doesn't exist");
        return;
    }
    const unsigned portNumber = message.Port();
    const unsigned depth = message.Depth();
    if (!controller->HasPort(portNumber)) {
        WppTraceEntryWarning("ConnectionManagerBase", "ConnectionManagerBase::OnDeviceDisconnected", __LINE__,
                             "Device has been disconnected from a port that doesn't exist");
        return;
    }
    std::shared_ptr<IPort> port = controller->GetPortAt(portNumber);
    std::shared_ptr<IEPDevice> device = port->GetDeviceAt(depth);

    // The device is physically gone: it leaves the topology whatever its state machine makes of it.
    try {
        device->OnEventArrive(DEVICE_DISCONNECTED);
    } catch (const std::exception& e) {
        WppTraceEntryWarning("ConnectionManagerBase", "ConnectionManagerBase::OnDeviceDisconnected", __LINE__,
                             "The disconnected device at depth %u did not handle the event: %s", depth,
                             e.what());
    }
    // So are the devices chained behind it.
    for (unsigned d = depth; port->HasDeviceAt(d); ++d) port->RemoveDevice(d);
    notifier_->SendTopologyChangeEvent(controllerId, PortBit(portNumber));
}

// ---- controllers -----------------------------------------------------------------------------

void ConnectionManagerBase::OnControllerDown(const std::wstring& controllerId) {
    WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnControllerDown", __LINE__,
                      "Controller %s is down! Removing it from the controllers map",
                      WideToUtf8(controllerId).c_str());
    auto turn = TakeTopologyTurn();
    std::uint32_t portsBitmap = 0;
    if (std::shared_ptr<IController> controller = FindController(controllerId)) {
        const IController::PortsMap ports = controller->GetPorts();
        for (const auto& [number, port] : ports) portsBitmap |= PortBit(number);
        for (const auto& [number, port] : ports) {
            const IPort::DevicesMap devices = port->GetDevices();
            if (devices.empty()) continue;
            // The state machine passes the event on down the chain.
            try {
                devices.begin()->second->OnEventArrive(DEVICE_DISCONNECTED);
            } catch (const std::exception& e) {
                WppTraceEntryWarning(
                    "ConnectionManagerBase", "ConnectionManagerBase::OnControllerDown", __LINE__,
                    "The first device of port %u did not handle the disconnection: %s", number, e.what());
            }
        }
        EraseController(controllerId);
    } else {
        WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnControllerDown", __LINE__,
                          "Controller doesn't exist in the controllers map");
    }

    if (GetControllers().empty() && !IsPowerCyclePending()) {
        WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnControllerDown", __LINE__,
                          "All controllers are down!");
        if (std::function<void()> stop = GetStopServiceCallback()) {
            WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnControllerDown", __LINE__,
                              "Stopping service...");
            stop();
        }
        return;
    }
    notifier_->SendTopologyChangeEvent(controllerId, portsBitmap);
}

void ConnectionManagerBase::OnDriverReadyResponse(const std::wstring& controllerId,
                                                  const _DRIVER_READY_RESPONSE& message) {
    WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnDriverReadyResponse", __LINE__,
                      "OnDriverReadyResponse");
    auto turn = TakeTopologyTurn();
    SetDriverReady(true);
    SetPowerCyclePending(false);

    std::shared_ptr<IController> controller = FindController(controllerId);
    if (!controller) {
        WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnDriverReadyResponse", __LINE__,
                          "Create new controller class");
        controller = std::make_shared<Controller>(message, controllerId);
        StoreController(controller);
        if (std::shared_ptr<IController> backup = TakeBackupController(controllerId)) {
            WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnDriverReadyResponse",
                              __LINE__, "Backup exists for the controller. Taking it's ports.");
            controller->TakePorts(backup->GetPorts());
        }
    }
    controller->SetDriverReadyTime(CurrentTime64());
    SetControllerSettings(std::make_unique<ControllerSettings>(ControllerSettings{
        !message.AcceptsUncertifiedDevices(), message.OverrideFirstDepth(), message.AllowDockAnyDepth()}));
    controller->SetDetails(std::make_shared<const ControllerDetails>(message));
}

// ---- responses to the endpoint commands ------------------------------------------------------

namespace {

ResponseTarget FindResponseTarget(ConnectionManagerBase& manager, const std::wstring& controllerId,
                                  const std::vector<DWORD>& deviceId, const char* function,
                                  const char* noController, const char* noDevice) {
    ResponseTarget target;
    const IConnectionManager::ControllersMap controllers = manager.GetControllers();
    auto it = controllers.find(controllerId);
    if (it == controllers.end()) {
        WppTraceEntryError("ConnectionManagerBase", function, __LINE__, "%s", noController);
        throw std::runtime_error(noController);
    }
    target.controller = it->second;
    const UniqueID id(deviceId);
    if (!target.controller->HasDevice(id)) {
        WppTraceEntryError("ConnectionManagerBase", function, __LINE__, "%s", noDevice);
        throw std::runtime_error(noDevice);
    }
    target.device = target.controller->GetDevice(id);
    return target;
}

}  // namespace

void ConnectionManagerBase::OnApprovePCIconnectionResponse(const std::wstring& controllerId,
                                                           const _APPROVE_PCI_CONNECTION_RESPONSE& message) {
    auto turn = TakeTopologyTurn();
    ResponseTarget target = FindResponseTarget(
        *this, controllerId, message.UniqueId(), "ConnectionManagerBase::OnApprovePCIconnectionResponse",
        "Getting a approve PCI connection response on a controller that doesn't exist",
        "Getting a approve PCI connection response on a device that doesn't exist");
    if (message.Error()) {
        WppTraceEntryError("ConnectionManagerBase", "ConnectionManagerBase::OnApprovePCIconnectionResponse",
                           __LINE__, "Approve PCI connection response with an error flag!");
        return;
    }
    target.device->OnEventArrive(TUNNELED);
}

void ConnectionManagerBase::OnPCIConnectionChallengeResponse(
    const std::wstring& controllerId, const _CHALLENGE_PCI_CONNECTION_RESPONSE& message) {
    auto turn = TakeTopologyTurn();
    ResponseTarget target = FindResponseTarget(
        *this, controllerId, message.UniqueId(), "ConnectionManagerBase::OnPCIConnectionChallengeResponse",
        "PCI connection challenge response on a controller that doesn't exist",
        "Getting PCI connection challenge response on a device that doesn't exist");
    if (message.Error()) {
        WppTraceEntryError("ConnectionManagerBase", "ConnectionManagerBase::OnPCIConnectionChallengeResponse",
                           __LINE__, "PCI connection challenge response returned with an error flag!");
        target.device->OnEventArrive(INVALID_KEY);
        return;
    }
    if (message.NoKey()) {
        WppTraceEntryError("ConnectionManagerBase", "ConnectionManagerBase::OnPCIConnectionChallengeResponse",
                           __LINE__,
                           "PCI connection challenge response error: there is no key in the device!");
        target.device->OnEventArrive(INVALID_KEY);
        return;
    }
    // A device whose record went meanwhile (removed by the user) has no key to match: the user is
    // asked again.
    std::shared_ptr<AclDevice> record = GetAclEntry(target.device->GetUniqueID());
    if (!record) {
        WppTraceEntryError("ConnectionManagerBase", "ConnectionManagerBase::OnPCIConnectionChallengeResponse",
                           __LINE__, "PCI connection challenge response for a device that is not in the ACL");
        target.device->OnEventArrive(INVALID_KEY);
        return;
    }
    const auto answer = message.ChallengeResponse();
    const std::vector<BYTE> response(answer.begin(), answer.end());
    const bool valid = CryptUtl::ValidateChallengeResponse(record->GetKey().GetProtectedKey(),
                                                           target.device->GetChallenge(), response);
    target.device->OnEventArrive(valid ? VALID_KEY : INVALID_KEY);
}

void ConnectionManagerBase::OnAddDeviceAndKeyResponse(const std::wstring& controllerId,
                                                      const _ADD_DEVICE_AND_KEY_RESPONSE& message) {
    auto turn = TakeTopologyTurn();
    ResponseTarget target = FindResponseTarget(
        *this, controllerId, message.UniqueId(), "ConnectionManagerBase::OnAddDeviceAndKeyResponse",
        "Getting add device and key response on a controller that doesn't exist",
        "Getting add device and key response on a device that doesn't exist");
    if (message.Error()) {
        WppTraceEntryError("ConnectionManagerBase", "ConnectionManagerBase::OnAddDeviceAndKeyResponse",
                           __LINE__, "Add device and key response with an error flag!");
        target.device->OnEventArrive(KEY_SENT_FAIL);
        return;
    }
    target.device->OnEventArrive(KEY_SENT_SUCCCESS);
}

// ---- sleep and wake --------------------------------------------------------------------------

void ConnectionManagerBase::OnEnterToSx() {
    WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnEnterToSx", __LINE__, "Entering Sx");
    auto turn = TakeTopologyTurn();
    // The backup comes first, so a failed save still leaves the controllers to come back to. A
    // second suspend with no controller back yet keeps the backup it has.
    WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnEnterToSx", __LINE__,
                      "Saving controllers backup and clearing controllers map");
    MoveControllersToBackup();
    WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnEnterToSx", __LINE__,
                      "Saving approved devices");
    commandSender_->SaveApprovedDevices();
}

void ConnectionManagerBase::OnExitFromSx() {
    WppTraceEntryInfo("ConnectionManagerBase", "ConnectionManagerBase::OnExitFromSx", __LINE__,
                      "Exit from Sx");
    notifier_->SendInstableTopologyEvent(0);
}
