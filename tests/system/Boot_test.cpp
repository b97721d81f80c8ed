// The installed service started the way its scheduled tasks arrange it: at boot through the boot
// task, and when the bus driver reports new hardware, together with the application for the user
// who is logged on. Nobody here calls the SCM to start the service.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ApplicationDouble.h"
#include "ServiceHost.h"
#include "SystemConnectionManager.h"
#include "WMI/ServiceSchema.h"
#include "vylsvcLib/fakes/RecordingNotifier.h"
#include "TaskSchedulerUtils.h"
#include "Verbs.h"
#include "core/DetachedThreads.h"
#include "driver/WindowsControllerCommandSender.h"
#include "platform/com.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/taskschd.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "topology/ConnectionManagerFactory.h"
#include "xlbus/BusDriver.h"

namespace {

namespace sx = sim::xlbus;

class BootTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        dir_ = std::filesystem::temp_directory_path() / ("vyl-boot-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override {
        // A task's program still on its way (sc.exe, say) could start the service again.
        EXPECT_TRUE(platform::process::WaitForAllPrograms(60000));
        StopService();
        EXPECT_TRUE(platform::process::WaitForAllPrograms(60000));
        if (bus) {
            bus->WaitIdle();
            EXPECT_EQ(bus->Violations(), std::vector<std::string>{});
        }
        EXPECT_TRUE(DetachedThreads::Drain(std::chrono::seconds(10)));
        ConnectionManagerFactory::Reset();
        platform::wmi::WaitForIdle();
        bus.reset();
        CoUninitialize();
        platform::testing::FreshMachine();
        std::filesystem::remove_all(dir_);
    }

    // A machine on the state directory, with this software's program images on its disk.
    void PowerOn(bool persistent) {
        if (persistent)
            platform::testing::FreshMachine(dir_);
        else
            platform::testing::FreshMachine();
        InstallServiceProgramImage();
        // The WMI repository keeps the service's schema across boots.
        CompileServiceSchema();
        app.Install();
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetCreators(
            [] { return std::make_shared<WindowsControllerCommandSender>(); },
            [] { return std::make_shared<RecordingNotifier>(); },
            [this](std::shared_ptr<IApplicationNotifier> n, std::shared_ptr<IControllerCommandSender> s) {
                auto m = std::make_shared<SystemConnectionManager>(
                    std::static_pointer_cast<RecordingNotifier>(std::move(n)), std::move(s));
                std::lock_guard<std::mutex> lock(mutex_);
                manager_ = m;
                return m;
            });
    }

    // What the installer runs, as LocalSystem.
    void InstallSoftware() {
        ASSERT_EQ(platform::process::RunProgram(kServiceExecutablePath, {L"install"}), 0);
        ASSERT_EQ(platform::process::RunProgram(kServiceExecutablePath, {L"ScheduleTasks"}), 0);
    }

    void StopService() {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service =
            manager ? OpenServiceW(manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr;
        SERVICE_STATUS status{};
        if (service != nullptr && QueryServiceStatus(service, &status) &&
            status.dwCurrentState == SERVICE_RUNNING) {
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            platform::scm::WaitForServiceProcessExit(kServiceName, 60000);
        }
        if (service != nullptr) CloseServiceHandle(service);
        if (manager != nullptr) CloseServiceHandle(manager);
    }

    bool ServiceSeesController(const std::wstring& name) {
        return bus->WaitUntil([&] {
            std::shared_ptr<SystemConnectionManager> m;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                m = manager_.lock();
            }
            return m && m->FindController(name) != nullptr;
        });
    }

    sx::Firmware& StartController(const std::wstring& name) {
        sx::FirmwareSettings settings;
        settings.securityLevel = 1;
        settings.ports = 2;
        return bus->StartController(name, settings);
    }

    static std::vector<ApplicationDouble::Start> Expect(
        std::initializer_list<std::pair<const wchar_t*, std::wstring>> starts) {
        std::vector<ApplicationDouble::Start> out;
        for (auto& [argument, user] : starts) out.push_back({{argument}, user});
        return out;
    }

    std::filesystem::path dir_;
    ApplicationDouble app;
    std::unique_ptr<sx::BusDriver> bus;
    std::mutex mutex_;
    std::weak_ptr<SystemConnectionManager> manager_;
};

