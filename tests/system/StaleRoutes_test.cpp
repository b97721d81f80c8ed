// Decisions while devices move along a chain: a command for a device leaves with the route of the
// place the device holds in the topology, never with one it held before.
#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "SystemFixture.h"
#include "WMI/ServedClasses.h"

namespace systemtest {
namespace {

using StaleRoutes = SystemFixture;

// A decision that found the device just before a driver-ready response released the controller
// (and the device object with it) reaches the object after the device moved up the chain: nothing
// goes out with the place it held.
TEST_F(StaleRoutes, AReleasedDeviceObjectSendsNothing) {
    sx::Firmware& fw = Start(1);
    fw.Plug(0, Dock(1));
    Idle();
    Decide(1, USER_APPROVED_ONCE);
    fw.Plug(0, Dock(2));
    Idle();
    std::shared_ptr<IEPDevice> found = At(0, 2);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->GetState(), STATE_WAITING_FOR_USER);

    fw.Start();
    Idle();
    fw.Unplug(0, 1);
    fw.Plug(0, Dock(2));
    Idle();
    found->OnEventArrive(USER_APPROVED_ONCE);
    Idle();
    EXPECT_EQ(Codes(fw), std::vector<std::uint8_t>{4});
    EXPECT_TRUE(trace().Has(TRACE_LEVEL_WARNING, "StateMachineActions",
                            "StateMachine::CommonActions::SendApprovedDeviceToDriverAction",
                            "Device on port 0, Depth 2 is no longer in the topology; no approval is sent"));
}

TEST_F(StaleRoutes, DecisionsWhileADeviceMovesFromDepthTwoToDepthOne) {
    sx::Firmware& fw = Start(1);
    std::atomic<bool> done{false};
    // The firmware never moves ahead of the service while a client decides: a change waits for the
    // decisions under way, and the service has taken it in before the next decision.
    std::shared_mutex firmwareTurn;
    auto change = [&](auto&& step) {
        std::unique_lock<std::shared_mutex> lock(firmwareTurn);
        Idle();
        step();
        Idle();
    };
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            while (!done.load()) {
                try {
                    for (auto& o : Kelvo_WMI::Device::GetAll()) {
                        std::shared_lock<std::shared_mutex> lock(firmwareTurn);
                        dynamic_cast<Device_impl&>(*o).UserDecision(1);
                    }
                    std::this_thread::yield();
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (int round = 0; round < 10; ++round) {
        change([&] {
            fw.Plug(0, Dock(1));
            fw.Plug(0, Dock(2));
        });
        change([&] {
            fw.Unplug(0, 1);
            fw.Plug(0, Dock(2));
        });
        change([&] { fw.Unplug(0, 1); });
    }
    done = true;
    for (auto& c : clients) c.join();
    Idle();
}

}  // namespace
}  // namespace systemtest
