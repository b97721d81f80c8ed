#include "legacy/Release1x.h"

#include "platform/registry.h"

namespace sim::legacy {
namespace {

void PutDword(HKEY key, const wchar_t* name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

}  // namespace

void SeedRelease1xPolicy(const std::wstring& subkey, std::optional<DWORD> allowAny,
                         std::optional<DWORD> firstDepth) {
    HKEY key = nullptr;
    const std::wstring path = std::wstring(kSystemClassKey) + L"\\" + subkey;
    if (RegCreateKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    const wchar_t description[] = L"Veyralink Bus Controller";
    RegSetValueExW(key, L"DriverDesc", 0, REG_SZ, reinterpret_cast<const BYTE*>(description),
                   sizeof(description));
    if (allowAny) PutDword(key, kAllowAnyValue, *allowAny);
    if (firstDepth) PutDword(key, kFirstDepthValue, *firstDepth);
    RegCloseKey(key);
}

}  // namespace sim::legacy
