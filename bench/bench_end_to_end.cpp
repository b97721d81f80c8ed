// Plug -> approve -> tunneled through the simulator: a device in the ACL is plugged into a level-1
// controller, the service approves it, the firmware answers and the device is tunneled; then it is
// unplugged. Three firmware events per round (device connected, approve response, device
// disconnected), each through the WMI core's event delivery, the real sinks, connection manager,
// state machine and command sender. Reported per firmware event.
//
// The work is CPU time: that of every thread but the benchmark's own, which only plugs, unplugs
// and watches the state (so its waits cost nothing): the service's threads, the WMI core's event
// delivery and the simulated firmware. Two floors, in the CPU time of the threads that do them
// (the benchmark's and the handoff's below), measured in the same run:
// - raw ("x_decode" = work / raw): the three messages' bytes copied, swapped and checksummed.
// - interface ("x_interface" = work / interface): what the event interfaces require at least:
//   each event handed to a waiting thread of its own, which decodes it and hands the result back
//   (the driver's events reach the service asynchronously on the WMI core's threads).
// What the round adds on top: the WMI event objects and their delivery queue, the dispatch
// (see bench_dispatch), the connection manager's topology work and the notifier, the state
// machine, the approval command written to the driver's class, and the simulator's own work.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/numbered_device.h"
#include "core/DetachedThreads.h"
#include "driver/WindowsControllerCommandSender.h"
#include "fakes/RecordingNotifier.h"
#include "system/SystemConnectionManager.h"
#include "floor.h"
#include "keys/AclDevice.h"
#include "poll.h"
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

constexpr std::chrono::microseconds kPoll{20};

constexpr int kEventsPerRound = 3;

double CpuNs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}
// The CPU time of every thread but the calling one.
double OtherThreadsCpuNs() {
    return CpuNs(CLOCK_PROCESS_CPUTIME_ID) - CpuNs(CLOCK_THREAD_CPUTIME_ID);
}

// A thread that decodes each message handed to it and hands it back.
class Handoff {
public:
    Handoff() : thread_([this] { Run(); }) {}
    ~Handoff() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    // The CPU time of the calling thread and of the handoff's own.
    double CpuNsOfBoth() {
        clockid_t clock{};
        pthread_getcpuclockid(thread_.native_handle(), &clock);
        return CpuNs(CLOCK_THREAD_CPUTIME_ID) + CpuNs(clock);
    }

    void Decode(const sx::Bytes& message) {
        std::unique_lock<std::mutex> lock(mutex_);
        message_ = &message;
        ++handed_;
        wake_.notify_all();
        wake_.wait(lock, [&] { return decoded_ == handed_; });
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || decoded_ != handed_; });
            if (stop_) return;
            benchfloor::DecodeFloor(message_->data(), message_->size());
            ++decoded_;
            wake_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    const sx::Bytes* message_ = nullptr;
    std::uint64_t handed_ = 0, decoded_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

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

        const sx::DeviceSpec device = testdevices::Dock(1);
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
        Handoff handoff;
        benchfloor::AlternateOn(
            state, 16, "x_decode",
            [&] {
                for (const auto& w : wires) benchfloor::DecodeFloor(w.data(), w.size());
            },
            [&] {
                for (const auto& w : wires) handoff.Decode(w);
            },
            [&] {
                fw.Plug(0, device);
                ok = ok && Until([&] { return stateAt() == STATE_TUNNELED; }, kPoll);
                fw.Unplug(0, 1);
                ok = ok && Until([&] { return stateAt() == -1; }, kPoll);
            },
            kEventsPerRound, [&] { return handoff.CpuNsOfBoth(); }, OtherThreadsCpuNs);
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
