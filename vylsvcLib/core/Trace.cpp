#include "core/Trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/errors.h"
#include "platform/strings.h"

constinit std::atomic<unsigned char> wpp_detail::g_enabledLevel{0};

namespace {

// Trace control state of the service's one provider. Constant-initialised, so it is usable from
// any static initialiser; it only traces once WppInitTracing has registered the provider.
struct TraceControl {
    std::atomic<TRACEHANDLE> registration{0};
    std::atomic<TRACEHANDLE> logger{0};
    std::atomic<UCHAR> level{0};
    std::atomic<ULONG> flags{0};
};

TraceControl g_control;

// What the call sites test, from the control state.
void PublishEnabledLevel() {
    const bool on = g_control.registration.load() != 0 && g_control.logger.load() != 0 &&
                    (g_control.flags.load() & WPP_FLAG_ENABLED) != 0;
    wpp_detail::g_enabledLevel.store(on ? g_control.level.load() : 0, std::memory_order_relaxed);
}

const char kNull[] = "NULL";

// The base name is a suffix of the path, so it stays NUL-terminated and needs no copy.
const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/') base = p + 1;
    return base;
}

// Returns the logger handle when a message of `level` goes out, else 0.
TRACEHANDLE EnabledFor(unsigned char level) {
    if (g_control.registration.load(std::memory_order_acquire) == 0) return 0;
    TRACEHANDLE logger = g_control.logger.load(std::memory_order_acquire);
    if (logger == 0) return 0;
    if ((g_control.flags.load(std::memory_order_relaxed) & WPP_FLAG_ENABLED) == 0) return 0;
    if (g_control.level.load(std::memory_order_relaxed) < level) return 0;
    return logger;
}

}  // namespace

void WppTraceCore(unsigned char level, const char* file, const char* function, int line, const char* format,
                  va_list args) {
    // Nothing is formatted unless a session takes the message.
    TRACEHANDLE logger = EnabledFor(level);
    if (logger == 0) return;
    const char* fileName = file != nullptr ? BaseName(file) : kNull;
    const char* functionName = function != nullptr ? function : kNull;
    platform::etw::MessageLevelScope scope(level);
    if (format != nullptr && *format != '\0') {
        // vsnprintf always terminates: a longer text is cut at WPP_BUFFER_SIZE - 1 characters.
        char buffer[WPP_BUFFER_SIZE];
        if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
        TraceMessage(logger, WPP_MESSAGE_FLAGS, &WPP_MESSAGE_GUID, WPP_MESSAGE_TEXT, fileName,
                     std::strlen(fileName) + 1, functionName, std::strlen(functionName) + 1, &line,
                     sizeof line, buffer, std::strlen(buffer) + 1, static_cast<const void*>(nullptr));
        return;
    }
    TraceMessage(logger, WPP_MESSAGE_FLAGS, &WPP_MESSAGE_GUID, WPP_MESSAGE_NO_TEXT, fileName,
                 std::strlen(fileName) + 1, functionName, std::strlen(functionName) + 1, &line, sizeof line,
                 static_cast<const void*>(nullptr));
}

void(WppTraceEntryError)(const char* file, const char* function, int line, const char* format, ...) {
    if (EnabledFor(TRACE_LEVEL_ERROR) == 0) return;  // the usual case: no session takes it
    va_list args;
    va_start(args, format);
    WppTraceCore(TRACE_LEVEL_ERROR, file, function, line, format, args);
    va_end(args);
}

void(WppTraceEntryWarning)(const char* file, const char* function, int line, const char* format, ...) {
    if (EnabledFor(TRACE_LEVEL_WARNING) == 0) return;  // the usual case: no session takes it
    va_list args;
    va_start(args, format);
    WppTraceCore(TRACE_LEVEL_WARNING, file, function, line, format, args);
    va_end(args);
}

void(WppTraceEntryInfo)(const char* file, const char* function, int line, const char* format, ...) {
    if (EnabledFor(TRACE_LEVEL_INFORMATION) == 0) return;  // the usual case: no session takes it
    va_list args;
    va_start(args, format);
    WppTraceCore(TRACE_LEVEL_INFORMATION, file, function, line, format, args);
    va_end(args);
}

std::string WppFileBaseName(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

ULONG WppControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize, PVOID buffer) {
    auto* control = static_cast<TraceControl*>(context);
    switch (requestCode) {
        case WMI_ENABLE_EVENTS: {
            TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
            control->level.store(GetTraceEnableLevel(logger));
            control->flags.store(GetTraceEnableFlags(logger));
            control->logger.store(logger, std::memory_order_release);
            break;
        }
        case WMI_DISABLE_EVENTS:
            control->logger.store(0, std::memory_order_release);
            control->level.store(0);
            control->flags.store(0);
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    PublishEnabledLevel();
    if (bufferSize != nullptr) *bufferSize = 0;
    return ERROR_SUCCESS;
}

void WppInitTracing() {
    TRACE_GUID_REGISTRATION registration{&WPP_CONTROL_GUID, nullptr};
    TRACEHANDLE handle = 0;
    // A failed registration only means that no session can enable the service.
    if (RegisterTraceGuidsW(&WppControlCallback, &g_control, &WPP_CONTROL_GUID, 1, &registration, nullptr,
                            nullptr, &handle) == ERROR_SUCCESS)
        g_control.registration.store(handle, std::memory_order_release);
    PublishEnabledLevel();
}

void WppTraceCleanup() {
    TRACEHANDLE handle = g_control.registration.exchange(0);
    if (handle == 0) return;
    UnregisterTraceGuids(handle);
    g_control.logger.store(0);
    g_control.level.store(0);
    g_control.flags.store(0);
    PublishEnabledLevel();
}

void WppStaticInit() {
    WppInitTracing();
    std::atexit(&WppTraceCleanup);
}

namespace {
const bool g_staticInit = (WppStaticInit(), true);
}  // namespace

std::vector<platform::etw::MessageFormat> WppMessageFormats() {
    return {
        {WPP_MESSAGE_GUID, WPP_MESSAGE_NO_TEXT, "%s %s(%d)"},
        {WPP_MESSAGE_GUID, WPP_MESSAGE_TEXT, "%s %s(%d): %s"},
    };
}

std::string WideToUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed < 1) return {};
    std::string out(static_cast<size_t>(needed), '\0');
    int written = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), needed, nullptr, nullptr);
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

std::string WideToUtf8Forward(const std::wstring& text) {
    return WideToUtf8(text);
}
