#include "persistence/RegistrySerializer.h"

#include <cstring>
#include <cwchar>
#include <optional>
#include <stdexcept>
#include <utility>

#include "persistence/RegistryUtils.h"
#include "core/ServiceConstants.h"
#include "core/Trace.h"
#include "core/Utils.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace registry_detail {
namespace {

constexpr DWORD kReadBufferBytes = 16384;
constexpr DWORD kOfferedBytes = kReadBufferBytes - 1;

std::string Function(const RecordInfo& info, const char* operation) {
    return std::string("RegistrySerializer<") + info.logName + ">::" + operation;
}

[[noreturn]] void Fail(const RecordInfo& info, const char* operation, int line, const char* text) {
    WppTraceEntryError("RegistrySerializer", Function(info, operation).c_str(), line, "%s", text);
    throw std::runtime_error(text);
}

DWORD FilterFor(int code) {
    switch (code) {
        case kSerializedText:
            return RRF_RT_REG_SZ;
        case kSerializedByteArray:
            return RRF_RT_ANY;
        default:
            return RRF_RT_REG_DWORD;
    }
}

DWORD LowDword(const BYTE* bytes, DWORD size) {
    DWORD v = 0;
    if (size > 0) std::memcpy(&v, bytes, size < sizeof(v) ? size : sizeof(v));
    return v;
}

}  // namespace

std::wstring KeyPath(const RecordInfo& info, const std::wstring& base, const std::wstring& instance) {
    std::wstring path = base;
    if (info.classPart != nullptr) path += std::wstring(L"\\") + info.classPart;
    if (!instance.empty()) path += L"\\" + instance;
    return path;
}

bool IsExist(const RecordInfo& info, const std::wstring& base, const std::wstring& instance) {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(info, base, instance).c_str(), 0, KEY_READ, &key);
    if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return false;
    if (rc != ERROR_SUCCESS) {
        WppTraceEntryError("RegistrySerializer", Function(info, "IsExist").c_str(), __LINE__,
                           "RegOpenKeyEx failed: 0x%X", static_cast<unsigned>(rc));
        throw std::runtime_error("Failed to open the registry key");
    }
    if (RegCloseKey(key) != ERROR_SUCCESS)
        WppTraceEntryError("RegistrySerializer", Function(info, "IsExist").c_str(), __LINE__,
                           "Failed to close the key");
    return true;
}

HKEY OpenForLoad(const RecordInfo& info, const char* operation, const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        Fail(info, operation, __LINE__, "Failed to open the registry key");
    return key;
}

void CloseOrThrow(const RecordInfo& info, const char* operation, HKEY key) {
    if (RegCloseKey(key) != ERROR_SUCCESS) Fail(info, operation, __LINE__, "Failed to close the key");
}

void LogLoadFailure(const RecordInfo& info) {
    WppTraceEntryError("RegistrySerializer", Function(info, "LoadKeys").c_str(), __LINE__,
                       "Failed to load a key from the registry");
}

int QueryKey(const RecordInfo& info, HKEY key, SerializationMap& map) {
    std::vector<BYTE> buffer(kReadBufferBytes, 0);
    // Names first: saveProperty replaces entries of the map being walked.
    std::vector<std::wstring> names;
    for (const auto& entry : map) names.push_back(entry.first);
    for (const auto& name : names) {
        DWORD filter = FilterFor(map.at(name).GetType());
        DWORD size = kOfferedBytes;
        DWORD type = REG_NONE;
        if (RegGetValueW(key, nullptr, name.c_str(), filter, &type, buffer.data(), &size) != ERROR_SUCCESS) {
            WppTraceEntryError("RegistrySerializer", Function(info, "QueryKey").c_str(), __LINE__,
                               "failed to read value from the key: %s", WideToUtf8(name).c_str());
            throw std::runtime_error("failed to read value from the key");
        }
        saveProperty(info, map, name, buffer.data(), size);
    }
    return 0;
}

