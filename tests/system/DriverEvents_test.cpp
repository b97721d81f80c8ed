// Driver events end to end: the simulated firmware raises its messages through the simulated bus
// driver as WMI events; the service's sinks dispatch them to the connection manager, whose state
// machines answer through the command sender's WMI writes, which the driver hands back to the
// firmware. The firmware checks every message it gets; no test may leave a violation.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "keys/AclDevice.h"
#include "topology/ConnectionManagerFactory.h"
#include "keys/CryptUtl.h"
#include "core/DetachedThreads.h"
#include "keys/DeviceKey.h"
#include "topology/IController.h"
#include "topology/IEPDevice.h"
#include "topology/IPort.h"
#include "statemachine/StateMachine.h"
#include "SystemFixture.h"
#include "driver/WindowsControllerCommandSender.h"
#include "common/trace_recorder.h"
#include "platform/com.h"
#include "platform/testing.h"
#include "xlbus/BusDriver.h"

namespace {

using namespace systemtest;

class DriverEvents : public SystemFixture {};

TEST_F(DriverEvents, LevelOneUserApprovalTunnelsTheChainInOrder) {
    sx::Firmware& fw = Start(1);
    auto controller = manager->FindController(kCtrl);
    ASSERT_TRUE(controller);
    EXPECT_TRUE(manager->IsDriverReady());
    EXPECT_EQ(controller->GetSecurityLevel(), 1u);

    fw.Plug(0, Dock(1));
    fw.Plug(0, Dock(2));
    Idle();
    EXPECT_EQ(StateAt(0, 1), STATE_WAITING_FOR_USER);
    EXPECT_EQ(StateAt(0, 2), STATE_PREV_NOT_TUNNELED);
    EXPECT_EQ(At(0, 2)->GetModelName(), L"Dock 2");

    // The user approves the second device first: it waits for its predecessor.
    Decide(2, USER_APPROVED_ONCE);
    EXPECT_EQ(StateAt(0, 2), STATE_PREV_NOT_TUNNELED_APPROVED);
    EXPECT_TRUE(fw.Commands().empty());

    // Approving the first sends its approve command; the firmware's answer tunnels it, and the
    // device behind it is approved in turn.
    Decide(1, USER_APPROVED_ONCE);
    EXPECT_EQ(Codes(fw), (std::vector<std::uint8_t>{4, 4}));
    EXPECT_EQ(fw.Commands()[0].command.device, Id(1));
    EXPECT_EQ(fw.Commands()[1].command.device, Id(2));
    EXPECT_TRUE(fw.IsTunneled(0, 1));
    EXPECT_TRUE(fw.IsTunneled(0, 2));
    EXPECT_EQ(StateAt(0, 1), STATE_TUNNELED);
    EXPECT_EQ(StateAt(0, 2), STATE_TUNNELED);
    EXPECT_EQ(manager->notifier->TopologyChanges().back(), (RecordingNotifier::TopologyChange{kCtrl, 1u}));
}

TEST_F(DriverEvents, LevelTwoChallenge) {
    struct Case {
        const char* name;
        std::optional<sx::Block32> deviceKey;
        bool tunneled;
    } cases[] = {
        {"the key of the ACL record", Key(1), true},
        {"another key", Key(2), false},
        {"no key in the device", std::nullopt, false},
    };
    sx::Firmware& fw = Start(2);
    std::uint32_t n = 10;
    unsigned port = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        Approve(n, 2, Key(1));
        fw.Plug(port, Dock(n, c.deviceKey));
        Idle();
        auto device = At(port, 1);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->GetChallenge().size(), 32u);
        EXPECT_EQ(fw.IsTunneled(port, 1), c.tunneled);
        EXPECT_EQ(device->GetState(), c.tunneled ? STATE_TUNNELED : STATE_WAITING_FOR_USER);
        EXPECT_EQ(fw.Commands().back().command.code, c.tunneled ? 4 : 5);
        if (!c.tunneled) {
            EXPECT_EQ(device->GetUserNotified(), 0);
        }
        ++port;
    }
    EXPECT_TRUE(trace().HasText("PCI connection challenge response error: there is no key in the device!"));
}

