// Object paths as the provider object reads them: Class, or Class.Key="value" (or 'value').
#pragma once

#include <string>
#include <vector>

namespace kelvo::wmi {

struct ObjectPath {
    std::wstring path;
    std::wstring className;
    std::wstring keyName;   // empty for a path that names only a class
    std::wstring keyValue;  // without its quotes
};

// InvalidParameterException for a path with a second "=", a second "." before it, or a quoted
// value whose quotes do not match.
ObjectPath ParseObjectPath(const std::wstring& path);
// The pieces between the separators; at least one (possibly empty) piece.
std::vector<std::wstring> SplitString(const std::wstring& text, const std::wstring& separator);
// Without space, tab, line feed and carriage return at both ends.
std::wstring TrimSpace(const std::wstring& text);

}  // namespace kelvo::wmi
