#include "sc_tool.h"

#include <vector>

#include "platform/errors.h"
#include "platform/scm.h"
#include "platform/strings.h"

namespace platform::scm {

int ServiceControlToolMain(int argc, wchar_t** argv) {
    if (argc < 3 || !EqualsNoCase(argv[1], L"start")) return static_cast<int>(ERROR_INVALID_PARAMETER);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return static_cast<int>(GetLastError());
    SC_HANDLE service = OpenServiceW(manager, argv[2], SERVICE_START);
    DWORD error = NO_ERROR;
    if (service == nullptr) {
        error = GetLastError();
    } else {
        std::vector<LPCWSTR> arguments(argv + 3, argv + argc);
        if (!StartServiceW(service, static_cast<DWORD>(arguments.size()), arguments.data()))
            error = GetLastError();
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return static_cast<int>(error);
}

}  // namespace platform::scm
