// UniqueID text of any content, as registry subkey names hand it over: the parser refuses it or
// yields words whose text form parses back to the same words; as the name of an ACL record's
// subkey it loads under that identity or is skipped.
#include <cstddef>
#include <cstdint>
#include <cwctype>
#include <exception>
#include <optional>
#include <string>

#include "core/ServiceConstants.h"
#include "core/UniqueID.h"
#include "fakes/TestConnectionManager.h"
#include "platform/registry.h"
#include "platform/testing.h"

namespace {

void PutText(HKEY key, const wchar_t* name, const std::wstring& text) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                   static_cast<DWORD>(text.size() * sizeof(wchar_t)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = [] {
        platform::testing::FreshMachine();
        return true;
    }();
    (void)ready;
    const std::wstring text(data, data + size);
    std::optional<UniqueID> parsed;
    try {
        const UniqueID id(text);
        parsed = id;
        if (id.empty()) __builtin_trap();
        const std::wstring form = id.ToString();
        if (form.size() != 9 * id.size() - 1) __builtin_trap();
        for (std::size_t i = 0; i < form.size(); ++i) {
            const bool separator = i % 9 == 8;
            if (separator ? form[i] != L':' : !std::iswxdigit(static_cast<wint_t>(form[i]))) __builtin_trap();
        }
        if (UniqueID(form) != id) __builtin_trap();
    } catch (const std::exception&) {
    }

    // The same text as a subkey of the driver's Devices key, read back by the ACL load.
    if (text.empty() || text.size() > REG_MAX_KEY_NAME ||
        text.find_first_of(std::wstring(L"\\\0", 2)) != std::wstring::npos)
        return 0;
    const std::wstring devices = std::wstring(kBusDriverParametersKey) + L"\\Devices";
    HKEY key = nullptr;
    if (RegCreateKeyExW(platform::KernelRegistryRoot(), (devices + L"\\" + text).c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return 0;
    PutText(key, kVendorNameProperty, L"Kelvo");
    PutText(key, kModelNameProperty, L"Dock");
    PutText(key, kComputerNameProperty, L"");
    const DWORD level = 1;
    RegSetValueExW(key, kApprovedSecurityLevelProperty, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                   sizeof level);
    RegSetValueExW(key, kKeyProperty, 0, REG_BINARY, nullptr, 0);
    RegCloseKey(key);
    auto manager = std::make_shared<TestConnectionManager>();
    manager->InitACL();
    const auto acl = manager->GetACL();
    if (acl.size() != (parsed ? 1u : 0u)) __builtin_trap();
    if (parsed && acl.begin()->first != *parsed) __builtin_trap();
    RegDeleteKeyW(platform::KernelRegistryRoot(), (devices + L"\\" + text).c_str());
    return 0;
}
