// The connection manager's driver-event handlers over the real topology and state machine.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "topology/Controller.h"
#include "driver/DriverCommandResponseLock.h"
#include "topology/EPDevice.h"
#include "topology/IPort.h"
#include "topology/Port.h"
#include "fakes/FakeDevices.h"
#include "statemachine/StateMachine.h"
#include "core/TimeUtils.h"
#include "common/trace_recorder.h"
#include "events/EventsTestManager.h"

namespace {

using namespace eventstest;
namespace sx = sim::xlbus;

constexpr const wchar_t* kCtrl = L"ctrl0";
// The file name under which the handlers trace; Has matches it together with level, function and
// text.
constexpr const char* kFile = "ConnectionManagerBase";

// Puts a device into `state` as if its state machine had got there.
void Force(const std::shared_ptr<IEPDevice>& device, int state) {
    // StoreState is reached through the concrete class and goes past OnEventArrive, so no event is
    // needed. A device of another class stops the test with an exception rather than leaving the
    // state unset.
    auto endpoint = std::dynamic_pointer_cast<EPDevice>(device);
    if (!endpoint) throw std::logic_error("not an endpoint device");
    endpoint->StoreState(state);
}

// The defaults describe a complete device, Id(1) at depth 1 of port 0, so Connect({}) works and a
// test names just the fields that matter to it.
struct Plugged {
    sx::UniqueId id = Id(1);
    unsigned port = 0;
    unsigned depth = 1;
    bool alreadyNotified = false;
    bool rejected = false;
    // Sent as the security level in the connect message. A value below the controller's level
    // makes the device unsupported, as with 1 against 2 in EventForAConnectedDevice.
    unsigned capability = 2;
};

class ConnectionManagerEvents : public ::testing::Test {
protected:
    // manager_ has a member initializer, so it is built before this body runs and thus before
    // FreshMachine. The factory is emptied first so that no manager from an earlier test is left
    // in it.
    ConnectionManagerEvents() {
        platform::testing::FreshMachine();
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager_);
    }
    // This body runs before the members are destroyed, so the factory lets go of the manager while
    // the fixture still holds it.
    ~ConnectionManagerEvents() override { ConnectionManagerFactory::Reset(); }

    void DriverReady(unsigned level, const std::wstring& id = kCtrl, bool acceptsUncertified = true) {
        sx::DriverReady f;
        f.securityLevel = static_cast<std::uint8_t>(level);
        f.romVersion = 3;
        f.ramVersion = 26;
        f.acceptsUncertified = acceptsUncertified;
        f.overrideFirstDepth = true;
        manager_->OnDriverReadyResponse(id,
                                        *Message<_DRIVER_READY_RESPONSE>(sx::BuildDriverReadyResponse(f)));
    }
    void Connect(const Plugged& p, const std::wstring& id = kCtrl) {
        sx::DeviceConnected f;
        f.certified = true;
        f.securityLevel = p.capability;
        f.device = p.id;
        f.link = p.port * 2 + 1;
        f.depth = p.depth;
        f.route0 = static_cast<std::uint8_t>(p.depth);
        f.alreadyNotified = p.alreadyNotified;
        f.rejected = p.rejected;
        f.vendor = "Vendor";
        f.model = "Model";
        manager_->OnDeviceConnect(id, *Message<_DEVICE_CONNECTED_NOTIFICATION>(sx::BuildDeviceConnected(f)));
    }
    void Disconnect(unsigned port, unsigned depth, const std::wstring& id = kCtrl) {
        manager_->OnDeviceDisconnected(id, *Message<_DEVICE_DISCONNECTED_NOTIFICATION>(
                                               sx::BuildDeviceDisconnected(port * 2 + 1, depth)));
    }
    void Approved(const sx::UniqueId& device, bool error = false) {
        manager_->OnApprovePCIconnectionResponse(
            kCtrl,
            *Message<_APPROVE_PCI_CONNECTION_RESPONSE>(sx::BuildDeviceCommandResponse(4, error, device)));
    }
    std::shared_ptr<IController> Ctrl(const std::wstring& id = kCtrl) { return manager_->FindController(id); }
    std::shared_ptr<IEPDevice> DeviceAt(unsigned port, unsigned depth) {
        return Ctrl()->GetPortAt(port)->GetDeviceAt(depth);
    }
    int StateAt(unsigned port, unsigned depth) { return DeviceAt(port, depth)->GetState(); }
    size_t SenderCount(const std::string& operation) {
        size_t n = 0;
        for (const auto& c : manager_->sender->Calls()) n += c.operation == operation;
        return n;
    }

