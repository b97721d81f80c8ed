// Locale-independent upper-casing of wide text, used wherever names compare case-insensitively
// (registry names, service names). The same input gives the same result in every process.
#pragma once

#include <string>
#include <string_view>

namespace platform::detail {

wchar_t UpcaseChar(wchar_t c);
std::wstring Upcase(std::wstring_view text);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace platform::detail
