#include "statemachine/StateMachineActions.h"

#include <exception>
#include <stdexcept>

#include "topology/ConnectionManagerFactory.h"
#include "topology/IApplicationNotifier.h"
#include "topology/IConnectionManager.h"
#include "topology/IController.h"
#include "topology/IDevice.h"
#include "topology/IEPDevice.h"
#include "topology/IP2PDevice.h"
#include "topology/IPort.h"
#include "core/MapUtils.h"
#include "statemachine/StateMachine.h"
#include "core/Trace.h"
#include "XDomainProperties/XDomainPackets.h"
#include "XDomainProperties/XDomainPropertiesManager.h"

namespace {

// The port of the device's controller; throws when the controller or the port is gone.
std::shared_ptr<IPort> PortOf(IConnectionManager& manager, const IDevice& device) {
    auto controllers = manager.GetControllers();
    auto controller = AtOrThrow(controllers, device.GetControllerId());
    return controller->GetPortAt(device.GetPortNumber());
}

// The device at `depth` of the port, or none. One look at a copy of the chain, so a device
// removed meanwhile is simply absent.
std::shared_ptr<IEPDevice> DeviceAt(const IPort& port, unsigned depth) {
    auto devices = port.GetDevices();
    auto it = devices.find(depth);
    return it == devices.end() ? nullptr : it->second;
}

// Whether the device still holds its place: its controller has its port, and the device at its
// depth there (or the port's peer) is this very object. A device that left, or was replaced at its
// place, has a route that now names something else.
bool HoldsItsPlace(const IDevice& device) {
    auto controllers = ConnectionManagerFactory::GetInstance()->GetControllers();
    auto it = controllers.find(device.GetControllerId());
    if (it == controllers.end() || !it->second || !it->second->HasPort(device.GetPortNumber())) return false;
    auto port = it->second->GetPortAt(device.GetPortNumber());
    if (dynamic_cast<const IP2PDevice*>(&device) != nullptr)
        return port->HasP2PDevice() && static_cast<const IDevice*>(port->getP2PDevice().get()) == &device;
    return static_cast<const IDevice*>(DeviceAt(*port, device.GetPositionInChain()).get()) == &device;
}

// False, with a log line, when the device has left its place: nothing goes out by its route.
bool MaySendByRoute(const IDevice& device, const char* function, const char* what) {
    if (HoldsItsPlace(device)) return true;
    WppTraceEntryWarning("StateMachineActions", function, __LINE__,
                         "Device on port %u, Depth %u is no longer in the topology; no %s is sent",
                         device.GetPortNumber(), device.GetPositionInChain(), what);
    return false;
}

}  // namespace

