// The service host: process entry, service main, worker thread, control handler and stop routine.
#pragma once

#include <string>

#include "platform/scm.h"
#include "platform/types.h"

inline constexpr const wchar_t* kServiceName = L"VeyralinkService";
// Device interface class of the bus driver.
inline constexpr GUID kBusDriverInterfaceClass = {
    0xB5799E8B, 0x579D, 0x44A4, {0x9B, 0x3B, 0x79, 0xCC, 0x9F, 0xEB, 0x44, 0xD0}};
// Event id (error type, category 0) of the service's event-log entries.
inline constexpr DWORD kServiceErrorEventId = 0xC0020001;
inline constexpr DWORD kStartWaitHint = 3000;
// The exit code of a service that failed to start or to clean up.
inline constexpr DWORD kServiceFailedExitCode = ERROR_SERVICE_NOT_ACTIVE;
inline constexpr DWORD kAcceptedControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_PRESHUTDOWN;
inline constexpr int kDeviceArrivalRetries = 5;
inline constexpr DWORD kDeviceArrivalRetryPauseMs = 200;

// Joins the multithreaded COM apartment for the guard's life.
class ComInitializeGuard {
public:
    ComInitializeGuard();
    ~ComInitializeGuard();
    ComInitializeGuard(const ComInitializeGuard&) = delete;
    ComInitializeGuard& operator=(const ComInitializeGuard&) = delete;

private:
    bool initialized;
};

int wmain(int argc, wchar_t* argv[]);
void SvcMain(DWORD argc, LPWSTR* argv);
void SvcInit();
void SvcWorkerThread();
void ReportSvcStatus(DWORD currentState, DWORD win32ExitCode, DWORD waitHint);
DWORD SvcCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
void SvcStop();
void SvcReportEvent(const std::wstring& functionName);
