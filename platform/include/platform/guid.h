// GUID text forms and creation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform {

// "{01234567-89AB-CDEF-0123-456789ABCDEF}" (upper case, with braces).
std::wstring GuidToString(const GUID& guid);
// Accepts the form above with or without braces, in either case.
std::optional<GUID> GuidFromString(std::wstring_view text);
GUID NewGuid();

}  // namespace platform

// Writes the braced form and its terminator; returns the characters written, terminator included,
// or 0 when the buffer is too small.
int StringFromGUID2(REFGUID guid, LPWSTR buffer, int size);
HRESULT CLSIDFromString(LPCWSTR text, CLSID* clsid);
HRESULT IIDFromString(LPCWSTR text, IID* iid);
HRESULT CoCreateGuid(GUID* guid);
