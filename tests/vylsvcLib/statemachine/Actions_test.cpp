// What each action asks of the connection manager, the notifier and the device, and how events
// travel along a port's chain.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "statemachine/StateMachineActions.h"
#include "statemachine/StateMachineFakes.h"

namespace {

using namespace StateMachine;
using smtest::StateMachineTest;
using Calls = std::vector<std::string>;

using ActionsTest = StateMachineTest;

// Each action on a level-2 device alone at depth 1 of port 2 of controller "C".
TEST_F(ActionsTest, CallsOfEachAction) {
    using EPAction = std::function<void(const std::shared_ptr<IEPDevice>&)>;
    struct Case {
        const char* function;  // the action's qualified name, which its own log line carries
        EPAction action;
        bool inAcl;
        const char* logText;  // "" when the action logs nothing of its own
        Calls calls;
    } cases[] = {
        {"StateMachine::CommonActions::GuiRefreshAction",
         CommonActions::GuiRefreshAction,
         false,
         "GuiRefreshAction",
         {"Topology C 4"}},
        {"StateMachine::CommonActions::SendApprovedDeviceToDriverAction",
         CommonActions::SendApprovedDeviceToDriverAction,
         false,
         "Sending an 'approve device' message to FW",
         {"Apprrove", "Topology C 4"}},
        {"StateMachine::CommonActions::UserApproveOnceAction",
         CommonActions::UserApproveOnceAction,
         false,
         "[User Decision result was: Approve once] action",
         {"Apprrove", "Topology C 4"}},
        {"StateMachine::CommonActions::AddToACLAction",
         CommonActions::AddToACLAction,
         false,
         "Add device to ACL action",
         {"AddDeviceToACL", "Topology C 4"}},
        {"StateMachine::CommonActions::IfExistsRemoveFromACLAction",
         CommonActions::IfExistsRemoveFromACLAction,
         true,
         "Remove device from ACL action",
         {"RemoveFromACL", "Topology C 4"}},
        {"StateMachine::CommonActions::IfExistsRemoveFromACLAction",
         CommonActions::IfExistsRemoveFromACLAction,
         false,
         "Remove device from ACL action",
         {}},
        {"StateMachine::CommonActions::AddToACLAndSendKeyAction",
         CommonActions::AddToACLAndSendKeyAction,
         false,
         "",
         {"AddDeviceToACL", "Topology C 4", "SendKey"}},
        {"StateMachine::CommonActions::SendChallengeAction",
         CommonActions::SendChallengeAction,
         false,
         "",
         {"SendChallenge"}},
        {"StateMachine::CommonActions::SendKeyAction", CommonActions::SendKeyAction, false, "", {"SendKey"}},
        {"StateMachine::CommonActions::ResetUserNotifiedAction",
         CommonActions::ResetUserNotifiedAction,
         false,
         "",
         {"SetUserNotified 0", "Topology C 4"}},
        {"StateMachine::NoAction", NoAction, false, "", {}},
        {"StateMachine::EPActions::AddToRejectedDevicesAction",
         EPActions::AddToRejectedDevicesAction,
         false,
         "Adding device to the rejected devices list",
         {"AddToRejectionList"}},
        {"StateMachine::EPActions::UserApprovedOnceRejectedDeviceAction",
         EPActions::UserApprovedOnceRejectedDeviceAction,
         false,
         "User approved a 'user rejected' device",
         {"RemoveFromRejectionList", "Apprrove", "Topology C 4"}},
        {"StateMachine::EPActions::UserApprovedAlwaysRejectedDeviceSL1Action",
         EPActions::UserApprovedAlwaysRejectedDeviceSL1Action,
         false,
         "User added a 'user rejected' device to the ACL",
         {"RemoveFromRejectionList", "AddDeviceToACL", "Topology C 4", "Apprrove", "Topology C 4"}},
        {"StateMachine::EPActions::UserApprovedAlwaysRejectedDeviceSL2Action",
         EPActions::UserApprovedAlwaysRejectedDeviceSL2Action,
         false,
         "User added a 'user rejected' device to the ACL",
         {"RemoveFromRejectionList", "AddDeviceToACL", "Topology C 4", "SendKey"}},
        {"StateMachine::EPActions::UserApproveAlwaysSL1Action",
         EPActions::UserApproveAlwaysSL1Action,
         false,
         "[User Decision result was: Add device to ACL] action",
         {"AddDeviceToACL", "Topology C 4", "Apprrove", "Topology C 4"}},
        {"StateMachine::EPActions::UserApproveAlwaysTunneledSL2Action",
         EPActions::UserApproveAlwaysTunneledSL2Action,
         true,
         "Device is already in ACL",
         {}},
        {"StateMachine::EPActions::UserApproveAlwaysTunneledSL2Action",
         EPActions::UserApproveAlwaysTunneledSL2Action,
         false,
         "",
         {"AddDeviceToACL", "Topology C 4", "SendKey"}},
        {"StateMachine::EPActions::PrevDeviceSwRejectedAction",
         EPActions::PrevDeviceSwRejectedAction,
         false,
         "",
         {"MarkPreviousRejected", "Topology C 4"}},
        {"StateMachine::EPActions::SwRejectedAction",
         EPActions::SwRejectedAction,
         false,
         "",
         {"Topology C 4"}},
        {"StateMachine::EPActions::DeviceDisconnectedAction",
         EPActions::DeviceDisconnectedAction,
         false,
         "Device Disconnected",
         {"Topology C 4", "RemoveFromRejectionList"}},
        {"StateMachine::EPActions::DeviceTunneledAction",
         EPActions::DeviceTunneledAction,
         false,
         "Device on port 2, Depth 1 is tunneled",
         {"Topology C 4"}},
    };
    TraceRecorder rec;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + c.logText + " in ACL " + std::to_string(c.inAcl));
        ThePort()->ClearDevices();
        auto device = AddRecordingDevice(1, 2);
        manager_->ClearACL();
        if (c.inAcl) manager_->PutInACL(device->GetUniqueID());
        log_->Clear();
        rec.Clear();
        c.action(device);
        EXPECT_EQ(log_->Calls(), c.calls);
        if (*c.logText) {
            EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "StateMachineActions", c.function, c.logText))
                << rec.Dump();
        } else {
            for (const auto& line : rec.Lines()) EXPECT_NE(line.function, c.function) << line.text;
        }
    }
}

