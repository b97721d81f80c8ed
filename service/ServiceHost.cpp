#include "ServiceHost.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "topology/ConnectionManagerFactory.h"
#include "core/DetachedThreads.h"
#include "topology/IApplicationNotifier.h"
#include "topology/IConnectionManager.h"
#include "driver/IControllerCommandSender.h"
#include "core/Trace.h"
#include "Verbs.h"
#include "platform/com.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/strings.h"
#include "platform/sync.h"

namespace {

// The host's process-wide state. `mutex` serialises the status reports and guards every field.
struct HostState {
    std::mutex mutex;
    SERVICE_STATUS status{};
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    // Created by SvcInit and closed by SvcMain after the worker has been joined. SvcStop signals
    // it only under the mutex, so it never signals a closed handle.
    HANDLE stopEvent = nullptr;
    // Whoever swaps this to null under the mutex does the unregistering, so SvcStop and SvcMain
    // cannot both do it.
    HDEVNOTIFY deviceNotify = nullptr;
    DWORD checkpoint = 1;
    // Set by the first SvcStop, and once the service has stopped: there is nothing left to stop.
    bool stopping = false;
};

HostState& Host() {
    static HostState* state = new HostState;  // used by late callers during process exit
    return *state;
}

// ReportSvcStatus with the host's mutex held.
void ReportLocked(HostState& h, DWORD currentState, DWORD win32ExitCode, DWORD waitHint) {
    h.status.dwCurrentState = currentState;
    h.status.dwWin32ExitCode = win32ExitCode;
    h.status.dwWaitHint = waitHint;
    // No controls are accepted while starting, so the service manager sends no stop before SvcInit
    // has created the stop event.
    h.status.dwControlsAccepted = currentState == SERVICE_START_PENDING ? 0 : kAcceptedControls;
    // Pending states carry a checkpoint that grows. With the counter at 1, START_PENDING reports
    // 1, RUNNING 0, and the two STOP_PENDING reports of SvcStop 2 and 3.
    if (currentState == SERVICE_RUNNING || currentState == SERVICE_STOPPED)
        h.status.dwCheckPoint = 0;
    else
        h.status.dwCheckPoint = h.checkpoint++;
    if (currentState == SERVICE_STOPPED) h.stopping = true;
    if (!SetServiceStatus(h.statusHandle, &h.status)) SvcReportEvent(L"SetServiceStatus");
}

void OnDeviceEvent(DWORD eventType) {
    switch (eventType) {
        case DBT_DEVICEARRIVAL:
            WppTraceEntryInfo("vylsvc", "SvcCtrlHandler", __LINE__, "Veyralink Driver UP");
            for (int retry = 1; retry <= kDeviceArrivalRetries; ++retry) {
                if (ConnectionManagerFactory::GetInstance()->GetCommandSender()->IsDriverRegistrationReady())
                    break;
                WppTraceEntryInfo("vylsvc", "SvcCtrlHandler", __LINE__,
                                  "Trying to register driver events: retry %d of 5", retry);
                ConnectionManagerFactory::GetInstance()->InitalizeDriver();
                Sleep(kDeviceArrivalRetryPauseMs);
            }
            break;
        case DBT_DEVICEREMOVECOMPLETE:
            ConnectionManagerFactory::GetInstance()->SetDriverReady(false);
            WppTraceEntryInfo("vylsvc", "SvcCtrlHandler", __LINE__, "Veyralink Driver DOWN ");
            break;
        default:
            WppTraceEntryInfo("vylsvc", "SvcCtrlHandler", __LINE__, "Unknown Veyralink device event: %d",
                              static_cast<int>(eventType));
            break;
    }
}

// Other power events, such as a battery status change, are ignored without a trace.
void OnPowerEvent(DWORD eventType) {
    if (eventType == PBT_APMSUSPEND) {
        WppTraceEntryInfo("vylsvc", "SvcCtrlHandler", __LINE__, "Got suspend event");
        ConnectionManagerFactory::GetInstance()->OnEnterToSx();
    } else if (eventType == PBT_APMRESUMESUSPEND) {
        WppTraceEntryInfo("vylsvc", "SvcCtrlHandler", __LINE__, "Got resume event");
        ConnectionManagerFactory::GetInstance()->OnExitFromSx();
    }
}

void OnPreShutdown() {
    ConnectionManagerFactory::GetInstance()->SetShuttingDown();
    ConnectionManagerFactory::GetInstance()->SendVeyralinkIpPropertiesChange();
}

}  // namespace