TEST_F(BootTest, TheBootTaskStartsTheServiceWhenTheDriversDeviceIsPresent) {
    PowerOn(true);
    InstallSoftware();

    // The machine restarts: the driver finds its controller while the machine is still booting
    // (before the Task Scheduler runs), then the boot tasks run.
    platform::testing::FreshMachine();
    PowerOn(true);
    platform::taskschd::StopScheduler();
    bus = sx::BusDriver::Load();
    ASSERT_TRUE(bus);
    StartController(L"ctrl0");
    bus->WaitIdle();
    EXPECT_TRUE(platform::scm::StatusReports(kServiceName).empty());

    platform::taskschd::BootMachine();
    ASSERT_TRUE(platform::scm::WaitForServiceState(kServiceName, SERVICE_RUNNING, 60000));
    ASSERT_TRUE(platform::taskschd::WaitForTaskPrograms(60000));
    auto runs = platform::taskschd::TaskRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].taskPath, std::wstring(L"\\Kelvo\\Veyralink\\") + kTaskServiceOnBoot);
    EXPECT_EQ(runs[0].program, kServiceExecutablePath);
    auto programs = platform::process::StartedPrograms();
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(programs[0].arguments, std::vector<std::wstring>{L"ConditionalServiceStart"});
    EXPECT_EQ(programs[0].user, L"S-1-5-18");
    EXPECT_EQ(programs[0].exitCode, 0);
    EXPECT_TRUE(app.Starts().empty());  // nobody is logged on
    // The service subscribed to the driver: a controller that comes up now reaches it.
    ASSERT_TRUE(bus->WaitUntil([&] { return bus->HasEventSink(); }));
    StartController(L"ctrl1");
    EXPECT_TRUE(ServiceSeesController(L"ctrl1"));
    ASSERT_TRUE(platform::taskschd::WaitForTaskPrograms(60000));
}

TEST_F(BootTest, WithoutTheDeviceTheBootTaskLeavesTheServiceStopped) {
    PowerOn(false);
    InstallSoftware();
    platform::taskschd::BootMachine();
    ASSERT_TRUE(platform::taskschd::WaitForTaskPrograms(60000));
    auto programs = platform::process::StartedPrograms();
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(programs[0].exitCode, 0);
    EXPECT_TRUE(platform::scm::StatusReports(kServiceName).empty());
}

TEST_F(BootTest, NewHardwareStartsTheServiceAndTheApplication) {
    PowerOn(false);
    InstallSoftware();
    bus = sx::BusDriver::Load();
    ASSERT_TRUE(bus);

    // The driver finds a controller: its System-log entry starts the service through sc.exe; the
    // application task has no logged-on user to run for.
    StartController(L"ctrl0");
    ASSERT_TRUE(platform::scm::WaitForServiceState(kServiceName, SERVICE_RUNNING, 60000));
    ASSERT_TRUE(platform::taskschd::WaitForTaskPrograms(60000));
    auto entries = platform::eventlog::Entries(platform::eventlog::kSystemLog);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, L"xlbus");
    EXPECT_EQ(entries[0].eventId, 1u);
    auto programs = platform::process::StartedPrograms();
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(programs[0].imagePath, L"C:\\Windows\\System32\\sc.exe");
    EXPECT_EQ(programs[0].arguments, (std::vector<std::wstring>{L"start", L"VeyralinkService"}));
    EXPECT_EQ(programs[0].exitCode, 0);
    ASSERT_TRUE(bus->WaitUntil([&] { return bus->HasEventSink(); }));
    EXPECT_TRUE(app.Starts().empty());

    // A user logs on: the logon task starts the application for them.
    const std::wstring user = L"S-1-5-21-100-200-300-1001";
    platform::taskschd::LogOnUser(platform::MakeUserToken(*platform::Sid::FromString(user), false, false));
    ASSERT_TRUE(platform::taskschd::WaitForTaskPrograms(60000));
    EXPECT_EQ(app.Starts(), Expect({{L"IF_SERVICE", user}}));

    // More hardware: the application starts for the user; the service already runs, so sc.exe's
    // start fails and changes nothing.
    StartController(L"ctrl1");
    ASSERT_TRUE(platform::taskschd::WaitForTaskPrograms(60000));
    EXPECT_EQ(app.Starts(), Expect({{L"IF_SERVICE", user}, {L"RUN_YOURSELF", user}}));
    programs = platform::process::StartedPrograms();
    ASSERT_EQ(programs.size(), 4u);
    for (size_t i = 2; i < programs.size(); ++i) {
        if (programs[i].imagePath == L"C:\\Windows\\System32\\sc.exe") {
            EXPECT_EQ(programs[i].exitCode, static_cast<int>(ERROR_SERVICE_ALREADY_RUNNING));
        }
    }
    EXPECT_TRUE(ServiceSeesController(L"ctrl1"));
}

}  // namespace
