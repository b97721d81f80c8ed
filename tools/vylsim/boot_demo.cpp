/*
 * Plays an installation, a reboot and a service stop on one simulated machine and prints each
 * step. RunBootDemo owns the temporary directory and the COM initialization around the run; Run
 * does the work in two phases. The first runs the installer's verbs one by one, the second sets
 * the machine up again on the same directory and lets the boot tasks bring the service up. Success
 * needs the service running, its event sink present on the bus driver and no violation recorded
 * there.
 */
#include "boot_demo.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServiceCreators.h"
#include "ServiceHost.h"
#include "WMI/ServiceSchema.h"
#include "Verbs.h"
#include "core/DetachedThreads.h"
#include "driver/WindowsControllerCommandSender.h"
#include "legacy/Release1x.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/strings.h"
#include "platform/taskschd.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "topology/ConnectionManagerFactory.h"
#include "xlbus/BusDriver.h"
#include "service_state.h"

namespace vylsim {
namespace {

namespace xl = sim::xlbus;

// The machine's software: the service executable's image, the service's own classes, and the WMI
// repository that keeps the service's schema across boots.
void InstallImages() {
    // Run calls this after each FreshMachine(dir), before a verb or a boot task needs the
    // service's program.
    InstallServiceProgramImage();
    ConnectionManagerFactory::Reset();
    RegisterServiceCreators();
    CompileServiceSchema();
}

// Gives text so that a stored 0 ("0") differs from nothing readable: a missing key, a missing
// value or data larger than four bytes all give "(none)".
std::string Dword(const wchar_t* path, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(platform::KernelRegistryRoot(), path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "(none)";
    DWORD value = 0, size = sizeof(value);
    LSTATUS status = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::to_string(value) : "(none)";
}

// The last status report is the current state; a service that has reported nothing yet counts as
// stopped.
DWORD ServiceState() {
    auto reports = platform::scm::StatusReports(kServiceName);
    return reports.empty() ? SERVICE_STOPPED : reports.back().dwCurrentState;
}

int Run(std::ostream& out, std::optional<std::pair<DWORD, DWORD>> release1x,
        const std::filesystem::path& dir) {
    platform::testing::FreshMachine(dir);
    InstallImages();
    // Instance 0000 is seeded without either value in every run; a given policy goes under 0003,
    // so it does not sit in the first instance.
    sim::legacy::SeedRelease1xPolicy(L"0000", std::nullopt, std::nullopt);
    if (release1x) sim::legacy::SeedRelease1xPolicy(L"0003", release1x->first, release1x->second);

    out << "installing (as the installer runs vylsvc.exe):\n";
    // The order matters: the old policy is saved to a file before the installation and read back
    // after it. With a policy four verbs run, without one only install and ScheduleTasks.
    std::vector<const wchar_t*> verbs;
    if (release1x) verbs.push_back(L"SaveFwPolicyFrom1.xToFile");
    verbs.push_back(L"install");
    if (release1x) verbs.push_back(L"ReadFwPolicyFromFileIntoRegistry");
    verbs.push_back(L"ScheduleTasks");
    for (const wchar_t* verb : verbs) {
        auto code = platform::process::RunProgram(kServiceExecutablePath, {verb});
        out << "  vylsvc.exe " << platform::WideToUtf8(verb) << " -> exit code " << code.value_or(-1) << "\n";
        // An empty result also differs from 0, so a program that gave no exit code is printed as
        // -1 and ends the run here.
        if (code != 0) return 1;
    }
    if (release1x) {
        const wchar_t* settings =
            L"SYSTEM\\CurrentControlSet\\Services\\VeyralinkService\\Kelvo_WMI::VylSettings_impl\\Default";
        out << "  saved settings: CertifiedOnly " << Dword(settings, L"CertifiedOnly")
            << ", OverrideFirstDepth " << Dword(settings, L"OverrideFirstDepth") << "\n";
    }

    out << "rebooting with a controller present:\n";
    platform::testing::FreshMachine(dir);
    InstallImages();
    platform::taskschd::StopScheduler();  // the driver finds its hardware before the scheduler runs
    auto bus = xl::BusDriver::Load();
    if (!bus) return 1;
    xl::FirmwareSettings firmware;
    firmware.securityLevel = 1;
    firmware.ports = 2;
    bus->StartController(L"ctrl0", firmware);
    // Read before BootMachine, so the output shows the service's state while no boot task has run.
    out << "  service before the boot tasks: " << ServiceStateName(ServiceState()) << "\n";
    platform::taskschd::BootMachine();
    bool running = platform::scm::WaitForServiceState(kServiceName, SERVICE_RUNNING, 60000);
    // Waiting comes before the two listings, so that they are read once the tasks' programs have
    // had their time to end.
    platform::taskschd::WaitForTaskPrograms(60000);
    for (const auto& run : platform::taskschd::TaskRuns())
        out << "  task " << platform::WideToUtf8(run.taskPath) << " ran " << platform::WideToUtf8(run.program)
            << "\n";
    for (const auto& p : platform::process::StartedPrograms()) {
        std::string args;
        for (const auto& a : p.arguments) args += " " + platform::WideToUtf8(a);
        out << "  process " << platform::WideToUtf8(p.imagePath) << args << " as "
            << platform::WideToUtf8(p.user) << " -> exit code " << p.exitCode << "\n";
    }
    // Running does not yet mean subscribed, so the sink is awaited on its own; if the service
    // never ran, the wait is skipped.
    bool subscribed = running && bus->WaitUntil([&] { return bus->HasEventSink(); });
    out << "  service: " << ServiceStateName(ServiceState())
        << (subscribed ? ", subscribed to the bus driver's events" : "") << "\n";

    // Shut down: stop the service before the machine goes.
    if (ServiceState() == SERVICE_RUNNING) {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_STOP);
        SERVICE_STATUS status{};
        // ControlService only requests the stop, so the process's exit is awaited before the rest
        // is taken down.
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        platform::scm::WaitForServiceProcessExit(kServiceName, 60000);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
    // Programs and detached threads get time to finish before the connection manager is dropped.
    // The violations are read last, but before bus.reset(), which takes them away.
    platform::process::WaitForAllPrograms(60000);
    DetachedThreads::Drain(std::chrono::seconds(10));
    ConnectionManagerFactory::Reset();
    platform::wmi::WaitForIdle();
    bool clean = bus->Violations().empty();
    bus.reset();
    return running && subscribed && clean ? 0 : 1;
}

}  // namespace

int RunBootDemo(std::ostream& out, std::optional<std::pair<DWORD, DWORD>> release1x) {
    // The process id keeps parallel runs apart: process 4711 uses vylsim-boot-4711. Removing the
    // directory first clears what an earlier process with the same id may have left.
    auto dir = std::filesystem::temp_directory_path() / ("vylsim-boot-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int code = Run(out, release1x, dir);
    CoUninitialize();
    // Moves the machine off the directory before it is deleted.
    platform::testing::FreshMachine();
    std::filesystem::remove_all(dir);
    out << (code == 0 ? "boot: the boot task started the service\n" : "boot: FAILED\n");
    return code;
}

}  // namespace vylsim