TEST_F(ActionsTest, ApproveAlwaysOfAPeerSendsTheKeyOnlyToAComputer) {
    struct Case {
        bool peerOS;
        Calls calls;
    } cases[] = {
        {false, {"AddDeviceToACL", "Topology C 4", "SendKey", "Apprrove", "Topology C 4"}},
        {true, {"AddDeviceToACL", "Topology C 4", "Apprrove", "Topology C 4"}},
    };
    for (const auto& c : cases) {
        auto peer = std::make_shared<smtest::RecordingPeer>(log_, UniqueID{7, 7, 7, 7}, kPort, L"C", 2);
        peer->peerOS = c.peerOS;
        peer->StoreState(STATE_WAITING_FOR_USER);
        ThePort()->SetP2PDevice(peer);
        log_->Clear();
        peer->OnEventArrive(USER_APPROVED_ALWAYS);
        EXPECT_EQ(log_->Calls(), c.calls) << "PeerOS " << c.peerOS;
        EXPECT_EQ(peer->GetState(), STATE_APPROVED);

        // Approved always again while tunneled: the key goes whatever the flag.
        peer->StoreState(STATE_TUNNELED);
        log_->Clear();
        peer->OnEventArrive(USER_APPROVED_ALWAYS);
        EXPECT_EQ(log_->Calls(), (Calls{"AddDeviceToACL", "Topology C 4", "SendKey"}))
            << "PeerOS " << c.peerOS;
    }
}

