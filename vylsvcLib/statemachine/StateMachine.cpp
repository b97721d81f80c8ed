#include "statemachine/StateMachine.h"

#include <array>
#include <exception>
#include <mutex>

#include "topology/DeviceBase.h"
#include "topology/EPDevice.h"
#include "topology/IEPDevice.h"
#include "topology/IP2PDevice.h"
#include "core/MapUtils.h"
#include "statemachine/StateMachineActions.h"
#include "core/Trace.h"

namespace {

constexpr std::array<const char*, 33> kEventNames = {
    "DEVICE_DISCONNECTED",
    "FW_REJECTED",
    "TUNNELED",
    "CONNECTED_NOT_IN_ACL",
    "P2P_CONNECTED",
    "P2P_VEYRALINK_IP_SUPPORTED",
    "P2P_VEYRALINK_IP_NOT_SUPPORTED",
    "P2P_PEER_NOT_READY",
    "P2P_PROP_REQUEST",
    "P2P_PROP_RESPONSE",
    "P2P_PROP_CHANGED",
    "CONNECTED_IN_ACL",
    "CONNECTED_ALREADY_NOTIFIED",
    "CONNECTED_IN_REJECTION_LIST",
    "USER_APPROVED_ALWAYS",
    "USER_APPROVED_ONCE",
    "USER_REJECTED",
    "PREVIOUS_DEVICE_NOT_TUNNELED",
    "PREVIOUS_DEVICE_NOT_TUNNELED_THIS_IN_ACL",
    "PREV_DEVICE_TUNNELED",
    "VALID_KEY",
    "INVALID_KEY",
    "KEY_SENT_SUCCCESS",
    "KEY_SENT_FAIL",
    "REMOVED_FROM_ACL",
    "SW_REJECTED",
    "PREV_DEVICE_SW_REJECTED",
    "P2P_IN_ACL_PEEROS",
    "P2P_ALWAYS_CONNECT_PEEROS",
    "P2P_IN_ACL_PC",
    "P2P_NOT_IN_ACL",
    "P2P_CONNECT_ONCE",
    "P2P_ALWAYS_CONNECT_PC",
};

template <class Table>
const auto& Lookup(const Table& table, std::int32_t level, std::int32_t state, std::int32_t event) {
    try {
        return AtOrThrow(AtOrThrow(AtOrThrow(table, level), state), event);
    } catch (const std::out_of_range& e) {
        throw StateMachine::NoTransitionError(e.what());
    }
}

// The rows of a table by (level, state, event) for the numbers the tables use, filled once by the
// table's constructor. A number outside them, or an empty cell, goes to the map lookup, which
// throws as it always does.
template <class Row>
class RowIndex {
public:
    template <class Table>
    void Build(const Table& table) {
        for (const auto& [level, states] : table)
            for (const auto& [state, events] : states)
                for (const auto& [event, row] : events)
                    if (Inside(level, state, event)) cells_[Cell(level, state, event)] = &row;
    }
    const Row* Find(std::int32_t level, std::int32_t state, std::int32_t event) const {
        return Inside(level, state, event) ? cells_[Cell(level, state, event)] : nullptr;
    }

private:
    static constexpr std::size_t kLevels = 4;
    static constexpr std::size_t kStates = 20;
    static constexpr std::size_t kEvents = 33;
    static bool Inside(std::int32_t level, std::int32_t state, std::int32_t event) {
        return static_cast<std::uint32_t>(level) < kLevels && static_cast<std::uint32_t>(state) < kStates &&
               static_cast<std::uint32_t>(event) < kEvents;
    }
    static std::size_t Cell(std::int32_t level, std::int32_t state, std::int32_t event) {
        return (static_cast<std::size_t>(level) * kStates + static_cast<std::size_t>(state)) * kEvents +
               static_cast<std::size_t>(event);
    }
    std::array<const Row*, kLevels * kStates * kEvents> cells_{};
};

RowIndex<StateMachine::EPTransition> g_epRows;
RowIndex<StateMachine::P2PTransition> g_p2pRows;

// One event through one device. `log` writes the event-arrived line, `logFailed` the line for an
// action that threw, each with the device kind's own file and function names.
template <class Machine, class Self, class Log, class LogFailed>
void RunEvent(DeviceBase& device, const Machine& machine, int event, const Self& self, const Log& log,
              const LogFailed& logFailed) {
    std::lock_guard<std::recursive_mutex> lock(device.DeviceLock());
    const std::int32_t state = device.GetState();
    const auto& row = machine.Row(static_cast<std::int32_t>(device.GetSecurityLevel()), state, event);
    log(state, row.nextState);
    try {
        row.action(self());
    } catch (const std::exception& e) {
        logFailed(row.actionName, state, e.what());
        throw;
    }
    device.StoreState(row.nextState);
}

}  // namespace

