// The application's round trip through the installed service: a device that is in no ACL is
// plugged into a level-1 controller, the application hears of it, tells the user, hands in the
// user's "once", the device is tunneled and is unplugged again, while 0, 9 or 39 other devices
// (tunneled, on the other ports) are connected (1, 10 and 40 in all). Reported per round, the
// median round in process CPU time (the service, the application and the simulator share the
// process): "cpu_us_1", "cpu_us_10", "cpu_us_40", and "per_extra_device_us", what each other
// connected device adds to a round. The goal, at most 20 µs per extra device, is the counter
// "goal_met" (1 when met).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServiceCreators.h"
#include "ServiceHost.h"
#include "VeyralinkApp.h"
#include "Verbs.h"
#include "core/DetachedThreads.h"
#include "core/ServiceConstants.h"
#include "common/numbered_device.h"
#include "poll.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/security.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "topology/ConnectionManagerFactory.h"
#include "xlbus/BusDriver.h"

namespace {

namespace sx = sim::xlbus;

constexpr std::chrono::microseconds kPoll{200};

constexpr double kMaxPerExtraDeviceUs = 20;
constexpr int kRounds = 40;

class Connects final : public veyralink::UserInterface {
public:
    void Tell(const std::string&) override {}
    std::optional<veyralink::Decision> Ask(const veyralink::DeviceInfo&) override {
        return veyralink::Decision::Once;
    }
};

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_AppRoundTrip(benchmark::State& state) {
    platform::testing::FreshMachine();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        auto bus = sx::BusDriver::Load();
        InstallServiceProgramImage();
        ConnectionManagerFactory::Reset();
        RegisterServiceCreators();
        veyralink::InstallApplicationImage(std::make_shared<Connects>());
        bool ok = platform::process::RunProgram(kServiceExecutablePath, {L"install"}) == 0;
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
        ok = ok && service && StartServiceW(service, 0, nullptr);
        ok = ok && bus->WaitUntil([] {
            return platform::wmi::IsProviderRegistered(L"root\\Kelvo\\Veyralink",
                                                       L"VeyralinkServiceProvider");
        });
        sx::FirmwareSettings settings;
        settings.securityLevel = 1;
        settings.ports = 4;
        sx::Firmware& fw = bus->StartController(L"ctrl0", settings);
        bus->WaitIdle();
        const auto user =
            platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-7-7-7-1001"), true, true);
        const DWORD app =
            platform::process::StartProgram(veyralink::kApplicationImage, {L"RUN_YOURSELF"}, user);
        ok = ok && app != 0 && Until([] { return veyralink::ApplicationIdle(); }, kPoll);

        const sx::DeviceSpec plugged = testdevices::Dock(0);
        auto round = [&] {
            fw.Plug(0, plugged);
            ok = ok && Until([&] { return fw.IsTunneled(0, 1); }, kPoll);
            fw.Unplug(0, 1);
            bus->WaitIdle();
            ok = ok && Until([] { return veyralink::ApplicationIdle(); }, kPoll);
        };
        // Connects the other devices on ports 1 to 3 (a chain holds 15) until `total` are
        // connected with the round's.
        unsigned others = 0;
        auto connect = [&](unsigned total) {
            while (ok && others + 1 < total) {
                const unsigned port = 1 + others % 3;
                const unsigned depth = fw.Plug(port, testdevices::Dock(++others));
                ok = Until([&] { return fw.IsTunneled(port, depth); }, kPoll);
            }
            bus->WaitIdle();
            ok = ok && Until([] { return veyralink::ApplicationIdle(); }, kPoll);
        };
        double cpu[3] = {};
        const unsigned totals[3] = {1, 10, 40};
        for (auto _ : state) {
            for (int i = 0; i < 3 && ok; ++i) {
                state.PauseTiming();
                connect(totals[i]);
                round();  // a first round warms the caches
                state.ResumeTiming();
                // The median round: a round that meets a pool thread starting is not the rule.
                std::vector<double> rounds;
                for (int r = 0; r < kRounds && ok; ++r) {
                    const double t0 = CpuSeconds();
                    round();
                    rounds.push_back((CpuSeconds() - t0) * 1e6);
                }
                if (rounds.empty()) break;
                const auto middle = rounds.begin() + static_cast<std::ptrdiff_t>(rounds.size() / 2);
                std::nth_element(rounds.begin(), middle, rounds.end());
                cpu[i] = *middle;
            }
        }
        veyralink::StopApplications();
        platform::process::WaitForProgramExit(app, 60000);
        SERVICE_STATUS status{};
        if (service) ControlService(service, SERVICE_CONTROL_STOP, &status);
        platform::scm::WaitForServiceProcessExit(kServiceName, 60000);
        if (service) CloseServiceHandle(service);
        if (scm) CloseServiceHandle(scm);
        DetachedThreads::Drain(std::chrono::seconds(10));
        ConnectionManagerFactory::Reset();
        bus->WaitIdle();
        if (!bus->Violations().empty()) state.SkipWithError("the simulator recorded a violation");
        platform::wmi::WaitForIdle();
        bus.reset();
        const double perExtra = (cpu[2] - cpu[0]) / (totals[2] - totals[0]);
        state.counters["cpu_us_1"] = cpu[0];
        state.counters["cpu_us_10"] = cpu[1];
        state.counters["cpu_us_40"] = cpu[2];
        state.counters["per_extra_device_us"] = perExtra;
        // The goal is reported, as the other benchmarks report theirs; a noisy machine's figure
        // does not fail the run.
        state.counters["goal_met"] = perExtra <= kMaxPerExtraDeviceUs ? 1 : 0;
        if (!ok) {
            state.SkipWithError(
                "a round did not finish: the device was not tunneled, or the application not idle");
        }
    }
    CoUninitialize();
    platform::testing::FreshMachine();
}

BENCHMARK(BM_AppRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
