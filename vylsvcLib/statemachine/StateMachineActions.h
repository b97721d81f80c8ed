// The actions of the transition tables: what a device does on one step of its state machine. Each
// runs under the device's lock, with the device still in its old state, and reports failure only
// by letting an exception pass (the device then keeps its old state).
#pragma once

#include <memory>

struct IDevice;
struct IEPDevice;
struct IP2PDevice;

namespace StateMachine {

// Endpoint devices only.
namespace EPActions {

void DeviceDisconnectedAction(const std::shared_ptr<IEPDevice>& device);
void DeviceTunneledAction(const std::shared_ptr<IEPDevice>& device);
void AddToRejectedDevicesAction(const std::shared_ptr<IEPDevice>& device);
void UserApprovedOnceRejectedDeviceAction(const std::shared_ptr<IEPDevice>& device);
void UserApprovedAlwaysRejectedDeviceSL1Action(const std::shared_ptr<IEPDevice>& device);
void UserApprovedAlwaysRejectedDeviceSL2Action(const std::shared_ptr<IEPDevice>& device);
void UserApproveAlwaysSL1Action(const std::shared_ptr<IEPDevice>& device);
void UserApproveAlwaysTunneledSL2Action(const std::shared_ptr<IEPDevice>& device);
void SwRejectedAction(const std::shared_ptr<IEPDevice>& device);
void PrevDeviceSwRejectedAction(const std::shared_ptr<IEPDevice>& device);

// Passes `event` to the device at the next depth of the same port, if there is one. A device there
// without a row for the event is logged and left as it is; the caller goes on. Throws when the
// device's controller or port is gone, and passes on a failure of the next device's action.
void SendEventToNextDevice(int event, const std::shared_ptr<IEPDevice>& device);

}  // namespace EPActions

// Both device kinds.
namespace CommonActions {

// Tells the application that the device's port changed. Advisory: a failure is logged only.
void GuiRefreshAction(const std::shared_ptr<IDevice>& device);
void SendApprovedDeviceToDriverAction(const std::shared_ptr<IDevice>& device);
void UserApproveOnceAction(const std::shared_ptr<IDevice>& device);
void AddToACLAction(const std::shared_ptr<IDevice>& device);
void IfExistsRemoveFromACLAction(const std::shared_ptr<IDevice>& device);
void AddToACLAndSendKeyAction(const std::shared_ptr<IDevice>& device);
void SendChallengeAction(const std::shared_ptr<IDevice>& device);
void SendKeyAction(const std::shared_ptr<IDevice>& device);
void ResetUserNotifiedAction(const std::shared_ptr<IDevice>& device);

}  // namespace CommonActions

// Peer computers only.
namespace P2PActions {

void RequestPropertiesAction(const std::shared_ptr<IP2PDevice>& device);
void RestartPropertiesRequestAction(const std::shared_ptr<IP2PDevice>& device);
void UserApproveAlwaysAction(const std::shared_ptr<IP2PDevice>& device);

}  // namespace P2PActions

}  // namespace StateMachine
