#include "WMI/ProcessUtils.h"

#include <cstdio>

#include "core/Trace.h"
#include "platform/errors.h"
#include "platform/security.h"
#include "platform/sync.h"

namespace {

// The calling thread's token, closed with the holder.
class ThreadToken {
public:
    ThreadToken() {
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &handle_)) handle_ = nullptr;
    }
    ~ThreadToken() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    ThreadToken(const ThreadToken&) = delete;
    ThreadToken& operator=(const ThreadToken&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace

void LogSystemError(const std::string& message) {
    char code[16];
    std::snprintf(code, sizeof(code), "%08x", static_cast<unsigned>(GetLastError()));
    const std::string text = message + ",\terror = " + code;
    WppTraceEntryInfo("ProcessUtils", "LogSystemError", __LINE__, "%s", text.c_str());
}

namespace ProcessUtils {

bool IsCallerElevated() {
    ThreadToken token;
    if (token.get() == nullptr) {
        LogSystemError("Failed to open process");
        return false;
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size)) {
        LogSystemError("Failed to get the token's elevation");
        return false;
    }
    return elevation.TokenIsElevated == 1;
}

bool IsCallerAdmin() {
    ThreadToken token;
    if (token.get() == nullptr) {
        LogSystemError("Failed to open process");
        return false;
    }
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(sid);
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize)) {
        LogSystemError("Failed to get admin SID");
        return false;
    }
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, sid, &member)) {
        LogSystemError("Failed to check admin membership");
        return false;
    }
    return member == 1;
}

}  // namespace ProcessUtils