    std::shared_ptr<EventsTestManager> manager_ = std::make_shared<EventsTestManager>();
};

TEST_F(ConnectionManagerEvents, DriverReadyMakesTheControllerAndRefreshesSettings) {
    manager_->SetPowerCyclePending(true);
    DriverReady(2, kCtrl, /*acceptsUncertified=*/false);
    auto controller = Ctrl();
    ASSERT_TRUE(controller);
    EXPECT_TRUE(manager_->IsDriverReady());
    EXPECT_FALSE(manager_->IsPowerCyclePending());
    EXPECT_EQ(controller->GetSecurityLevel(), 2u);
    EXPECT_EQ(controller->GetDetails()->GetFwVersion(), L"26.3");
    EXPECT_EQ(manager_->GetControllerSettings(), (ControllerSettings{true, true, false}));
    EXPECT_NEAR(static_cast<double>(controller->GetDriverReadyTime()), static_cast<double>(CurrentTime64()),
                1.0);

    // A second response keeps the controller object and replaces its details.
    DriverReady(1);
    EXPECT_EQ(Ctrl(), controller);
    EXPECT_EQ(controller->GetSecurityLevel(), 1u);
    EXPECT_EQ(manager_->GetControllerSettings(), (ControllerSettings{false, true, false}));
}

TEST_F(ConnectionManagerEvents, ConnectWithoutControllerThrowsAndLogs) {
    TraceRecorder rec;
    try {
        Connect({});
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(
            e.what(),
            "Device connected to a controller that doesn't exist in the controllers' map in the connection "
            "manager");
    }
    EXPECT_TRUE(rec.HasContaining(TRACE_LEVEL_ERROR, "Device connected to a controller that doesn't exist"));
}

TEST_F(ConnectionManagerEvents, SecurityLevelThreeOnlyLogs) {
    DriverReady(3);
    TraceRecorder rec;
    Connect({.port = 1});
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, kFile, "ConnectionManagerBase::OnDeviceConnect",
                        "Device was connected to port 1, while SL3. No action will be taken"));
    // At other levels a connect creates the port by itself, as the tests below rely on. At level 3
    // neither the port nor a notification may appear.
    EXPECT_FALSE(Ctrl()->HasPort(1));
    EXPECT_TRUE(manager_->notifier->TopologyChanges().empty());
}

TEST_F(ConnectionManagerEvents, LevelOneUserApprovalTunnelsThenTheNextDeviceIsApproved) {
    DriverReady(1);
    manager_->Approve(ServiceId(Id(2)), 1);  // the second device is in the ACL, the first is not
    Connect({.id = Id(1), .port = 1, .depth = 1});
    EXPECT_EQ(StateAt(1, 1), STATE_WAITING_FOR_USER);
    // The second member is a bit mask of ports: port 1 gives 1 << 1 = 2.
    EXPECT_EQ(manager_->notifier->TopologyChanges().back(), (RecordingNotifier::TopologyChange{kCtrl, 2u}));

    Connect({.id = Id(2), .port = 1, .depth = 2});
    // Being in the ACL is not enough behind a device that is not tunneled. The approval is
    // remembered in the state, and no command goes out yet.
    EXPECT_EQ(StateAt(1, 2), STATE_PREV_NOT_TUNNELED_APPROVED);
    EXPECT_EQ(SenderCount("SendApprovePCIConnection"), 0u);

    // The user approves the first device once: approve command; the response tunnels it, which
    // approves the device behind it.
    DeviceAt(1, 1)->OnEventArrive(USER_APPROVED_ONCE);
    EXPECT_EQ(StateAt(1, 1), STATE_APPROVED);
    // The firmware's response, not the user's click, moves the device from approved to tunneled,
    // and this step also releases the device at depth 2.
    Approved(Id(1));
    EXPECT_EQ(StateAt(1, 1), STATE_TUNNELED);
    EXPECT_EQ(StateAt(1, 2), STATE_APPROVED);
    auto calls = manager_->sender->Calls();
    ASSERT_EQ(SenderCount("SendApprovePCIConnection"), 2u);
    // The order matters: the command for depth 1 came from the user's event, the one for depth 2
    // from the response to the first.
    EXPECT_EQ(calls[0].device, ServiceId(Id(1)));
    EXPECT_EQ(calls[1].device, ServiceId(Id(2)));
    Approved(Id(2));
    EXPECT_EQ(StateAt(1, 2), STATE_TUNNELED);
}

