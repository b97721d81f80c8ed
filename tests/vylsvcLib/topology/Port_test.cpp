#include "topology/Port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "fakes/FakeDevices.h"
#include "platform/testing.h"
#include "common/trace_recorder.h"

namespace {

// The two states that the previous-device searches tell apart. The tables also use 2 and 4 as
// states that neither search matches.
constexpr int kStateRejected = 13;
constexpr int kStateSwRejected = 19;

class PortTest : public ::testing::Test {
protected:
    PortTest() : machine_(platform::testing::FreshMachine()) {}

    std::shared_ptr<FakeEPDevice> Add(unsigned depth, UniqueID id = {}) {
        // An empty id is filled from the depth, so devices at different depths get different ids:
        // depth 2 gives {2, 2, 2, 2}.
        if (id.empty()) id = {depth, depth, depth, depth};
        auto device = std::make_shared<FakeEPDevice>(id, depth);
        port_.AddEPDevice(depth, device);
        return device;
    }

    // Declared before port_, so the fresh machine is in place when the port is constructed.
    platform::Machine& machine_;
    Port port_;
};

TEST_F(PortTest, AddOnATakenDepthReplacesAndWarns) {
    TraceRecorder recorder;
    Add(1, {1, 1, 1, 1});
    auto second = Add(1, {2, 2, 2, 2});
    EXPECT_EQ(port_.GetDeviceAt(1), second);
    EXPECT_EQ(port_.GetDevicesCount(), 1u);
    EXPECT_TRUE(
        recorder.Has(TRACE_LEVEL_WARNING, "Port", "Port::AddEPDevice",
                     "Adding a device in depth 1. Slot is already taken, will override existing data"))
        << recorder.Dump();
}

TEST_F(PortTest, MissingDepthsAndPeersFailAsDocumented) {
    TraceRecorder recorder;
    // Removing from an empty depth only warns, while the lookups below throw.
    port_.RemoveDevice(4);
    EXPECT_TRUE(recorder.Has(TRACE_LEVEL_WARNING, "Port", "Port::RemoveDevice",
                             "Trying to remove a device at position 4 which doesn't exist"));
    try {
        port_.GetDeviceAt(3);
        // Reached only if the call returns normally. The try block is used because the message
        // text is checked as well as the type.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to get a device at position which doesn't exist");
    }
    // The logged text names the position, 3, while the thrown text above leaves it out.
    EXPECT_TRUE(recorder.Has(TRACE_LEVEL_ERROR, "Port", "Port::GetDeviceAt",
                             "Trying to get a device at position 3 which doesn't exist"));
    try {
        port_.GetDevice({9, 9, 9, 9});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Called GetDevice() with a UUID that doesn't exist in the port");
    }
    try {
        port_.getP2PDevice();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "getP2PDevice failed: P2P device doesn't exist in port");
    }
    EXPECT_THROW(port_.Reserved1(), std::logic_error);
    EXPECT_THROW(port_.Reserved2(), std::logic_error);
}

TEST_F(PortTest, LookupsByIdentityNeverFindThePeer) {
    auto device = Add(2, {5, 6, 7, 8});
    auto peer = std::make_shared<FakeP2PDevice>(UniqueID{1, 1, 1, 1});
    port_.SetP2PDevice(peer);
    EXPECT_TRUE(port_.ContainsDevice({5, 6, 7, 8}));
    EXPECT_EQ(port_.GetDevice({5, 6, 7, 8}), std::shared_ptr<IDevice>(device));
    // The peer is already set here, so a false result shows that the search by id covers the chain
    // only.
    EXPECT_FALSE(port_.ContainsDevice({1, 1, 1, 1}));
    EXPECT_EQ(port_.getP2PDevice(), std::shared_ptr<IP2PDevice>(peer));

    port_.ClearDevices();
    EXPECT_EQ(port_.GetDevicesCount(), 0u);
    EXPECT_TRUE(port_.HasP2PDevice());  // clearing the chain keeps the peer
    port_.RemoveP2PDevice();
    EXPECT_FALSE(port_.HasP2PDevice());
}

