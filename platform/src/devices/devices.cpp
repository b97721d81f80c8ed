#include "platform/devices.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/scm.h"

namespace platform::devices {
namespace {

struct Registration {
    SERVICE_STATUS_HANDLE recipient = nullptr;
    // When true, interfaceClass is still stored but plays no part in matching.
    bool allClasses = false;
    GUID interfaceClass{};
};

struct InfoSet {
    std::vector<GUID> classes;  // one entry per device, in enumeration order
};

// Handle values stay unique for the life of the process.
std::atomic<std::uintptr_t> g_nextHandle{0xDE0000};

class DeviceState {
public:
    std::mutex mutex;
    // Map order fixes the order of classes in an enumeration; within a class, links keep the order
    // in which they were added.
    std::map<GUID, std::vector<std::wstring>> present;
    std::unordered_map<std::uintptr_t, Registration> registrations;
    std::unordered_map<std::uintptr_t, InfoSet> sets;
};

DeviceState& State() {
    return CurrentMachine().Get<DeviceState>();
}

std::uintptr_t NewHandle() {
    return g_nextHandle.fetch_add(8);
}

// The event data of a device-interface event: the broadcast header with the name after it.
std::vector<unsigned char> BroadcastData(const GUID& interfaceClass, const std::wstring& name) {
    // Counts from where the name starts and includes its terminator. With that offset at 28 and a
    // 4-byte wchar_t, a 10-character name needs 28 + 11 * 4 = 72 bytes.
    size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(wchar_t);
    // Even a very short name leaves the receiver a block it can read as the complete structure.
    size = std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W));
    std::vector<unsigned char> data(size + alignof(DEV_BROADCAST_DEVICEINTERFACE_W), 0);
    DEV_BROADCAST_DEVICEINTERFACE_W header{};
    header.dbcc_size = static_cast<DWORD>(size);
    header.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    header.dbcc_classguid = interfaceClass;
    // Stops where the name begins; the name is then written into the raw buffer, as the
    // structure's own array has no room for it.
    std::memcpy(data.data(), &header, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
    std::memcpy(data.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), name.c_str(),
                (name.size() + 1) * sizeof(wchar_t));
    data.resize(size);
    return data;
}

// Posted with the device lock held, so every service sees arrivals and removals in their order.
void Notify(DeviceState& s, const GUID& interfaceClass, const std::wstring& name, DWORD event) {
    for (const auto& [handle, r] : s.registrations)
        if (r.allClasses || r.interfaceClass == interfaceClass)
            scm::PostControl(r.recipient, SERVICE_CONTROL_DEVICEEVENT, event,
                             BroadcastData(interfaceClass, name));
}

}  // namespace

bool AddDeviceInterface(const GUID& interfaceClass, std::wstring symbolicLink) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto& list = s.present[interfaceClass];
    // The same link in the same class is refused without an event, while the same link under
    // another class counts as separate. The comparison is exact, including case.
    if (std::find(list.begin(), list.end(), symbolicLink) != list.end()) return false;
    list.push_back(symbolicLink);
    Notify(s, interfaceClass, symbolicLink, DBT_DEVICEARRIVAL);
    return true;
}

bool RemoveDeviceInterface(const GUID& interfaceClass, const std::wstring& symbolicLink) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.present.find(interfaceClass);
    if (it == s.present.end()) return false;
    auto pos = std::find(it->second.begin(), it->second.end(), symbolicLink);
    if (pos == it->second.end()) return false;
    // The class entry stays in the map even when its list becomes empty; lookups and enumerations
    // then find no interfaces in it.
    it->second.erase(pos);
    Notify(s, interfaceClass, symbolicLink, DBT_DEVICEREMOVECOMPLETE);
    return true;
}

std::vector<std::wstring> PresentInterfaces(const GUID& interfaceClass) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.present.find(interfaceClass);
    return it == s.present.end() ? std::vector<std::wstring>{} : it->second;
}

size_t NotificationCount() {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.registrations.size();
}

}  // namespace platform::devices