TEST_F(ConnectionManagerEvents, ApproveResponseErrors) {
    DriverReady(1);
    manager_->Approve(ServiceId(Id(1)), 1);
    Connect({.id = Id(1)});
    ASSERT_EQ(StateAt(0, 1), STATE_APPROVED);

    TraceRecorder rec;
    Approved(Id(1), /*error=*/true);
    EXPECT_EQ(StateAt(0, 1), STATE_APPROVED);
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, kFile, "ConnectionManagerBase::OnApprovePCIconnectionResponse",
                        "Approve PCI connection response with an error flag!"));

    struct Case {
        std::wstring controller;
        sx::UniqueId device;
        const char* text;
    } cases[] = {
        {L"other", Id(1), "Getting a approve PCI connection response on a controller that doesn't exist"},
        {kCtrl, Id(9), "Getting a approve PCI connection response on a device that doesn't exist"},
    };
    for (const auto& c : cases) {
        try {
            manager_->OnApprovePCIconnectionResponse(c.controller,
                                                     *Message<_APPROVE_PCI_CONNECTION_RESPONSE>(
                                                         sx::BuildDeviceCommandResponse(4, false, c.device)));
            ADD_FAILURE() << c.text;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

// The first event of a new device, chosen in a fixed order of tests.
TEST_F(ConnectionManagerEvents, EventForAConnectedDevice) {
    struct Case {
        const char* name;
        unsigned level;
        Plugged device;
        bool previousTunneled;  // a device at depth 1, tunneled or waiting
        bool inAcl;
        int event;
    } cases[] = {
        {"rejected and notified: rejected wins",
         1,
         {.depth = 2, .alreadyNotified = true, .rejected = true},
         false,
         false,
         FW_REJECTED},
        {"level not supported", 2, {.capability = 1}, false, true, SW_REJECTED},
        {"notified behind a device not tunneled",
         1,
         {.depth = 2, .alreadyNotified = true},
         false,
         false,
         CONNECTED_ALREADY_NOTIFIED},
        {"behind a device not tunneled", 1, {.depth = 2}, false, false, PREVIOUS_DEVICE_NOT_TUNNELED},
        {"behind a device not tunneled, in the ACL",
         1,
         {.depth = 2},
         false,
         true,
         PREVIOUS_DEVICE_NOT_TUNNELED_THIS_IN_ACL},
        {"behind a tunneled device, in the ACL", 1, {.depth = 2}, true, true, CONNECTED_IN_ACL},
        {"first device, not in the ACL", 1, {}, false, false, CONNECTED_NOT_IN_ACL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager_->TakeControllers();
        DriverReady(c.level);
        auto controller = Ctrl();
        controller->AddPort(0, std::make_shared<Port>());
        auto port = controller->GetPortAt(0);
        if (c.device.depth == 2) {
            auto previous = std::make_shared<FakeEPDevice>(ServiceId(Id(7)), 1);
            previous->SetState(c.previousTunneled ? STATE_TUNNELED : STATE_WAITING_FOR_USER);
            port->AddEPDevice(1, previous);
        }
        if (c.inAcl) manager_->Approve(ServiceId(c.device.id), c.level);
        sx::DeviceConnected f;
        f.device = c.device.id;
        f.securityLevel = c.device.capability;
        f.depth = c.device.depth;
        f.alreadyNotified = c.device.alreadyNotified;
        f.rejected = c.device.rejected;
        auto message = Message<_DEVICE_CONNECTED_NOTIFICATION>(sx::BuildDeviceConnected(f));
        auto device = manager_->CreateEPDevice(kCtrl, static_cast<int>(c.level), *message, false, false);
        port->AddEPDevice(c.device.depth, device);
        EXPECT_EQ(manager_->GetEventForConnectedDevice(*message, c.device.depth, controller, port, device),
                  c.event);
        manager_->Forget(ServiceId(c.device.id));
    }
}

TEST_F(ConnectionManagerEvents, RejectedDeviceStaysRejectedInAnUnchangedChainOnly) {
    DriverReady(1);
    manager_->AddToRejectionList(ServiceId(Id(1)));
    Connect({.id = Id(1)});  // within 2 s of the driver-ready response: the chain is unchanged
    EXPECT_EQ(StateAt(0, 1), STATE_REJECTED);
    EXPECT_TRUE(manager_->IsInRejectionList(ServiceId(Id(1))));

    Disconnect(0, 1);
    // Added again because a disconnection takes the device off the list. Without this, the checks
    // below would hold even if a changed chain had no effect.
    manager_->AddToRejectionList(ServiceId(Id(1)));
    // Five seconds put the next connect well outside the 2 s after driver-ready in which a chain
    // counts as unchanged.
    platform::CurrentMachine().clock().ShiftWallTime(std::chrono::seconds(5));
    Connect({.id = Id(1)});  // hot-plugged later: the chain changed
    EXPECT_EQ(StateAt(0, 1), STATE_WAITING_FOR_USER);
    EXPECT_FALSE(manager_->IsInRejectionList(ServiceId(Id(1))));
}

TEST_F(ConnectionManagerEvents, RepeatedNotificationWithinASecondIsIgnored) {
    DriverReady(1);
    Connect({});
    auto first = DeviceAt(0, 1);
    const size_t changes = manager_->notifier->TopologyChanges().size();
    TraceRecorder rec;
    Connect({});
    // Pointer equality shows that the existing device object was kept, not replaced by an equal
    // one.
    EXPECT_EQ(DeviceAt(0, 1), first);
    EXPECT_EQ(manager_->notifier->TopologyChanges().size(), changes);
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, kFile, "ConnectionManagerBase::OnDeviceConnect",
                        "Another device instance exists. Time difference is : 0"));

    platform::CurrentMachine().clock().ShiftWallTime(std::chrono::seconds(1));
    Connect({});
    EXPECT_EQ(DeviceAt(0, 1), first);
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, kFile, "ConnectionManagerBase::OnDeviceConnect",
                        "Another device instance exists. Time difference is : 1"));

    // The shifts add up to 2 s since the first connect. The difference is measured from the device
    // that exists, not from the last ignored repeat; otherwise it would be 1 again and this
    // connect would be ignored too.
    platform::CurrentMachine().clock().ShiftWallTime(std::chrono::seconds(1));
    Connect({});
    EXPECT_NE(DeviceAt(0, 1), first);
    EXPECT_EQ(StateAt(0, 1), STATE_WAITING_FOR_USER);
    EXPECT_GT(manager_->notifier->TopologyChanges().size(), changes);
}

