#include "Verbs.h"

#include <stdexcept>
#include <string>

#include "ServiceHost.h"
#include "TaskSchedulerUtils.h"
#include "UpgradeUtils.h"
#include "WMI/ServiceSchema.h"
#include "core/Trace.h"
#include "persistence/RegistryUtils.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/sysinfo.h"

namespace {

int LastError() {
    return static_cast<int>(GetLastError());
}

void CloseLogged(SC_HANDLE handle) {
    if (!CloseServiceHandle(handle))
        WppTraceEntryError("vylsvc", "SvcInstall", __LINE__, "Error while closing the service handle (%d)\n",
                           LastError());
}

// Both handles of StartServiceFromScm are closed on every path.
struct ScHandles {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    ~ScHandles() {
        if (service != nullptr) CloseServiceHandle(service);
        if (manager != nullptr) CloseServiceHandle(manager);
    }
};

}  // namespace

const std::array<CommandLineVerb, 6>& CommandLineVerbs() {
    static const std::array<CommandLineVerb, 6> verbs{{
        {L"install", SvcInstall},
        {L"ScheduleTasks", TaskSchedulerUtils::AddVeyralinkTasks},
        {L"UnScheduleTasks", TaskSchedulerUtils::RemoveVeyralinkTasks},
        {L"ConditionalServiceStart", ConditionalServiceStart},
        {L"SaveFwPolicyFrom1.xToFile", UpgradeUtils::readOldFwPolicyIntoFile},
        {L"ReadFwPolicyFromFileIntoRegistry", UpgradeUtils::readOldFwPolicyFromFileIntoRegistry},
    }};
    return verbs;
}

void SvcInstall() {
    wchar_t modulePath[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, modulePath, MAX_PATH);
    // A path that fills the buffer was cut: never install a truncated path.
    if (length == 0 || length >= MAX_PATH) {
        WppTraceEntryError("vylsvc", "SvcInstall", __LINE__, "Cannot install service (%d)\n", LastError());
        return;
    }
    const std::wstring imagePath = L"\"" + std::wstring(modulePath, length) + L"\"";

    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        WppTraceEntryError("vylsvc", "SvcInstall", __LINE__, "OpenSCManager failed (%d)\n", LastError());
        return;
    }
    SC_HANDLE service = CreateServiceW(manager, kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       imagePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        WppTraceEntryError("vylsvc", "SvcInstall", __LINE__, "CreateService failed (%d)\n", LastError());
        CloseLogged(manager);
        return;
    }
    WppTraceEntryInfo("vylsvc", "SvcInstall", __LINE__, "Service installed successfully\n");
    WppTraceEntryInfo("vylsvc", "SvcInstall", __LINE__, "Setting service's description");
    std::wstring description = kServiceDescription;
    SERVICE_DESCRIPTIONW info{description.data()};
    ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info);

    // The served namespace's classes go into the WMI repository once the service record exists.
    platform::wmi::MofResult schema;
    if (FAILED(CompileServiceSchema(&schema)))
        WppTraceEntryError("vylsvc", "SvcInstall", __LINE__,
                           "Failed compiling the service's WMI classes (0x%x) at line %u: %s",
                           static_cast<unsigned>(schema.hr), static_cast<unsigned>(schema.line),
                           schema.message.c_str());

    try {
        SetAccountPrivliges(service);
        SetRegistryPermissions();
    } catch (...) {
        CloseLogged(service);
        CloseLogged(manager);
        throw;
    }
    CloseLogged(service);
    CloseLogged(manager);
}

void SetAccountPrivliges(SC_HANDLE service) {
    SERVICE_SID_INFO sidInfo{SERVICE_SID_TYPE_UNRESTRICTED};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sidInfo)) {
        WppTraceEntryError("vylsvc", "SetAccountPrivliges", __LINE__,
                           "Error while setting the service to unrestricted (%d)\n", LastError());
        return;
    }
    wchar_t privileges[] = L"SeChangeNotifyPrivilege\0SeImpersonatePrivilege\0";
    SERVICE_REQUIRED_PRIVILEGES_INFOW privilegesInfo{privileges};
    if (ChangeServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &privilegesInfo))
        WppTraceEntryInfo("vylsvc", "SetAccountPrivliges", __LINE__, "Service Privliges changed");
    else
        WppTraceEntryError("vylsvc", "SetAccountPrivliges", __LINE__,
                           "Error while changing account minimal required privileges (%d)\n", LastError());
}

void SetRegistryPermissions() {
    SecurityAttributes security;
    SECURITY_ATTRIBUTES attributes{};
    security.getSecurityAttributes(attributes);  // a failure here ends the verb

    HKEY_RAII key;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceSettingsKey, 0, WRITE_DAC, key.put());
    if (status == ERROR_SUCCESS) {
        status = RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, attributes.lpSecurityDescriptor);
        if (status != ERROR_SUCCESS)
            WppTraceEntryError("vylsvc", "SetRegistryPermissions", __LINE__,
                               "Error while setting service registry permissions (%d)\n",
                               static_cast<int>(status));
    } else if (status == ERROR_FILE_NOT_FOUND) {
        WppTraceEntryInfo("vylsvc", "SetRegistryPermissions", __LINE__,
                          "Service VylServiceSettings does not exist - creating");
        HKEY_RAII created;
        status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceSettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, &attributes, created.put(), nullptr);
        if (status != ERROR_SUCCESS)
            WppTraceEntryError("vylsvc", "SetRegistryPermissions", __LINE__,
                               "Error while setting service registry permissions (%d)\n",
                               static_cast<int>(status));
    } else {
        WppTraceEntryError("vylsvc", "SetRegistryPermissions", __LINE__,
                           "Error while opening service registry (%d)\n", static_cast<int>(status));
    }
}

void ConditionalServiceStart() {
    if (IsBusDriverPresent()) StartServiceFromScm();
}

bool IsBusDriverPresent() {
    HDEVINFO set = SetupDiGetClassDevsW(&kBusDriverInterfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) throw std::runtime_error("Failed getting devices' information set");
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(SP_DEVINFO_DATA);
    // Only "no more items" means absent; any other failure counts as a present device.
    bool present = SetupDiEnumDeviceInfo(set, 0, &data) || GetLastError() != ERROR_NO_MORE_ITEMS;
    if (!SetupDiDestroyDeviceInfoList(set))
        throw std::runtime_error("Failed destroying the devices' information set");
    return present;
}

void StartServiceFromScm() {
    ScHandles handles;
    handles.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (handles.manager == nullptr) throw std::runtime_error("OpenSCManager failed");
    handles.service = OpenServiceW(handles.manager, kServiceName, SERVICE_ALL_ACCESS);
    if (handles.service == nullptr) throw std::runtime_error("Failed opening the service");
    if (!StartServiceW(handles.service, 0, nullptr)) throw std::runtime_error("Failed starting the service");
}

void InstallServiceProgramImage() {
    platform::process::InstallProgramImage(kServiceExecutablePath, wmain);
}
