// One event through one device: the log line, the action with the old state visible, the new
// state; misses and failing actions leave the state and the lock as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "statemachine/StateMachineFakes.h"

namespace {

using smtest::StateMachineTest;

// The 2 and 3 are the numeric values of STATE_INITIAL and STATE_APPROVED, so renumbering the
// states changes the expected text.
const char kArrived[] = "Event arrived: CONNECTED_IN_ACL, current state: 2, next state: 3";

TEST_F(StateMachineTest, LogsThenRunsTheActionInTheOldStateThenStoresTheNext) {
    TraceRecorder rec;
    auto device = AddDevice(1, STATE_INITIAL);
    int stateDuringAction = -1;
    bool loggedBeforeAction = false;
    manager_->Sender().onApprove = [&](IEPDevice& d) {
        stateDuringAction = d.GetState();
        loggedBeforeAction =
            rec.Has(TRACE_LEVEL_INFORMATION, "EPDevice", "EPDevice::OnEventArrive", kArrived);
    };

    device->OnEventArrive(CONNECTED_IN_ACL);

    EXPECT_TRUE(loggedBeforeAction) << rec.Dump();
    EXPECT_EQ(stateDuringAction, STATE_INITIAL);
    EXPECT_EQ(device->GetState(), STATE_APPROVED);
    EXPECT_EQ(log_->Calls(), (std::vector<std::string>{"Approve depth 1", "Topology C 4"}));
}

TEST_F(StateMachineTest, AMissingRowThrowsBeforeAnythingHappens) {
    struct Case {
        unsigned level;
        int state;
        int event;
    } cases[] = {
        {0, STATE_INITIAL, CONNECTED_NOT_IN_ACL},  // level 0 knows only FW_REJECTED
        {0, STATE_INITIAL, DEVICE_DISCONNECTED},
        {1, STATE_DISCONNECTED, DEVICE_DISCONNECTED},  // no row leaves STATE_DISCONNECTED
        {1, STATE_TUNNELED, USER_REJECTED},
        {2, STATE_TUNNELED, REMOVED_FROM_ACL},
        {3, STATE_INITIAL, CONNECTED_IN_ACL},
    };
    TraceRecorder rec;
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + " state " + std::to_string(c.state) + " " +
                     EventToString(c.event));
        ThePort()->ClearDevices();
        auto device = AddDevice(1, c.state, c.level);
        rec.Clear();
        log_->Clear();
        try {
            device->OnEventArrive(c.event);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
        EXPECT_EQ(device->GetState(), c.state);
        EXPECT_TRUE(log_->Calls().empty());
        EXPECT_EQ(rec.Lines().size(), 0u) << rec.Dump();
    }
}

// Runs `event` on another thread; false when it does not finish (the lock was kept).
bool RunElsewhere(const std::shared_ptr<EPDevice>& device, int event) {
    // A lock that lets its owner in again would hide a missing release from the thread that kept
    // it, so the event has to come from another thread. The lambda holds its own shared pointer to
    // the device.
    auto done = std::async(std::launch::async, [device, event] { device->OnEventArrive(event); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    // Rethrows here whatever OnEventArrive threw on the other thread, so a missing row is not
    // taken for success.
    done.get();
    return true;
}

TEST_F(StateMachineTest, AThrowingActionKeepsTheStateAndReleasesTheLock) {
    TraceRecorder rec;
    auto device = AddDevice(1, STATE_INITIAL);
    manager_->Sender().onApprove = [](IEPDevice&) { throw std::runtime_error("write refused"); };

    EXPECT_THROW(device->OnEventArrive(CONNECTED_IN_ACL), std::runtime_error);
    EXPECT_EQ(device->GetState(), STATE_INITIAL);
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "EPDevice", "EPDevice::OnEventArrive",
                        "SendApprovedDeviceToDriverAction failed, state 2 kept: write refused"))
        << rec.Dump();
    // onApprove throws before LoggingSender adds its entry, and the topology event that follows a
    // successful approval is not sent either.
    EXPECT_TRUE(log_->Calls().empty());

    // The same device takes the next event, on this thread and on another one.
    manager_->Sender().onApprove = nullptr;
    ASSERT_TRUE(RunElsewhere(device, CONNECTED_IN_ACL));
    EXPECT_EQ(device->GetState(), STATE_APPROVED);
    device->OnEventArrive(TUNNELED);
    EXPECT_EQ(device->GetState(), STATE_TUNNELED);
}