TEST_F(ConnectionManagerEvents, LevelZeroClearsThePortOnEveryConnect) {
    DriverReady(0);
    Connect({.id = Id(1), .depth = 1, .rejected = true});
    Connect({.id = Id(2), .depth = 2, .rejected = true});
    // The connect at depth 2 removed the device at depth 1, so a single device is left although
    // two were connected at different depths.
    EXPECT_EQ(Ctrl()->GetPortAt(0)->GetDevicesCount(), 1u);
    EXPECT_EQ(DeviceAt(0, 2)->GetUniqueID(), ServiceId(Id(2)));
    EXPECT_EQ(StateAt(0, 2), STATE_FW_REJECTED);
}

TEST_F(ConnectionManagerEvents, DisconnectRemovesTheDeviceAndItsChain) {
    DriverReady(1);
    for (unsigned depth = 1; depth <= 3; ++depth)
        Connect({.id = Id(depth), .depth = depth, .alreadyNotified = true});
    manager_->AddToRejectionList(ServiceId(Id(3)));
    manager_->notifier->TopologyChanges();
    const size_t before = manager_->notifier->TopologyChanges().size();

    auto deepest = DeviceAt(0, 3);
    Disconnect(0, 2);
    EXPECT_EQ(Ctrl()->GetPortAt(0)->GetDevicesCount(), 1u);
    EXPECT_EQ(deepest->GetState(), STATE_DISCONNECTED);
    EXPECT_FALSE(manager_->IsInRejectionList(ServiceId(Id(3))));
    auto changes = manager_->notifier->TopologyChanges();
    // One refresh per disconnected device, deepest first, then the handler's own.
    EXPECT_EQ(changes.size(), before + 3);
    EXPECT_EQ(changes.back(), (RecordingNotifier::TopologyChange{kCtrl, 1u}));
}