namespace StateMachine {

namespace EPActions {

void SendEventToNextDevice(int event, const std::shared_ptr<IEPDevice>& device) {
    auto manager = ConnectionManagerFactory::GetInstance();
    auto port = PortOf(*manager, *device);
    auto next = DeviceAt(*port, device->GetPositionInChain() + 1);
    if (!next) return;  // the chain ends at the first depth without a device
    // What happens further down the chain never undoes this device's step: the next device keeps
    // its own state when it cannot take the event, and this device goes on.
    try {
        next->OnEventArrive(event);
    } catch (const NoTransitionError&) {
        WppTraceEntryInfo("StateMachineActions", "StateMachine::EPActions::SendEventToNextDevice", __LINE__,
                          "Device on port %u, Depth %u takes no %s in state %d", next->GetPortNumber(),
                          next->GetPositionInChain(), EventToString(event).c_str(), next->GetState());
    } catch (const std::exception& e) {
        WppTraceEntryWarning("StateMachineActions", "StateMachine::EPActions::SendEventToNextDevice",
                             __LINE__, "Device on port %u, Depth %u failed on %s: %s", next->GetPortNumber(),
                             next->GetPositionInChain(), EventToString(event).c_str(), e.what());
    }
}

void DeviceDisconnectedAction(const std::shared_ptr<IEPDevice>& device) {
    WppTraceEntryInfo("StateMachineActions", "StateMachine::EPActions::DeviceDisconnectedAction", __LINE__,
                      "Device Disconnected");
    SendEventToNextDevice(DEVICE_DISCONNECTED, device);
    CommonActions::GuiRefreshAction(device);
    ConnectionManagerFactory::GetInstance()->RemoveFromRejectionList(device->GetUniqueID());
}

void DeviceTunneledAction(const std::shared_ptr<IEPDevice>& device) {
    WppTraceEntryInfo("StateMachineActions", "StateMachine::EPActions::DeviceTunneledAction", __LINE__,
                      "Device on port %u, Depth %u is tunneled", device->GetPortNumber(),
                      device->GetPositionInChain());
    CommonActions::GuiRefreshAction(device);
    SendEventToNextDevice(PREV_DEVICE_TUNNELED, device);
}

void AddToRejectedDevicesAction(const std::shared_ptr<IEPDevice>& device) {
    WppTraceEntryInfo("StateMachineActions", "StateMachine::EPActions::AddToRejectedDevicesAction", __LINE__,
                      "Adding device to the rejected devices list");
    ConnectionManagerFactory::GetInstance()->AddToRejectionList(device->GetUniqueID());
}

void UserApprovedOnceRejectedDeviceAction(const std::shared_ptr<IEPDevice>& device) {
    WppTraceEntryInfo("StateMachineActions", "StateMachine::EPActions::UserApprovedOnceRejectedDeviceAction",
                      __LINE__, "User approved a 'user rejected' device");
    ConnectionManagerFactory::GetInstance()->RemoveFromRejectionList(device->GetUniqueID());
    CommonActions::UserApproveOnceAction(device);
}

void UserApprovedAlwaysRejectedDeviceSL1Action(const std::shared_ptr<IEPDevice>& device) {
    WppTraceEntryInfo("StateMachineActions",
                      "StateMachine::EPActions::UserApprovedAlwaysRejectedDeviceSL1Action", __LINE__,
                      "User added a 'user rejected' device to the ACL");
    ConnectionManagerFactory::GetInstance()->RemoveFromRejectionList(device->GetUniqueID());
    UserApproveAlwaysSL1Action(device);
}

void UserApprovedAlwaysRejectedDeviceSL2Action(const std::shared_ptr<IEPDevice>& device) {
    WppTraceEntryInfo("StateMachineActions",
                      "StateMachine::EPActions::UserApprovedAlwaysRejectedDeviceSL2Action", __LINE__,
                      "User added a 'user rejected' device to the ACL");
    ConnectionManagerFactory::GetInstance()->RemoveFromRejectionList(device->GetUniqueID());
    CommonActions::AddToACLAndSendKeyAction(device);
}

void UserApproveAlwaysSL1Action(const std::shared_ptr<IEPDevice>& device) {
    WppTraceEntryInfo("StateMachineActions", "StateMachine::EPActions::UserApproveAlwaysSL1Action", __LINE__,
                      "[User Decision result was: Add device to ACL] action");
    CommonActions::AddToACLAction(device);
    CommonActions::SendApprovedDeviceToDriverAction(device);
}

void UserApproveAlwaysTunneledSL2Action(const std::shared_ptr<IEPDevice>& device) {
    if (ConnectionManagerFactory::GetInstance()->IsInACL(device->GetUniqueID())) {
        WppTraceEntryInfo("StateMachineActions",
                          "StateMachine::EPActions::UserApproveAlwaysTunneledSL2Action", __LINE__,
                          "Device is already in ACL");
        return;
    }
    CommonActions::AddToACLAndSendKeyAction(device);
}

void SwRejectedAction(const std::shared_ptr<IEPDevice>& device) {
    auto manager = ConnectionManagerFactory::GetInstance();
    auto port = PortOf(*manager, *device);
    const unsigned position = device->GetPositionInChain();
    if (position > 1 && port->HasDeviceAt(position - 1) && device->GetPreviousDevice()->IsSwRejected())
        device->MarkPreviousRejected();
    SendEventToNextDevice(PREV_DEVICE_SW_REJECTED, device);
    CommonActions::GuiRefreshAction(device);
}

void PrevDeviceSwRejectedAction(const std::shared_ptr<IEPDevice>& device) {
    device->MarkPreviousRejected();
    CommonActions::GuiRefreshAction(device);
}

}  // namespace EPActions

namespace CommonActions {

void GuiRefreshAction(const std::shared_ptr<IDevice>& device) {
    WppTraceEntryInfo("StateMachineActions", "StateMachine::CommonActions::GuiRefreshAction", __LINE__,
                      "GuiRefreshAction");
    const unsigned port = device->GetPortNumber();
    std::uint32_t bitmap = 0;
    if (port < 32) {
        bitmap = std::uint32_t{1} << port;
    } else {
        WppTraceEntryInfo("StateMachineActions", "StateMachine::CommonActions::GuiRefreshAction", __LINE__,
                          "Port %u has no bit in the ports bitmap", port);
    }
    // The application learns of the change when it can; the device's state follows what was sent
    // to the firmware either way.
    try {
        auto manager = ConnectionManagerFactory::GetInstance();
        IApplicationNotifier* notifier = manager->GetApplicationNotifier();
        if (!notifier) throw std::runtime_error("No application notifier");
        notifier->SendTopologyChangeEvent(device->GetControllerId(), bitmap);
    } catch (const std::exception& e) {
        WppTraceEntryWarning("StateMachineActions", "StateMachine::CommonActions::GuiRefreshAction", __LINE__,
                             "%s", e.what());
    }
}

void SendApprovedDeviceToDriverAction(const std::shared_ptr<IDevice>& device) {
    WppTraceEntryInfo("StateMachineActions", "StateMachine::CommonActions::SendApprovedDeviceToDriverAction",
                      __LINE__, "Sending an 'approve device' message to FW");
    if (!MaySendByRoute(*device, "StateMachine::CommonActions::SendApprovedDeviceToDriverAction", "approval"))
        return;
    device->Apprrove();
    GuiRefreshAction(device);
}

void UserApproveOnceAction(const std::shared_ptr<IDevice>& device) {
    WppTraceEntryInfo("StateMachineActions", "StateMachine::CommonActions::UserApproveOnceAction", __LINE__,
                      "[User Decision result was: Approve once] action");
    SendApprovedDeviceToDriverAction(device);
}

void AddToACLAction(const std::shared_ptr<IDevice>& device) {
    WppTraceEntryInfo("StateMachineActions", "StateMachine::CommonActions::AddToACLAction", __LINE__,
                      "Add device to ACL action");
    ConnectionManagerFactory::GetInstance()->AddDeviceToACL(device);
    GuiRefreshAction(device);
}

void IfExistsRemoveFromACLAction(const std::shared_ptr<IDevice>& device) {
    WppTraceEntryInfo("StateMachineActions", "StateMachine::CommonActions::IfExistsRemoveFromACLAction",
                      __LINE__, "Remove device from ACL action");
    auto manager = ConnectionManagerFactory::GetInstance();
    if (!manager->IsDeviceInACL(device)) return;
    manager->RemoveFromACL(device);
    GuiRefreshAction(device);
}

void AddToACLAndSendKeyAction(const std::shared_ptr<IDevice>& device) {
    AddToACLAction(device);
    SendKeyAction(device);
}

void SendChallengeAction(const std::shared_ptr<IDevice>& device) {
    if (!MaySendByRoute(*device, "StateMachine::CommonActions::SendChallengeAction", "challenge")) return;
    device->SendChallenge();
}

void SendKeyAction(const std::shared_ptr<IDevice>& device) {
    if (!MaySendByRoute(*device, "StateMachine::CommonActions::SendKeyAction", "key")) return;
    device->SendKey();
}

void ResetUserNotifiedAction(const std::shared_ptr<IDevice>& device) {
    device->SetUserNotified(0);
    GuiRefreshAction(device);
}

}  // namespace CommonActions

namespace P2PActions {

void RequestPropertiesAction(const std::shared_ptr<IP2PDevice>& device) {
    device->GetPropertiesManager().StartRequest(BuildPropertiesReadRequest(*device));
}

void RestartPropertiesRequestAction(const std::shared_ptr<IP2PDevice>& device) {
    device->GetPropertiesManager().SetRequestStatus(XDomainProperties::kRequestStatusRestart);
}

void UserApproveAlwaysAction(const std::shared_ptr<IP2PDevice>& device) {
    CommonActions::AddToACLAction(device);
    if (!device->GetPeerOS()) CommonActions::SendKeyAction(device);
    CommonActions::SendApprovedDeviceToDriverAction(device);
}

}  // namespace P2PActions

}  // namespace StateMachine
