// The service's store of records in the registry, below HKEY_LOCAL_MACHINE.
//
// A record type T is an ISerializable with a default constructor and a RegistryRecordTraits<T>
// entry. Each map entry becomes a registry value of the record's key:
//   text -> REG_SZ (sizeof(wchar_t) bytes per character, no terminator), VT_I4 -> REG_DWORD,
//   VT_BOOL -> REG_DWORD 1/0; byte arrays, VT_I2 and VT_UI1 are read only (any stored type gives a
//   byte array; a REG_DWORD's low byte gives VT_UI1; VT_I2 is refused).
// Every failure is logged and thrown as a standard exception with the texts in the .cpp; the
// operations hold no state and take no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "persistence/ISerializable.h"
#include "persistence/RecordTraits.h"
#include "platform/registry.h"

namespace registry_detail {

struct RecordInfo {
    const char* logName;
    const wchar_t* classPart;
};

std::wstring KeyPath(const RecordInfo& info, const std::wstring& base, const std::wstring& instance);
bool IsExist(const RecordInfo& info, const std::wstring& base, const std::wstring& instance);
// Opens `path` for reading for a load; "Failed to open the registry key" on failure.
HKEY OpenForLoad(const RecordInfo& info, const char* operation, const std::wstring& path);
// Closes a key after a load or save; "Failed to close the key" on failure.
void CloseOrThrow(const RecordInfo& info, const char* operation, HKEY key);
void LogLoadFailure(const RecordInfo& info);
int QueryKey(const RecordInfo& info, HKEY key, SerializationMap& map);
void saveProperty(const RecordInfo& info, SerializationMap& map, const std::wstring& name, const BYTE* bytes,
                  DWORD size);
void saveValue(const RecordInfo& info, HKEY key, const std::wstring& name, const SerializationType& value);
std::vector<std::wstring> getSubKeys(const RecordInfo& info, const std::wstring& path, bool nested);
void Save(const RecordInfo& info, const std::wstring& base, ISerializable& record);
void DeleteKey(const RecordInfo& info, const std::wstring& path);

}  // namespace registry_detail

template <class T>
class RegistrySerializer {
    static constexpr registry_detail::RecordInfo kInfo{RegistryRecordTraits<T>::kLogName,
                                                       RegistryRecordTraits<T>::kClassPart};

public:
    using RecordMap = std::map<std::wstring, std::shared_ptr<T>>;

    // Whether the record's key opens for reading (a missing key is false).
    static bool IsExist(const std::wstring& base, const std::wstring& instance) {
        return registry_detail::IsExist(kInfo, base, instance);
    }

    static std::shared_ptr<T> Load(const std::wstring& base, const std::wstring& instance) {
        auto record = std::make_shared<T>();
        SerializationMap map = record->GetSerializationMap();
        HKEY key = registry_detail::OpenForLoad(kInfo, "Load", getKeyPath(base, instance));
        try {
            registry_detail::QueryKey(kInfo, key, map);
            record->LoadFromSerializationMap(map);
        } catch (...) {
            RegCloseKey(key);
            throw;
        }
        registry_detail::CloseOrThrow(kInfo, "Load", key);
        return record;
    }

    // With an instance: that record. Without: every record below the base (and class part), by
    // its instance name (nested names joined by "\"); a record that fails to load is skipped.
    static std::unique_ptr<RecordMap> LoadKeys(const std::wstring& base, const std::wstring& instance) {
        auto result = std::make_unique<RecordMap>();
        if (!instance.empty()) {
            (*result)[instance] = Load(base, instance);
            return result;
        }
        if (!IsExist(base, std::wstring())) return result;
        for (const auto& name : getSubKeys(getKeyPath(base, std::wstring()), true)) {
            try {
                (*result)[name] = Load(base, name);
            } catch (const std::exception&) {
                registry_detail::LogLoadFailure(kInfo);
            }
        }
        return result;
    }

    static void Save(const std::wstring& base, T& record) { registry_detail::Save(kInfo, base, record); }

    // Deletes the key at `path` (below HKEY_LOCAL_MACHINE) with all its subkeys, deepest first.
    static void DeleteKey(const std::wstring& path) { registry_detail::DeleteKey(kInfo, path); }

    static std::wstring getKeyPath(const std::wstring& base, const std::wstring& instance) {
        return registry_detail::KeyPath(kInfo, base, instance);
    }
    static std::wstring getClassName() { return kInfo.classPart ? kInfo.classPart : L""; }
    static std::vector<std::wstring> getSubKeys(const std::wstring& path, bool nested) {
        return registry_detail::getSubKeys(kInfo, path, nested);
    }
    static int QueryKey(HKEY key, SerializationMap& map) {
        return registry_detail::QueryKey(kInfo, key, map);
    }
    static void saveProperty(SerializationMap& map, const std::wstring& name, const BYTE* bytes, DWORD size) {
        registry_detail::saveProperty(kInfo, map, name, bytes, size);
    }
    static void saveValue(HKEY key, const std::wstring& name, const SerializationType& value) {
        registry_detail::saveValue(kInfo, key, name, value);
    }
};

// The integer instance: the value "ApprovalLevel" of the service's "VylServiceSettings" key.
template <>
class RegistrySerializer<int> {
public:
    // The settings key (instance empty) or a subkey of it.
    static bool IsExist(const std::wstring& instance);
    // The stored value, 0 when it cannot be read.
    static std::uint32_t LoadInt();
    static const std::wstring& BaseKey();
    static const std::wstring& ValueName();
};
