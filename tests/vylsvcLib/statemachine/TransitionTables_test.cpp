// Every row of both transition tables, and nothing else.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include "statemachine/StateMachine.h"

namespace {

using namespace StateMachine;

// Selects which singleton a row is checked against: EPStateMachine for kEndpoint, P2PStateMachine
// for kPeer. The values also convert to int, which is how they become the first part of the lookup
// key in EveryOtherTripleHasNoRow.
enum Kind { kEndpoint, kPeer };

// One expected transition: the machine, level, state and event form the key, and the next state
// and action name are the result. For example, at level 2 an endpoint in STATE_INITIAL that gets
// CONNECTED_IN_ACL moves to STATE_CHALLENGE_SENT; VALID_KEY then takes it to STATE_APPROVED and
// TUNNELED to STATE_TUNNELED, while INVALID_KEY would have sent it to STATE_WAITING_FOR_USER.
struct Row {
    Kind kind;
    // The same state and event can lead elsewhere at another level: CONNECTED_IN_ACL takes a new
    // endpoint to STATE_APPROVED at level 1 but to STATE_CHALLENGE_SENT at level 2. Endpoint rows
    // use levels 0, 1 and 2, with a single row at level 0; peer rows use only 0 and 2.
    int level;
    // STATE_DISCONNECTED never appears here, only as a next state, so an event that reaches a
    // disconnected device finds no row.
    int state;
    int event;
    // May equal `state`: USER_APPROVED_ONCE on a tunneled endpoint keeps it in STATE_TUNNELED and
    // only runs IfExistsRemoveFromACLAction. Two events may also share a result, as
    // KEY_SENT_SUCCCESS and KEY_SENT_FAIL both lead to STATE_APPROVED.
    int next;
    // The action is compared by its name, since a stored callable cannot be compared with an
    // expected one. The name can differ for the same event: DEVICE_DISCONNECTED runs
    // DeviceDisconnectedAction for endpoints but GuiRefreshAction for peers.
    const char* action;
};

// clang-format off
const Row kRows[] = {
        {kEndpoint, 0, STATE_INITIAL, FW_REJECTED, STATE_FW_REJECTED, "GuiRefreshAction"},
        {kEndpoint, 1, STATE_INITIAL, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 1, STATE_INITIAL, CONNECTED_IN_ACL, STATE_APPROVED, "SendApprovedDeviceToDriverAction"},
        {kEndpoint, 1, STATE_INITIAL, CONNECTED_NOT_IN_ACL, STATE_WAITING_FOR_USER, "GuiRefreshAction"},
        {kEndpoint, 1, STATE_INITIAL, CONNECTED_ALREADY_NOTIFIED, STATE_TUNNELED, "DeviceTunneledAction"},
        {kEndpoint, 1, STATE_INITIAL, FW_REJECTED, STATE_FW_REJECTED, "GuiRefreshAction"},
        {kEndpoint, 1, STATE_INITIAL, PREVIOUS_DEVICE_NOT_TUNNELED, STATE_PREV_NOT_TUNNELED, "GuiRefreshAction"},
        {kEndpoint, 1, STATE_INITIAL, PREVIOUS_DEVICE_NOT_TUNNELED_THIS_IN_ACL, STATE_PREV_NOT_TUNNELED_APPROVED, "NoAction"},
        {kEndpoint, 1, STATE_INITIAL, CONNECTED_IN_REJECTION_LIST, STATE_REJECTED, "NoAction"},
        {kEndpoint, 1, STATE_APPROVED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 1, STATE_APPROVED, TUNNELED, STATE_TUNNELED, "DeviceTunneledAction"},
        {kEndpoint, 1, STATE_APPROVED, USER_APPROVED_ONCE, STATE_APPROVED, "IfExistsRemoveFromACLAction"},
        {kEndpoint, 1, STATE_APPROVED, USER_APPROVED_ALWAYS, STATE_APPROVED, "AddToACLAction"},
        {kEndpoint, 1, STATE_WAITING_FOR_USER, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 1, STATE_WAITING_FOR_USER, USER_APPROVED_ALWAYS, STATE_APPROVED, "UserApproveAlwaysSL1Action"},
        {kEndpoint, 1, STATE_WAITING_FOR_USER, USER_APPROVED_ONCE, STATE_APPROVED, "UserApproveOnceAction"},
        {kEndpoint, 1, STATE_WAITING_FOR_USER, USER_REJECTED, STATE_REJECTED, "AddToRejectedDevicesAction"},
        {kEndpoint, 1, STATE_TUNNELED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 1, STATE_TUNNELED, USER_APPROVED_ONCE, STATE_TUNNELED, "IfExistsRemoveFromACLAction"},
        {kEndpoint, 1, STATE_TUNNELED, USER_APPROVED_ALWAYS, STATE_TUNNELED, "AddToACLAction"},
        {kEndpoint, 1, STATE_FW_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 1, STATE_PREV_NOT_TUNNELED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 1, STATE_PREV_NOT_TUNNELED, PREV_DEVICE_TUNNELED, STATE_WAITING_FOR_USER, "GuiRefreshAction"},
        {kEndpoint, 1, STATE_PREV_NOT_TUNNELED, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED, "NoAction"},
        {kEndpoint, 1, STATE_PREV_NOT_TUNNELED, USER_APPROVED_ALWAYS, STATE_PREV_NOT_TUNNELED_APPROVED, "AddToACLAction"},
        {kEndpoint, 1, STATE_PREV_NOT_TUNNELED, USER_REJECTED, STATE_PREV_NOT_TUNNELED_REJECTED, "AddToRejectedDevicesAction"},
        {kEndpoint, 1, STATE_PREV_NOT_TUNNELED_APPROVED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 1, STATE_PREV_NOT_TUNNELED_APPROVED, PREV_DEVICE_TUNNELED, STATE_APPROVED, "SendApprovedDeviceToDriverAction"},
        {kEndpoint, 1, STATE_PREV_NOT_TUNNELED_APPROVED, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED, "IfExistsRemoveFromACLAction"},
        {kEndpoint, 1, STATE_PREV_NOT_TUNNELED_APPROVED, USER_APPROVED_ALWAYS, STATE_PREV_NOT_TUNNELED_APPROVED, "AddToACLAction"},
        {kEndpoint, 1, STATE_PREV_NOT_TUNNELED_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 1, STATE_PREV_NOT_TUNNELED_REJECTED, PREV_DEVICE_TUNNELED, STATE_REJECTED, "NoAction"},
        {kEndpoint, 1, STATE_PREV_NOT_TUNNELED_REJECTED, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED, "IfExistsRemoveFromACLAction"},
        {kEndpoint, 1, STATE_PREV_NOT_TUNNELED_REJECTED, USER_APPROVED_ALWAYS, STATE_PREV_NOT_TUNNELED_APPROVED, "AddToACLAction"},
        {kEndpoint, 1, STATE_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 1, STATE_REJECTED, USER_APPROVED_ONCE, STATE_APPROVED, "UserApprovedOnceRejectedDeviceAction"},
        {kEndpoint, 1, STATE_REJECTED, USER_APPROVED_ALWAYS, STATE_APPROVED, "UserApprovedAlwaysRejectedDeviceSL1Action"},
        {kEndpoint, 2, STATE_INITIAL, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_INITIAL, CONNECTED_IN_ACL, STATE_CHALLENGE_SENT, "SendChallengeAction"},
        {kEndpoint, 2, STATE_INITIAL, CONNECTED_NOT_IN_ACL, STATE_WAITING_FOR_USER, "GuiRefreshAction"},
        {kEndpoint, 2, STATE_INITIAL, CONNECTED_ALREADY_NOTIFIED, STATE_TUNNELED, "DeviceTunneledAction"},
        {kEndpoint, 2, STATE_INITIAL, FW_REJECTED, STATE_FW_REJECTED, "GuiRefreshAction"},
        {kEndpoint, 2, STATE_INITIAL, SW_REJECTED, STATE_SW_REJECTED, "SwRejectedAction"},
        {kEndpoint, 2, STATE_INITIAL, PREVIOUS_DEVICE_NOT_TUNNELED, STATE_PREV_NOT_TUNNELED, "GuiRefreshAction"},
        {kEndpoint, 2, STATE_INITIAL, PREVIOUS_DEVICE_NOT_TUNNELED_THIS_IN_ACL, STATE_PREV_NOT_TUNNELED_IN_ACL, "NoAction"},
        {kEndpoint, 2, STATE_INITIAL, CONNECTED_IN_REJECTION_LIST, STATE_REJECTED, "NoAction"},
        {kEndpoint, 2, STATE_INITIAL, PREV_DEVICE_SW_REJECTED, STATE_SW_REJECTED, "PrevDeviceSwRejectedAction"},
        {kEndpoint, 2, STATE_APPROVED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_APPROVED, USER_APPROVED_ALWAYS, STATE_KEY_SENT, "AddToACLAndSendKeyAction"},
        {kEndpoint, 2, STATE_APPROVED, USER_APPROVED_ONCE, STATE_APPROVED, "IfExistsRemoveFromACLAction"},
        {kEndpoint, 2, STATE_APPROVED, TUNNELED, STATE_TUNNELED, "DeviceTunneledAction"},
        {kEndpoint, 2, STATE_WAITING_FOR_USER, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_WAITING_FOR_USER, USER_APPROVED_ALWAYS, STATE_KEY_SENT, "AddToACLAndSendKeyAction"},
        {kEndpoint, 2, STATE_WAITING_FOR_USER, USER_APPROVED_ONCE, STATE_APPROVED, "UserApproveOnceAction"},
        {kEndpoint, 2, STATE_WAITING_FOR_USER, USER_REJECTED, STATE_REJECTED, "AddToRejectedDevicesAction"},
        {kEndpoint, 2, STATE_TUNNELED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_TUNNELED, USER_APPROVED_ONCE, STATE_TUNNELED, "IfExistsRemoveFromACLAction"},
        {kEndpoint, 2, STATE_TUNNELED, USER_APPROVED_ALWAYS, STATE_TUNNELED, "UserApproveAlwaysTunneledSL2Action"},
        {kEndpoint, 2, STATE_FW_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_SW_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED, PREV_DEVICE_TUNNELED, STATE_WAITING_FOR_USER, "GuiRefreshAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE, "NoAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED, USER_APPROVED_ALWAYS, STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS, "AddToACLAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED, USER_REJECTED, STATE_PREV_NOT_TUNNELED_REJECTED, "AddToRejectedDevicesAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED, PREV_DEVICE_SW_REJECTED, STATE_SW_REJECTED, "PrevDeviceSwRejectedAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_IN_ACL, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_IN_ACL, REMOVED_FROM_ACL, STATE_PREV_NOT_TUNNELED, "NoAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_IN_ACL, PREV_DEVICE_TUNNELED, STATE_CHALLENGE_SENT, "SendChallengeAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_IN_ACL, PREV_DEVICE_SW_REJECTED, STATE_SW_REJECTED, "PrevDeviceSwRejectedAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_IN_ACL, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE, "IfExistsRemoveFromACLAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE, USER_APPROVED_ALWAYS, STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS, "AddToACLAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE, PREV_DEVICE_TUNNELED, STATE_APPROVED, "SendApprovedDeviceToDriverAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE, "IfExistsRemoveFromACLAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS, REMOVED_FROM_ACL, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE, "NoAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS, PREV_DEVICE_TUNNELED, STATE_KEY_SENT, "SendKeyAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_REJECTED, USER_APPROVED_ONCE, STATE_PREV_NOT_TUNNELED_APPROVED_ONCE, "IfExistsRemoveFromACLAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_REJECTED, USER_APPROVED_ALWAYS, STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS, "AddToACLAction"},
        {kEndpoint, 2, STATE_PREV_NOT_TUNNELED_REJECTED, PREV_DEVICE_TUNNELED, STATE_REJECTED, "NoAction"},
        {kEndpoint, 2, STATE_KEY_SENT, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_KEY_SENT, KEY_SENT_SUCCCESS, STATE_APPROVED, "SendApprovedDeviceToDriverAction"},
        {kEndpoint, 2, STATE_KEY_SENT, KEY_SENT_FAIL, STATE_APPROVED, "SendApprovedDeviceToDriverAction"},
        {kEndpoint, 2, STATE_REJECTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_REJECTED, USER_APPROVED_ONCE, STATE_APPROVED, "UserApprovedOnceRejectedDeviceAction"},
        {kEndpoint, 2, STATE_REJECTED, USER_APPROVED_ALWAYS, STATE_APPROVED, "UserApprovedAlwaysRejectedDeviceSL2Action"},
        {kEndpoint, 2, STATE_CHALLENGE_SENT, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "DeviceDisconnectedAction"},
        {kEndpoint, 2, STATE_CHALLENGE_SENT, VALID_KEY, STATE_APPROVED, "SendApprovedDeviceToDriverAction"},
        {kEndpoint, 2, STATE_CHALLENGE_SENT, INVALID_KEY, STATE_WAITING_FOR_USER, "ResetUserNotifiedAction"},
        {kPeer, 0, STATE_INITIAL, P2P_CONNECTED, STATE_READING_PROPERTIES, "RequestPropertiesAction"},
        {kPeer, 0, STATE_INITIAL, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "GuiRefreshAction"},
        {kPeer, 0, STATE_READING_PROPERTIES, P2P_VEYRALINK_IP_SUPPORTED, STATE_APPROVED, "SendApprovedDeviceToDriverAction"},
        {kPeer, 0, STATE_READING_PROPERTIES, P2P_PROP_CHANGED, STATE_READING_PROPERTIES, "RestartPropertiesRequestAction"},
        {kPeer, 0, STATE_READING_PROPERTIES, P2P_VEYRALINK_IP_NOT_SUPPORTED, STATE_PEER_NOT_SUPPORTED, "NoAction"},
        {kPeer, 0, STATE_READING_PROPERTIES, P2P_PEER_NOT_READY, STATE_PEER_NOT_READY, "NoAction"},
        {kPeer, 0, STATE_READING_PROPERTIES, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "GuiRefreshAction"},
        {kPeer, 0, STATE_PEER_NOT_SUPPORTED, P2P_PROP_CHANGED, STATE_READING_PROPERTIES, "RequestPropertiesAction"},
        {kPeer, 0, STATE_PEER_NOT_SUPPORTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "GuiRefreshAction"},
        {kPeer, 0, STATE_PEER_NOT_READY, P2P_PROP_CHANGED, STATE_READING_PROPERTIES, "RequestPropertiesAction"},
        {kPeer, 0, STATE_PEER_NOT_READY, P2P_PROP_REQUEST, STATE_READING_PROPERTIES, "RequestPropertiesAction"},
        {kPeer, 0, STATE_PEER_NOT_READY, P2P_PROP_RESPONSE, STATE_READING_PROPERTIES, "RequestPropertiesAction"},
        {kPeer, 0, STATE_PEER_NOT_READY, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "GuiRefreshAction"},
        {kPeer, 0, STATE_APPROVED, TUNNELED, STATE_TUNNELED, "GuiRefreshAction"},
        {kPeer, 2, STATE_INITIAL, P2P_CONNECTED, STATE_READING_PROPERTIES, "RequestPropertiesAction"},
        {kPeer, 2, STATE_INITIAL, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "GuiRefreshAction"},
        {kPeer, 2, STATE_READING_PROPERTIES, P2P_IN_ACL_PEEROS, STATE_APPROVED, "SendApprovedDeviceToDriverAction"},
        {kPeer, 2, STATE_READING_PROPERTIES, P2P_IN_ACL_PC, STATE_CHALLENGE_SENT, "SendChallengeAction"},
        {kPeer, 2, STATE_READING_PROPERTIES, P2P_NOT_IN_ACL, STATE_WAITING_FOR_USER, "GuiRefreshAction"},
        {kPeer, 2, STATE_READING_PROPERTIES, P2P_PROP_CHANGED, STATE_READING_PROPERTIES, "RestartPropertiesRequestAction"},
        {kPeer, 2, STATE_READING_PROPERTIES, P2P_VEYRALINK_IP_NOT_SUPPORTED, STATE_PEER_NOT_SUPPORTED, "NoAction"},
        {kPeer, 2, STATE_READING_PROPERTIES, P2P_PEER_NOT_READY, STATE_PEER_NOT_READY, "NoAction"},
        {kPeer, 2, STATE_READING_PROPERTIES, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "GuiRefreshAction"},
        {kPeer, 2, STATE_PEER_NOT_SUPPORTED, P2P_PROP_CHANGED, STATE_READING_PROPERTIES, "RequestPropertiesAction"},
        {kPeer, 2, STATE_PEER_NOT_SUPPORTED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "GuiRefreshAction"},
        {kPeer, 2, STATE_PEER_NOT_READY, P2P_PROP_CHANGED, STATE_READING_PROPERTIES, "RequestPropertiesAction"},
        {kPeer, 2, STATE_PEER_NOT_READY, P2P_PROP_REQUEST, STATE_READING_PROPERTIES, "RequestPropertiesAction"},
        {kPeer, 2, STATE_PEER_NOT_READY, P2P_PROP_RESPONSE, STATE_READING_PROPERTIES, "RequestPropertiesAction"},
        {kPeer, 2, STATE_PEER_NOT_READY, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "GuiRefreshAction"},
        {kPeer, 2, STATE_APPROVED, TUNNELED, STATE_TUNNELED, "GuiRefreshAction"},
        {kPeer, 2, STATE_APPROVED, USER_APPROVED_ONCE, STATE_APPROVED, "IfExistsRemoveFromACLAction"},
        {kPeer, 2, STATE_APPROVED, USER_APPROVED_ALWAYS, STATE_APPROVED, "AddToACLAndSendKeyAction"},
        {kPeer, 2, STATE_APPROVED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "GuiRefreshAction"},
        {kPeer, 2, STATE_CHALLENGE_SENT, VALID_KEY, STATE_APPROVED, "SendApprovedDeviceToDriverAction"},
        {kPeer, 2, STATE_CHALLENGE_SENT, INVALID_KEY, STATE_WAITING_FOR_USER, "ResetUserNotifiedAction"},
        {kPeer, 2, STATE_CHALLENGE_SENT, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "GuiRefreshAction"},
        {kPeer, 2, STATE_WAITING_FOR_USER, USER_APPROVED_ALWAYS, STATE_APPROVED, "UserApproveAlwaysAction"},
        {kPeer, 2, STATE_WAITING_FOR_USER, USER_APPROVED_ONCE, STATE_APPROVED, "UserApproveOnceAction"},
        {kPeer, 2, STATE_WAITING_FOR_USER, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "GuiRefreshAction"},
        {kPeer, 2, STATE_TUNNELED, USER_APPROVED_ONCE, STATE_TUNNELED, "IfExistsRemoveFromACLAction"},
        {kPeer, 2, STATE_TUNNELED, USER_APPROVED_ALWAYS, STATE_TUNNELED, "AddToACLAndSendKeyAction"},
        {kPeer, 2, STATE_TUNNELED, DEVICE_DISCONNECTED, STATE_DISCONNECTED, "GuiRefreshAction"},
};
// clang-format on

TEST(TransitionTablesTest, EveryRowHasItsNextStateAndAction) {
    // Counted separately per machine, so that a row filed under the wrong kind shifts both totals
    // even when the overall number stays the same.
    int endpointRows = 0, peerRows = 0;
    for (const auto& r : kRows) {
        // Attaches the row's key to every failure reported in this iteration; without it a
        // mismatch would show two state numbers and not say which row they belong to. The trace
        // ends with the loop body, so it never leaks into the next row.
        SCOPED_TRACE(std::string(r.kind == kEndpoint ? "endpoint" : "peer") + " level " +
                     std::to_string(r.level) + " state " + std::to_string(r.state) + " event " +
                     EventToString(r.event));
        if (r.kind == kEndpoint) {
            ++endpointRows;
            // A missing row makes GetTransition throw, which ends the whole test there instead of
            // failing one expectation; the rows after it are then not checked.
            const auto t = EPStateMachine::GetInstance().GetTransition(r.level, r.state, r.event);
            EXPECT_EQ(t.nextState, r.next);
            // STREQ compares the text. EXPECT_EQ on two C strings would compare addresses, which
            // may differ even for equal names.
            EXPECT_STREQ(t.actionName, r.action);
            // Each row must carry a callable, including those named "NoAction", so a transition
            // can be run without testing for an empty action. The action is only checked for
            // presence here and is not called, so its effects are outside this test.
            EXPECT_TRUE(static_cast<bool>(t.action));
        } else {
            ++peerRows;
            // The same checks against the peer table. The two machines are separate objects, so a
            // key that exists in one says nothing about the other: CONNECTED_IN_ACL has endpoint
            // rows but no peer row.
            const auto t = P2PStateMachine::GetInstance().GetTransition(r.level, r.state, r.event);
            EXPECT_EQ(t.nextState, r.next);
            EXPECT_STREQ(t.actionName, r.action);
            EXPECT_TRUE(static_cast<bool>(t.action));
        }
    }
    // Fixed totals guard the list itself: a row deleted from kRows by accident would otherwise
    // just go unchecked. The endpoint rows split into 1 at level 0, 36 at level 1 and 54 at level
    // 2. Adding or removing a transition means changing kRows and these numbers together.
    EXPECT_EQ(endpointRows, 91);
    // Made up of 14 rows at level 0 and 28 at level 2.
    EXPECT_EQ(peerRows, 42);
}

// Every (level, state, event) around and between the rows misses with the lookup text.
TEST(TransitionTablesTest, EveryOtherTripleHasNoRow) {
    // Holds only the key parts in the order kind, level, state, event; the lookup in the loops
    // below has to build its tuple in the same order.
    std::set<std::tuple<int, int, int, int>> rows;
    for (const auto& r : kRows) rows.insert({r.kind, r.level, r.state, r.event});
    // The next state and action are not part of the key, so two rows that agree on the key but
    // promise different results are caught here as well. The check is an ASSERT because the
    // arithmetic at the end needs unique rows: with one duplicate among 133 rows the set would
    // hold 132 keys, and the miss count would come out one too high.
    ASSERT_EQ(rows.size(), std::size(kRows)) << "a row is listed twice";

    // The levels that have rows are 0, 1 and 2; the others lie on both sides of them. INT_MIN
    // covers a value far outside the range, where a table lookup that computed an offset from the
    // level could go wrong.
    const int levels[] = {INT_MIN, -1, 0, 1, 2, 3, 4};
    int misses = 0;
    // Walks the full grid of 2 kinds, 7 levels, 23 states (-1 to 21) and 36 events (-1 to 34),
    // which is 11592 combinations. The ranges for state and event begin at -1 so that a value
    // below zero is tried too, and the event range runs past 32, the last event with a name.
    for (int kind : {kEndpoint, kPeer})
        for (int level : levels)
            for (int state = -1; state <= 21; ++state)
                for (int event = -1; event <= 34; ++event) {
                    // Listed keys are left to EveryRowHasItsNextStateAndAction. Together the two
                    // tests pin the tables from both sides: the first finds a row that is missing
                    // or different, this one finds a row that exists in the machine but not in
                    // kRows.
                    if (rows.count({kind, level, state, event})) continue;
                    try {
                        if (kind == kEndpoint)
                            EPStateMachine::GetInstance().GetTransition(level, state, event);
                        else
                            P2PStateMachine::GetInstance().GetTransition(level, state, event);
                        // Reached only when GetTransition returned without throwing. It records
                        // the failure and lets the loops continue, so one run reports all
                        // unexpected rows and not just the first.
                        ADD_FAILURE() << "row found: kind " << kind << " level " << level << " state "
                                      << state << " event " << event;
                    } catch (const std::out_of_range& e) {
                        // Only out_of_range counts as a miss. An exception of an unrelated type is
                        // not caught here and fails the test.
                        ++misses;
                        // The text is part of the contract, so rewording the exception breaks this
                        // test. It is an ASSERT, which leaves the test at the first mismatch;
                        // otherwise a changed message would be reported once for each of the
                        // thousands of misses.
                        ASSERT_STREQ(e.what(), "invalid map<K, T> key");
                    }
                }
    // 11592 combinations minus 133 rows leaves 11459 misses. The sum also proves that each listed
    // row lies inside the grid: a row with, say, event 40 would be subtracted here but never
    // skipped in the loops, so the count would be one too high.
    EXPECT_EQ(misses, 2 * 7 * 23 * 36 - static_cast<int>(std::size(kRows)));
}

// Checks the concrete exception type, where the grid test catches it as std::out_of_range. Both
// tests pass only if NoTransitionError can be caught as an out_of_range, so callers may handle
// either one and the inheritance must be kept.
TEST(TransitionTablesTest, AMissIsANoTransitionError) {
    // STATE_INITIAL with CONNECTED_IN_ACL has rows at levels 1 and 2. Level 3 must still miss, so
    // there is no fallback to a lower level.
    EXPECT_THROW(EPStateMachine::GetInstance().GetTransition(3, STATE_INITIAL, CONNECTED_IN_ACL),
                 NoTransitionError);
    // Level 1 has DEVICE_DISCONNECTED rows for many states, but state 9 is not among them. Even
    // this common event is matched per state and has no catch-all row.
    EXPECT_THROW(EPStateMachine::GetInstance().GetTransition(1, 9, DEVICE_DISCONNECTED), NoTransitionError);
    // P2P_CONNECTED leaves STATE_INITIAL at levels 0 and 2 for a peer; level 1, which lies between
    // them, has no peer rows at all.
    EXPECT_THROW(P2PStateMachine::GetInstance().GetTransition(1, STATE_INITIAL, P2P_CONNECTED),
                 NoTransitionError);
}

// Ties each event number to its text. This matters beyond this test, because the recording
// device's log entries and the failure traces above are built from EventToString.
TEST(TransitionTablesTest, EventNames) {
    // The position in the array is the event number: DEVICE_DISCONNECTED is 0, CONNECTED_IN_ACL is
    // 11 and the last name is 32. Inserting an event in the middle renumbers those after it, so
    // the enumeration, EventToString and this list have to change together. Names are matched to
    // the letter, including the spelling of KEY_SENT_SUCCCESS.
    const char* const names[] = {"DEVICE_DISCONNECTED",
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
                                 "P2P_ALWAYS_CONNECT_PC"};
    // The bound comes from the array, so a name appended to the list is checked without touching
    // the loop. The streamed index tells which event failed.
    for (int i = 0; i < static_cast<int>(std::size(names)); ++i) EXPECT_EQ(EventToString(i), names[i]) << i;
    // 33 is the first number after the last name and -1 the last one before the first, so both
    // edges of the range are tested, along with the int extremes. An unknown event has to give
    // text and not throw, which also lets it be logged. Adding a 34th event makes 33 valid, and
    // this list must then move on.
    for (int other : {33, -1, INT_MIN, INT_MAX}) EXPECT_EQ(EventToString(other), "UNKNOWN") << other;
}

}  // namespace
