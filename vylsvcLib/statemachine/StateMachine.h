// The device state machines: event and state numbers, the two process-wide transition tables
// (endpoint devices, peer computers) and the engine that runs one event through a device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

class DeviceBase;
class EPDevice;
struct IDevice;
struct IEPDevice;
struct IP2PDevice;

// What happened to a device; one numbered list for both device kinds.
enum DeviceEvent : std::int32_t {
    DEVICE_DISCONNECTED = 0,
    FW_REJECTED = 1,
    TUNNELED = 2,
    CONNECTED_NOT_IN_ACL = 3,
    P2P_CONNECTED = 4,
    P2P_VEYRALINK_IP_SUPPORTED = 5,
    P2P_VEYRALINK_IP_NOT_SUPPORTED = 6,
    P2P_PEER_NOT_READY = 7,
    P2P_PROP_REQUEST = 8,
    P2P_PROP_RESPONSE = 9,
    P2P_PROP_CHANGED = 10,
    CONNECTED_IN_ACL = 11,
    CONNECTED_ALREADY_NOTIFIED = 12,
    CONNECTED_IN_REJECTION_LIST = 13,
    USER_APPROVED_ALWAYS = 14,
    USER_APPROVED_ONCE = 15,
    USER_REJECTED = 16,
    PREVIOUS_DEVICE_NOT_TUNNELED = 17,
    PREVIOUS_DEVICE_NOT_TUNNELED_THIS_IN_ACL = 18,
    PREV_DEVICE_TUNNELED = 19,
    VALID_KEY = 20,
    INVALID_KEY = 21,
    KEY_SENT_SUCCCESS = 22,
    KEY_SENT_FAIL = 23,
    REMOVED_FROM_ACL = 24,
    SW_REJECTED = 25,
    PREV_DEVICE_SW_REJECTED = 26,
    P2P_IN_ACL_PEEROS = 27,
    P2P_ALWAYS_CONNECT_PEEROS = 28,
    P2P_IN_ACL_PC = 29,
    P2P_NOT_IN_ACL = 30,
    P2P_CONNECT_ONCE = 31,
    P2P_ALWAYS_CONNECT_PC = 32,
};

// The state of a device's state machine. 9 is no state.
enum DeviceState : std::int32_t {
    STATE_DISCONNECTED = 0,
    STATE_FW_REJECTED = 1,
    STATE_INITIAL = 2,
    STATE_APPROVED = 3,
    STATE_TUNNELED = 4,
    STATE_READING_PROPERTIES = 5,
    STATE_PEER_NOT_SUPPORTED = 6,
    STATE_PEER_NOT_READY = 7,
    STATE_WAITING_FOR_USER = 8,
    STATE_PREV_NOT_TUNNELED = 10,
    STATE_PREV_NOT_TUNNELED_APPROVED = 11,
    STATE_PREV_NOT_TUNNELED_REJECTED = 12,
    STATE_REJECTED = 13,
    STATE_PREV_NOT_TUNNELED_IN_ACL = 14,
    STATE_PREV_NOT_TUNNELED_APPROVED_ONCE = 15,
    STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS = 16,
    STATE_CHALLENGE_SENT = 17,
    STATE_KEY_SENT = 18,
    STATE_SW_REJECTED = 19,
};

// The event's name; "UNKNOWN" for any number outside 0 to 32.
std::string EventToString(std::int32_t event);

namespace StateMachine {

// The action of rows that only change the state.
void NoAction(const std::shared_ptr<IDevice>& device);

// One table row's value: the next state and the action run before it is stored. `Device` is the
// device kind of the table (IEPDevice or IP2PDevice). The action takes its pointer by value, so
// the engine's pointer moves into it and on into an action of the IDevice base without a copy.
template <class Device>
struct Transition {
    std::int32_t nextState = STATE_DISCONNECTED;
    std::function<void(std::shared_ptr<Device>)> action;
    const char* actionName = "";  // the action's unqualified name, e.g. "GuiRefreshAction"
};

using EPTransition = Transition<IEPDevice>;
using P2PTransition = Transition<IP2PDevice>;

// A device's security level, state and event have no row. The text is the one every missing
// lookup carries ("invalid map<K, T> key"); the type lets the chain tell a missing row apart from
// a failure inside an action.
class NoTransitionError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// The endpoint-device table (levels 0, 1, 2). Built on first use, read-only afterwards.
class EPStateMachine final {
public:
    using Table = std::map<std::int32_t, std::map<std::int32_t, std::map<std::int32_t, EPTransition>>>;

    static const EPStateMachine& GetInstance();

    // The row at (level, state, event), copied. Throws NoTransitionError when there is none.
    virtual EPTransition GetTransition(std::int32_t level, std::int32_t state, std::int32_t event) const;
    // The same row in the table itself (the table never changes), for the engine.
    const EPTransition& Row(std::int32_t level, std::int32_t state, std::int32_t event) const;

private:
    EPStateMachine();
    Table table_;
};

// The peer-computer table (levels 0 and 2). Built on first use, read-only afterwards.
class P2PStateMachine final {
public:
    using Table = std::map<std::int32_t, std::map<std::int32_t, std::map<std::int32_t, P2PTransition>>>;

    static const P2PStateMachine& GetInstance();

    virtual P2PTransition GetTransition(std::int32_t level, std::int32_t state, std::int32_t event) const;
    const P2PTransition& Row(std::int32_t level, std::int32_t state, std::int32_t event) const;

private:
    P2PStateMachine();
    Table table_;
};

// OnEventArrive of the two device kinds: under the device's recursive lock, look up the row for
// (security level, state, event), log it, run the action with the old state still visible, then
// store the next state. A missing row or a throwing action leaves the state unchanged; the lock
// is released on every path and the exception goes to the caller.
void OnEndpointEvent(EPDevice& device, int event);
// `self` is the peer's own weak reference (its weak_from_this()); the action gets it as owner.
void OnPeerEvent(DeviceBase& device, const std::weak_ptr<IP2PDevice>& self, int event);

}  // namespace StateMachine