void saveProperty(const RecordInfo& info, SerializationMap& map, const std::wstring& name, const BYTE* bytes,
                  DWORD size) {
    if (bytes == nullptr) size = 0;  // an empty value may come without a buffer
    auto it = map.find(name);
    std::optional<int> code = it == map.end() ? std::nullopt : it->second.TypeCode();
    if (!code) {
        WppTraceEntryError("RegistrySerializer", Function(info, "saveProperty").c_str(), __LINE__,
                           "Key's value name doesn't match a valid property name");
        return;
    }
    switch (*code) {
        case kSerializedText: {
            std::wstring text(size / sizeof(wchar_t), L'\0');
            if (!text.empty()) std::memcpy(text.data(), bytes, text.size() * sizeof(wchar_t));
            text.resize(std::wcslen(text.c_str()));
            it->second = SerializationType(std::wstring_view(text));
            break;
        }
        case kSerializedByteArray:
            it->second = SerializationType::FromBytes(bytes, size);
            break;
        case kSerializedInt32:
            it->second = SerializationType(static_cast<std::int32_t>(LowDword(bytes, size)));
            break;
        case kSerializedInt16:
            Fail(info, "saveProperty", __LINE__, "Unknown property name in registry");
        case kSerializedByte:
            it->second = SerializationType(static_cast<std::uint8_t>(LowDword(bytes, size) & 0xFF));
            break;
        default:
            it->second = SerializationType((LowDword(bytes, size) & 0xFF) != 0);
            break;
    }
}

void saveValue(const RecordInfo& info, HKEY key, const std::wstring& name, const SerializationType& value) {
    const VARIANT& v = *value;
    LSTATUS rc;
    switch (value.GetType()) {
        case kSerializedText: {
            UINT chars = v.bstrVal ? SysStringLen(v.bstrVal) : 0;
            rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.bstrVal),
                                static_cast<DWORD>(chars * sizeof(wchar_t)));
            break;
        }
        case kSerializedInt32: {
            DWORD d = static_cast<DWORD>(v.lVal);
            rc =
                RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof(d));
            break;
        }
        case kSerializedBool: {
            DWORD d = v.boolVal != VARIANT_FALSE ? 1 : 0;
            rc =
                RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof(d));
            break;
        }
        default:
            rc = static_cast<LSTATUS>(ERROR_UNSUPPORTED_TYPE);
            break;  // no saved record holds one
    }
    if (rc != ERROR_SUCCESS) Fail(info, "saveValue", __LINE__, "Failed to save value to registry key");
}

std::vector<std::wstring> getSubKeys(const RecordInfo& info, const std::wstring& path, bool nested) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        Fail(info, "getSubKeys", __LINE__, "Failed to open the class registry key");
    std::vector<std::wstring> names;
    try {
        DWORD count = 0;
        if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            count = 0;
        for (DWORD i = 0; i < count; ++i) {
            wchar_t name[REG_MAX_KEY_NAME + 1];
            DWORD chars = REG_MAX_KEY_NAME + 1;
            if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                continue;
            std::wstring sub(name, chars);
            std::vector<std::wstring> below;
            if (nested) below = getSubKeys(info, path + L"\\" + sub, true);
            if (below.empty()) {
                names.push_back(sub);
            } else {
                for (const auto& b : below) names.push_back(sub + L"\\" + b);
            }
        }
    } catch (...) {
        RegCloseKey(key);
        throw;
    }
    CloseOrThrow(info, "getSubKeys", key);
    return names;
}

namespace {

// The record's writes as one transaction where the platform has them; else write by write.
class SaveTransaction {
public:
    SaveTransaction() : handle_(CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr)) {}
    ~SaveTransaction() {
        if (Active()) CloseHandle(handle_);  // not committed: rolled back
    }
    SaveTransaction(const SaveTransaction&) = delete;
    SaveTransaction& operator=(const SaveTransaction&) = delete;