// At level 0 STATE_INITIAL has a row for FW_REJECTED but none for CONNECTED_IN_ACL, so the same
// device can first miss and then succeed from another thread.
TEST_F(StateMachineTest, AMissReleasesTheLock) {
    auto device = AddDevice(1, STATE_INITIAL, 0);
    EXPECT_THROW(device->OnEventArrive(CONNECTED_IN_ACL), std::out_of_range);
    ASSERT_TRUE(RunElsewhere(device, FW_REJECTED));
    EXPECT_EQ(device->GetState(), STATE_FW_REJECTED);
}

TEST_F(StateMachineTest, TheMainPathsOfAnEndpoint) {
    struct Case {
        unsigned level;
        std::vector<int> events;
        int finalState;
        std::vector<std::string> calls;
    } cases[] = {
        {1,
         {CONNECTED_NOT_IN_ACL, USER_APPROVED_ONCE, TUNNELED},
         STATE_TUNNELED,
         {"Topology C 4", "Approve depth 1", "Topology C 4", "Topology C 4"}},
        {1,
         {CONNECTED_NOT_IN_ACL, USER_REJECTED, USER_APPROVED_ALWAYS},
         STATE_APPROVED,
         {"Topology C 4", "AddToRejectionList", "RemoveFromRejectionList", "AddDeviceToACL", "Topology C 4",
          "Approve depth 1", "Topology C 4"}},
        {1,
         {CONNECTED_ALREADY_NOTIFIED, USER_APPROVED_ALWAYS, USER_APPROVED_ONCE},
         STATE_TUNNELED,
         {"Topology C 4", "AddDeviceToACL", "Topology C 4", "RemoveFromACL", "Topology C 4"}},
        {2,
         {CONNECTED_IN_ACL, VALID_KEY, TUNNELED},
         STATE_TUNNELED,
         {"Challenge depth 1", "Approve depth 1", "Topology C 4", "Topology C 4"}},
        {2, {CONNECTED_IN_ACL, INVALID_KEY}, STATE_WAITING_FOR_USER, {"Challenge depth 1", "Topology C 4"}},
        {2,
         {FW_REJECTED, DEVICE_DISCONNECTED},
         STATE_DISCONNECTED,
         {"Topology C 4", "Topology C 4", "RemoveFromRejectionList"}},
        {0, {FW_REJECTED}, STATE_FW_REJECTED, {"Topology C 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + " ending in " + std::to_string(c.finalState));
        log_->Clear();
        ThePort()->ClearDevices();
        auto device = AddDevice(1, STATE_INITIAL, c.level);
        for (int event : c.events) device->OnEventArrive(event);
        EXPECT_EQ(device->GetState(), c.finalState);
        EXPECT_EQ(log_->Calls(), c.calls);
    }
}

// The key response decides at level 2: failed or not, the device is approved.
TEST_F(StateMachineTest, KeySentFailApprovesLikeSuccess) {
    for (int event : {KEY_SENT_SUCCCESS, KEY_SENT_FAIL}) {
        log_->Clear();
        ThePort()->ClearDevices();
        auto device = AddDevice(1, STATE_KEY_SENT, 2);
        device->OnEventArrive(event);
        EXPECT_EQ(device->GetState(), STATE_APPROVED);
        EXPECT_EQ(log_->Calls(), (std::vector<std::string>{"Approve depth 1", "Topology C 4"}));
    }
}

// A level-2 device whose ACL entry goes while it waits behind an untunneled device is not approved
// or challenged later: it waits for the user like a device that never was in the ACL.
TEST_F(StateMachineTest, RevokedWhileWaitingBehindAnUntunneledDeviceAsksTheUser) {
    auto first = AddDevice(1, STATE_APPROVED, 2);
    auto second = AddDevice(2, STATE_INITIAL, 2);
    second->OnEventArrive(PREVIOUS_DEVICE_NOT_TUNNELED_THIS_IN_ACL);
    EXPECT_EQ(second->GetState(), STATE_PREV_NOT_TUNNELED_IN_ACL);
    second->OnEventArrive(REMOVED_FROM_ACL);
    EXPECT_EQ(second->GetState(), STATE_PREV_NOT_TUNNELED);

    log_->Clear();
    // Only the first device is sent this event, yet the second changes state too: the tunnel
    // reaching depth 1 moves on the device waiting behind it.
    first->OnEventArrive(TUNNELED);
    EXPECT_EQ(first->GetState(), STATE_TUNNELED);
    EXPECT_EQ(second->GetState(), STATE_WAITING_FOR_USER);
    // Two notifications and no Approve or Challenge entry: the revoked device was sent no command.
    EXPECT_EQ(log_->Calls(), (std::vector<std::string>{"Topology C 4", "Topology C 4"}));
}

class PeerStateMachineTest : public StateMachineTest {
protected:
    std::shared_ptr<smtest::RecordingPeer> MakePeer(unsigned level, int state) {
        auto peer = std::make_shared<smtest::RecordingPeer>(log_, UniqueID{7, 7, 7, 7}, kPort, L"C", level);
        peer->StoreState(state);
        ThePort()->SetP2PDevice(peer);
        return peer;
    }
};

TEST_F(PeerStateMachineTest, LogsUnderThePeerNamesAndStoresTheNextState) {
    TraceRecorder rec;
    auto peer = MakePeer(2, STATE_READING_PROPERTIES);
    peer->OnEventArrive(P2P_IN_ACL_PC);
    EXPECT_EQ(peer->GetState(), STATE_CHALLENGE_SENT);
    EXPECT_EQ(log_->Calls(), (std::vector<std::string>{"SendChallenge"}));
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "P2PDevice", "P2PDevice::OnEventArrive",
                        "Event arrived: P2P_IN_ACL_PC, current state: 5, next state: 17"))
        << rec.Dump();

    peer->OnEventArrive(VALID_KEY);
    peer->OnEventArrive(TUNNELED);
    EXPECT_EQ(peer->GetState(), STATE_TUNNELED);
    EXPECT_EQ(log_->Calls(),
              (std::vector<std::string>{"SendChallenge", "Apprrove", "Topology C 4", "Topology C 4"}));
}

