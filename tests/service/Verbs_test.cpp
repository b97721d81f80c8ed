#include "Verbs.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "RegistryProbe.h"
#include "VerbFixture.h"
#include "persistence/RegistryUtils.h"
#include "platform/com.h"
#include "platform/devices.h"
#include "platform/oleauto.h"
#include "platform/taskschd.h"
#include "platform/errors.h"
#include "platform/sysinfo.h"

namespace {

const std::wstring kServiceRecord = L"SYSTEM\\CurrentControlSet\\Services\\VeyralinkService";
const std::wstring kQuotedImage = std::wstring(L"\"") + kServiceExecutablePath + L"\"";

using InstallTest = VerbFixture;

TEST_F(InstallTest, FreshMachineGetsTheServiceItsPrivilegesAndTheSettingsKey) {
    const size_t handles = platform::OpenRegistryHandleCount();
    ASSERT_EQ(Run({L"install"}), 0);
    EXPECT_EQ(platform::OpenRegistryHandleCount(), handles);

    EXPECT_EQ(probe::Text(kServiceRecord, L"ImagePath"), kQuotedImage);
    EXPECT_EQ(probe::Text(kServiceRecord, L"DisplayName"), L"Veyralink(TM) Service");
    EXPECT_EQ(probe::Text(kServiceRecord, L"Description"), L"Connects and manages Veyralink\u2122 devices");
    EXPECT_EQ(probe::Dword(kServiceRecord, L"Type"), SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(probe::Dword(kServiceRecord, L"Start"), SERVICE_DEMAND_START);
    EXPECT_EQ(probe::Dword(kServiceRecord, L"ErrorControl"), SERVICE_ERROR_NORMAL);
    EXPECT_EQ(probe::Text(kServiceRecord, L"ObjectName"), L"LocalSystem");
    EXPECT_EQ(probe::Dword(kServiceRecord, L"ServiceSidType"), SERVICE_SID_TYPE_UNRESTRICTED);
    EXPECT_EQ(probe::Text(kServiceRecord, L"RequiredPrivileges"),
              std::wstring(L"SeChangeNotifyPrivilege\0SeImpersonatePrivilege", 46));
    // Not set by the installation.
    EXPECT_FALSE(probe::Raw(kServiceRecord, L"FailureActions"));
    EXPECT_FALSE(probe::Raw(kServiceRecord, L"DelayedAutostart"));

    const BYTE inherit = CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE;
    EXPECT_EQ(
        probe::Dacl(kServiceSettingsKey),
        (std::set<probe::Ace>{{ACCESS_ALLOWED_ACE_TYPE, inherit, KEY_READ, L"S-1-1-0"},
                              {ACCESS_ALLOWED_ACE_TYPE, inherit, KEY_ALL_ACCESS, kVeyralinkServiceSid}}));
    auto serviceToken = platform::MakeServiceToken(kServiceName, true);
    auto user = platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-7-8-9-1001"), false, false);
    EXPECT_TRUE(probe::MayOpen(serviceToken, kServiceSettingsKey, KEY_ALL_ACCESS));
    EXPECT_TRUE(probe::MayOpen(user, kServiceSettingsKey, KEY_READ));
    EXPECT_FALSE(probe::MayOpen(user, kServiceSettingsKey, KEY_SET_VALUE));

    EXPECT_TRUE(Logged(TRACE_LEVEL_INFORMATION, "SvcInstall", "Service installed successfully\n"));
    EXPECT_TRUE(Logged(TRACE_LEVEL_INFORMATION, "SetAccountPrivliges", "Service Privliges changed"));
    EXPECT_TRUE(Logged(TRACE_LEVEL_INFORMATION, "SetRegistryPermissions",
                       "Service VylServiceSettings does not exist - creating"));

    // The record is real: the SCM starts the quoted image, which is this executable.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_START);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(platform::scm::WaitForServiceState(kServiceName, SERVICE_RUNNING, 600000));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

TEST_F(InstallTest, SecondInstallChangesNothing) {
    ASSERT_EQ(Run({L"install"}), 0);
    // What an administrator changed since stays as it is.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(platform::KernelRegistryRoot(), kServiceRecord.c_str(), 0, KEY_ALL_ACCESS, &key),
              0);
    const wchar_t changed[] = L"changed";
    RegSetValueExW(key, L"Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(changed), sizeof(changed));
    RegDeleteValueW(key, L"RequiredPrivileges");
    RegCloseKey(key);
    auto dacl = probe::Dacl(kServiceSettingsKey);

    recorder.reset();
    recorder = std::make_unique<TraceRecorder>();
    EXPECT_EQ(Run({L"install"}), 0);
    EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "SvcInstall", "CreateService failed (1073)\n")) << recorder->Dump();
    EXPECT_EQ(probe::Text(kServiceRecord, L"Description"), L"changed");
    EXPECT_FALSE(probe::Raw(kServiceRecord, L"RequiredPrivileges"));
    EXPECT_EQ(probe::Dacl(kServiceSettingsKey), dacl);
}

TEST_F(InstallTest, AnExistingSettingsKeyIsReSecuredAndKeepsItsValues) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(platform::KernelRegistryRoot(), kServiceSettingsKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD level = 2;
    RegSetValueExW(key, L"ApprovalLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof(level));
    RegCloseKey(key);
    auto user = platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-7-8-9-1001"), false, false);

    ASSERT_EQ(Run({L"install"}), 0);
    EXPECT_FALSE(Logged(TRACE_LEVEL_INFORMATION, "SetRegistryPermissions",
                        "Service VylServiceSettings does not exist - creating"));
    EXPECT_EQ(probe::Dword(kServiceSettingsKey, L"ApprovalLevel"), 2u);
    EXPECT_EQ(probe::Dacl(kServiceSettingsKey).size(), 2u);
    EXPECT_TRUE(
        probe::MayOpen(platform::MakeServiceToken(kServiceName, true), kServiceSettingsKey, KEY_SET_VALUE));
    EXPECT_FALSE(probe::MayOpen(user, kServiceSettingsKey, KEY_SET_VALUE));
}

TEST_F(InstallTest, AnImagePathThatFillsTheBufferIsRefused) {
    // 259 characters fit with the terminator; 260 would be cut, and a cut path is never installed.
    const std::wstring directory = L"C:\\Program Files\\";
    for (size_t length : {259u, 260u, 300u}) {
        SCOPED_TRACE(length);
        platform::testing::FreshMachine(std::nullopt, 0.01);
        recorder.reset();
        recorder = std::make_unique<TraceRecorder>();
        std::wstring image = directory + std::wstring(length - directory.size() - 4, L'x') + L".exe";
        ASSERT_EQ(image.size(), length);
        platform::process::InstallProgramImage(image, wmain);
        ASSERT_EQ(Run({L"install"}, image), 0);
        if (length < MAX_PATH) {
            EXPECT_EQ(probe::Text(kServiceRecord, L"ImagePath"), L"\"" + image + L"\"");
        } else {
            EXPECT_FALSE(probe::KeyExists(kServiceRecord));
            EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "SvcInstall", "Cannot install service (122)\n"))
                << recorder->Dump();
        }
    }
}

