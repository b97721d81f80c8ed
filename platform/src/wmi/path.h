// WMI object paths: [\\server\namespace:]Class[.Key=value,...|=value|=@].
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "schema.h"

namespace platform::wmi {

inline constexpr std::size_t kMaxObjectPath = 8192;
inline constexpr std::size_t kMaxPathKeys = 64;

struct KeyBinding {
    std::wstring name;  // empty in Class="value"
    bool quoted = false;
    std::wstring text;  // unescaped
};

struct ObjectPath {
    std::wstring server;  // empty when the path names none
    std::wstring nspace;  // empty when the path names none; separators are backslashes
    std::wstring className;
    bool singleton = false;  // Class=@
    std::vector<KeyBinding> keys;
    std::wstring relative;  // the text after the namespace prefix, as given

    bool IsClass() const { return !singleton && keys.empty(); }
};

// WBEM_E_INVALID_OBJECT_PATH for anything malformed or over the caps.
HRESULT ParseObjectPath(std::wstring_view text, ObjectPath& out);

// Whether the instance's keys equal the path's (text keys ignore case). WBEM_E_INVALID_OBJECT_PATH
// when the path names a property that is not a key of the class, or misses one.
HRESULT MatchKeys(const ObjectPath& path, const ClassDef& cls, const std::vector<CimValue>& values,
                  bool& match);

// Fills the key properties of a new instance from a path (for DeleteInstance of stored ones).
HRESULT KeysToValues(const ObjectPath& path, const ClassDef& cls, std::vector<CimValue>& values);

}  // namespace platform::wmi
