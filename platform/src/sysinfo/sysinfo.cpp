#include "platform/sysinfo.h"

#include <cwchar>

#include "platform/errors.h"
#include "platform/machine.h"

namespace {

UINT CopyOut(const wchar_t* text, LPWSTR buffer, UINT size) {
    const UINT length = static_cast<UINT>(std::wcslen(text));
    if (buffer == nullptr || size <= length) return length + 1;
    std::wmemcpy(buffer, text, length + 1);
    return length;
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