TEST_F(DriverEvents, AddDeviceAndKeyThenTheChallengePasses) {
    sx::Firmware& fw = Start(2);
    fw.Plug(0, Dock(1));
    Idle();
    ASSERT_EQ(StateAt(0, 1), STATE_WAITING_FOR_USER);

    // Connect always: a new key in the ACL, written to the driver's registry key, and to the
    // firmware, which stores it in the device; the key response approves the device.
    Decide(1, USER_APPROVED_ALWAYS);
    EXPECT_EQ(Codes(fw), (std::vector<std::uint8_t>{6, 4}));
    EXPECT_EQ(StateAt(0, 1), STATE_TUNNELED);
    auto record = manager->GetAclEntry(ServiceId(1));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->GetApprovedSecurityLevel(), 2u);
    SecureBuffer raw;
    record->GetKey().getDecryptedKey(raw);
    const std::optional<sx::Block32> stored = fw.StoredKey(0, 1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()),
              std::vector<std::uint8_t>(stored->begin(), stored->end()));
    ASSERT_FALSE(bus->EndpointWrites().empty());
    EXPECT_EQ(bus->EndpointWrites().back().key, L"Devices\\" + ServiceId(1).ToString());

    // Plugged again, the device proves it holds the key.
    fw.Unplug(0, 1);
    Idle();
    EXPECT_EQ(StateAt(0, 1), -1);
    fw.Plug(0, Dock(1, stored));
    Idle();
    EXPECT_EQ(Codes(fw), (std::vector<std::uint8_t>{6, 4, 5, 4}));
    EXPECT_EQ(StateAt(0, 1), STATE_TUNNELED);
}

TEST_F(DriverEvents, DisconnectOfAChainRemovesItWhole) {
    sx::Firmware& fw = Start(1);
    for (std::uint32_t n = 1; n <= 3; ++n) {
        Approve(n, 1);
        fw.Plug(1, Dock(n));
        Idle();
    }
    for (unsigned depth = 1; depth <= 3; ++depth) EXPECT_EQ(StateAt(1, depth), STATE_TUNNELED) << depth;
    auto deepest = At(1, 3);

    const size_t before = manager->notifier->TopologyChanges().size();
    fw.Unplug(1, 1);
    Idle();
    EXPECT_EQ(manager->FindController(kCtrl)->GetPortAt(1)->GetDevicesCount(), 0u);
    EXPECT_EQ(deepest->GetState(), STATE_DISCONNECTED);
    EXPECT_THROW(manager->GetDevice(ServiceId(3)), std::runtime_error);
    EXPECT_EQ(manager->notifier->TopologyChanges().size(), before + 4);  // three devices and the handler
    EXPECT_EQ(manager->notifier->TopologyChanges().back(), (RecordingNotifier::TopologyChange{kCtrl, 2u}));
}

TEST_F(DriverEvents, ControllerDownStopsTheServiceUnlessAPowerCycleIsPending) {
    int stops = 0;
    manager->SetStopServiceCallback([&stops] { ++stops; });
    sx::Firmware& fw = Start(1);
    Approve(1, 1);
    fw.Plug(0, Dock(1));
    Idle();

    // A settings change is under way: the controller's going down is a topology change.
    manager->SetPowerCyclePending(true);
    bus->StopController(kCtrl);
    Idle();
    EXPECT_FALSE(manager->FindController(kCtrl));
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(manager->notifier->TopologyChanges().back(), (RecordingNotifier::TopologyChange{kCtrl, 1u}));

    // It comes back: the pending flag goes with its driver-ready response; the next down stops.
    Start(1);
    EXPECT_FALSE(manager->IsPowerCyclePending());
    ASSERT_TRUE(manager->FindController(kCtrl));
    const size_t changes = manager->notifier->TopologyChanges().size();
    bus->StopController(kCtrl);
    Idle();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(manager->notifier->TopologyChanges().size(), changes);
    EXPECT_TRUE(trace().HasText("All controllers are down!"));
    manager->SetStopServiceCallback({});
}

TEST_F(DriverEvents, SleepAndWakeKeepTheUserNotifiedBitsOfAnUnchangedChain) {
    sx::Firmware& fw = Start(1);
    Approve(1, 1);
    fw.Plug(0, Dock(1));  // approved and tunneled
    fw.Plug(1, Dock(2));  // waiting for the user
    Idle();
    ASSERT_EQ(StateAt(0, 1), STATE_TUNNELED);
    ASSERT_EQ(StateAt(1, 1), STATE_WAITING_FOR_USER);
    At(0, 1)->SetUserNotified(0x3);
    At(1, 1)->SetUserNotified(0x1);
    auto before = manager->FindController(kCtrl);

    manager->OnEnterToSx();
    EXPECT_EQ(fw.MailboxCommands(), std::vector<std::uint32_t>{5});
    EXPECT_TRUE(manager->GetControllers().empty());
    fw.Suspend();
    fw.Resume();
    manager->OnExitFromSx();
    Idle();

    auto after = manager->FindController(kCtrl);
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    EXPECT_EQ(StateAt(0, 1), STATE_TUNNELED);  // reported as already approved
    EXPECT_EQ(StateAt(1, 1), STATE_WAITING_FOR_USER);
    EXPECT_EQ(At(0, 1)->GetUserNotified(), 0x3);
    EXPECT_EQ(At(1, 1)->GetUserNotified(), 0x1);
    EXPECT_EQ(manager->notifier->InstableCauses(), std::vector<std::uint32_t>{0});
}

