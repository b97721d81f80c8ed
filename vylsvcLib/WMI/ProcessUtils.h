// Tests of the calling client's token, meaningful while the thread impersonates the client.
#pragma once

#include <string>

namespace ProcessUtils {

// The calling thread's token is elevated. False when it cannot be read (logged).
bool IsCallerElevated();
// The calling thread's token holds the built-in Administrators group. False when it cannot be
// tested (logged).
bool IsCallerAdmin();

}  // namespace ProcessUtils

// Logs a failed system call: the message, ",\terror = " and the thread's last error code in
// eight lower-case hexadecimal digits.
void LogSystemError(const std::string& message);
