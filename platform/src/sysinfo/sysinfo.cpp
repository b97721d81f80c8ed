/*
 * Answers Win32 queries for the Windows directory, the system directory and the computer name from
 * platform constants and the current machine. Each call first asks for an injected fault, which
 * becomes the last error and a zero result before any argument is looked at.
 */
#include "platform/sysinfo.h"

#include <cwchar>
#include <string>

#include "platform/errors.h"
#include "platform/machine.h"

namespace {

UINT CopyOut(const wchar_t* text, LPWSTR buffer, UINT size) {
    const UINT length = static_cast<UINT>(std::wcslen(text));
    // Too small a buffer is left untouched and the result counts the terminator; success returns
    // the length without it. A 10-character path needs size 11: size 10 returns 11, size 11
    // returns 10.
    if (buffer == nullptr || size <= length) return length + 1;
    std::wmemcpy(buffer, text, length + 1);
    return length;
}

// NetBIOS names are upper case; only ASCII letters change.
std::wstring NetBiosName(std::wstring name) {
    // Keeps the first DNS label: "web1.corp" becomes "WEB1". Without a dot, find returns npos and
    // the whole name stays.
    name = name.substr(0, name.find(L'.'));
    if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
    for (wchar_t& c : name)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return name;
}

}  // namespace

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    if (auto err = platform::InjectedFault("GetWindowsDirectoryW")) {
        SetLastError(static_cast<DWORD>(*err));
        return 0;
    }
    return CopyOut(platform::kWindowsDirectory, buffer, size);
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    if (auto err = platform::InjectedFault("GetSystemDirectoryW")) {
        SetLastError(static_cast<DWORD>(*err));
        return 0;
    }
    return CopyOut(platform::kSystemDirectory, buffer, size);
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
    if (auto err = platform::InjectedFault("GetComputerNameW")) {
        SetLastError(static_cast<DWORD>(*err));
        return FALSE;
    }
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring name = NetBiosName(platform::CurrentMachine().ComputerName());
    const DWORD length = static_cast<DWORD>(name.size());
    // On failure *size receives the room needed with the terminator, so the caller can allocate
    // and retry.
    if (buffer == nullptr || *size <= length) {
        *size = length + 1;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::wmemcpy(buffer, name.c_str(), length + 1);
    *size = length;
    return TRUE;
}