TEST_F(ConnectionManagerEvents, DisconnectWithoutARowStillRemovesTheDevice) {
    DriverReady(0);
    Connect({.rejected = true});
    // Level 0 has no row for a disconnection: the miss is logged, the device goes anyway.
    TraceRecorder rec;
    Disconnect(0, 1);
    EXPECT_FALSE(Ctrl()->GetPortAt(0)->HasDeviceAt(1));
    // The mask is still 1 for port 0: a port counts by existing, even after its last device has
    // gone.
    EXPECT_EQ(manager_->notifier->TopologyChanges().back(), (RecordingNotifier::TopologyChange{kCtrl, 1u}));
    // Exactly one entry at warning level or above: the missing row is reported once and removing
    // the device adds no further complaint.
    EXPECT_EQ(rec.CountAtLeast(TRACE_LEVEL_WARNING), 1u) << rec.Dump();
}

TEST_F(ConnectionManagerEvents, DisconnectOfUnknownControllerOrPortOnlyWarns) {
    TraceRecorder rec;
    // Unlike a connect, a disconnect for an unknown controller must not throw, because there is
    // nothing left to undo.
    Disconnect(0, 1);
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_WARNING, kFile, "ConnectionManagerBase::OnDeviceDisconnected",
                        "Device has been disconnected from a controller that doesn't exist"));
    DriverReady(1);
    Disconnect(2, 1);
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_WARNING, kFile, "ConnectionManagerBase::OnDeviceDisconnected",
                        "Device has been disconnected from a port that doesn't exist"));
    // Covers the whole test, so it also shows that a driver-ready response alone sends no topology
    // change.
    EXPECT_TRUE(manager_->notifier->TopologyChanges().empty());
}

TEST_F(ConnectionManagerEvents, ControllerDown) {
    // The service stops when the last controller goes, unless a power cycle is pending, in which
    // case the controller is expected back.
    struct Case {
        const char* name;
        bool otherController;
        bool powerCyclePending;
        bool stops;
    } cases[] = {
        {"last controller: the service stops", false, false, true},
        {"last controller while a power cycle is pending", false, true, false},
        {"another controller stays", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager_->TakeControllers();
        manager_->notifier->TopologyChanges();
        int stops = 0;
        manager_->SetStopServiceCallback([&stops] { ++stops; });
        DriverReady(1);
        if (c.otherController) DriverReady(1, L"ctrl1");
        // Must follow DriverReady, which clears the flag. Set any earlier, the second row would
        // stop the service.
        manager_->SetPowerCyclePending(c.powerCyclePending);
        Connect({.id = Id(1), .port = 0, .depth = 1, .alreadyNotified = true});
        Connect({.id = Id(2), .port = 0, .depth = 2, .alreadyNotified = true});
        Ctrl()->AddPort(2, std::make_shared<Port>());  // a port without devices counts too
        auto chained = DeviceAt(0, 2);
        const size_t before = manager_->notifier->TopologyChanges().size();

        manager_->OnControllerDown(kCtrl);
        EXPECT_FALSE(Ctrl());
        EXPECT_EQ(chained->GetState(), STATE_DISCONNECTED);
        EXPECT_EQ(stops, c.stops ? 1 : 0);
        auto changes = manager_->notifier->TopologyChanges();
        if (c.stops) {
            // Two devices give two refreshes. A stopping service adds no notification for the
            // controller itself.
            EXPECT_EQ(changes.size(), before + 2);  // the devices' refreshes only
        } else {
            // Ports 0 and 2 give 1 + 4 = 0b101. The mask must be gathered before the controller is
            // erased, as its ports are gone afterwards.
            EXPECT_EQ(changes.back(), (RecordingNotifier::TopologyChange{kCtrl, 0b101u}));
        }
    }
}

TEST_F(ConnectionManagerEvents, ControllerDownOfAnUnknownController) {
    // With ctrl1 present, the unknown ctrl0 is not the last controller, so this part tests the
    // failed lookup apart from the stop.
    DriverReady(1, L"ctrl1");
    TraceRecorder rec;
    manager_->OnControllerDown(kCtrl);
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, kFile, "ConnectionManagerBase::OnControllerDown",
                        "Controller doesn't exist in the controllers map"));
    // A notification is sent for an unknown controller too, with an empty port mask.
    EXPECT_EQ(manager_->notifier->TopologyChanges().back(), (RecordingNotifier::TopologyChange{kCtrl, 0u}));

    int stops = 0;
    manager_->SetStopServiceCallback([&stops] { ++stops; });
    manager_->TakeControllers();
    manager_->OnControllerDown(kCtrl);
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, kFile, "ConnectionManagerBase::OnControllerDown",
                        "All controllers are down!"));
    // The stop depends on the map being empty, not on whether the named controller was found in
    // it.
    EXPECT_EQ(stops, 1);
}

