// What an installation of release 1.x left on a machine: its firmware policy as two values in a
// subkey of the System device setup class key.
#pragma once

#include <optional>
#include <string>

#include "platform/types.h"

namespace sim::legacy {

inline constexpr const wchar_t* kSystemClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e97d-e325-11ce-bfc1-08002be10318}";
inline constexpr const wchar_t* kAllowAnyValue = L"AllowAnyVeyralinkCertifiedDevice";
inline constexpr const wchar_t* kFirstDepthValue = L"AllowAnyVeyralinkFirstDepthDevice";

// Creates the class key's subkey (e.g. "0003") with the device class's usual values and the two
// policy values that are given (REG_DWORD).
void SeedRelease1xPolicy(const std::wstring& subkey, std::optional<DWORD> allowAny,
                         std::optional<DWORD> firstDepth);

}  // namespace sim::legacy
