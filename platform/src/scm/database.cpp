#include "database.h"

#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/strings.h"

namespace platform::scm::db {
namespace {

// Owns one registry handle and closes it on scope exit, so early returns need no cleanup. Copying
// is disabled because two owners would close the same handle twice.
class Key {
public:
    Key() = default;
    ~Key() {
        if (h_ != nullptr) RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Meant for an empty Key: a handle already held would be overwritten without being closed.
    HKEY* out() { return &h_; }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

std::wstring PathOf(std::wstring_view name) {
    std::wstring path(kServicesKey);
    path += L'\\';
    path += name;
    return path;
}

// The SCM is the system: it reads and writes its database past the keys' access checks.
LSTATUS OpenService(std::wstring_view name, REGSAM access, Key& key) {
    return RegOpenKeyExW(KernelRegistryRoot(), PathOf(name).c_str(), 0, access, key.out());
}

DWORD SetDword(HKEY key, const wchar_t* name, DWORD value) {
    return static_cast<DWORD>(
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)));
}

DWORD SetString(HKEY key, const wchar_t* name, std::wstring_view value) {
    std::wstring text(value);
    return static_cast<DWORD>(RegSetValueExW(key, name, 0, REG_SZ,
                                             reinterpret_cast<const BYTE*>(text.c_str()),
                                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
}

DWORD SetMultiString(HKEY key, const wchar_t* name, const std::vector<std::wstring>& items) {
    std::wstring data;
    for (const auto& item : items) {
        data += item;
        data.push_back(L'\0');
    }
    data.push_back(L'\0');
    return static_cast<DWORD>(RegSetValueExW(key, name, 0, REG_MULTI_SZ,
                                             reinterpret_cast<const BYTE*>(data.data()),
                                             static_cast<DWORD>(data.size() * sizeof(wchar_t))));
}

// Gives nothing if the value is absent or isn't a REG_DWORD, leaving the caller to choose a
// default.
std::optional<DWORD> GetDword(HKEY key, const wchar_t* name) {
    DWORD value = 0, size = sizeof(value);
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

// Text of a REG_SZ (an expanded REG_EXPAND_SZ) or REG_MULTI_SZ value (with its separators).
std::optional<std::wstring> GetText(HKEY key, const wchar_t* name, DWORD filter) {
    DWORD size = 0;
    if (RegGetValueW(key, nullptr, name, filter, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegGetValueW(key, nullptr, name, filter, nullptr, text.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    text.resize(size / sizeof(wchar_t));
    return text;
}

std::vector<std::wstring> SplitMultiString(const std::wstring& data) {
    std::vector<std::wstring> out;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find(L'\0', start);
        // Data without a final terminator still yields its last item.
        if (end == std::wstring::npos) end = data.size();
        // An empty item marks the end. For A\0BC\0\0 the items start at 0 and 2; at 5 the next
        // terminator is at 5 too, so the loop stops with "A" and "BC".
        if (end == start) break;
        out.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::wstring TrimTerminators(std::wstring text) {
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

// Names of the installed services (keys with a Type value), as spelled in the registry.
std::vector<std::wstring> InstalledNames() {
    std::vector<std::wstring> names;
    Key services;
    if (RegOpenKeyExW(KernelRegistryRoot(), kServicesKey, 0, KEY_READ, services.out()) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[REG_MAX_KEY_NAME + 1];
        DWORD chars = REG_MAX_KEY_NAME + 1;
        LSTATUS rc = RegEnumKeyExW(services.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
        if (rc != ERROR_SUCCESS) continue;
        Key key;
        if (OpenService(std::wstring_view(name, chars), KEY_READ, key) == ERROR_SUCCESS &&
            GetDword(key.get(), L"Type"))
            names.emplace_back(name, chars);
    }
    return names;
}

}  // namespace

DWORD Create(const ServiceConfig& config) {
    for (const std::wstring& other : InstalledNames()) {
        if (EqualsNoCase(other, config.name)) return ERROR_SERVICE_EXISTS;
        Key key;
        std::wstring display = other;
        if (OpenService(other, KEY_READ, key) == ERROR_SUCCESS)
            display = TrimTerminators(GetText(key.get(), L"DisplayName", RRF_RT_REG_SZ).value_or(other));
        // Service names and display names share one namespace. With "Foo" installed and displayed
        // as "Foo Service", a new "foo" is refused above as existing, while a new "Bar" displayed
        // as "foo", or a service named "Foo Service", is refused here as a duplicate.
        if (EqualsNoCase(display, config.displayName) || EqualsNoCase(display, config.name) ||
            EqualsNoCase(other, config.displayName))
            return ERROR_DUPLICATE_SERVICE_NAME;
    }
    Key key;
    DWORD disposition = 0;
    // This also opens a key that already exists, so a leftover key without a Type value is reused.
    LSTATUS rc = RegCreateKeyExW(KernelRegistryRoot(), PathOf(config.name).c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), &disposition);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    DWORD err = ERROR_SUCCESS;
    auto step = [&err](DWORD result) {
        // Keeps the first failure, so a later successful write can't hide it.
        if (err == ERROR_SUCCESS) err = result;
    };
    step(SetString(key.get(), L"ImagePath", config.imagePath));
    step(SetString(key.get(), L"DisplayName", config.displayName));
    step(SetString(key.get(), L"ObjectName", config.objectName));
    step(SetDword(key.get(), L"ErrorControl", config.errorControl));
    step(SetDword(key.get(), L"Start", config.start));
    step(SetDword(key.get(), L"Type", config.type));  // last: marks the service as installed
    return err;
}

std::optional<ServiceConfig> Read(std::wstring_view name) {
    // Holds the registry's own spelling, which becomes the returned name whatever case the caller
    // used.
    std::optional<std::wstring> spelled;
    for (const std::wstring& installed : InstalledNames())
        if (EqualsNoCase(installed, name)) spelled = installed;
    if (!spelled) return std::nullopt;
    Key key;
    if (OpenService(*spelled, KEY_READ, key) != ERROR_SUCCESS) return std::nullopt;
    ServiceConfig c;
    c.name = *spelled;
    c.type = GetDword(key.get(), L"Type").value_or(SERVICE_WIN32_OWN_PROCESS);
    c.start = GetDword(key.get(), L"Start").value_or(SERVICE_DEMAND_START);
    c.errorControl = GetDword(key.get(), L"ErrorControl").value_or(SERVICE_ERROR_NORMAL);
    c.sidType = GetDword(key.get(), L"ServiceSidType").value_or(0);
    c.imagePath = TrimTerminators(GetText(key.get(), L"ImagePath", RRF_RT_REG_SZ).value_or(L""));
    // Falls back to the service name, so c.name has to be set before this.
    c.displayName = TrimTerminators(GetText(key.get(), L"DisplayName", RRF_RT_REG_SZ).value_or(c.name));
    c.objectName = TrimTerminators(GetText(key.get(), L"ObjectName", RRF_RT_REG_SZ).value_or(L"LocalSystem"));
    c.description = TrimTerminators(GetText(key.get(), L"Description", RRF_RT_REG_SZ).value_or(L""));
    // Without this value the list keeps its initial state.
    if (auto privileges = GetText(key.get(), L"RequiredPrivileges", RRF_RT_REG_MULTI_SZ))
        c.requiredPrivileges = SplitMultiString(*privileges);
    return c;
}

DWORD SetDescription(std::wstring_view name, std::wstring_view description) {
    Key key;
    if (LSTATUS rc = OpenService(name, KEY_SET_VALUE, key); rc != ERROR_SUCCESS)
        return static_cast<DWORD>(rc);
    if (description.empty()) {
        LSTATUS rc = RegDeleteValueW(key.get(), L"Description");
        return rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) ? ERROR_SUCCESS : static_cast<DWORD>(rc);
    }
    return SetString(key.get(), L"Description", description);
}

DWORD SetSidType(std::wstring_view name, DWORD sidType) {
    Key key;
    if (LSTATUS rc = OpenService(name, KEY_SET_VALUE, key); rc != ERROR_SUCCESS)
        return static_cast<DWORD>(rc);
    return SetDword(key.get(), L"ServiceSidType", sidType);
}

DWORD SetRequiredPrivileges(std::wstring_view name, const std::vector<std::wstring>& privileges) {
    Key key;
    if (LSTATUS rc = OpenService(name, KEY_SET_VALUE, key); rc != ERROR_SUCCESS)
        return static_cast<DWORD>(rc);
    return SetMultiString(key.get(), L"RequiredPrivileges", privileges);
}

}  // namespace platform::scm::db
