// Events for several devices of one chain at once: user decisions on each device while the chain
// is disconnected from the host side and readers walk the topology. Run under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "statemachine/StateMachineFakes.h"

namespace {

using smtest::StateMachineTest;
using StateMachineConcurrencyTest = StateMachineTest;

TEST_F(StateMachineConcurrencyTest, DecisionsOnEveryDeviceWhileTheChainDisconnects) {
    constexpr int kRounds = 20;
    constexpr int kWarmUp = 50;
    for (int round = 0; round < kRounds; ++round) {
        ThePort()->ClearDevices();
        std::vector<std::shared_ptr<EPDevice>> chain;
        for (unsigned depth = 1; depth <= 3; ++depth) chain.push_back(AddDevice(depth, STATE_TUNNELED));

        std::atomic<bool> disconnected{false};
        std::atomic<int> decisions{0};
        std::vector<std::thread> threads;
        for (const auto& device : chain)
            threads.emplace_back([&, device] {
                // Each device takes decisions until it is disconnected; then its events have no row.
                // A decision that began before the disconnect was announced may still complete; one
                // that began after it must find no row.
                for (int i = 0;; ++i) {
                    bool announced = disconnected;
                    try {
                        device->OnEventArrive(i % 2 ? USER_APPROVED_ONCE : USER_APPROVED_ALWAYS);
                        ++decisions;
                    } catch (const std::out_of_range&) {
                        EXPECT_EQ(device->GetState(), STATE_DISCONNECTED);
                        return;
                    }
                    if (announced) {
                        ADD_FAILURE() << "device never disconnected";
                        return;
                    }
                }
            });
        threads.emplace_back([&] {
            while (!disconnected)
                for (const auto& [depth, device] : ThePort()->GetDevices()) {
                    const int state = device->GetState();
                    EXPECT_TRUE(state == STATE_TUNNELED || state == STATE_DISCONNECTED) << state;
                    (void)device->IsTunneled();
                }
        });

        while (decisions < kWarmUp) std::this_thread::yield();
        chain[0]->OnEventArrive(DEVICE_DISCONNECTED);
        disconnected = true;
        for (auto& t : threads) t.join();

        for (const auto& device : chain) EXPECT_EQ(device->GetState(), STATE_DISCONNECTED);
    }
}

// The tunnel of depth 1 reaches depth 2 while the user decides about depth 2 and depth 3.
TEST_F(StateMachineConcurrencyTest, TunnelAndDecisionsRaceWithoutLosingAStep) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        ThePort()->ClearDevices();
        auto first = AddDevice(1, STATE_APPROVED);
        auto second = AddDevice(2, STATE_PREV_NOT_TUNNELED);
        auto third = AddDevice(3, STATE_PREV_NOT_TUNNELED);

        std::thread tunnel([&] { first->OnEventArrive(TUNNELED); });
        std::thread user2([&] {
            try {
                second->OnEventArrive(USER_APPROVED_ONCE);
            } catch (const std::out_of_range&) {
                ADD_FAILURE() << "the decision on depth 2 found no row";
            }
        });
        std::thread user3([&] { third->OnEventArrive(USER_REJECTED); });
        tunnel.join();
        user2.join();
        user3.join();

        EXPECT_EQ(first->GetState(), STATE_TUNNELED);
        // Either the decision came first (approved once, then approved when the tunnel arrived) or
        // the tunnel did (waiting for the user, who then approved once).
        EXPECT_EQ(second->GetState(), STATE_APPROVED);
        EXPECT_EQ(third->GetState(), STATE_PREV_NOT_TUNNELED_REJECTED);
    }
}

}  // namespace