using platform::devices::State;

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID notificationFilter, DWORD flags) {
    if (auto err = platform::InjectedFault("RegisterDeviceNotificationW")) {
        SetLastError(static_cast<DWORD>(*err));
        return nullptr;
    }
    if ((flags & DEVICE_NOTIFY_SERVICE_HANDLE) == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // no windows here
        return nullptr;
    }
    auto status = static_cast<SERVICE_STATUS_HANDLE>(recipient);
    if (!platform::scm::IsValidStatusHandle(status)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (notificationFilter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only the common header is read at first, since the real type and size of the filter are not
    // yet known. Copying also avoids any demand on the caller's alignment.
    DEV_BROADCAST_HDR header;
    std::memcpy(&header, notificationFilter, sizeof(header));
    // The declared size must cover the full structure, because the next copy reads all of it.
    if (header.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header.dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    DEV_BROADCAST_DEVICEINTERFACE_W filter;
    std::memcpy(&filter, notificationFilter, sizeof(filter));
    platform::devices::Registration r;
    r.recipient = status;
    r.allClasses = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
    r.interfaceClass = filter.dbcc_classguid;
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::uintptr_t handle = platform::devices::NewHandle();
    s.registrations.emplace(handle, r);
    return reinterpret_cast<HDEVNOTIFY>(handle);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
    if (auto err = platform::InjectedFault("UnregisterDeviceNotification")) {
        SetLastError(static_cast<DWORD>(*err));
        return FALSE;
    }
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Once erased under the lock, this registration is not matched by later events.
    if (s.registrations.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR /*enumerator*/, HWND /*parent*/, DWORD flags) {
    if (auto err = platform::InjectedFault("SetupDiGetClassDevsW")) {
        SetLastError(static_cast<DWORD>(*err));
        return INVALID_HANDLE_VALUE;
    }
    bool all = (flags & DIGCF_ALLCLASSES) != 0;
    // A null class is allowed only together with the all-classes flag, which the loop below relies
    // on when it dereferences classGuid.
    if ((flags & DIGCF_DEVICEINTERFACE) == 0 || (classGuid == nullptr && !all)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Only present interfaces are known, with or without DIGCF_PRESENT.
    platform::devices::InfoSet set;
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& [cls, names] : s.present) {
        if (!all && !(cls == *classGuid)) continue;
        // Adds one entry per interface: two in class A and one in class B give A, A, B. If nothing
        // matches, the set is empty but its handle is still valid.
        set.classes.insert(set.classes.end(), names.size(), cls);
    }
    std::uintptr_t handle = platform::devices::NewHandle();
    s.sets.emplace(handle, std::move(set));
    return reinterpret_cast<HDEVINFO>(handle);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data) {
    if (auto err = platform::InjectedFault("SetupDiEnumDeviceInfo")) {
        SetLastError(static_cast<DWORD>(*err));
        return FALSE;
    }
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.sets.find(reinterpret_cast<std::uintptr_t>(set));
    if (it == s.sets.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller must fill in cbSize beforehand; either the native size or the 32-bit one is
    // accepted.
    if (data->cbSize != sizeof(SP_DEVINFO_DATA) && data->cbSize != kSpDevinfoDataSize32) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // Marks the normal end of an enumeration: with three entries, indexes 0 to 2 succeed and 3
    // stops here.
    if (index >= it->second.classes.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->ClassGuid = it->second.classes[index];
    // Numbered from 1, so the first device does not get 0. The number is a position in this set
    // and may differ in another.
    data->DevInst = index + 1;
    // Written only when the caller declared the native size, so nothing is stored past a smaller
    // structure.
    if (data->cbSize == sizeof(SP_DEVINFO_DATA)) data->Reserved = 0;
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    if (auto err = platform::InjectedFault("SetupDiDestroyDeviceInfoList")) {
        SetLastError(static_cast<DWORD>(*err));
        return FALSE;
    }
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Frees the snapshot with its handle; destroying the same set again reports an invalid handle.
    if (s.sets.erase(reinterpret_cast<std::uintptr_t>(set)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
