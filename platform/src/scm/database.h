// The service database: one registry key per service below SYSTEM\CurrentControlSet\Services.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform::scm {

inline constexpr const wchar_t* kServicesKey = L"SYSTEM\\CurrentControlSet\\Services";

struct ServiceConfig {
    std::wstring name;  // as stored (the key's own spelling)
    std::wstring displayName;
    DWORD type = 0;
    DWORD start = 0;
    DWORD errorControl = 0;
    std::wstring imagePath;
    std::wstring objectName;
    std::wstring description;
    DWORD sidType = 0;
    std::vector<std::wstring> requiredPrivileges;
};

// All calls run with the SCM's own identity, whatever the caller impersonates.
namespace db {

// ERROR_SUCCESS, ERROR_SERVICE_EXISTS, ERROR_DUPLICATE_SERVICE_NAME or a registry error.
DWORD Create(const ServiceConfig& config);
// nullopt when the service is not installed.
std::optional<ServiceConfig> Read(std::wstring_view name);
DWORD SetDescription(std::wstring_view name, std::wstring_view description);
DWORD SetSidType(std::wstring_view name, DWORD sidType);
DWORD SetRequiredPrivileges(std::wstring_view name, const std::vector<std::wstring>& privileges);

}  // namespace db
}  // namespace platform::scm