TEST_F(InstallTest, EachFailingStepIsLoggedAndOnlyWhatDependsOnItIsSkipped) {
    struct Case {
        const char* name;
        const char* function;
        std::int64_t error;
        int count;
        std::wstring argument;
        const char* loggedIn;
        std::string logged;
        bool service;      // the service record exists afterwards
        bool privileges;   // its privileges were set
        bool settingsKey;  // the settings key exists afterwards
    };
    const Case cases[] = {
        {"module name", "GetModuleFileNameW", ERROR_ACCESS_DENIED, 1, L"", "SvcInstall",
         "Cannot install service (5)\n", false, false, false},
        {"manager", "OpenSCManagerW", ERROR_ACCESS_DENIED, 1, L"", "SvcInstall", "OpenSCManager failed (5)\n",
         false, false, false},
        {"create", "CreateServiceW", ERROR_INVALID_NAME, 1, L"", "SvcInstall", "CreateService failed (123)\n",
         false, false, false},
        {"sid type", "ChangeServiceConfig2W", ERROR_ACCESS_DENIED, 2, L"", "SetAccountPrivliges",
         "Error while setting the service to unrestricted (5)\n", true, false, true},
        {"open key", "RegOpenKeyExW", ERROR_ACCESS_DENIED, 1, L"VylServiceSettings", "SetRegistryPermissions",
         "Error while opening service registry (5)\n", true, true, false},
        {"create key", "RegCreateKeyExW", ERROR_ACCESS_DENIED, 1, L"VylServiceSettings",
         "SetRegistryPermissions", "Error while setting service registry permissions (5)\n", true, true,
         false},
        {"close", "CloseServiceHandle", ERROR_INVALID_HANDLE, 1, L"", "SvcInstall",
         "Error while closing the service handle (6)\n", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::FreshMachine(std::nullopt, 0.01);
        InstallServiceProgramImage();
        recorder.reset();
        recorder = std::make_unique<TraceRecorder>();
        platform::CurrentMachine().faults().Inject(c.function, c.error, c.count, c.argument);
        EXPECT_EQ(Run({L"install"}), 0);
        platform::CurrentMachine().faults().Clear();
        EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, c.loggedIn, c.logged)) << recorder->Dump();
        EXPECT_EQ(probe::KeyExists(kServiceRecord) && probe::Dword(kServiceRecord, L"Type").has_value(),
                  c.service);
        EXPECT_EQ(probe::Raw(kServiceRecord, L"RequiredPrivileges").has_value(), c.privileges);
        EXPECT_EQ(probe::KeyExists(kServiceSettingsKey), c.settingsKey);
    }
}

