// System information: path limits and the machine's well-known directories.
#pragma once

#include "platform/types.h"

inline constexpr DWORD MAX_PATH = 260;

// "C:\Windows" and its "System32". Return the length without the terminator, or, when `size`
// characters cannot hold the path and its terminator, the size needed (terminator included) and
// nothing written. Fault points carry the function's name.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

namespace platform {

inline constexpr const wchar_t* kWindowsDirectory = L"C:\\Windows";
inline constexpr const wchar_t* kSystemDirectory = L"C:\\Windows\\System32";

}  // namespace platform
