// The system's service-control tool, installed on every machine at C:\Windows\System32\sc.exe.
#pragma once

namespace platform::scm {

// "sc start <name> [arguments...]" over the SCM; the exit code is 0 or the Win32 error of the
// failing call. Other commands are not available here (ERROR_INVALID_PARAMETER).
int ServiceControlToolMain(int argc, wchar_t** argv);

inline constexpr const wchar_t* kServiceControlToolPath = L"C:\\Windows\\System32\\sc.exe";

}  // namespace platform::scm
