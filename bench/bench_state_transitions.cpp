// One whole state transition of a real endpoint device: OnEventArrive takes the device lock, looks
// up the row (level 1, initial, connected-in-ACL), runs its action (approve through the command
// sender, topology change through the notifier; both count what they are sent) and stores the next
// state. Every round first puts the state back. Controller "ctrl0", port 2.
//
// Two floors, measured in the same run:
// - raw ("x_lookup" = transition / raw): a recursive mutex held around the row found in a bare map
//   and its call, which does the same counting with the controller's id copied (the id is handed
//   out by value, and "ctrl0" does not fit a string's own buffer).
// - interface ("x_interface" = transition / interface): what the device's, the factory's and the
//   row's interfaces require, done by hand: the device's recursive mutex, its state and level read,
//   the row found in a map and its std::function called with a shared_ptr to the device, the
//   connection manager from the factory (twice: the approval and the topology change each ask),
//   the sender's and the notifier's virtual calls, the port number and the controller id (a copy)
//   of the device, and the state stored. What the transition adds on top: the nested tables of
//   three levels, the exception guard around the action, the trace tests of its log lines, and
//   the approval's check that the device still holds its place in the topology before anything
//   goes out by its route (a device that left or was replaced sends nothing). That check is most
//   of the gap to the floors (about 100 of 145 ns here): the topology's interfaces hand out copies,
//   so it copies the controllers map and the port's chain once per approval. The goal of 3x the
//   raw floor, met without the check, is not met with it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

const wchar_t* const kCtrl = L"ctrl0";

class CountingSender : public RecordingCommandSender {
public:
    void SendApprovePCIConnection(IEPDevice&) override { approvals.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<std::uint64_t> approvals{0};
};

class CountingNotifier : public RecordingNotifier {
public:
    void SendTopologyChangeEvent(const std::wstring& id, std::uint32_t bitmap) override {
        if (id == kCtrl) topology.fetch_add(bitmap, std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> topology{0};
};

std::uint32_t Key(std::uint32_t level, std::uint32_t state, std::uint32_t event) {
    return level << 16 | state << 8 | event;
}

void BM_Transition(benchmark::State& state) {
    constexpr unsigned kPort = 2;
    platform::testing::FreshMachine();
    auto sender = std::make_shared<CountingSender>();
    auto notifier = std::make_shared<CountingNotifier>();
    auto manager = std::make_shared<TestConnectionManager>(notifier, sender);
    ConnectionManagerFactory::Reset();
    ConnectionManagerFactory::SetInstance(manager);
    auto controller = std::make_shared<Controller>(testmsg::DriverReady(3, 26, 1), kCtrl);
    controller->AddPort(kPort, std::make_shared<Port>());
    manager->StoreController(controller);
    testmsg::DeviceConnected fields;
    fields.id = {0xD1, 2, 3, 4};
    fields.link = 2 * kPort + 1;
    fields.depth = 1;
    auto device = std::make_shared<EPDevice>(kCtrl, 1, fields.Message(), false, false);
    controller->GetPortAt(kPort)->AddEPDevice(1, device);
    const std::uint32_t wanted = Key(1, STATE_INITIAL, CONNECTED_IN_ACL);

    // The raw floor's table, lock and state.
    std::atomic<std::uint64_t> approvals{0}, topology{0};
    std::atomic<std::int32_t> floorState{STATE_INITIAL};
    std::recursive_mutex floorLock;
    const std::wstring controllerId = kCtrl;
    std::map<std::uint32_t, std::function<void()>> table;
    table[wanted] = [&] {
        approvals.fetch_add(1, std::memory_order_relaxed);
        std::wstring id = controllerId;
        benchmark::DoNotOptimize(id.data());
        topology.fetch_add(1u << kPort, std::memory_order_relaxed);
    };

    // The interface floor's table: the row's action, as the rows hold it.
    std::map<std::uint32_t, std::function<void(std::shared_ptr<IEPDevice>)>> rows;
    rows[wanted] = [](const std::shared_ptr<IEPDevice>& d) {
        ConnectionManagerFactory::GetInstance()->GetCommandSender()->SendApprovePCIConnection(*d);
        const std::uint32_t bitmap = 1u << d->GetPortNumber();
        ConnectionManagerFactory::GetInstance()->GetApplicationNotifier()->SendTopologyChangeEvent(
            d->GetControllerId(), bitmap);
    };

    benchfloor::Alternate(
        state, 64, "x_lookup",
        [&] {
            floorState.store(STATE_INITIAL, std::memory_order_relaxed);
            std::lock_guard<std::recursive_mutex> lock(floorLock);
            benchmark::DoNotOptimize(floorState.load(std::memory_order_relaxed));
            table.at(wanted)();
            floorState.store(STATE_APPROVED, std::memory_order_relaxed);
        },
        [&] {
            device->StoreState(STATE_INITIAL);
            std::lock_guard<std::recursive_mutex> lock(device->DeviceLock());
            const auto key = Key(device->GetSecurityLevel(), static_cast<std::uint32_t>(device->GetState()),
                                 CONNECTED_IN_ACL);
            rows.at(key)(device);
            device->StoreState(STATE_APPROVED);
        },
        [&] {
            device->StoreState(STATE_INITIAL);
            device->OnEventArrive(CONNECTED_IN_ACL);
        });
    // The interface floor and the transition both send through the service's sender and notifier.
    if (device->GetState() != STATE_APPROVED || sender->approvals.load() != 2 * approvals.load() ||
        notifier->topology.load() != 2 * topology.load())
        state.SkipWithError("the transition did not do the row's work");
    ConnectionManagerFactory::Reset();
}

BENCHMARK(BM_Transition);

}  // namespace

BENCHMARK_MAIN();