TEST_F(ConnectionManagerEvents, ControllerDownErasesTheControllerWhenADeviceFails) {
    DriverReady(0);
    Connect({.rejected = true});  // level 0 has no row for the disconnection
    // The failed disconnection must neither escape from this call nor keep the controller in the
    // map.
    manager_->OnControllerDown(kCtrl);
    EXPECT_FALSE(Ctrl());
}

// Sleep and wake with a level-2 device that the user had been told about.
TEST_F(ConnectionManagerEvents, SleepAndWakeKeepTheUserNotifiedBitsOfAnUnchangedChain) {
    DriverReady(1);
    Connect({.id = Id(1)});
    Connect({.id = Id(2), .port = 1});
    DeviceAt(0, 1)->SetUserNotified(0x3);
    DeviceAt(1, 1)->SetUserNotified(0x1);
    auto old = Ctrl();

    manager_->OnEnterToSx();
    EXPECT_TRUE(manager_->GetControllers().empty());
    EXPECT_EQ(manager_->sender->Operations().back(), "SaveApprovedDevices");
    manager_->OnEnterToSx();  // a second suspend before any controller is back keeps the backup
    manager_->OnExitFromSx();
    EXPECT_EQ(manager_->notifier->InstableCauses(), std::vector<std::uint32_t>{0});

    DriverReady(1);
    EXPECT_NE(Ctrl(), old);
    EXPECT_TRUE(Ctrl()->HasBackupPort(0));
    Connect({.id = Id(1)});             // same device, same place
    Connect({.id = Id(3), .port = 1});  // another device where Id(2) was
    EXPECT_EQ(DeviceAt(0, 1)->GetUserNotified(), 0x3);
    EXPECT_EQ(DeviceAt(1, 1)->GetUserNotified(), 0x0);

    // The backup entry went with the controller's return: a later driver-ready takes nothing.
    manager_->OnControllerDown(kCtrl);
    DriverReady(1);
    EXPECT_FALSE(Ctrl()->HasBackupPort(0));
}

TEST_F(ConnectionManagerEvents, SleepKeepsTheBackupWhenTheSaveFails) {
    DriverReady(1);
    Connect({});
    manager_->sender->saveApprovedDevicesFails = true;
    // The controllers are moved to the backup before the save is tried, so the exception reaches
    // the caller but a later driver-ready still finds the backup.
    EXPECT_THROW(manager_->OnEnterToSx(), std::runtime_error);
    EXPECT_TRUE(manager_->GetControllers().empty());
    DriverReady(1);
    EXPECT_TRUE(Ctrl()->HasBackupPort(0));
}

class ChallengeResponses : public ConnectionManagerEvents {
protected:
    // A level-2 device in the ACL, challenged: returns its raw key.
    void SetUp() override {
        DriverReady(2);
        // The key must be in the ACL before the device connects, because the connect decides the
        // first event. Having the record at level 2 is what leads to a challenge.
        key_ = manager_->Approve(ServiceId(Id(1)), 2);
        Connect({.id = Id(1)});
        ASSERT_EQ(StateAt(0, 1), STATE_CHALLENGE_SENT);
        challenge_.assign(32, 0);
        // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218. All values fit in a byte and differ, so
        // a shifted or shortened challenge would yield another answer.
        for (size_t i = 0; i < 32; ++i) challenge_[i] = static_cast<BYTE>(i * 7 + 1);
        // Replaces the device's challenge with the one that Hmac() uses; both sides must work from
        // the same 32 bytes for the right key to match.
        DeviceAt(0, 1)->SetChallenge(challenge_);
        DeviceAt(0, 1)->SetUserNotified(0x1);
    }
    void Respond(const sx::ChallengeResponse& r) {
        manager_->OnPCIConnectionChallengeResponse(
            kCtrl, *Message<_CHALLENGE_PCI_CONNECTION_RESPONSE>(sx::BuildChallengeResponse(r)));
    }
    // Computes the answer a device holding key_ would give to challenge_. The copy relies on the
    // result being no longer than the 32-byte block; a shorter one would be followed by zeros.
    sx::Block32 Hmac() {
        auto expected = CryptUtl::CalculateChallengeResponse(key_.GetProtectedKey(), challenge_, 32);
        sx::Block32 block{};
        std::copy(expected.begin(), expected.end(), block.begin());
        return block;
    }

