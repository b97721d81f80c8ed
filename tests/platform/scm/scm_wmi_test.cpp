// A provider that a service process registers goes with that process.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "xlbus/BusDriver.h"

namespace {

// The same path goes to RegisterServiceImage and to CreateServiceW, which is how starting the
// service leads to ProviderServiceEntry.
constexpr const wchar_t* kImage = L"C:\\svc\\provider.exe";
constexpr const wchar_t* kName = L"ProviderSvc";

// Still held when the test looks for the registration a second time, so that check cannot succeed
// merely because the driver object was destroyed.
std::unique_ptr<sim::xlbus::BusDriver> g_driver;  // outlives the service process on purpose
SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;

// Only signals the event; ProviderServiceMain reports SERVICE_STOPPED once its wait returns.
DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP) SetEvent(g_stop);
    return NO_ERROR;
}

void ProviderServiceMain(DWORD, LPWSTR*) {
    g_status = RegisterServiceCtrlHandlerExW(kName, Handler, nullptr);
    // A thread of the service's own registers the provider, as the service's worker does.
    std::thread([] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        g_driver = sim::xlbus::BusDriver::Load();
        CoUninitialize();
    }).join();
    // The join above means RUNNING is reported only after Load has returned, so a test that sees
    // RUNNING can look for the provider at once.
    SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, NO_ERROR, 0, 0, 0};
    SetServiceStatus(g_status, &st);
    WaitForSingleObject(g_stop, INFINITE);
    st.dwCurrentState = SERVICE_STOPPED;
    SetServiceStatus(g_status, &st);
}

int ProviderServiceEntry(int, wchar_t**) {
    std::wstring name = kName;
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ProviderServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

TEST(ScmWmi, RegistrationsOfAServiceProcessEndWithIt) {
    platform::testing::FreshMachine();
    // Created before the service starts, because both Handler and ProviderServiceMain use it. It
    // is manual-reset, so a stop signalled before the wait begins is not lost.
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    platform::scm::RegisterServiceImage(kImage, ProviderServiceEntry);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = CreateServiceW(manager, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    SERVICE_STATUS status{};
    // Polls up to 1000 times with 5 ms sleeps, about 5 seconds at least; the assertion after the
    // loop catches a service that never got to RUNNING.
    for (int i = 0; i < 1000 && status.dwCurrentState != SERVICE_RUNNING; ++i) {
        ASSERT_TRUE(QueryServiceStatus(service, &status));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(platform::wmi::IsProviderRegistered(L"root\\wmi", L"xlbus"));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &st));
    // SERVICE_STOPPED is reported while the process is still finishing, so the test waits for the
    // process exit itself before checking the registration.
    ASSERT_TRUE(platform::scm::WaitForServiceProcessExit(kName, 60000).has_value());
    EXPECT_FALSE(platform::wmi::IsProviderRegistered(L"root\\wmi", L"xlbus"));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    // The driver was loaded on a service thread that has since left COM, so this thread enters COM
    // itself before releasing it.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    g_driver.reset();
    CoUninitialize();
    CloseHandle(g_stop);
}

}  // namespace
