/*
 * Drives the service control manager through its public calls, with a test service whose behaviour
 * is set in advance. The fixture installs the service on a fresh machine; a test then adjusts the
 * shared state, starts the service, waits for a state or for the process to exit, and looks at
 * statuses, registry values and recorded controls. That shared state is used by the service's
 * threads as well as by the test, so settings go in before the start or under its mutex. Waiting
 * matters because a start or a stop returns before the service has finished with it. The last test
 * has no service and checks that an outside thread is turned away.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/security.h"
#include "platform/testing.h"
#include "scm/test_service.h"

namespace {

using scmtest::kName;

// Gives a test an installed, stopped service and open handles to it and to the manager. SetUp and
// TearDown may also be called in pairs from a test body that needs a new machine halfway.
class ScmTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine(std::nullopt, 0.01);
        // The state outlives a single test, so flags set by an earlier one must be cleared before
        // the service is installed and started.
        scmtest::State().Reset();
        service_ = scmtest::InstallTestService(&manager_);
        ASSERT_NE(service_, nullptr) << GetLastError();
    }
    void TearDown() override {
        SERVICE_STATUS st{};
        // Stops a service that a test left running. The wait that follows must come before the
        // next SetUp, which resets the state that the service's threads may still be using.
        if (QueryServiceStatus(service_, &st) && st.dwCurrentState != SERVICE_STOPPED)
            scmtest::StopTestService(service_);
        platform::scm::WaitForServiceProcessExit(kName, 60000);
        CloseServiceHandle(service_);
        CloseServiceHandle(manager_);
    }

    // Reads through the kernel root, so the rights on the service key play no part. A missing
    // value and one of another type both give nullopt.
    std::optional<DWORD> RegDword(const wchar_t* value) {
        DWORD data = 0, size = sizeof(data);
        std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + kName;
        if (RegGetValueW(platform::KernelRegistryRoot(), key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &data,
                         &size) != ERROR_SUCCESS)
            return std::nullopt;
        return data;
    }
    // The result includes the terminators, as it is built from the returned size; expected texts
    // therefore end in an extra L'\0'. A failed read gives "<missing>", so a test can compare for
    // absence as well.
    std::wstring RegText(const wchar_t* value, DWORD filter = RRF_RT_REG_SZ) {
        wchar_t data[512] = {};
        DWORD size = sizeof(data);
        std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + kName;
        if (RegGetValueW(platform::KernelRegistryRoot(), key.c_str(), value, filter, nullptr, data, &size) !=
            ERROR_SUCCESS)
            return L"<missing>";
        return std::wstring(data, size / sizeof(wchar_t));
    }

    static void SetServiceValue(const wchar_t* name, const std::wstring& text) {
        // The extra character stores the terminator along with the text.
        SetValue(name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    }
    static void SetServiceValue(const wchar_t* name, DWORD value) {
        SetValue(name, REG_DWORD, &value, sizeof(value));
    }
    // Writes the service key directly, past the service manager, which lets a test set up a
    // configuration the API might refuse. It returns void because ASSERT_EQ can't be used in a
    // function that returns a value.
    static void SetValue(const wchar_t* name, DWORD type, const void* data, size_t size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(platform::KernelRegistryRoot(),
                                L"SYSTEM\\CurrentControlSet\\Services\\TestSvc", 0, KEY_SET_VALUE, &key),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
        RegCloseKey(key);
    }

    // Both handles are opened in SetUp and closed in TearDown, so a test must not close them
    // itself.
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

TEST_F(ScmTest, CreateAndConfigureWriteTheServiceKey) {
    EXPECT_EQ(RegDword(L"Type"), SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(RegDword(L"Start"), SERVICE_DEMAND_START);
    EXPECT_EQ(RegDword(L"ErrorControl"), SERVICE_ERROR_NORMAL);
    // The image path is quoted and the argument stands outside the quotes, so a path with spaces
    // can still be told from its arguments.
    EXPECT_EQ(RegText(L"ImagePath"), std::wstring(L"\"") + scmtest::kImage + L"\" -flag" + L'\0');
    EXPECT_EQ(RegText(L"DisplayName"), std::wstring(L"Test Service") + L'\0');

    std::wstring description = L"Connects things";
    SERVICE_DESCRIPTIONW d{description.data()};
    ASSERT_TRUE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_DESCRIPTION, &d));
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
    ASSERT_TRUE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_SERVICE_SID_INFO, &sid));
    // A list of strings ends with an empty one. The second \0 written here closes the last name,
    // and the terminator the compiler adds to the literal ends the list.
    wchar_t privileges[] = L"SeChangeNotifyPrivilege\0SeImpersonatePrivilege\0";
    SERVICE_REQUIRED_PRIVILEGES_INFOW p{privileges};
    ASSERT_TRUE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &p));

    EXPECT_EQ(RegText(L"Description"), description + L'\0');
    EXPECT_EQ(RegDword(L"ServiceSidType"), SERVICE_SID_TYPE_UNRESTRICTED);
    // The length is given because the text has zeros inside: 23 + 1 for the first name, 22 + 1 for
    // the second and 1 for the end of the list make 48.
    EXPECT_EQ(RegText(L"RequiredPrivileges", RRF_RT_REG_MULTI_SZ),
              std::wstring(L"SeChangeNotifyPrivilege\0SeImpersonatePrivilege\0\0", 48));

    // A null description changes nothing; an empty one removes it.
    SERVICE_DESCRIPTIONW none{nullptr};
    EXPECT_TRUE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_DESCRIPTION, &none));
    // The null pointer left the description as it was, which the empty string below must not do.
    EXPECT_EQ(RegText(L"Description"), description + L'\0');
    wchar_t empty[] = L"";
    SERVICE_DESCRIPTIONW cleared{empty};
    EXPECT_TRUE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_DESCRIPTION, &cleared));
    EXPECT_EQ(RegText(L"Description"), L"<missing>");
}

TEST_F(ScmTest, DatabaseCallsFailWithTheirErrorCodes) {
    // Returns 0 on success or the error code. The code is fetched before the handle is closed, so
    // that the close can't replace it.
    auto create = [&](const wchar_t* name, const wchar_t* display, DWORD type,
                      const wchar_t* account = nullptr) {
        SC_HANDLE h = CreateServiceW(manager_, name, display, SERVICE_ALL_ACCESS, type, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, L"\"C:\\x.exe\"", nullptr, nullptr, nullptr,
                                     account, nullptr);
        DWORD err = h == nullptr ? GetLastError() : 0;
        if (h != nullptr) CloseServiceHandle(h);
        return err;
    };
    // Service names are compared without regard to case, so testsvc clashes with the installed
    // TestSvc.
    EXPECT_EQ(create(L"testsvc", nullptr, SERVICE_WIN32_OWN_PROCESS), ERROR_SERVICE_EXISTS);
    // The name is new, but the display name matches that of the installed service apart from case,
    // which has an error code of its own.
    EXPECT_EQ(create(L"Other", L"test service", SERVICE_WIN32_OWN_PROCESS), ERROR_DUPLICATE_SERVICE_NAME);
    EXPECT_EQ(create(L"Bad\\Name", nullptr, SERVICE_WIN32_OWN_PROCESS), ERROR_INVALID_NAME);
    EXPECT_EQ(create(L"", nullptr, SERVICE_WIN32_OWN_PROCESS), ERROR_INVALID_NAME);
    EXPECT_EQ(create(L"Other", nullptr, 0x4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(create(L"Other", nullptr, SERVICE_WIN32_OWN_PROCESS, L"someone"),
              ERROR_INVALID_SERVICE_ACCOUNT);
    // The failed attempts above used the name Other too; that it is still free shows that they
    // left nothing behind.
    EXPECT_EQ(create(L"Other", nullptr, SERVICE_WIN32_OWN_PROCESS), 0u);

    // Clears the last error so that the code checked next must come from the call under test.
    SetLastError(0);
    EXPECT_EQ(OpenServiceW(manager_, L"Missing", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(OpenServiceW(service_, kName, SERVICE_ALL_ACCESS), nullptr);  // a service handle is no manager
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenSCManagerW(nullptr, L"Elsewhere", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
    EXPECT_EQ(OpenSCManagerW(L"\\\\FARAWAY", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);

    SERVICE_SID_INFO badSid{2};
    EXPECT_FALSE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_SERVICE_SID_INFO, &badSid));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    wchar_t unknown[] = L"SeMadeUpPrivilege\0";
    SERVICE_REQUIRED_PRIVILEGES_INFOW p{unknown};
    EXPECT_FALSE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &p));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
    EXPECT_FALSE(ChangeServiceConfig2W(service_, 2, &p));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);

    // Opening works with another spelling of the name. The handle has the right to query the
    // status and nothing more, so the start below is refused by the handle although the caller
    // could open one with full rights.
    SC_HANDLE extra = OpenServiceW(manager_, L"TESTSVC", SERVICE_QUERY_STATUS);
    ASSERT_NE(extra, nullptr);
    EXPECT_FALSE(StartServiceW(extra, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseServiceHandle(extra));
    // The first close ended the handle, so a second one reports it as invalid.
    EXPECT_FALSE(CloseServiceHandle(extra));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ScmTest, UnprivilegedCallersGetOnlyReadRights) {
    auto user = platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-1-2-3-1001"), true, false);
    // Impersonation lasts as long as this object, so it needs a name; a temporary would end at the
    // semicolon. It is gone before TearDown runs, which needs the rights of the normal caller.
    platform::ImpersonationScope as(user);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The same user is let in when asking just to connect, so the refusal above concerns the
    // rights requested.
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(OpenServiceW(m, kName, SERVICE_START), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SC_HANDLE s = OpenServiceW(m, kName, SERVICE_QUERY_STATUS);
    ASSERT_NE(s, nullptr);
    SERVICE_STATUS st{};
    EXPECT_TRUE(QueryServiceStatus(s, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    // A service that has not run yet is stopped with this exit code, which sets it apart from one
    // that ran and ended with 0.
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);
    CloseServiceHandle(s);
    CloseServiceHandle(m);
}

TEST_F(ScmTest, StartRunsTheImageAsAServiceProcessAndStopEndsIt) {
    auto& ts = scmtest::State();
    std::thread::id testThread = std::this_thread::get_id();
    LPCWSTR args[] = {L"one", L"two"};
    ASSERT_TRUE(StartServiceW(service_, 2, args)) << GetLastError();
    // StartServiceW may return before the service reports itself running, so what the service
    // recorded is read after this wait.
    ASSERT_TRUE(platform::scm::WaitForServiceState(kName, SERVICE_RUNNING, 60000));

    // The process gets the image's command line, ServiceMain the service name and start arguments.
    EXPECT_EQ(ts.processArgs, (std::vector<std::wstring>{scmtest::kImage, L"-flag"}));
    // The service name comes first, followed by the arguments given to StartServiceW. The -flag
    // from the image path goes to the process and doesn't appear here.
    EXPECT_EQ(ts.mainArgs, (std::vector<std::wstring>{kName, L"one", L"two"}));
    // The machine's process token is the service's while it runs.
    auto token = platform::ProcessToken();
    EXPECT_EQ(token->user, platform::Sid::WellKnown(WinLocalSystemSid));
    EXPECT_TRUE(token->HasSid(platform::Sid::WellKnown(WinBuiltinAdministratorsSid)));

    EXPECT_FALSE(StartServiceW(service_, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    // The handler reported STOP_PENDING before it returned; the service may have stopped since.
    EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED)
        << st.dwCurrentState;
    // Waiting for the exit makes sure that the service has finished recording its controls and
    // reports before they are counted.
    EXPECT_EQ(platform::scm::WaitForServiceProcessExit(kName, 60000), 0);

    // Controls ran on the process's main thread: the dispatcher's.
    auto controls = ts.Controls();
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].control, SERVICE_CONTROL_INTERROGATE);
    EXPECT_EQ(controls[1].control, SERVICE_CONTROL_STOP);
    for (const auto& c : controls) {
        EXPECT_EQ(c.thread, ts.processThread);
        EXPECT_NE(c.thread, testThread);
    }
    EXPECT_TRUE(ts.dispatcherResult);

    auto reports = platform::scm::StatusReports(kName);
    // Interrogating adds no report here: the three are running, stop pending and stopped, in that
    // order.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(reports[1].dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(reports[2].dwCurrentState, SERVICE_STOPPED);
    ASSERT_TRUE(QueryServiceStatus(service_, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(platform::ProcessToken()->HasSid(platform::ServiceSid(kName)), false);

    // Unlike a refused control on a running service, this fails because there is no process left
    // to receive it.
    EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    // It can start again.
    scmtest::State().Reset();
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(platform::scm::WaitForServiceState(kName, SERVICE_RUNNING, 60000));
    EXPECT_TRUE(scmtest::StopTestService(service_));
}

TEST_F(ScmTest, ServiceTokenCarriesTheServiceSidWhenConfigured) {
    // The SID type and the privileges go into the token when the process starts, so they have to
    // be configured before StartServiceW.
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
    ASSERT_TRUE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_SERVICE_SID_INFO, &sid));
    wchar_t privileges[] = L"SeChangeNotifyPrivilege\0SeImpersonatePrivilege\0";
    SERVICE_REQUIRED_PRIVILEGES_INFOW p{privileges};
    ASSERT_TRUE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &p));
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr));
    ASSERT_TRUE(platform::scm::WaitForServiceState(kName, SERVICE_RUNNING, 60000));
    auto token = platform::ProcessToken();
    EXPECT_TRUE(token->HasSid(platform::ServiceSid(kName)));
    EXPECT_TRUE(token->HasEnabledPrivilege(L"SeImpersonatePrivilege"));
    // This privilege is missing from the configured list, so the token must not have it enabled
    // even though the service runs as the local system.
    EXPECT_FALSE(token->HasEnabledPrivilege(L"SeDebugPrivilege"));
    EXPECT_TRUE(scmtest::StopTestService(service_));
}

TEST_F(ScmTest, StartFailures) {
    auto& ts = scmtest::State();
    struct Case {
        const char* what;
        // Breaks one thing about the service just before the start. It runs after SetUp, whose
        // reset would otherwise undo its changes to the shared state.
        std::function<void()> arrange;
        DWORD error;
    };
    std::vector<Case> cases = {
        {"image not registered", [&] { SetServiceValue(L"ImagePath", std::wstring(L"C:\\missing.exe")); },
         ERROR_FILE_NOT_FOUND},
        {"disabled", [&] { SetServiceValue(L"Start", DWORD{SERVICE_DISABLED}); }, ERROR_SERVICE_DISABLED},
        {"process never connects", [&] { ts.callDispatcher = false; }, ERROR_PROCESS_ABORTED},
        {"service not in the dispatcher table", [&] { ts.dispatchName = L"SomeoneElse"; },
         ERROR_SERVICE_NOT_IN_EXE},
        {"injected",
         [&] { platform::CurrentMachine().faults().Inject("StartServiceW", ERROR_SERVICE_NO_THREAD); },
         ERROR_SERVICE_NO_THREAD},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives the case a new machine and a new installation, so a registry value or a fault from
        // the previous case can't reach this one. The pair leaves the fixture set up, as the final
        // TearDown of the framework expects.
        TearDown();
        SetUp();
        c.arrange();
        SetLastError(0);
        EXPECT_FALSE(StartServiceW(service_, 0, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        // In some cases a process did start before the call failed, so the status is read after it
        // is gone.
        platform::scm::WaitForServiceProcessExit(kName, 60000);
        SERVICE_STATUS st{};
        ASSERT_TRUE(QueryServiceStatus(service_, &st));
        EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    }
}

TEST_F(ScmTest, ServiceMainThatReturnsWithoutStoppingEndsAsAborted) {
    // The service returns from its main function without having reported running or stopped.
    scmtest::State().reportRunning = false;
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr));
    // The process itself ends normally with 0. It is the service's status that gets the aborted
    // code, since nobody reported a stop.
    EXPECT_EQ(platform::scm::WaitForServiceProcessExit(kName, 60000), 0);
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(service_, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
}

TEST_F(ScmTest, ControlsAreCheckedAgainstStateAndAcceptance) {
    auto& ts = scmtest::State();
    // Must be set before the start, because the service passes on what it accepts when it reports
    // running.
    ts.acceptedControls = 0;  // accepts nothing, not even stop
    ts.handlerResult = ERROR_CALL_NOT_IMPLEMENTED;
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr));
    ASSERT_TRUE(platform::scm::WaitForServiceState(kName, SERVICE_RUNNING, 60000));
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    // The status is filled in even though the control was refused, and shows that the service is
    // still running.
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_POWEREVENT, &st));  // only the system sends it
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Sent from the system's side the control is a valid one, so it gets as far as the accepted
    // set, which is empty. Hence a different error from the ControlService call above.
    EXPECT_EQ(platform::scm::SendControl(kName, SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND),
              ERROR_INVALID_SERVICE_CONTROL);
    // The handler's own answer comes back; controls outside the table reach it too.
    EXPECT_EQ(platform::scm::SendControl(kName, 16), ERROR_CALL_NOT_IMPLEMENTED);
    // Interrogate needs no acceptance and so reaches the handler despite the empty set. The error
    // is the handler's own result.
    EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);

    // A stop-pending service takes no further stop.
    SERVICE_STATUS pending{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 0, 0, 1, 0};
    // The status reported here does accept a stop, so the refusal below must come from the pending
    // state and not from the accepted controls.
    ASSERT_TRUE(SetServiceStatus(ts.statusHandle, &pending));
    EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);

    // A bad state value is refused and not recorded.
    size_t before = platform::scm::StatusReports(kName).size();
    SERVICE_STATUS bad{SERVICE_WIN32_OWN_PROCESS, 9, 0, 0, 0, 0, 0};
    EXPECT_FALSE(SetServiceStatus(ts.statusHandle, &bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(platform::scm::StatusReports(kName).size(), before);

    // Let it stop on its own.
    {
        // The flag is changed under the mutex so that the waiting service can't check it, miss the
        // change and then sleep through the notification below.
        std::lock_guard<std::mutex> lock(ts.mutex);
        ts.stopRequested = true;
    }
    ts.cv.notify_all();
    EXPECT_EQ(platform::scm::WaitForServiceProcessExit(kName, 60000), 0);
    // Once stopped, the service can only say so again.
    SERVICE_STATUS running{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    // The process is gone, so its status handle no longer lets anyone bring the service back to
    // running.
    EXPECT_FALSE(SetServiceStatus(ts.statusHandle, &running));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ScmTest, ControlThatOutlastsTheRequestTimeoutFails) {
    // Shrinks simulated durations further than the fixture does, so that sitting out the request
    // timeout takes little real time.
    platform::CurrentMachine().clock().SetDurationScale(0.001);
    auto& ts = scmtest::State();
    // Twice the timeout, so the handler is certainly still busy when the caller gives up. No lock
    // is needed yet, as the service has not been started.
    ts.handlerDelayMs = platform::scm::kRequestTimeoutMs * 2;
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr));
    ASSERT_TRUE(platform::scm::WaitForServiceState(kName, SERVICE_RUNNING, 60000));
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
    {
        // The service is running now and its handler may read the delay, so this change needs the
        // lock. With the delay left in place, the stop below would time out as well.
        std::lock_guard<std::mutex> lock(ts.mutex);
        ts.handlerDelayMs = 0;
    }
    EXPECT_TRUE(scmtest::StopTestService(service_));
}

TEST(ScmDispatcher, ThreadNotStartedByTheScmCannotConnect) {
    platform::testing::FreshMachine();
    // The table takes a pointer to writable characters, which a string literal can't give; the
    // string must outlive the call.
    std::wstring name = L"Any";
    // The entry of two nulls marks the end of the table.
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // Registering a handler fails with a different error from the dispatcher: the thread belongs
    // to no service process, so the name can't be found in one.
    EXPECT_EQ(RegisterServiceCtrlHandlerExW(
                  L"Any", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
    SERVICE_STATUS st{};
    EXPECT_FALSE(SetServiceStatus(nullptr, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