// ---- COM ----------------------------------------------------------------------------------------

ComInitializeGuard::ComInitializeGuard() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    WppTraceEntryInfo("vylsvc", "ComInitializeGuard::ComInitializeGuard", __LINE__, "CoInitializeEx");
    if (FAILED(hr)) {
        WppTraceEntryError("vylsvc", "ComInitializeGuard::ComInitializeGuard", __LINE__,
                           "Failed to initialize COM library. Error code = 0x%X", static_cast<unsigned>(hr));
        initialized = false;
    } else {
        WppTraceEntryInfo("vylsvc", "ComInitializeGuard::ComInitializeGuard", __LINE__,
                          "Com initialize completed");
        initialized = true;
    }
}

ComInitializeGuard::~ComInitializeGuard() {
    if (initialized) {
        CoUninitialize();
        WppTraceEntryInfo("vylsvc", "ComInitializeGuard::~ComInitializeGuard", __LINE__,
                          "Com Uninitialize compleated");
    }
}

// ---- Process entry ------------------------------------------------------------------------------

namespace {
// The sinks' detached threads hold copies of the connection manager and use the process's statics:
// their waits are cancelled, and every one of them ends before the manager is released. Then the
// cancellation is lifted, so that the process's statics are as they were before the service ran.
void ReleaseConnectionManager() {
    DetachedThreads::CancelWaits();
    DetachedThreads::DrainAll();
    ConnectionManagerFactory::Release();
    DetachedThreads::ResumeWaits();
}
}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    ComInitializeGuard com;
    // The first argument, or the null pointer that ends the vector when there is none.
    const wchar_t* verb = argc > 1 ? argv[1] : nullptr;
    // A verb builds no connection manager and starts no sink threads, so it leaves both alone: on
    // this machine the service's own may be running beside it in the same process.
    try {
        for (const CommandLineVerb& v : CommandLineVerbs()) {
            if (lstrcmpiW(verb, v.name) == 0) {
                v.run();
                return 0;
            }
        }
    } catch (const std::exception& e) {
        WppTraceEntryError("vylsvc", "wmain", __LINE__, "Exception : %s", e.what());
        return 1;
    } catch (...) {
        WppTraceEntryError("vylsvc", "wmain", __LINE__, "Unknown error occurred");
        return 1;
    }

    std::wstring name(kServiceName);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), SvcMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) SvcReportEvent(L"StartServiceCtrlDispatcher");
    ReleaseConnectionManager();
    return 0;
}

// ---- Service main -------------------------------------------------------------------------------

void SvcMain(DWORD, LPWSTR*) {
    HostState& h = Host();
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(kServiceName, SvcCtrlHandler, nullptr);
    if (handle == nullptr) {
        SvcReportEvent(L"RegisterServiceCtrlHandler");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.statusHandle = handle;
        h.status = SERVICE_STATUS{};
        h.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        h.status.dwServiceSpecificExitCode = 0;
        h.checkpoint = 1;
        h.stopping = false;
        h.stopEvent = nullptr;
        h.deviceNotify = nullptr;
    }
    DetachedThreads::ResumeWaits();
    ReportSvcStatus(SERVICE_START_PENDING, NO_ERROR, kStartWaitHint);
    SvcInit();

    // Whatever path SvcInit took, the service is gone: drop what it still holds.
    HDEVNOTIFY notify = nullptr;
    HANDLE stopEvent = nullptr;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.stopping = true;
        notify = std::exchange(h.deviceNotify, nullptr);
        stopEvent = std::exchange(h.stopEvent, nullptr);
    }
    if (notify != nullptr) UnregisterDeviceNotification(notify);
    if (stopEvent != nullptr) CloseHandle(stopEvent);
}