TEST_F(PeerStateMachineTest, MissesOfAPeer) {
    struct Case {
        unsigned level;
        int state;
        int event;
    } cases[] = {
        {2, STATE_WAITING_FOR_USER, USER_REJECTED},  // rejecting a peer leaves it waiting
        {0, STATE_WAITING_FOR_USER, USER_APPROVED_ONCE},
        {2, STATE_APPROVED, P2P_PROP_CHANGED},
        {0, STATE_APPROVED, DEVICE_DISCONNECTED},
        {0, STATE_TUNNELED, DEVICE_DISCONNECTED},
        {1, STATE_INITIAL, P2P_CONNECTED},  // peers are handled at level 0 or 2 only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(EventToString(c.event));
        auto peer = MakePeer(c.level, c.state);
        EXPECT_THROW(peer->OnEventArrive(c.event), std::out_of_range);
        EXPECT_EQ(peer->GetState(), c.state);
    }
    // Checked once after the loop: the log is not cleared between rows, so a call made by any of
    // them would show here.
    EXPECT_TRUE(log_->Calls().empty());
}

TEST_F(PeerStateMachineTest, APeerNotOwnedBySharedPointerKeepsItsState) {
    // Lives on the stack, so no shared pointer owns it and weak_from_this gives an empty pointer.
    // Making a shared pointer from that throws std::bad_weak_ptr, which also tells this failure
    // from a missing row (std::out_of_range).
    smtest::RecordingPeer peer(log_, UniqueID{7, 7, 7, 7}, kPort, L"C", 2);
    peer.StoreState(STATE_WAITING_FOR_USER);
    EXPECT_THROW(peer.OnEventArrive(USER_APPROVED_ONCE), std::bad_weak_ptr);
    EXPECT_EQ(peer.GetState(), STATE_WAITING_FOR_USER);
    EXPECT_TRUE(log_->Calls().empty());
}

}  // namespace