// A device object that left its place in the topology, or whose place another object took, sends
// nothing by its route; what does not go by route still happens.
TEST_F(ActionsTest, ActionsOfADeviceThatLeftItsPlaceSendNothingByItsRoute) {
    using Action = std::function<void(const std::shared_ptr<IDevice>&)>;
    struct Case {
        const char* name;
        Action action;
        const char* notSent;
        Calls calls;
    } cases[] = {
        {"approve", CommonActions::SendApprovedDeviceToDriverAction, "approval", {}},
        {"challenge", CommonActions::SendChallengeAction, "challenge", {}},
        {"key", CommonActions::SendKeyAction, "key", {}},
        {"ACL and key", CommonActions::AddToACLAndSendKeyAction, "key", {"AddDeviceToACL", "Topology C 4"}},
    };
    enum class Place { Left, Replaced, PeerLeft, PeerReplaced };
    TraceRecorder rec;
    for (Place place : {Place::Left, Place::Replaced, Place::PeerLeft, Place::PeerReplaced}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " place " + std::to_string(static_cast<int>(place)));
            ThePort()->ClearDevices();
            ThePort()->RemoveP2PDevice();
            std::shared_ptr<IDevice> device;
            if (place == Place::Left || place == Place::Replaced) {
                device = AddRecordingDevice(1, 2);
                ThePort()->RemoveDevice(1);
                if (place == Place::Replaced) AddRecordingDevice(1, 2);
            } else {
                auto peer =
                    std::make_shared<smtest::RecordingPeer>(log_, UniqueID{7, 7, 7, 7}, kPort, L"C", 2);
                device = peer;
                if (place == Place::PeerReplaced)
                    ThePort()->SetP2PDevice(
                        std::make_shared<smtest::RecordingPeer>(log_, UniqueID{7, 7, 7, 7}, kPort, L"C", 2));
            }
            log_->Clear();
            rec.Clear();
            c.action(device);
            EXPECT_EQ(log_->Calls(), c.calls);
            EXPECT_TRUE(
                rec.HasContaining(TRACE_LEVEL_WARNING,
                                  std::string("is no longer in the topology; no ") + c.notSent + " is sent"))
                << rec.Dump();
        }
    }
}

TEST_F(ActionsTest, PortsBitmapHasTheDevicesPortBit) {
    struct Case {
        unsigned port;
        std::string event;
    } cases[] = {{0, "Topology C 1"},
                 {2, "Topology C 4"},
                 {31, "Topology C 2147483648"},
                 {32, "Topology C 0"},
                 {1000, "Topology C 0"}};
    TraceRecorder rec;
    for (const auto& c : cases) {
        auto device = std::make_shared<smtest::RecordingEPDevice>(log_, IdOf(1), 1, c.port, L"C", 1);
        log_->Clear();
        rec.Clear();
        CommonActions::GuiRefreshAction(device);
        EXPECT_EQ(log_->Calls(), Calls{c.event});
        EXPECT_EQ(rec.HasText("Port " + std::to_string(c.port) + " has no bit in the ports bitmap"),
                  c.port >= 32);
    }
}

// The notifier's failure is logged; the device's state follows what went to the firmware.
TEST_F(ActionsTest, AFailingNotifierDoesNotStopTheStep) {
    TraceRecorder rec;
    manager_->Notifier().onTopology = [] { throw std::runtime_error("Failed to send event"); };
    auto device = AddDevice(1, STATE_INITIAL);
    device->OnEventArrive(CONNECTED_IN_ACL);
    EXPECT_EQ(device->GetState(), STATE_APPROVED);
    EXPECT_EQ(log_->Calls(), Calls{"Approve depth 1"});
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_WARNING, "StateMachineActions",
                        "StateMachine::CommonActions::GuiRefreshAction", "Failed to send event"))
        << rec.Dump();
}