std::string EventToString(std::int32_t event) {
    if (event < 0 || static_cast<std::size_t>(event) >= kEventNames.size()) return "UNKNOWN";
    return kEventNames[static_cast<std::size_t>(event)];
}

namespace StateMachine {

void NoAction(const std::shared_ptr<IDevice>&) {}

// Rows name their action unqualified; the name goes into the row beside the callable.
#define ROW(level, state, event, next, action) table_[level][state][event] = {next, action, #action}

EPStateMachine::EPStateMachine() {
    using namespace EPActions;
    using namespace CommonActions;

    ROW(0, STATE_INITIAL, FW_REJECTED, STATE_FW_REJECTED, GuiRefreshAction);

    ROW(1, STATE_INITIAL, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(1, STATE_INITIAL, CONNECTED_IN_ACL, STATE_APPROVED, SendApprovedDeviceToDriverAction);
    ROW(1, STATE_INITIAL, CONNECTED_NOT_IN_ACL, STATE_WAITING_FOR_USER, GuiRefreshAction);
    ROW(1, STATE_INITIAL, CONNECTED_ALREADY_NOTIFIED, STATE_TUNNELED, DeviceTunneledAction);
    ROW(1, STATE_INITIAL, FW_REJECTED, STATE_FW_REJECTED, GuiRefreshAction);
    ROW(1, STATE_INITIAL, PREVIOUS_DEVICE_NOT_TUNNELED, STATE_PREV_NOT_TUNNELED, GuiRefreshAction);
    ROW(1, STATE_INITIAL, PREVIOUS_DEVICE_NOT_TUNNELED_THIS_IN_ACL, STATE_PREV_NOT_TUNNELED_APPROVED,
        NoAction);
    ROW(1, STATE_INITIAL, CONNECTED_IN_REJECTION_LIST, STATE_REJECTED, NoAction);
    ROW(1, STATE_APPROVED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(1, STATE_APPROVED, TUNNELED, STATE_TUNNELED, DeviceTunneledAction);
    ROW(1, STATE_APPROVED, USER_APPROVED_ONCE, STATE_APPROVED, IfExistsRemoveFromACLAction);
    ROW(1, STATE_APPROVED, USER_APPROVED_ALWAYS, STATE_APPROVED, AddToACLAction);
    ROW(1, STATE_WAITING_FOR_USER, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(1, STATE_WAITING_FOR_USER, USER_APPROVED_ALWAYS, STATE_APPROVED, UserApproveAlwaysSL1Action);
    ROW(1, STATE_WAITING_FOR_USER, USER_APPROVED_ONCE, STATE_APPROVED, UserApproveOnceAction);
    ROW(1, STATE_WAITING_FOR_USER, USER_REJECTED, STATE_REJECTED, AddToRejectedDevicesAction);
    ROW(1, STATE_TUNNELED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(1, STATE_TUNNELED, USER_APPROVED_ONCE, STATE_TUNNELED, IfExistsRemoveFromACLAction);
    ROW(1, STATE_TUNNELED, USER_APPROVED_ALWAYS, STATE_TUNNELED, AddToACLAction);
    ROW(1, STATE_FW_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(1, STATE_PREV_NOT_TUNNELED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(1, STATE_PREV_NOT_TUNNELED, PREV_DEVICE_TUNNELED, STATE_WAITING_FOR_USER, GuiRefreshAction);
    ROW(1, STATE_PREV_NOT_TUNNELED, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED, NoAction);
    ROW(1, STATE_PREV_NOT_TUNNELED, USER_APPROVED_ALWAYS, STATE_PREV_NOT_TUNNELED_APPROVED, AddToACLAction);
    ROW(1, STATE_PREV_NOT_TUNNELED, USER_REJECTED, STATE_PREV_NOT_TUNNELED_REJECTED,
        AddToRejectedDevicesAction);
    ROW(1, STATE_PREV_NOT_TUNNELED_APPROVED, DEVICE_DISCONNECTED, STATE_DISCONNECTED,
        DeviceDisconnectedAction);
    ROW(1, STATE_PREV_NOT_TUNNELED_APPROVED, PREV_DEVICE_TUNNELED, STATE_APPROVED,
        SendApprovedDeviceToDriverAction);
    ROW(1, STATE_PREV_NOT_TUNNELED_APPROVED, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED,
        IfExistsRemoveFromACLAction);
    ROW(1, STATE_PREV_NOT_TUNNELED_APPROVED, USER_APPROVED_ALWAYS, STATE_PREV_NOT_TUNNELED_APPROVED,
        AddToACLAction);
    ROW(1, STATE_PREV_NOT_TUNNELED_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED,
        DeviceDisconnectedAction);
    ROW(1, STATE_PREV_NOT_TUNNELED_REJECTED, PREV_DEVICE_TUNNELED, STATE_REJECTED, NoAction);
    ROW(1, STATE_PREV_NOT_TUNNELED_REJECTED, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED,
        IfExistsRemoveFromACLAction);
    ROW(1, STATE_PREV_NOT_TUNNELED_REJECTED, USER_APPROVED_ALWAYS, STATE_PREV_NOT_TUNNELED_APPROVED,
        AddToACLAction);
    ROW(1, STATE_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(1, STATE_REJECTED, USER_APPROVED_ONCE, STATE_APPROVED, UserApprovedOnceRejectedDeviceAction);
    ROW(1, STATE_REJECTED, USER_APPROVED_ALWAYS, STATE_APPROVED, UserApprovedAlwaysRejectedDeviceSL1Action);

    ROW(2, STATE_INITIAL, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(2, STATE_INITIAL, CONNECTED_IN_ACL, STATE_CHALLENGE_SENT, SendChallengeAction);
    ROW(2, STATE_INITIAL, CONNECTED_NOT_IN_ACL, STATE_WAITING_FOR_USER, GuiRefreshAction);
    ROW(2, STATE_INITIAL, CONNECTED_ALREADY_NOTIFIED, STATE_TUNNELED, DeviceTunneledAction);
    ROW(2, STATE_INITIAL, FW_REJECTED, STATE_FW_REJECTED, GuiRefreshAction);
    ROW(2, STATE_INITIAL, SW_REJECTED, STATE_SW_REJECTED, SwRejectedAction);
    ROW(2, STATE_INITIAL, PREVIOUS_DEVICE_NOT_TUNNELED, STATE_PREV_NOT_TUNNELED, GuiRefreshAction);
    ROW(2, STATE_INITIAL, PREVIOUS_DEVICE_NOT_TUNNELED_THIS_IN_ACL, STATE_PREV_NOT_TUNNELED_IN_ACL, NoAction);
    ROW(2, STATE_INITIAL, CONNECTED_IN_REJECTION_LIST, STATE_REJECTED, NoAction);
    ROW(2, STATE_INITIAL, PREV_DEVICE_SW_REJECTED, STATE_SW_REJECTED, PrevDeviceSwRejectedAction);
    ROW(2, STATE_APPROVED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(2, STATE_APPROVED, USER_APPROVED_ALWAYS, STATE_KEY_SENT, AddToACLAndSendKeyAction);
    ROW(2, STATE_APPROVED, USER_APPROVED_ONCE, STATE_APPROVED, IfExistsRemoveFromACLAction);
    ROW(2, STATE_APPROVED, TUNNELED, STATE_TUNNELED, DeviceTunneledAction);
    ROW(2, STATE_WAITING_FOR_USER, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(2, STATE_WAITING_FOR_USER, USER_APPROVED_ALWAYS, STATE_KEY_SENT, AddToACLAndSendKeyAction);
    ROW(2, STATE_WAITING_FOR_USER, USER_APPROVED_ONCE, STATE_APPROVED, UserApproveOnceAction);
    ROW(2, STATE_WAITING_FOR_USER, USER_REJECTED, STATE_REJECTED, AddToRejectedDevicesAction);
    ROW(2, STATE_TUNNELED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(2, STATE_TUNNELED, USER_APPROVED_ONCE, STATE_TUNNELED, IfExistsRemoveFromACLAction);
    ROW(2, STATE_TUNNELED, USER_APPROVED_ALWAYS, STATE_TUNNELED, UserApproveAlwaysTunneledSL2Action);
    ROW(2, STATE_FW_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(2, STATE_SW_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(2, STATE_PREV_NOT_TUNNELED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(2, STATE_PREV_NOT_TUNNELED, PREV_DEVICE_TUNNELED, STATE_WAITING_FOR_USER, GuiRefreshAction);
    ROW(2, STATE_PREV_NOT_TUNNELED, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE, NoAction);
    ROW(2, STATE_PREV_NOT_TUNNELED, USER_APPROVED_ALWAYS, STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS,
        AddToACLAction);
    ROW(2, STATE_PREV_NOT_TUNNELED, USER_REJECTED, STATE_PREV_NOT_TUNNELED_REJECTED,
        AddToRejectedDevicesAction);
    ROW(2, STATE_PREV_NOT_TUNNELED, PREV_DEVICE_SW_REJECTED, STATE_SW_REJECTED, PrevDeviceSwRejectedAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_IN_ACL, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    // A device whose approval is revoked while it waits is asked about again: it goes back to
    // waiting unapproved, not to approved-once.
    ROW(2, STATE_PREV_NOT_TUNNELED_IN_ACL, REMOVED_FROM_ACL, STATE_PREV_NOT_TUNNELED, NoAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_IN_ACL, PREV_DEVICE_TUNNELED, STATE_CHALLENGE_SENT, SendChallengeAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_IN_ACL, PREV_DEVICE_SW_REJECTED, STATE_SW_REJECTED,
        PrevDeviceSwRejectedAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_IN_ACL, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE,
        IfExistsRemoveFromACLAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE, DEVICE_DISCONNECTED, STATE_DISCONNECTED,
        DeviceDisconnectedAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE, USER_APPROVED_ALWAYS,
        STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS, AddToACLAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE, PREV_DEVICE_TUNNELED, STATE_APPROVED,
        SendApprovedDeviceToDriverAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS, DEVICE_DISCONNECTED, STATE_DISCONNECTED,
        DeviceDisconnectedAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE,
        IfExistsRemoveFromACLAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS, REMOVED_FROM_ACL, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE,
        NoAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS, PREV_DEVICE_TUNNELED, STATE_KEY_SENT, SendKeyAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED,
        DeviceDisconnectedAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_REJECTED, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE,
        IfExistsRemoveFromACLAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_REJECTED, USER_APPROVED_ALWAYS, STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS,
        AddToACLAction);
    ROW(2, STATE_PREV_NOT_TUNNELED_REJECTED, PREV_DEVICE_TUNNELED, STATE_REJECTED, NoAction);
    ROW(2, STATE_KEY_SENT, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(2, STATE_KEY_SENT, KEY_SENT_SUCCCESS, STATE_APPROVED, SendApprovedDeviceToDriverAction);
    ROW(2, STATE_KEY_SENT, KEY_SENT_FAIL, STATE_APPROVED, SendApprovedDeviceToDriverAction);
    ROW(2, STATE_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(2, STATE_REJECTED, USER_APPROVED_ONCE, STATE_APPROVED, UserApprovedOnceRejectedDeviceAction);
    ROW(2, STATE_REJECTED, USER_APPROVED_ALWAYS, STATE_APPROVED, UserApprovedAlwaysRejectedDeviceSL2Action);
    ROW(2, STATE_CHALLENGE_SENT, DEVICE_DISCONNECTED, STATE_DISCONNECTED, DeviceDisconnectedAction);
    ROW(2, STATE_CHALLENGE_SENT, VALID_KEY, STATE_APPROVED, SendApprovedDeviceToDriverAction);
    ROW(2, STATE_CHALLENGE_SENT, INVALID_KEY, STATE_WAITING_FOR_USER, ResetUserNotifiedAction);

    g_epRows.Build(table_);
}

P2PStateMachine::P2PStateMachine() {
    using namespace P2PActions;
    using namespace CommonActions;

    ROW(0, STATE_INITIAL, P2P_CONNECTED, STATE_READING_PROPERTIES, RequestPropertiesAction);
    ROW(0, STATE_INITIAL, DEVICE_DISCONNECTED, STATE_DISCONNECTED, GuiRefreshAction);
    ROW(0, STATE_READING_PROPERTIES, P2P_VEYRALINK_IP_SUPPORTED, STATE_APPROVED,
        SendApprovedDeviceToDriverAction);
    ROW(0, STATE_READING_PROPERTIES, P2P_PROP_CHANGED, STATE_READING_PROPERTIES,
        RestartPropertiesRequestAction);
    ROW(0, STATE_READING_PROPERTIES, P2P_VEYRALINK_IP_NOT_SUPPORTED, STATE_PEER_NOT_SUPPORTED, NoAction);
    ROW(0, STATE_READING_PROPERTIES, P2P_PEER_NOT_READY, STATE_PEER_NOT_READY, NoAction);
    ROW(0, STATE_READING_PROPERTIES, DEVICE_DISCONNECTED, STATE_DISCONNECTED, GuiRefreshAction);
    ROW(0, STATE_PEER_NOT_SUPPORTED, P2P_PROP_CHANGED, STATE_READING_PROPERTIES, RequestPropertiesAction);
    ROW(0, STATE_PEER_NOT_SUPPORTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, GuiRefreshAction);
    ROW(0, STATE_PEER_NOT_READY, P2P_PROP_CHANGED, STATE_READING_PROPERTIES, RequestPropertiesAction);
    ROW(0, STATE_PEER_NOT_READY, P2P_PROP_REQUEST, STATE_READING_PROPERTIES, RequestPropertiesAction);
    ROW(0, STATE_PEER_NOT_READY, P2P_PROP_RESPONSE, STATE_READING_PROPERTIES, RequestPropertiesAction);
    ROW(0, STATE_PEER_NOT_READY, DEVICE_DISCONNECTED, STATE_DISCONNECTED, GuiRefreshAction);
    ROW(0, STATE_APPROVED, TUNNELED, STATE_TUNNELED, GuiRefreshAction);

    ROW(2, STATE_INITIAL, P2P_CONNECTED, STATE_READING_PROPERTIES, RequestPropertiesAction);
    ROW(2, STATE_INITIAL, DEVICE_DISCONNECTED, STATE_DISCONNECTED, GuiRefreshAction);
    ROW(2, STATE_READING_PROPERTIES, P2P_IN_ACL_PEEROS, STATE_APPROVED, SendApprovedDeviceToDriverAction);
    ROW(2, STATE_READING_PROPERTIES, P2P_IN_ACL_PC, STATE_CHALLENGE_SENT, SendChallengeAction);
    ROW(2, STATE_READING_PROPERTIES, P2P_NOT_IN_ACL, STATE_WAITING_FOR_USER, GuiRefreshAction);
    ROW(2, STATE_READING_PROPERTIES, P2P_PROP_CHANGED, STATE_READING_PROPERTIES,
        RestartPropertiesRequestAction);
    ROW(2, STATE_READING_PROPERTIES, P2P_VEYRALINK_IP_NOT_SUPPORTED, STATE_PEER_NOT_SUPPORTED, NoAction);
    ROW(2, STATE_READING_PROPERTIES, P2P_PEER_NOT_READY, STATE_PEER_NOT_READY, NoAction);
    ROW(2, STATE_READING_PROPERTIES, DEVICE_DISCONNECTED, STATE_DISCONNECTED, GuiRefreshAction);
    ROW(2, STATE_PEER_NOT_SUPPORTED, P2P_PROP_CHANGED, STATE_READING_PROPERTIES, RequestPropertiesAction);
    ROW(2, STATE_PEER_NOT_SUPPORTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, GuiRefreshAction);
    ROW(2, STATE_PEER_NOT_READY, P2P_PROP_CHANGED, STATE_READING_PROPERTIES, RequestPropertiesAction);
    ROW(2, STATE_PEER_NOT_READY, P2P_PROP_REQUEST, STATE_READING_PROPERTIES, RequestPropertiesAction);
    ROW(2, STATE_PEER_NOT_READY, P2P_PROP_RESPONSE, STATE_READING_PROPERTIES, RequestPropertiesAction);
    ROW(2, STATE_PEER_NOT_READY, DEVICE_DISCONNECTED, STATE_DISCONNECTED, GuiRefreshAction);
    ROW(2, STATE_APPROVED, TUNNELED, STATE_TUNNELED, GuiRefreshAction);
    ROW(2, STATE_APPROVED, USER_APPROVED_ONCE, STATE_APPROVED, IfExistsRemoveFromACLAction);
    ROW(2, STATE_APPROVED, USER_APPROVED_ALWAYS, STATE_APPROVED, AddToACLAndSendKeyAction);
    ROW(2, STATE_APPROVED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, GuiRefreshAction);
    ROW(2, STATE_CHALLENGE_SENT, VALID_KEY, STATE_APPROVED, SendApprovedDeviceToDriverAction);
    ROW(2, STATE_CHALLENGE_SENT, INVALID_KEY, STATE_WAITING_FOR_USER, ResetUserNotifiedAction);
    ROW(2, STATE_CHALLENGE_SENT, DEVICE_DISCONNECTED, STATE_DISCONNECTED, GuiRefreshAction);
    ROW(2, STATE_WAITING_FOR_USER, USER_APPROVED_ALWAYS, STATE_APPROVED, UserApproveAlwaysAction);
    ROW(2, STATE_WAITING_FOR_USER, USER_APPROVED_ONCE, STATE_APPROVED, UserApproveOnceAction);
    ROW(2, STATE_WAITING_FOR_USER, DEVICE_DISCONNECTED, STATE_DISCONNECTED, GuiRefreshAction);
    ROW(2, STATE_TUNNELED, USER_APPROVED_ONCE, STATE_TUNNELED, IfExistsRemoveFromACLAction);
    ROW(2, STATE_TUNNELED, USER_APPROVED_ALWAYS, STATE_TUNNELED, AddToACLAndSendKeyAction);
    ROW(2, STATE_TUNNELED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, GuiRefreshAction);

    g_p2pRows.Build(table_);
}

#undef ROW

const EPStateMachine& EPStateMachine::GetInstance() {
    static const EPStateMachine instance;
    return instance;
}

EPTransition EPStateMachine::GetTransition(std::int32_t level, std::int32_t state, std::int32_t event) const {
    return Row(level, state, event);
}

const EPTransition& EPStateMachine::Row(std::int32_t level, std::int32_t state, std::int32_t event) const {
    if (const EPTransition* row = g_epRows.Find(level, state, event)) return *row;
    return Lookup(table_, level, state, event);
}

const P2PStateMachine& P2PStateMachine::GetInstance() {
    static const P2PStateMachine instance;
    return instance;
}

P2PTransition P2PStateMachine::GetTransition(std::int32_t level, std::int32_t state,
                                             std::int32_t event) const {
    return Row(level, state, event);
}

const P2PTransition& P2PStateMachine::Row(std::int32_t level, std::int32_t state, std::int32_t event) const {
    if (const P2PTransition* row = g_p2pRows.Find(level, state, event)) return *row;
    return Lookup(table_, level, state, event);
}

void OnEndpointEvent(EPDevice& device, int event) {
    RunEvent(
        device, EPStateMachine::GetInstance(), event, [&device] { return device.shared_from_this(); },
        [event](std::int32_t state, std::int32_t next) {
            if (!WppTraceEnabled(TRACE_LEVEL_INFORMATION)) return;  // the event's name costs a string
            WppTraceEntryInfo("EPDevice", "EPDevice::OnEventArrive", __LINE__,
                              "Event arrived: %s, current state: %d, next state: %d",
                              EventToString(event).c_str(), state, next);
        },
        [](const char* action, std::int32_t state, const char* what) {
            WppTraceEntryInfo("EPDevice", "EPDevice::OnEventArrive", __LINE__, "%s failed, state %d kept: %s",
                              action, state, what);
        });
}

void OnPeerEvent(DeviceBase& device, const std::weak_ptr<IP2PDevice>& self, int event) {
    RunEvent(
        device, P2PStateMachine::GetInstance(), event,
        [&self] {
            auto owner = self.lock();
            if (!owner) throw std::bad_weak_ptr();
            return owner;
        },
        [event](std::int32_t state, std::int32_t next) {
            if (!WppTraceEnabled(TRACE_LEVEL_INFORMATION)) return;  // the event's name costs a string
            WppTraceEntryInfo("P2PDevice", "P2PDevice::OnEventArrive", __LINE__,
                              "Event arrived: %s, current state: %d, next state: %d",
                              EventToString(event).c_str(), state, next);
        },
        [](const char* action, std::int32_t state, const char* what) {
            WppTraceEntryInfo("P2PDevice", "P2PDevice::OnEventArrive", __LINE__,
                              "%s failed, state %d kept: %s", action, state, what);
        });
}

}  // namespace StateMachine
