// Device interfaces: the interfaces present per interface class GUID, device-event notifications to
// services, and the SetupDi presence queries.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

using HWND = void*;
using HDEVNOTIFY = void*;
using HDEVINFO = void*;

inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x5;
inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x0;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x1;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4;

inline constexpr DWORD DIGCF_DEFAULT = 0x01;
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x04;
inline constexpr DWORD DIGCF_PROFILE = 0x08;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};

// A notification filter (name empty) or the data of a device event (name: the interface's symbolic
// link, NUL-terminated, running past the struct's end).
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    wchar_t dbcc_name[1];
};

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

// The size callers built for 32-bit Windows put in cbSize; accepted beside sizeof(SP_DEVINFO_DATA).
inline constexpr DWORD kSpDevinfoDataSize32 = 28;

// `recipient` is a SERVICE_STATUS_HANDLE (DEVICE_NOTIFY_SERVICE_HANDLE); window recipients do not
// exist here. Arrival and removal of a matching interface reach the service's handler as
// SERVICE_CONTROL_DEVICEEVENT with DBT_DEVICEARRIVAL / DBT_DEVICEREMOVECOMPLETE and a
// DEV_BROADCAST_DEVICEINTERFACE_W that is valid during the handler call.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID notificationFilter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

// Only interface classes exist: DIGCF_DEVICEINTERFACE with a class GUID, or DIGCF_ALLCLASSES.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

namespace platform::devices {

// The driver side: an interface of `interfaceClass` appears or goes. Registered services get the
// device event (queued, delivered on their dispatcher threads). Adding an interface that is already
// present, or removing one that is not, changes nothing and notifies nobody; returns whether it did.
bool AddDeviceInterface(const GUID& interfaceClass, std::wstring symbolicLink);
bool RemoveDeviceInterface(const GUID& interfaceClass, const std::wstring& symbolicLink);

// Present interfaces of a class, in order of arrival.
std::vector<std::wstring> PresentInterfaces(const GUID& interfaceClass);

// Registered device notifications (handle accounting).
size_t NotificationCount();

}  // namespace platform::devices