void SvcInit() {
    HostState& h = Host();
    HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent == nullptr) {
        // The service did not start: report it with the not-started exit code.
        ReportSvcStatus(SERVICE_STOPPED, kServiceFailedExitCode, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.stopEvent = stopEvent;
    }

    std::exception_ptr workerError;
    std::thread worker;
    try {
        worker = std::thread([&workerError] {
            try {
                SvcWorkerThread();
            } catch (...) {
                workerError = std::current_exception();
            }
        });

        WppTraceEntryInfo("vylsvc", "SvcInit", __LINE__, "Registering to Veyralink Device event");
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_reserved = 0;
        filter.dbcc_classguid = kBusDriverInterfaceClass;
        HDEVNOTIFY notify =
            RegisterDeviceNotificationW(h.statusHandle, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
        if (notify == nullptr) {
            WppTraceEntryError("vylsvc", "SvcInit", __LINE__, "RegisterDeviceNotification failed");
            SetEvent(stopEvent);
            worker.join();
            ReportSvcStatus(SERVICE_STOPPED, kServiceFailedExitCode, 0);
            return;
        }
        bool stopAlreadyStarted = false;
        {
            std::lock_guard<std::mutex> lock(h.mutex);
            // A stop that came first (the last controller went down while the worker started)
            // wins: no RUNNING after its STOP_PENDING, and no registration left behind.
            stopAlreadyStarted = h.stopping;
            if (!stopAlreadyStarted) {
                h.deviceNotify = notify;
                ReportLocked(h, SERVICE_RUNNING, NO_ERROR, 0);
            }
        }
        if (stopAlreadyStarted) UnregisterDeviceNotification(notify);
        WppTraceEntryInfo("vylsvc", "SvcInit", __LINE__, "Registering to Veyralink Device event Done!");
        worker.join();
        if (workerError) std::rethrow_exception(workerError);
    } catch (const std::exception& e) {
        if (worker.joinable()) {
            SetEvent(stopEvent);
            worker.join();
        }
        WppTraceEntryError("vylsvc", "SvcInit", __LINE__, "Service Start failed due to exception:\n%s",
                           e.what());
        ReportSvcStatus(SERVICE_STOPPED, kServiceFailedExitCode, 0);
        return;
    } catch (...) {
        if (worker.joinable()) {
            SetEvent(stopEvent);
            worker.join();
        }
        WppTraceEntryError("vylsvc", "SvcInit", __LINE__, "Service Start failed due to unknown exception");
        ReportSvcStatus(SERVICE_STOPPED, kServiceFailedExitCode, 0);
        return;
    }

    try {
        ConnectionManagerFactory::GetInstance()->GetApplicationNotifier()->SendControllersDownEvent();
    } catch (const std::exception& e) {
        WppTraceEntryError("vylsvc", "SvcInit", __LINE__, "Service cleanup failed due to exception:\n%s",
                           e.what());
        ReportSvcStatus(SERVICE_STOPPED, kServiceFailedExitCode, 0);
        return;
    } catch (...) {
        WppTraceEntryError("vylsvc", "SvcInit", __LINE__, "Service cleanup failed due to unknown exception");
        ReportSvcStatus(SERVICE_STOPPED, kServiceFailedExitCode, 0);
        return;
    }
    ReportSvcStatus(SERVICE_STOPPED, NO_ERROR, 0);
    WppTraceEntryInfo("vylsvc", "SvcInit", __LINE__, "Service Stop successfully");
}

void SvcWorkerThread() {
    // Set before the other steps, so a stop requested during the initialisation that follows can
    // already reach SvcStop.
    ConnectionManagerFactory::GetInstance()->SetStopServiceCallback(SvcStop);
    ConnectionManagerFactory::GetInstance()->LoadRegistryData();
    ConnectionManagerFactory::GetInstance()->InitalizeDriver();
    ConnectionManagerFactory::GetInstance()->InitializeServiceProvider();
    HANDLE stopEvent = nullptr;
    {
        std::lock_guard<std::mutex> lock(Host().mutex);
        // The handle stays valid for the whole wait, since SvcMain closes it only after SvcInit
        // has joined this thread.
        stopEvent = Host().stopEvent;
    }
    WaitForSingleObject(stopEvent, INFINITE);
}

void ReportSvcStatus(DWORD currentState, DWORD win32ExitCode, DWORD waitHint) {
    HostState& h = Host();
    std::lock_guard<std::mutex> lock(h.mutex);
    ReportLocked(h, currentState, win32ExitCode, waitHint);
}

// ---- Controls -----------------------------------------------------------------------------------

DWORD SvcCtrlHandler(DWORD control, DWORD eventType, LPVOID, LPVOID) {
    // Action per control 1 to 15: stop, device event, power event, pre-shutdown; 0 for the rest.
    static constexpr BYTE kActions[15] = {SERVICE_CONTROL_STOP,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          SERVICE_CONTROL_DEVICEEVENT,
                                          0,
                                          SERVICE_CONTROL_POWEREVENT,
                                          0,
                                          SERVICE_CONTROL_PRESHUTDOWN};
    if (control == 0 || control > 15) return ERROR_CALL_NOT_IMPLEMENTED;
    BYTE action = kActions[control - 1];
    if (action == 0) return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
    try {
        switch (action) {
            case SERVICE_CONTROL_STOP:
                SvcStop();
                break;
            case SERVICE_CONTROL_DEVICEEVENT:
                OnDeviceEvent(eventType);
                break;
            case SERVICE_CONTROL_POWEREVENT:
                OnPowerEvent(eventType);
                break;
            case SERVICE_CONTROL_PRESHUTDOWN:
                OnPreShutdown();
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        WppTraceEntryError("vylsvc", "SvcCtrlHandler", __LINE__, "Control %u failed with exception: %s",
                           static_cast<unsigned>(control), e.what());
    } catch (...) {
        WppTraceEntryError("vylsvc", "SvcCtrlHandler", __LINE__, "Control %u failed with unknown exception",
                           static_cast<unsigned>(control));
    }
    return NO_ERROR;
}

void SvcStop() {
    HostState& h = Host();
    HDEVNOTIFY notify = nullptr;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        if (h.stopping) {
            WppTraceEntryInfo("vylsvc", "SvcStop", __LINE__, "Service stop already in progress");
            return;
        }
        h.stopping = true;
        notify = std::exchange(h.deviceNotify, nullptr);
    }
    if (notify != nullptr) UnregisterDeviceNotification(notify);
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        // A start-up that failed meanwhile has reported STOPPED: nothing follows that report.
        if (h.status.dwCurrentState != SERVICE_STOPPED) {
            ReportLocked(h, SERVICE_STOP_PENDING, NO_ERROR, 0);
            if (h.stopEvent != nullptr) SetEvent(h.stopEvent);
            ReportLocked(h, h.status.dwCurrentState, NO_ERROR, 0);
        }
    }
    // A peer's approval waiting for the peer ends now, not after its time-out.
    DetachedThreads::CancelWaits();
}

void SvcReportEvent(const std::wstring& functionName) {
    HANDLE source = RegisterEventSourceW(nullptr, kServiceName);
    LPCWSTR strings[2] = {kServiceName, functionName.c_str()};
    const bool written =
        source != nullptr &&
        ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, kServiceErrorEventId, nullptr, 2, 0, strings, nullptr);
    if (source != nullptr) DeregisterEventSource(source);
    // An entry the event log cannot take is not lost: it goes to the standard error.
    if (!written)
        std::fprintf(stderr, "vylsvc: event-log entry 0x%08X (%s failed) not written: error %u\n",
                     static_cast<unsigned>(kServiceErrorEventId), platform::WideToUtf8(functionName).c_str(),
                     static_cast<unsigned>(GetLastError()));
}