    bool Active() const { return handle_ != INVALID_HANDLE_VALUE; }
    LSTATUS Open(const std::wstring& path, HKEY* key) const {
        return Active() ? RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, key,
                                                handle_, nullptr)
                        : RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, key);
    }
    LSTATUS Create(const std::wstring& path, SECURITY_ATTRIBUTES* attributes, HKEY* key) const {
        return Active() ? RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, attributes, key,
                                                  nullptr, handle_, nullptr)
                        : RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                          REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, attributes, key, nullptr);
    }
    bool Commit() {
        if (!Active()) return true;
        const bool committed = CommitTransaction(handle_) != FALSE;
        CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
        return committed;
    }

private:
    HANDLE handle_;
};

}  // namespace

void Save(const RecordInfo& info, const std::wstring& base, ISerializable& record) {
    SerializationMap map = record.GetSerializationMap();
    std::wstring path = KeyPath(info, base, record.GetInstanceName());
    SaveTransaction transaction;
    HKEY key = nullptr;
    if (transaction.Open(path, &key) != ERROR_SUCCESS) {
        if (WppTraceEnabled(TRACE_LEVEL_INFORMATION))
            WppTraceEntryInfo("RegistrySerializer", Function(info, "Save").c_str(), __LINE__,
                              "Trying to create the key");
        SecurityAttributes security;
        SECURITY_ATTRIBUTES attributes;
        security.getSecurityAttributes(attributes);
        key = nullptr;
        if (transaction.Create(path, &attributes, &key) != ERROR_SUCCESS)
            Fail(info, "Save", __LINE__, "Failed to create new key");
    }
    try {
        for (const auto& [name, value] : map) saveValue(info, key, name, value);
    } catch (...) {
        RegCloseKey(key);
        throw;
    }
    if (!transaction.Commit()) {
        RegCloseKey(key);
        Fail(info, "saveValue", __LINE__, "Failed to save value to registry key");
    }
    if (WppTraceEnabled(TRACE_LEVEL_INFORMATION))
        WppTraceEntryInfo("RegistrySerializer", Function(info, "Save").c_str(), __LINE__,
                          "Key/values adding completed!");
    CloseOrThrow(info, "Save", key);
}

void DeleteKey(const RecordInfo& info, const std::wstring& path) {
    for (const auto& name : getSubKeys(info, path, false)) DeleteKey(info, path + L"\\" + name);
    if (RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str()) != ERROR_SUCCESS)
        Fail(info, "DeleteKey", __LINE__, "Key deletion failed");
}

}  // namespace registry_detail

namespace {
constexpr registry_detail::RecordInfo kIntInfo{"int", nullptr};
}

const std::wstring& RegistrySerializer<int>::BaseKey() {
    static const std::wstring path = std::wstring(kServiceKey) + L"\\VylServiceSettings";
    return path;
}

const std::wstring& RegistrySerializer<int>::ValueName() {
    static const std::wstring name = L"ApprovalLevel";
    return name;
}

bool RegistrySerializer<int>::IsExist(const std::wstring& instance) {
    return registry_detail::IsExist(kIntInfo, BaseKey(), instance);
}

std::uint32_t RegistrySerializer<int>::LoadInt() {
    SerializationMap map;
    map.emplace(ValueName(), SerializationType(std::int32_t{0}));
    HKEY key = registry_detail::OpenForLoad(kIntInfo, "LoadInt", BaseKey());
    std::uint32_t value = 0;
    try {
        registry_detail::QueryKey(kIntInfo, key, map);
        value = static_cast<std::uint32_t>(map.at(ValueName())->lVal);
    } catch (...) {
        value = 0;  // QueryKey has logged the failed read
    }
    registry_detail::CloseOrThrow(kIntInfo, "LoadInt", key);
    return value;
}