TEST_F(InstallTest, SecurityAttributesThatCannotBeBuiltEndTheVerbWithExitCodeOne) {
    platform::CurrentMachine().faults().Inject("AllocateAndInitializeSid", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Run({L"install"}), 1);
    EXPECT_TRUE(probe::Dword(kServiceRecord, L"Type").has_value());  // created before the failure
    EXPECT_FALSE(probe::KeyExists(kServiceSettingsKey));
    bool logged = false;
    for (const auto& l : recorder->Lines())
        logged |=
            l.level == TRACE_LEVEL_ERROR && l.function == "wmain" && l.text.rfind("Exception : ", 0) == 0;
    EXPECT_TRUE(logged) << recorder->Dump();
}

using ConditionalStartTest = VerbFixture;

TEST_F(ConditionalStartTest, StartsTheServiceOnlyWithTheDriversDevice) {
    ASSERT_EQ(Run({L"install"}), 0);

    EXPECT_EQ(Run({L"ConditionalServiceStart"}), 0);
    EXPECT_TRUE(platform::scm::StatusReports(kServiceName).empty());
    EXPECT_EQ(ServiceState(), SERVICE_STOPPED);

    ASSERT_TRUE(platform::devices::AddDeviceInterface(kBusDriverInterfaceClass, L"\\\\?\\xlbus#ctrl0"));
    EXPECT_EQ(Run({L"conditionalservicestart"}), 0);
    EXPECT_TRUE(platform::scm::WaitForServiceState(kServiceName, SERVICE_RUNNING, 600000));

    // Already running: the start fails, and so does the verb.
    EXPECT_EQ(Run({L"ConditionalServiceStart"}), 1);
    EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "wmain", "Exception : Failed starting the service"))
        << recorder->Dump();
}