TEST_F(ActionsTest, ADeviceWhoseControllerIsGoneCannotPassItsEventOn) {
    // The device is given a controller name under which the manager has no entry, so looking for
    // the next device in the chain fails.
    auto device = AddDevice(1, STATE_TUNNELED, 1, L"Gone");
    manager_->AddToRejectionList(device->GetUniqueID());
    log_->Clear();
    try {
        device->OnEventArrive(DEVICE_DISCONNECTED);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        // These are the words of Microsoft's standard library for a failed map::at; other standard
        // libraries word it differently.
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    // On a disconnect, the search for the next device comes before the device's own steps. Its
    // failure therefore leaves everything as it was: the state, the rejection list and the
    // application, which hears nothing. This differs from a failure inside the next device, which
    // is only logged.
    EXPECT_EQ(device->GetState(), STATE_TUNNELED);
    EXPECT_TRUE(log_->Calls().empty());
    EXPECT_TRUE(manager_->IsInRejectionList(device->GetUniqueID()));
}

class ChainTest : public StateMachineTest {
protected:
    // Every device's state, host first, each time the application is told of a change.
    std::vector<std::vector<int>> StatesAtEachTopologyEvent(
        const std::vector<std::shared_ptr<EPDevice>>& chain, const std::function<void()>& run) {
        std::vector<std::vector<int>> seen;
        manager_->Notifier().onTopology = [&] {
            std::vector<int> states;
            for (const auto& d : chain) states.push_back(d->GetState());
            seen.push_back(states);
        };
        run();
        manager_->Notifier().onTopology = nullptr;
        return seen;
    }
};

// A disconnect at depth 1 disconnects the rest of the chain, nested: the deepest device's
// topology event comes first, and each device's state is stored only after its action.
TEST_F(ChainTest, DisconnectTravelsDownAndRefreshesDeepestFirst) {
    for (unsigned depth = 1; depth <= 3; ++depth) {
        SCOPED_TRACE("chain of " + std::to_string(depth));
        ThePort()->ClearDevices();
        std::vector<std::shared_ptr<EPDevice>> chain;
        for (unsigned d = 1; d <= depth; ++d) {
            chain.push_back(AddDevice(d, STATE_TUNNELED));
            manager_->AddToRejectionList(chain.back()->GetUniqueID());
        }
        const auto seen =
            StatesAtEachTopologyEvent(chain, [&] { chain[0]->OnEventArrive(DEVICE_DISCONNECTED); });

        std::vector<std::vector<int>> expected;
        for (unsigned done = 0; done < depth; ++done) {
            std::vector<int> states(depth, STATE_TUNNELED);
            for (unsigned k = 0; k < done; ++k) states[depth - 1 - k] = STATE_DISCONNECTED;
            expected.push_back(states);
        }
        EXPECT_EQ(seen, expected);
        for (const auto& d : chain) {
            EXPECT_EQ(d->GetState(), STATE_DISCONNECTED);
            EXPECT_FALSE(manager_->IsInRejectionList(d->GetUniqueID()));
        }
    }
}

TEST_F(ChainTest, AGapEndsTheChain) {
    auto first = AddDevice(1, STATE_TUNNELED);
    // Depth 2 stays empty. The next device is the one exactly one depth further, not the nearest
    // one that exists, so this device is never reached.
    auto third = AddDevice(3, STATE_TUNNELED);
    log_->Clear();
    first->OnEventArrive(DEVICE_DISCONNECTED);
    EXPECT_EQ(first->GetState(), STATE_DISCONNECTED);
    EXPECT_EQ(third->GetState(), STATE_TUNNELED);
    // The calls of a single device; a second pair would mean that the event had jumped the gap.
    EXPECT_EQ(log_->Calls(), (Calls{"Topology C 4", "RemoveFromRejectionList"}));
}

// A device down the chain that cannot take the event stays as it is; the device that passed it
// still completes its own step.
TEST_F(ChainTest, ANextDeviceWithoutARowDoesNotHoldBackThePassingDevice) {
    struct Case {
        int firstState;
        int event;
        int secondState;
        int firstAfter;
        Calls calls;
    } cases[] = {
        {STATE_TUNNELED,
         DEVICE_DISCONNECTED,
         STATE_DISCONNECTED,
         STATE_DISCONNECTED,
         {"Topology C 4", "RemoveFromRejectionList"}},
        {STATE_APPROVED, TUNNELED, STATE_WAITING_FOR_USER, STATE_TUNNELED, {"Topology C 4"}},
        {STATE_INITIAL, CONNECTED_ALREADY_NOTIFIED, STATE_TUNNELED, STATE_TUNNELED, {"Topology C 4"}},
    };
    TraceRecorder rec;
    for (const auto& c : cases) {
        SCOPED_TRACE(EventToString(c.event));
        ThePort()->ClearDevices();
        auto first = AddDevice(1, c.firstState);
        auto second = AddDevice(2, c.secondState);
        log_->Clear();
        rec.Clear();
        first->OnEventArrive(c.event);
        EXPECT_EQ(first->GetState(), c.firstAfter);
        EXPECT_EQ(second->GetState(), c.secondState);
        EXPECT_EQ(log_->Calls(), c.calls);
        const std::string passed =
            c.event == DEVICE_DISCONNECTED ? "DEVICE_DISCONNECTED" : "PREV_DEVICE_TUNNELED";
        EXPECT_TRUE(rec.Has(
            TRACE_LEVEL_INFORMATION, "StateMachineActions", "StateMachine::EPActions::SendEventToNextDevice",
            "Device on port 2, Depth 2 takes no " + passed + " in state " + std::to_string(c.secondState)))
            << rec.Dump();
    }
}

TEST_F(ChainTest, ANextDeviceWhoseActionFailsDoesNotHoldBackThePassingDevice) {
    TraceRecorder rec;
    auto first = AddDevice(1, STATE_APPROVED);
    auto second = AddDevice(2, STATE_PREV_NOT_TUNNELED_APPROVED);
    manager_->Sender().onApprove = [](IEPDevice&) { throw std::runtime_error("write refused"); };
    first->OnEventArrive(TUNNELED);
    EXPECT_EQ(first->GetState(), STATE_TUNNELED);
    EXPECT_EQ(second->GetState(), STATE_PREV_NOT_TUNNELED_APPROVED);
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_WARNING, "StateMachineActions",
                        "StateMachine::EPActions::SendEventToNextDevice",
                        "Device on port 2, Depth 2 failed on PREV_DEVICE_TUNNELED: write refused"))
        << rec.Dump();
}