TEST_F(PortTest, IsNewInChainAppliesTheTwoSecondRule) {
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned, int>> devices;  // depth, connect-time offset in seconds
        std::int64_t timeOffset;                        // the driver-ready time, as an offset
        unsigned depth;
        bool expected;
    } cases[] = {
        {"depth 1, 2 s after driver ready", {{1, 2}}, 0, 1, false},
        {"depth 1, 3 s after driver ready", {{1, 3}}, 0, 1, true},
        {"depth 1, 3 s before driver ready", {{1, -3}}, 0, 1, true},
        {"only device at depth 3 compares with the time", {{3, 1}}, 0, 3, false},
        {"only device at depth 3, far from the time", {{3, 100}}, 0, 3, true},
        {"depth 2, 2 s after depth 1", {{1, 0}, {2, 2}}, -100, 2, false},
        {"depth 2, 3 s after depth 1", {{1, 0}, {2, 3}}, 0, 2, true},
        {"gap above the device counts as changed", {{1, 0}, {3, 0}}, 0, 3, true},
    };
    for (const auto& c : cases) {
        Port port;
        const std::int64_t base = 1'700'000'000;
        for (auto [depth, offset] : c.devices) {
            auto device = std::make_shared<FakeEPDevice>(UniqueID{depth}, depth);
            device->SetConnectTime(base + offset);
            port.AddEPDevice(depth, device);
        }
        EXPECT_EQ(port.IsNewInChain(base + c.timeOffset, c.depth), c.expected) << c.name;
        EXPECT_EQ(port.GetDevicesCount(), c.devices.size()) << c.name << ": the lookup added an entry";
    }
}

TEST_F(PortTest, IsNewInChainLogsOnlyAChangeAndThrowsForAnEmptyDepth) {
    Add(1)->SetConnectTime(100);
    TraceRecorder recorder;
    // 101 is 1 second from the connect time of 100 and gives false, 200 is 100 seconds away and
    // gives true. Only the second call may log, hence the count of 1.
    EXPECT_FALSE(port_.IsNewInChain(101, 1));
    EXPECT_TRUE(port_.IsNewInChain(200, 1));
    EXPECT_EQ(recorder.Count(TRACE_LEVEL_INFORMATION, "Port", "Port::IsNewInChain",
                             "The device in position 1 changed the chain"),
              1u)
        << recorder.Dump();
    try {
        port_.IsNewInChain(100, 7);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "There is no device at depth 7");
    }
}

TEST_F(PortTest, PreviousDeviceSearches) {
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned, int>> devices;  // depth, state
        unsigned depth;
        bool rejected;
        bool swRejected;
    } cases[] = {
        {"depth 1 has no previous device", {{1, kStateRejected}}, 1, false, false},
        {"rejected at depth 1, gap at 2, device at 3", {{1, kStateRejected}, {3, 2}}, 3, true, false},
        {"service-rejected at 1, gap at 2, device at 3", {{1, kStateSwRejected}, {3, 2}}, 3, false, false},
        {"service-rejected two steps up", {{1, kStateSwRejected}, {2, 4}, {3, 2}}, 3, false, true},
        {"rejected search needs no device at the depth", {{1, 4}, {2, kStateRejected}}, 3, true, false},
        {"service-rejected search needs a device at the depth",
         {{1, kStateSwRejected}, {2, 4}},
         3,
         false,
         false},
        {"the device itself does not count", {{1, 4}, {2, kStateSwRejected}}, 2, false, false},
    };
    for (const auto& c : cases) {
        Port port;
        for (auto [depth, state] : c.devices) {
            auto device = std::make_shared<FakeEPDevice>(UniqueID{depth}, depth);
            device->SetState(state);
            port.AddEPDevice(depth, device);
        }
        EXPECT_EQ(port.IsPreviousDeviceRejected(c.depth), c.rejected) << c.name;
        EXPECT_EQ(port.IsPreviousDeviceSwRejected(c.depth), c.swRejected) << c.name;
    }
}

}  // namespace