TEST_F(ConditionalStartTest, FailuresEndTheVerbWithExitCodeOne) {
    struct Case {
        const char* name;
        bool install;
        const char* function;
        std::int64_t error;
        std::string logged;  // empty: the verb succeeds and the service starts
    };
    const Case cases[] = {
        {"device set", true, "SetupDiGetClassDevsW", ERROR_NOT_ENOUGH_MEMORY,
         "Exception : Failed getting devices' information set"},
        {"destroy set", true, "SetupDiDestroyDeviceInfoList", ERROR_INVALID_HANDLE,
         "Exception : Failed destroying the devices' information set"},
        {"manager", true, "OpenSCManagerW", ERROR_ACCESS_DENIED, "Exception : OpenSCManager failed"},
        {"not installed", false, nullptr, 0, "Exception : Failed opening the service"},
        {"start", true, "StartServiceW", ERROR_SERVICE_DISABLED, "Exception : Failed starting the service"},
        // Only "no more items" means absent: another enumeration error counts as a present device.
        {"enumeration", true, "SetupDiEnumDeviceInfo", ERROR_INVALID_USER_BUFFER, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopServiceIfRunning();
        platform::testing::FreshMachine(std::nullopt, 0.01);
        InstallServiceProgramImage();
        if (c.install) {
            ASSERT_EQ(Run({L"install"}), 0);
        }
        // Without a device the enumeration's own error decides.
        if (c.error != ERROR_INVALID_USER_BUFFER)
            platform::devices::AddDeviceInterface(kBusDriverInterfaceClass, L"\\\\?\\xlbus#ctrl0");
        recorder.reset();
        recorder = std::make_unique<TraceRecorder>();
        const size_t handles = platform::OpenRegistryHandleCount();
        if (c.function != nullptr) platform::CurrentMachine().faults().Inject(c.function, c.error);
        EXPECT_EQ(Run({L"ConditionalServiceStart"}), c.logged.empty() ? 0 : 1);
        platform::CurrentMachine().faults().Clear();
        EXPECT_EQ(platform::OpenRegistryHandleCount(), handles);
        if (c.logged.empty()) {
            EXPECT_TRUE(platform::scm::WaitForServiceState(kServiceName, SERVICE_RUNNING, 600000));
        } else {
            EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "wmain", c.logged)) << recorder->Dump();
        }
    }
}

}  // namespace

namespace {

// vylsvc run as a process of its own on a state directory, as an installer runs it.
TEST(VylsvcExecutableVerbs, InstallAndScheduleTasksPersistOnTheMachine) {
    auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vylsvc";
    ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
    auto dir = std::filesystem::temp_directory_path() / ("vylsvc-verbs-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    for (const char* verb : {"install", "ScheduleTasks", "install"}) {
        std::string command =
            "VYL_MACHINE='" + dir.string() + "' '" + exe.string() + "' " + verb + " >/dev/null 2>&1";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << verb;
    }
    platform::testing::FreshMachine(dir);  // the machine the child ran on
    EXPECT_EQ(probe::Text(kServiceRecord, L"ImagePath"), kQuotedImage);
    EXPECT_TRUE(probe::KeyExists(kServiceSettingsKey));
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
        platform::ComPtr<ITaskService> service;
        ASSERT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                   reinterpret_cast<void**>(service.GetAddressOf())),
                  S_OK);
        ASSERT_EQ(service->Connect(VARIANT{}, VARIANT{}, VARIANT{}, VARIANT{}), S_OK);
        platform::ComPtr<ITaskFolder> folder;
        ASSERT_EQ(service->GetFolder(platform::Bstr(L"\\Kelvo\\Veyralink").get(), folder.GetAddressOf()),
                  S_OK);
        platform::ComPtr<IRegisteredTaskCollection> tasks;
        ASSERT_EQ(folder->GetTasks(TASK_ENUM_HIDDEN, tasks.GetAddressOf()), S_OK);
        LONG count = 0;
        tasks->get_Count(&count);
        EXPECT_EQ(count, 4);
    }
    CoUninitialize();
    platform::testing::FreshMachine();
    std::filesystem::remove_all(dir);
}

}  // namespace