// The tunneled device tells the application before the next device learns of it and is approved.
TEST_F(ChainTest, TunnelOpensTheWayForTheNextDevice) {
    struct Case {
        unsigned level;
        int secondState;
        int secondAfter;
        Calls calls;
    } cases[] = {
        {1,
         STATE_PREV_NOT_TUNNELED_APPROVED,
         STATE_APPROVED,
         {"Topology C 4", "Approve depth 2", "Topology C 4"}},
        {1, STATE_PREV_NOT_TUNNELED, STATE_WAITING_FOR_USER, {"Topology C 4", "Topology C 4"}},
        {1, STATE_PREV_NOT_TUNNELED_REJECTED, STATE_REJECTED, {"Topology C 4"}},
        {2, STATE_PREV_NOT_TUNNELED_IN_ACL, STATE_CHALLENGE_SENT, {"Topology C 4", "Challenge depth 2"}},
        {2,
         STATE_PREV_NOT_TUNNELED_APPROVED_ONCE,
         STATE_APPROVED,
         {"Topology C 4", "Approve depth 2", "Topology C 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("second in state " + std::to_string(c.secondState));
        ThePort()->ClearDevices();
        auto first = AddDevice(1, STATE_APPROVED, c.level);
        auto second = AddDevice(2, c.secondState, c.level);
        auto third = AddDevice(3, STATE_PREV_NOT_TUNNELED_APPROVED, c.level);
        log_->Clear();
        first->OnEventArrive(TUNNELED);
        EXPECT_EQ(first->GetState(), STATE_TUNNELED);
        EXPECT_EQ(second->GetState(), c.secondAfter);
        EXPECT_EQ(third->GetState(),
                  STATE_PREV_NOT_TUNNELED_APPROVED);  // its predecessor is not tunneled yet
        EXPECT_EQ(log_->Calls(), c.calls);
    }
}

// A level-2 device that does not support the level rejects the device behind it too.
TEST_F(ChainTest, ServiceRejectionMarksTheNextDevice) {
    auto first = AddDevice(1, STATE_INITIAL, 2);
    auto second = AddDevice(2, STATE_INITIAL, 2);
    auto third = AddDevice(3, STATE_INITIAL, 2);
    log_->Clear();
    first->OnEventArrive(SW_REJECTED);
    EXPECT_EQ(first->GetState(), STATE_SW_REJECTED);
    // Bit 0x04 marks a rejection with a rejected device ahead. The first device has none ahead of
    // it, so its bit stays clear although it got the same event.
    EXPECT_EQ(first->GetErrors() & 0x04, 0);
    EXPECT_EQ(second->GetState(), STATE_SW_REJECTED);
    EXPECT_EQ(second->GetErrors() & 0x04, 0x04);
    EXPECT_EQ(third->GetState(), STATE_INITIAL);  // the event goes one device further only
    // One event for each of the two devices that changed, and none for the third.
    EXPECT_EQ(log_->Calls(), (Calls{"Topology C 4", "Topology C 4"}));

    // A device that is itself rejected behind a service-rejected device is marked as well.
    third->OnEventArrive(SW_REJECTED);
    // This time the event arrives directly and is not passed on by the second device, so the mark
    // cannot depend on the way it came; what counts is that the device ahead is in
    // STATE_SW_REJECTED.
    EXPECT_EQ(third->GetErrors() & 0x04, 0x04);
}

}  // namespace
