// The MOF compiler of the WMI core.
//
// Understood: comments; #pragma namespace("\\\\.\\root\\x") (creating the namespace and its
// parents; a name not starting with root or \\ is relative to the current one), #pragma classflags,
// autorecover and locale (ignored); classes with an optional superclass, qualifier lists
// ([key], [in], [out], [static], [dynamic, provider("Name")], [singleton], [abstract], any other
// name with an optional value or {array}, flavors after ':' ignored); properties of the CIM scalar
// types, arrays (name[]), references (Class ref) and embedded objects (object, or a class name),
// with default values; methods with [in]/[out] parameters and a return type (void for none),
// whose return value is the out parameter ReturnValue. A class derived from __Event (for example
// from __ExtrinsicEvent) is an event class.
//
// The text is untrusted: it is length- and range-checked, and a file compiles all or nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform::wmi {

inline constexpr std::size_t kMaxMofLength = 1u << 20;    // characters
inline constexpr std::size_t kMaxMofIdentifier = 256;     // characters of a name
inline constexpr std::size_t kMaxMofString = 65536;       // characters of a string value
inline constexpr std::size_t kMaxMofArray = 4096;         // elements of an array value
inline constexpr std::size_t kMaxClassProperties = 1024;  // properties of a class, inherited included
inline constexpr std::size_t kMaxClassDepth = 32;         // superclasses of a class
inline constexpr std::size_t kMaxMofClasses = 4096;       // classes of a file

struct MofResult {
    HRESULT hr = 0;
    std::size_t line = 0;  // 1-based place of the first fault
    std::size_t column = 0;
    std::string message;
    std::vector<std::wstring> classes;  // "namespace:class" of every compiled class, in order
};

// Compiles into the current machine's repository. Failures: WBEM_E_INVALID_SYNTAX (the text),
// WBEM_E_INVALID_SUPERCLASS, WBEM_E_TYPE_MISMATCH or WBEM_E_VALUE_OUT_OF_RANGE (a default
// value), WBEM_E_INVALID_CLASS (a redefinition that would loop), WBEM_E_QUOTA_VIOLATION (a cap).
HRESULT CompileMof(std::wstring_view text, MofResult* result = nullptr,
                   std::wstring_view defaultNamespace = L"root\\default");

// Reads UTF-8 (or UTF-16LE with its byte-order mark) and compiles it.
HRESULT CompileMofFile(const std::filesystem::path& file, MofResult* result = nullptr);

// Checks a text as CompileMof does, against the current repository, and keeps nothing.
HRESULT CheckMof(std::wstring_view text, MofResult* result = nullptr,
                 std::wstring_view defaultNamespace = L"root\\default");

}  // namespace platform::wmi
