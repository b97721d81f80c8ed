// Service Control Manager: the service database (in the registry), the service processes it starts,
// their dispatchers, control handlers and status reports.
//
// A "service process" is a thread that runs the entry point registered for the service's image path
// (platform::scm::RegisterServiceImage); StartServiceCtrlDispatcherW called on that thread connects
// back to the SCM. A thread the SCM did not start gets ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security.h"
#include "platform/types.h"

struct SC_HANDLE__;
struct SERVICE_STATUS_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

struct SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;
};
struct SERVICE_SID_INFO {
    DWORD dwServiceSidType;
};
struct SERVICE_REQUIRED_PRIVILEGES_INFOW {
    LPWSTR pmszRequiredPrivileges;  // double-null-terminated list
};

inline constexpr const wchar_t* SERVICES_ACTIVE_DATABASEW = L"ServicesActive";

// Service manager access rights.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

// Service access rights.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types, start types, error control.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// ChangeServiceConfig2W levels and SID types.
inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr DWORD SERVICE_CONFIG_SERVICE_SID_INFO = 5;
inline constexpr DWORD SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO = 6;
inline constexpr DWORD SERVICE_SID_TYPE_NONE = 0;
inline constexpr DWORD SERVICE_SID_TYPE_UNRESTRICTED = 1;
inline constexpr DWORD SERVICE_SID_TYPE_RESTRICTED = 3;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr DWORD SERVICE_CONTROL_NETBINDADD = 7;
inline constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 8;
inline constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 9;
inline constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 10;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;

// Accepted controls.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x004;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x008;
inline constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x010;
inline constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x020;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x040;
inline constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x080;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// Power event types of SERVICE_CONTROL_POWEREVENT.
inline constexpr DWORD PBT_APMSUSPEND = 0x4;
inline constexpr DWORD PBT_APMRESUMESUSPEND = 0x7;
inline constexpr DWORD PBT_APMPOWERSTATUSCHANGE = 0xA;
inline constexpr DWORD PBT_APMRESUMEAUTOMATIC = 0x12;

// Errors of this area not in errors.h.
inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_NEVER_STARTED = 1077;
inline constexpr DWORD ERROR_DUPLICATE_SERVICE_NAME = 1078;
inline constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                         LPCWSTR serviceStartName, LPCWSTR password);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);
BOOL CloseServiceHandle(SC_HANDLE handle);

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

namespace platform::scm {

// The entry point of a service image: the process's main with its command line (argv[0] is the
// image path; the arguments follow it in the image path's command line).
using ServiceEntryPoint = std::function<int(int argc, wchar_t** argv)>;

// Makes `imagePath` (compared case-insensitively, without quotes) runnable by StartServiceW.
void RegisterServiceImage(std::wstring imagePath, ServiceEntryPoint entry);

// Every status the service reported through SetServiceStatus since the machine started, in order.
std::vector<SERVICE_STATUS> StatusReports(std::wstring_view serviceName);

// Waits (machine time) until the service's current state is `state`.
bool WaitForServiceState(std::wstring_view serviceName, DWORD state, DWORD timeoutMs);

// Waits (machine time) until the service's last process has ended; returns its exit code.
std::optional<int> WaitForServiceProcessExit(std::wstring_view serviceName, DWORD timeoutMs);

// Delivers a control as the system does (power events, pre-shutdown, device events, or any control
// in tests), to the handler on the dispatcher's thread, and waits for the handler's result.
// Controls that need acceptance (stop, power events, pre-shutdown, ...) are refused with
// ERROR_INVALID_SERVICE_CONTROL when the service does not accept them; a service that is not
// running gives ERROR_SERVICE_NOT_ACTIVE.
DWORD SendControl(std::wstring_view serviceName, DWORD control, DWORD eventType = 0,
                  std::vector<unsigned char> eventData = {});

// Queues a control for the service behind a status handle without waiting (device events).
// Returns false when the handle no longer names a running service.
bool PostControl(SERVICE_STATUS_HANDLE handle, DWORD control, DWORD eventType,
                 std::vector<unsigned char> eventData);

bool IsValidStatusHandle(SERVICE_STATUS_HANDLE handle);

// Timeout of a control or a start request, in machine milliseconds.
inline constexpr DWORD kRequestTimeoutMs = 30000;

}  // namespace platform::scm
