// System information: path limits, the machine's well-known directories and its computer name.
#pragma once

#include "platform/types.h"

inline constexpr DWORD MAX_PATH = 260;

// "C:\Windows" and its "System32". Return the length without the terminator, or, when `size`
// characters cannot hold the path and its terminator, the size needed (terminator included) and
// nothing written. Fault points carry the function's name.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

// The longest NetBIOS computer name, without its terminator.
inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// The machine's NetBIOS name: the first label of its computer name, in upper case, cut to
// MAX_COMPUTERNAME_LENGTH characters. `*size` holds the buffer's size in characters; on success it
// receives the name's length without the terminator. A buffer too small for the name and its
// terminator fails with ERROR_BUFFER_OVERFLOW, and `*size` receives the size needed (terminator
// included). A null `size` fails with ERROR_INVALID_PARAMETER. Fault point "GetComputerNameW".
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

namespace platform {

inline constexpr const wchar_t* kWindowsDirectory = L"C:\\Windows";
inline constexpr const wchar_t* kSystemDirectory = L"C:\\Windows\\System32";

}  // namespace platform
