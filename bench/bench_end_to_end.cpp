// Plug -> approve -> tunneled through the simulator: a device in the ACL is plugged into a level-1
// controller, the service approves it, the firmware answers and the device is tunneled; then it is
// unplugged. Three firmware events per round (device connected, approve response, device
// disconnected), each through the WMI core's event delivery, the real sinks, connection manager,
// state machine and command sender. Reported per firmware event, against the decoding floor of
// the same three messages measured in the same run: counter "x_decode".
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/DetachedThreads.h"
#include "driver/WindowsControllerCommandSender.h"
#include "fakes/RecordingNotifier.h"
#include "system/SystemConnectionManager.h"
#include "floor.h"
#include "keys/AclDevice.h"
#include "platform/com.h"
#include "platform/security.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "statemachine/StateMachine.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/IController.h"
#include "topology/IEPDevice.h"
#include "topology/IPort.h"
#include "xlbus/BusDriver.h"
#include "xlbus/FirmwareCodec.h"

namespace {

namespace sx = sim::xlbus;

constexpr int kEventsPerRound = 3;

// Watches for `done` without the simulator's idle detection, whose rounds would be timed instead.
template <class F>
bool Until(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

void BM_PlugApproveTunneled(benchmark::State& state) {
    platform::testing::FreshMachine();
    platform::SetProcessToken(platform::MakeServiceToken(L"VeyralinkService", true));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        auto bus = sx::BusDriver::Load();
        auto sender = std::make_shared<WindowsControllerCommandSender>();
        auto manager =
            std::make_shared<SystemConnectionManager>(std::make_shared<RecordingNotifier>(), sender);
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager);
        sender->Init(L"Root\\Wmi");
        sender->RegisterForDriverEvents();
        sx::FirmwareSettings settings;
        settings.securityLevel = 1;
        settings.ports = 2;
        sx::Firmware& fw = bus->StartController(L"ctrl0", settings);
        bus->WaitIdle();

        sx::DeviceSpec device;
        device.id = {0xA001, 0xB001, 0xC001, 0xD001};
        device.vendor = "Kelvo";
        device.model = "Dock 1";
        const UniqueID id({0xA001, 0xB001, 0xC001, 0xD001});
        manager->SetAclEntry(std::make_shared<AclDevice>(id, L"Kelvo", L"Dock", L"", 1, DeviceKey()));
        // The device's state, read while the service's threads change the topology.
        auto stateAt = [&]() -> int {
            try {
                auto controller = manager->FindController(L"ctrl0");
                if (!controller || !controller->HasPort(0)) return -1;
                return controller->GetPortAt(0)->GetDeviceAt(1)->GetState();
            } catch (const std::exception&) {
                return -1;
            }
        };

        // The floor: the three messages' bytes, decoded.
        sx::DeviceConnected connected;
        connected.device = device.id;
        connected.vendor = device.vendor;
        connected.model = device.model;
        const std::vector<sx::Bytes> wires = {sx::Encode(sx::BuildDeviceConnected(connected)),
                                              sx::Encode(sx::BuildDeviceCommandResponse(4, false, device.id)),
                                              sx::Encode(sx::BuildDeviceDisconnected(1, 1))};
        bool ok = true;
        benchfloor::Alternate(
            state, 1, "x_decode",
            [&] {
                for (const auto& w : wires) benchfloor::DecodeFloor(w.data(), w.size());
            },
            [&] {
                fw.Plug(0, device);
                ok = ok && Until([&] { return stateAt() == STATE_TUNNELED; });
                fw.Unplug(0, 1);
                ok = ok && Until([&] { return stateAt() == -1; });
            },
            kEventsPerRound);
        if (!ok) state.SkipWithError("the device was not tunneled, or did not go");
        if (!bus->Violations().empty()) state.SkipWithError("the simulator recorded a violation");
        bus->WaitIdle();
        DetachedThreads::Drain(std::chrono::seconds(10));
        ConnectionManagerFactory::Reset();
        manager.reset();
        sender.reset();
        platform::wmi::WaitForIdle();
        bus.reset();
    }
    CoUninitialize();
    platform::testing::FreshMachine();
}

BENCHMARK(BM_PlugApproveTunneled)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
