// A minimal service image for SCM and device-interface tests: its ServiceMain registers a handler,
// reports RUNNING and waits for a stop control; every control the handler gets is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/scm.h"
#include "platform/sync.h"

namespace scmtest {

inline constexpr const wchar_t* kImage = L"C:\\Program Files\\Test Service\\svc.exe";
inline constexpr const wchar_t* kName = L"TestSvc";

// One handler call. The data bytes are filled only for SERVICE_CONTROL_DEVICEEVENT, and the thread
// id can be compared with processThread to see where the handler ran.
struct ReceivedControl {
    DWORD control;
    DWORD eventType;
    std::vector<unsigned char> data;
    std::thread::id thread;
};

// What the test service does and what it saw; one instance per test (Reset in the fixture).
struct TestServiceState {
    std::mutex mutex;
    // Signals two conditions, a new entry in controls and stopRequested, so the handler uses
    // notify_all and each waiter checks its own predicate.
    std::condition_variable cv;
    std::vector<ReceivedControl> controls;
    std::vector<std::wstring> processArgs;
    std::vector<std::wstring> mainArgs;
    std::thread::id processThread;
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    bool stopRequested = false;

    // Behaviour knobs.
    bool callDispatcher = true;
    // Goes into the service table only; TestServiceMain registers its handler under kName whatever
    // this holds.
    const wchar_t* dispatchName = kName;
    // When false, TestServiceMain returns right after registering its handler and never reports a
    // status.
    bool reportRunning = true;
    DWORD acceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT;
    DWORD handlerResult = NO_ERROR;
    DWORD handlerDelayMs = 0;  // machine time the handler takes
    BOOL dispatcherResult = FALSE;
    DWORD dispatcherError = 0;

    // The knobs go back to the same values as their member initialisers, so a changed default has
    // to be changed in both places.
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        controls.clear();
        processArgs.clear();
        mainArgs.clear();
        statusHandle = nullptr;
        stopRequested = false;
        callDispatcher = true;
        dispatchName = kName;
        reportRunning = true;
        acceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT;
        handlerResult = NO_ERROR;
        handlerDelayMs = 0;
        dispatcherResult = FALSE;
        dispatcherError = 0;
    }

    // Returns a copy made under the lock, so a caller can walk it while the handler keeps
    // appending.
    std::vector<ReceivedControl> Controls() {
        std::lock_guard<std::mutex> lock(mutex);
        return controls;
    }

    // Waits (real time, generous) until the handler has seen `count` controls.
    bool WaitForControls(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns at once if enough controls were recorded before the call, and false if the count
        // is not reached within 10 seconds.
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return controls.size() >= count; });
    }
};

// A local static of an inline function is one object for the whole program, so the service threads
// and the test share it even across source files.
inline TestServiceState& State() {
    static TestServiceState state;
    return state;
}

inline DWORD TestHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
    TestServiceState& s = State();
    DWORD delay = 0, result = NO_ERROR;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ReceivedControl c{control, eventType, {}, std::this_thread::get_id()};
        // Device event data begins with a DWORD holding the size of the whole structure, itself
        // included: a size of 32 copies 32 bytes from the start. The copy stays readable after the
        // handler returns.
        if (eventData != nullptr && control == SERVICE_CONTROL_DEVICEEVENT) {
            auto* bytes = static_cast<const unsigned char*>(eventData);
            DWORD size = 0;
            std::memcpy(&size, bytes, sizeof(size));
            c.data.assign(bytes, bytes + size);
        }
        s.controls.push_back(std::move(c));
        // The knobs are read under the lock so that the delay below runs without it; otherwise a
        // slow handler would block Controls and WaitForControls.
        delay = s.handlerDelayMs;
        result = s.handlerResult;
    }
    s.cv.notify_all();
    // The control is already recorded and announced here, so a test can see it while the handler
    // is still busy.
    if (delay != 0) Sleep(delay);
    if (control == SERVICE_CONTROL_STOP) {
        // STOP_PENDING with checkpoint 1 goes out before stopRequested is set. In the reverse
        // order TestServiceMain could report STOPPED first and have it overwritten by
        // STOP_PENDING.
        SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 0, NO_ERROR, 0, 1, 0};
        SetServiceStatus(s.statusHandle, &st);
        {
            // Setting the flag under the mutex keeps TestServiceMain from missing the wake-up
            // between testing its predicate and going to sleep.
            std::lock_guard<std::mutex> lock(s.mutex);
            s.stopRequested = true;
        }
        s.cv.notify_all();
    }
    return result;
}

inline void TestServiceMain(DWORD argc, LPWSTR* argv) {
    TestServiceState& s = State();
    SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(kName, TestHandler, nullptr);
    bool reportRunning = false;
    DWORD accepted = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Recorded before the early return below, so the arguments are available even when no
        // status is reported.
        for (DWORD i = 0; i < argc; ++i) s.mainArgs.emplace_back(argv[i]);
        s.statusHandle = h;
        reportRunning = s.reportRunning;
        accepted = s.acceptedControls;
    }
    if (h == nullptr || !reportRunning) return;
    SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, accepted, NO_ERROR, 0, 0, 0};
    SetServiceStatus(h, &st);
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        // The predicate also covers a stop that arrived before this wait began.
        s.cv.wait(lock, [&] { return s.stopRequested; });
    }
    st.dwCurrentState = SERVICE_STOPPED;
    st.dwControlsAccepted = 0;
    SetServiceStatus(h, &st);
}

// The exit code tells the paths apart: 7 when the dispatcher is skipped, 3 when it fails and 0
// when it returns normally after the service has stopped.
inline int TestServiceEntry(int argc, wchar_t** argv) {
    TestServiceState& s = State();
    std::wstring name;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (int i = 0; i < argc; ++i) s.processArgs.emplace_back(argv[i]);
        s.processThread = std::this_thread::get_id();
        if (!s.callDispatcher) return 7;
        name = s.dispatchName;
    }
    // The table wants a writable string, and the local name stays alive until the dispatcher
    // returns. The lock is already released, since TestServiceMain and TestHandler need it while
    // the dispatcher blocks.
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), TestServiceMain}, {nullptr, nullptr}};
    BOOL ok = StartServiceCtrlDispatcherW(table);
    // Read straight after the call, before anything else can change the thread's last error.
    DWORD error = ok ? 0 : GetLastError();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.dispatcherResult = ok;
    s.dispatcherError = error;
    return ok ? 0 : 3;
}

// The default command line quotes the path because it contains spaces and adds an argument, while
// the image is registered under the bare path. The caller closes both handles; *manager may be
// open even when the returned service is null.
inline SC_HANDLE InstallTestService(SC_HANDLE* manager, const std::wstring& imagePath = std::wstring(L"\"") +
                                                                                        kImage +
                                                                                        L"\" -flag") {
    platform::scm::RegisterServiceImage(kImage, TestServiceEntry);
    *manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (*manager == nullptr) return nullptr;
    return CreateServiceW(*manager, kName, L"Test Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, imagePath.c_str(), nullptr, nullptr,
                          nullptr, nullptr, nullptr);
}

// Sends stop and waits for the process to end; true when it ended.
inline bool StopTestService(SC_HANDLE service) {
    SERVICE_STATUS st{};
    // The result is ignored: a service that has already stopped refuses the control, and only the
    // process exit decides the return value.
    ControlService(service, SERVICE_CONTROL_STOP, &st);
    return platform::scm::WaitForServiceProcessExit(kName, 60000).has_value();
}

}  // namespace scmtest
