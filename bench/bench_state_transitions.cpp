// One whole state transition of a real endpoint device: OnEventArrive takes the device lock, looks
// up the row (level 1, initial, connected-in-ACL), runs its action (approve through the command
// sender, topology change through the notifier; both count what they are sent) and stores the next
// state. The floor: the same row found in a bare map and its call, which does the same counting.
// Both first put the state back. Counter "x_lookup" = transition / floor.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "fakes/MessageBuilders.h"
#include "fakes/TestConnectionManager.h"
#include "floor.h"
#include "platform/testing.h"
#include "statemachine/StateMachine.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/Controller.h"
#include "topology/EPDevice.h"
#include "topology/Port.h"

namespace {

class CountingSender : public RecordingCommandSender {
public:
    void SendApprovePCIConnection(IEPDevice&) override { approvals.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<std::uint64_t> approvals{0};
};

class CountingNotifier : public RecordingNotifier {
public:
    void SendTopologyChangeEvent(const std::wstring&, std::uint32_t bitmap) override {
        topology.fetch_add(bitmap, std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> topology{0};
};

void BM_Transition(benchmark::State& state) {
    constexpr unsigned kPort = 2;
    platform::testing::FreshMachine();
    auto sender = std::make_shared<CountingSender>();
    auto notifier = std::make_shared<CountingNotifier>();
    auto manager = std::make_shared<TestConnectionManager>(notifier, sender);
    ConnectionManagerFactory::Reset();
    ConnectionManagerFactory::SetInstance(manager);
    auto controller = std::make_shared<Controller>(testmsg::DriverReady(3, 26, 1), L"C");
    controller->AddPort(kPort, std::make_shared<Port>());
    manager->StoreController(controller);
    testmsg::DeviceConnected fields;
    fields.id = {0xD1, 2, 3, 4};
    fields.link = 2 * kPort + 1;
    fields.depth = 1;
    auto device = std::make_shared<EPDevice>(L"C", 1, fields.Message(), false, false);
    controller->GetPortAt(kPort)->AddEPDevice(1, device);

    // The floor's table: one map from (level, state, event) to the row's call.
    std::atomic<std::uint64_t> approvals{0}, topology{0};
    std::atomic<std::int32_t> floorState{STATE_INITIAL};
    std::map<std::uint32_t, std::function<void()>> table;
    auto key = [](std::uint32_t level, std::uint32_t s, std::uint32_t e) { return level << 16 | s << 8 | e; };
    table[key(1, STATE_INITIAL, CONNECTED_IN_ACL)] = [&] {
        approvals.fetch_add(1, std::memory_order_relaxed);
        topology.fetch_add(1u << kPort, std::memory_order_relaxed);
    };
    std::uint32_t wanted = key(1, STATE_INITIAL, CONNECTED_IN_ACL);

    benchfloor::Alternate(
        state, 64, "x_lookup",
        [&] {
            floorState.store(STATE_INITIAL, std::memory_order_relaxed);
            benchmark::DoNotOptimize(wanted);
            table.at(wanted)();
            floorState.store(STATE_APPROVED, std::memory_order_relaxed);
        },
        [&] {
            device->StoreState(STATE_INITIAL);
            device->OnEventArrive(CONNECTED_IN_ACL);
        });
    if (device->GetState() != STATE_APPROVED || sender->approvals.load() != approvals.load() ||
        notifier->topology.load() != topology.load())
        state.SkipWithError("the transition did not do the row's work");
    ConnectionManagerFactory::Reset();
}

BENCHMARK(BM_Transition);

}  // namespace

BENCHMARK_MAIN();