// Every kind of malformed message the dispatch rejects, from the firmware itself: each is dropped
// with a log line and the service goes on working.
TEST_F(DriverEvents, MalformedMessagesAreDroppedAndTheServiceGoesOn) {
    sx::Firmware& fw = Start(1);
    sx::DeviceConnected connected;
    connected.vendor = "Kelvo";
    connected.model = "Dock";
    connected.device = Id(9);
    sx::Words vendorPastEnd = sx::BuildDeviceConnected(connected);
    vendorPastEnd[6] = (vendorPastEnd[6] & ~0xFFu) | 120u;
    sx::Words badVendorType = sx::BuildDeviceConnected(connected);
    badVendorType[6] = (badVendorType[6] & ~0xFF00u) | (7u << 8);
    const sx::XDomainHeader xd{.route = 3ULL << 32, .sequence = 0, .type = 0};
    sx::Words foreign = sx::BuildXdReadRequest(xd, Id(1), Id(2), 0);
    foreign[4] ^= 1;
    sx::Words readResponse = sx::BuildXdReadResponse(xd, Id(1), Id(2), 0, 2, 1, {1, 2});
    readResponse[2] = (readResponse[2] & ~0x3Fu) | 40u;
    const std::vector<std::pair<std::uint32_t, sx::Bytes>> messages = {
        {12, {}},                                                      // nothing at all
        {12, {0, 0, 0, 3, 0, 0}},                                      // not whole words
        {12, sx::Encode({3})},                                         // driver ready of 8 bytes
        {12, sx::Encode({4, 1, 2, 3})},                                // approve response of 20 bytes
        {12, sx::Encode({5, 1, 2, 3, 4, 0})},                          // challenge response of 28 bytes
        {12, sx::Encode({6, 1, 2})},                                   // add-key response of 16 bytes
        {12, sx::Encode({16})},                                        // inter-domain approval of 8 bytes
        {12, sx::Encode({0x42, 0})},                                   // unknown response code
        {10, sx::Encode({3, 1, 2, 3, 4, 0x110000})},                   // connected without names
        {10, sx::Encode(vendorPastEnd)},                               // a name record past the end
        {10, sx::Encode(badVendorType)},                               // a name record of another type
        {10, sx::Encode({4})},                                         // disconnected of 8 bytes
        {10, sx::Encode({4, 0})},                                      // disconnected from link 0
        {10, sx::Encode(sx::Words(10, 6))},                            // inter-domain connected of 44 bytes
        {10, sx::Encode({7})},                                         // inter-domain disconnected of 8 bytes
        {10, sx::Encode({9, 0})},                                      // unknown notification code
        {1, sx::Encode({0, 0, 0x3F})},                                 // register answer of 16 bytes
        {6, sx::Encode({0, 3, 0, 0x0ED738B6})},                        // XDomain request without its type
        {6, sx::Encode(foreign)},                                      // another protocol
        {6, sx::Encode(sx::BuildXdReadRequest(xd, Id(1), Id(2), 0))},  // from a peer the port does not have
        {7, sx::Encode(readResponse)},                                 // more data announced than held
        {7,
         sx::Encode({0, 3, 0, 0x0ED738B6, 0xBB40FF42, 0xE290C297, 0x07FFB2C0, 7})},  // error response of 36
        {99, sx::Encode({3, 0})},                                                    // unknown message type
    };
    for (const auto& [pdf, wire] : messages) fw.InjectToHost(pdf, wire);
    Idle();
    for (const auto& [number, port] : manager->FindController(kCtrl)->GetPorts())
        EXPECT_EQ(port->GetDevicesCount(), 0u) << number;
    EXPECT_GE(trace().CountAtLeast(TRACE_LEVEL_WARNING), messages.size());

    // A message with a wrong checksum is handled like any other; the service goes on.
    sx::Bytes wrongChecksum = sx::Encode(sx::BuildDeviceConnected(connected));
    wrongChecksum.back() ^= 0xFF;
    fw.InjectToHost(10, wrongChecksum);
    Idle();
    EXPECT_EQ(StateAt(0, 1), STATE_WAITING_FOR_USER);
    fw.Plug(1, Dock(1));
    Idle();
    EXPECT_EQ(StateAt(1, 1), STATE_WAITING_FOR_USER);
    Decide(1, USER_APPROVED_ONCE);
    EXPECT_TRUE(fw.IsTunneled(1, 1));
}

}  // namespace
