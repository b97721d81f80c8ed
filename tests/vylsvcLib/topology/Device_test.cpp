/*
 * Builds endpoint devices from hand-made connect notifications and checks what they derive from
 * them: names, port number, and warning and error bits. The state they inherit is tested on a
 * FakeEPDevice, which needs no message. A device knows its controller only by id and reaches it,
 * like the command sender, through the connection manager in the process-wide factory. The fixture
 * therefore installs a new manager for each test, and a test that needs a live chain has to store
 * a controller there first.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "topology/ConnectionManagerFactory.h"
#include "topology/Controller.h"
#include "topology/EPDevice.h"
#include "topology/Port.h"
#include "core/TimeUtils.h"
#include "fakes/FakeDevices.h"
#include "fakes/MessageBuilders.h"
#include "fakes/TestConnectionManager.h"
#include "platform/testing.h"
#include "common/trace_recorder.h"

namespace {

class DeviceTest : public ::testing::Test {
protected:
    DeviceTest() {
        platform::testing::FreshMachine();
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager_);
    }
    ~DeviceTest() override { ConnectionManagerFactory::Reset(); }

    // The manager takes ownership of its own copy. The settings have to be in place before Make,
    // so that the device is built under them.
    void UseSettings(ControllerSettings settings) {
        manager_->SetControllerSettings(std::make_unique<ControllerSettings>(settings));
    }
    // The defaults describe the plain case: security level 1 and no trouble with the device before
    // it. The last two flags reach the constructor unchanged, and WarningAndErrorBits shows how
    // they combine.
    std::shared_ptr<EPDevice> Make(const testmsg::DeviceConnected& fields, unsigned level = 1,
                                   bool prevSw = false, bool prev = false) {
        return std::make_shared<EPDevice>(L"ctrl", level, fields.Message(), prevSw, prev);
    }

    std::shared_ptr<TestConnectionManager> manager_ = std::make_shared<TestConnectionManager>();
};

TEST_F(DeviceTest, NewDeviceStartsInTheInitialState) {
    // Reading the clock on both sides gives a range for the connect time; an exact comparison
    // would fail whenever the clock ticked in between.
    const std::int64_t before = CurrentTime64();
    FakeEPDevice device({1, 2, 3, 4}, 2, 1, L"c", 1);
    EXPECT_EQ(device.GetState(), 2);
    EXPECT_EQ(device.GetWarnings(), 0);
    EXPECT_EQ(device.GetErrors(), 0);
    EXPECT_EQ(device.GetUserNotified(), 0);
    EXPECT_EQ(device.GetReserved(), 0);
    EXPECT_TRUE(device.GetChallenge().empty());
    EXPECT_GE(device.GetConnectTime(), before);
    EXPECT_LE(device.GetConnectTime(), CurrentTime64());
    EXPECT_THROW(device.Reserved1(), std::logic_error);
    EXPECT_THROW(device.Reserved2(), std::logic_error);
    EXPECT_THROW(device.Reserved3(), std::logic_error);

    device.SetChallenge({1, 2, 3});
    EXPECT_EQ(device.GetChallenge(), (std::vector<std::uint8_t>{1, 2, 3}));
    // SetUserNotified replaces the value and AddUserNotified adds to it: 0x10 followed by 0x01
    // gives 0x11.
    device.SetUserNotified(0x10);
    device.AddUserNotified(0x01);
    EXPECT_EQ(device.GetUserNotified(), 0x11);
}

TEST_F(DeviceTest, TunneledOnlyInStateFour) {
    FakeEPDevice device({1}, 1);
    for (int state = 0; state <= 19; ++state) {
        device.SetState(state);
        EXPECT_EQ(device.IsTunneled(), state == 4) << state;
    }
}

TEST_F(DeviceTest, UserDecisionIsOnlyLogged) {
    FakeEPDevice device({1}, 1);
    TraceRecorder recorder;
    // 0, 1 and 2 are the known decisions, and 7 stands for any other number, which is logged as an
    // error and doesn't throw.
    for (int decision : {0, 1, 2, 7}) device.SetUserDecision(decision);
    for (const char* text : {"SetUserDecision: USER_REJECT", "SetUserDecision: USER_CONNECT_ONE",
                             "SetUserDecision: USER_CONNECT_ALWAYS"})
        EXPECT_TRUE(recorder.Has(TRACE_LEVEL_INFORMATION, "DeviceBase", "DeviceBase::SetUserDecision", text))
            << text;
    EXPECT_TRUE(recorder.Has(TRACE_LEVEL_ERROR, "DeviceBase", "DeviceBase::SetUserDecision",
                             "Unknown user decision"));
    // Still the initial state: recording a decision doesn't move the device on.
    EXPECT_EQ(device.GetState(), 2);
}

TEST_F(DeviceTest, EndpointTakesItsFieldsFromTheNotification) {
    testmsg::DeviceConnected fields;
    fields.id = {0xa, 0xb, 0xc, 0xd};
    fields.depth = 3;
    fields.devicePower = 2;
    fields.securityCapability = 1;
    fields.route0 = 0x12;
    fields.route1 = 0x34;
    fields.firstDepth = true;
    fields.vendor = "Vendor\xe9";
    fields.model = "Model X";
    // Links are counted from 1 and two belong to each port, so the port is (link - 1) / 2: links 1
    // and 2 give 0, links 3 and 4 give 1. Only the first pair names its type, and the others take
    // it from there.
    for (auto [link, port] : {std::pair{1u, 0u}, {2u, 0u}, {3u, 1u}, {4u, 1u}}) {
        fields.link = link;
        auto device = Make(fields);
        EXPECT_EQ(device->GetPortNumber(), port) << link;
        EXPECT_EQ(device->GetDepth(), 3u);
        // For an endpoint the position in the chain is simply its depth.
        EXPECT_EQ(device->GetPositionInChain(), 3u);
        EXPECT_EQ(device->GetUniqueID(), UniqueID({0xa, 0xb, 0xc, 0xd}));
        EXPECT_EQ(device->GetControllerId(), L"ctrl");
        EXPECT_EQ(device->GetDevicePower(), 2u);
        EXPECT_EQ(device->GetSecurityCapability(), 1u);
        EXPECT_EQ(device->GetByte20(), 0x12);
        EXPECT_EQ(device->GetByte21(), 0x34);
        EXPECT_TRUE(device->GetFlagBit8());
        EXPECT_TRUE(device->GetFlagBit14());
        EXPECT_EQ(device->GetVendorName(), L"Vendor\u00e9");  // widened byte by byte
        EXPECT_EQ(device->GetModelName(), L"Model X");
    }
}

TEST_F(DeviceTest, EmptyNamesGetTheirDefaultsAndWrongRecordTypesFail) {
    testmsg::DeviceConnected fields;
    fields.vendor = "";
    fields.model = "";
    auto device = Make(fields);
    EXPECT_EQ(device->GetVendorName(), L"Unknown Vendor");
    EXPECT_EQ(device->GetModelName(), L"Veyralink Device");

    fields.vendor = std::string(8, 'v');  // a vendor record of length 10: the model record at byte 34
    fields.model = "M";
    // The model is found right after a vendor record of another length, so its place must be
    // worked out from that record and can't be fixed.
    EXPECT_EQ(Make(fields)->GetModelName(), L"M");

    TraceRecorder recorder;
    // Each case spoils one record only. In the first the model type 2 is right and the vendor type
    // 2 is wrong; in the second the vendor type 1 is right and the model type 1 is wrong.
    for (auto [vendorType, modelType, text] : {std::tuple{2, 2, "Invalid vendor name structure value!"},
                                               {1, 1, "Invalid model name structure value!"}}) {
        fields.vendorType = static_cast<std::uint8_t>(vendorType);
        fields.modelType = static_cast<std::uint8_t>(modelType);
        // The constructor itself throws, so a malformed notification leaves no half-built device
        // behind. The same text goes to the trace first.
        try {
            Make(fields);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
        EXPECT_TRUE(recorder.Has(TRACE_LEVEL_ERROR, "EPDevice", "EPDevice::EPDevice", text))
            << recorder.Dump();
    }
}

// Each row changes a few inputs from a harmless device and names the bits that must result. The
// comparison covers the whole byte, so a bit that appears where it shouldn't fails the row as
// well.
TEST_F(DeviceTest, WarningAndErrorBits) {
    struct Case {
        const char* name;
        ControllerSettings settings;  // CertifiedOnly, OverrideFirstDepth, AllowDockAnyDepth
        // An uncertified device gets warning 1 when CertifiedOnly is off, rejected or not. With
        // CertifiedOnly on, a rejected one gets error 0x01 instead. A dock is judged by depth:
        // rejected at depth 2 it gets 0x08, and at depth 1 nothing, although it is uncertified in
        // both rows.
        bool certified, dock, firstDepth, rejected;
        // A first-depth device matters only below depth 1: rejected with the override off it gets
        // error 0x02, and accepted with the override on it gets warning 0x02. Level 2 with
        // capability 1 gives error 0x10, but not when the firmware has already rejected the
        // device.
        unsigned depth, capability, level;
        // The second flag alone gives error 0x20, and both together give 0x04 in place of 0x20,
        // not in addition to it.
        bool prevSw, prev;
        std::uint8_t warnings, errors;
    } cases[] = {
        {"certified, nothing to say",
         {true, true, false},
         true,
         false,
         false,
         false,
         1,
         2,
         1,
         false,
         false,
         0,
         0},
        {"uncertified, CertifiedOnly off",
         {false, true, false},
         false,
         false,
         false,
         false,
         1,
         2,
         1,
         false,
         false,
         1,
         0},
        {"uncertified and rejected, CertifiedOnly off",
         {false, true, false},
         false,
         false,
         false,
         true,
         1,
         2,
         1,
         false,
         false,
         1,
         0},
        {"uncertified rejected, CertifiedOnly on",
         {true, true, false},
         false,
         false,
         false,
         true,
         1,
         2,
         1,
         false,
         false,
         0,
         0x01},
        {"dock rejected deep, AllowDockAnyDepth off",
         {true, true, false},
         false,
         true,
         false,
         true,
         2,
         2,
         1,
         false,
         false,
         0,
         0x08},
        {"dock rejected at depth 1",
         {true, true, false},
         false,
         true,
         false,
         true,
         1,
         2,
         1,
         false,
         false,
         0,
         0},
        {"first-depth rejected deep, override off",
         {true, false, false},
         true,
         false,
         true,
         true,
         2,
         2,
         1,
         false,
         false,
         0,
         0x02},
        {"first-depth deep, override on",
         {true, true, false},
         true,
         false,
         true,
         false,
         2,
         2,
         1,
         false,
         false,
         0x02,
         0},
        {"first-depth at depth 1", {true, true, false}, true, false, true, true, 1, 2, 1, false, false, 0, 0},
        {"level 2, capability 2",
         {true, true, false},
         true,
         false,
         false,
         false,
         1,
         2,
         2,
         false,
         false,
         0,
         0},
        {"level 2, capability 1",
         {true, true, false},
         true,
         false,
         false,
         false,
         1,
         1,
         2,
         false,
         false,
         0,
         0x10},
        {"level 2, capability 1, rejected",
         {true, true, false},
         true,
         false,
         false,
         true,
         1,
         1,
         2,
         false,
         false,
         0,
         0},
        {"both previous flags", {true, true, false}, true, false, false, false, 2, 2, 1, true, true, 0, 0x04},
        {"previous rejected", {true, true, false}, true, false, false, false, 2, 2, 1, false, true, 0, 0x20},
    };
    for (const auto& c : cases) {
        UseSettings(c.settings);
        testmsg::DeviceConnected fields;
        fields.certified = c.certified;
        fields.dock = c.dock;
        fields.firstDepth = c.firstDepth;
        fields.rejectedByFirmware = c.rejected;
        fields.depth = c.depth;
        fields.securityCapability = c.capability;
        auto device = Make(fields, c.level, c.prevSw, c.prev);
        EXPECT_EQ(device->GetWarnings(), c.warnings) << c.name;
        EXPECT_EQ(device->GetErrors(), c.errors) << c.name;
    }
}

// Level 2 needs a capability of exactly 2, so even 3 doesn't qualify. The other levels are
// supported whatever the capability.
TEST_F(DeviceTest, SecurityLevelSupportAndPreviousRejectedMark) {
    testmsg::DeviceConnected fields;
    for (unsigned capability = 0; capability < 4; ++capability) {
        fields.securityCapability = capability;
        auto device = Make(fields);
        for (unsigned level = 0; level < 4; ++level)
            EXPECT_EQ(device->IsSecurityLevelSupported(level), level != 2 || capability == 2)
                << level << capability;
    }
    auto device = Make(fields);
    // Starting from 0x20 shows that the mark is added and doesn't overwrite: 0x20 with 0x04 makes
    // 0x24. IsSwRejected stays false, so it doesn't follow from these error bits.
    device->SetErrors(0x20);
    device->MarkPreviousRejected();
    EXPECT_EQ(device->GetErrors(), 0x24);
    EXPECT_FALSE(device->IsSwRejected());
}

TEST_F(DeviceTest, FirmwareRequestsGoThroughTheCommandSender) {
    auto device = Make({});
    // Neither call returns a result here; what they did can be seen only in the sender's record,
    // in the order of the calls.
    device->Apprrove();
    device->SendChallenge();
    EXPECT_EQ(manager_->sender->Operations(),
              (std::vector<std::string>{"SendApprovePCIConnection", "SendChallengePCIConnection"}));
    EXPECT_EQ(manager_->sender->Calls()[0].device, device->GetUniqueID());
}

TEST_F(DeviceTest, PreviousDeviceComesFromTheLiveTopology) {
    auto controller =
        std::make_shared<Controller>(L"ctrl", std::make_shared<const ControllerDetails>(L"1.0", L"", 1u));
    auto port = std::make_shared<Port>();
    // Port 1 is where link 3, used by the devices below, belongs. The controller is stored under
    // the same id the devices carry, which is how they find it.
    controller->AddPort(1, port);
    manager_->StoreController(controller);

    testmsg::DeviceConnected fields;
    fields.link = 3;
    fields.depth = 1;
    auto first = Make(fields);
    TraceRecorder recorder;
    try {
        // At depth 1 there is no device before this one, so asking is treated as an error and not
        // answered with an empty pointer.
        first->GetPreviousDevice();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tried to get the previous device of the first device in chain");
    }
    EXPECT_TRUE(recorder.Has(TRACE_LEVEL_ERROR, "EPDevice", "EPDevice::GetPreviousDevice",
                             "Tried to get the previous device of the first device in chain"));

    fields.depth = 3;
    auto third = Make(fields);
    EXPECT_THROW(third->GetPreviousDevice(), std::runtime_error);  // nothing at depth 2
    fields.depth = 2;
    auto second = Make(fields);
    // The third device was built before this one was added and still finds it, because the
    // neighbour at depth 3 - 1 = 2 is looked up at each call and not remembered from construction.
    port->AddEPDevice(2, second);
    EXPECT_EQ(third->GetPreviousDevice(), std::shared_ptr<IEPDevice>(second));

    // With the controller gone the lookup by id fails, and GetPreviousDevice lets that exception
    // through. It is an out_of_range, which is not a runtime_error, so a handler for the errors
    // above wouldn't catch it.
    manager_->EraseController(L"ctrl");
    try {
        third->GetPreviousDevice();
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
}

}  // namespace
