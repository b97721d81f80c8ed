// Registry locations and record names shared by the connection manager, the registry records and
// the access policy. Key paths are below HKEY_LOCAL_MACHINE.
#pragma once

inline constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VeyralinkService";
inline constexpr wchar_t kBusDriverParametersKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\xlbus\\Parameters";
inline constexpr wchar_t kSettingsInstanceName[] = L"Default";

// Values of an ACL record and of a peer-key record.
inline constexpr wchar_t kVendorNameProperty[] = L"VendorName";
inline constexpr wchar_t kModelNameProperty[] = L"ModelName";
inline constexpr wchar_t kComputerNameProperty[] = L"ComputerName";
inline constexpr wchar_t kApprovedSecurityLevelProperty[] = L"ApprovedSecurityLevel";
inline constexpr wchar_t kKeyProperty[] = L"Key";