    DeviceKey key_;
    std::vector<BYTE> challenge_;
};

TEST_F(ChallengeResponses, RightKeyApprovesTheDevice) {
    Respond({.device = Id(1), .response = Hmac()});
    EXPECT_EQ(StateAt(0, 1), STATE_APPROVED);
    EXPECT_EQ(SenderCount("SendApprovePCIConnection"), 1u);
}

TEST_F(ChallengeResponses, AnythingElseAsksTheUserAgain) {
    sx::Block32 wrong = Hmac();
    wrong[31] ^= 1;
    struct Case {
        const char* name;
        sx::ChallengeResponse response;
        bool dropRecord;
        const char* error;
    } cases[] = {
        {"wrong key", {.device = Id(1), .response = wrong}, false, nullptr},
        {"error flag and no key: the error is reported",
         {.error = true, .noKey = true, .device = Id(1)},
         false,
         "PCI connection challenge response returned with an error flag!"},
        {"no key in the device",
         {.noKey = true, .device = Id(1)},
         false,
         "PCI connection challenge response error: there is no key in the device!"},
        {"ACL record removed meanwhile",
         {.device = Id(1), .response = Hmac()},
         true,
         "PCI connection challenge response for a device that is not in the ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = DeviceAt(0, 1);
        Force(device, STATE_CHALLENGE_SENT);
        device->SetUserNotified(0x1);
        if (c.dropRecord) manager_->Forget(ServiceId(Id(1)));
        TraceRecorder rec;
        Respond(c.response);
        EXPECT_EQ(device->GetState(), STATE_WAITING_FOR_USER);
        EXPECT_EQ(device->GetUserNotified(), 0);
        if (c.error) {
            EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, kFile,
                                "ConnectionManagerBase::OnPCIConnectionChallengeResponse", c.error));
            EXPECT_EQ(rec.CountAtLeast(TRACE_LEVEL_ERROR), 1u) << rec.Dump();
        }
    }
    EXPECT_EQ(SenderCount("SendApprovePCIConnection"), 0u);
}

TEST_F(ConnectionManagerEvents, AddDeviceAndKeyResponse) {
    DriverReady(2);
    Connect({.id = Id(1)});
    auto device = DeviceAt(0, 1);
    for (bool error : {false, true}) {
        Force(device, STATE_KEY_SENT);
        manager_->OnAddDeviceAndKeyResponse(
            kCtrl, *Message<_ADD_DEVICE_AND_KEY_RESPONSE>(sx::BuildDeviceCommandResponse(6, error, Id(1))));
        // Either way the key response decides and the device is approved.
        EXPECT_EQ(device->GetState(), STATE_APPROVED);
    }
    EXPECT_EQ(SenderCount("SendApprovePCIConnection"), 2u);
    EXPECT_THROW(
        manager_->OnAddDeviceAndKeyResponse(
            kCtrl, *Message<_ADD_DEVICE_AND_KEY_RESPONSE>(sx::BuildDeviceCommandResponse(6, false, Id(5)))),
        std::runtime_error);
}

// The response lock and the mailbox turn belong to the connection manager: every controller object,
// also one that replaced another, hands out the same lock.
TEST_F(ConnectionManagerEvents, ResponseLockOutlivesTheControllerObject) {
    DriverReady(1);
    // This reference is used after its controller has been taken away, which is valid because the
    // manager owns the lock. A lock inside the controller would leave it dangling.
    DriverCommandResponseLock& first = Ctrl()->GetResponseLock();
    manager_->TakeControllers();
    DriverReady(1);
    EXPECT_EQ(&Ctrl()->GetResponseLock(), &first);
    // Commands and their answers meet through one lock, whether it is reached by way of a
    // controller or the manager.
    EXPECT_EQ(&manager_->GetResponseLock(), &first);
    EXPECT_EQ(first.TimeoutSeconds(), 60);
    auto turn = manager_->TakeMailboxTurn();
    // Taken while the first turn is still held: a mutex that is not recursive would block here for
    // good, or fail, instead of returning a second owner.
    auto nested = manager_->TakeMailboxTurn();  // one thread may nest its operations
    EXPECT_TRUE(turn.owns_lock() && nested.owns_lock());
}

}  // namespace
