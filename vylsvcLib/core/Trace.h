// The service's trace logging: three entry points, one per level, written as ETW trace messages.
//
// Callers pass their source file's name and the qualified function name as literal strings:
//   WppTraceEntryError("Controller", "Controller::AddPort", __LINE__, "Port %u exists", port);
// Texts that come from elsewhere go in as a "%s" argument, never as the format.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

#include "platform/etw.h"

#define VYL_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

inline constexpr unsigned char TRACE_LEVEL_ERROR = 2;
inline constexpr unsigned char TRACE_LEVEL_WARNING = 3;
inline constexpr unsigned char TRACE_LEVEL_INFORMATION = 4;

// Sessions enable the service under this GUID; bit 1 of the flags they give turns tracing on.
inline constexpr GUID WPP_CONTROL_GUID = {
    0x6c1f3e2a, 0x58d4, 0x4b0e, {0x9a, 0x61, 0x3f, 0x27, 0xc8, 0x0d, 0x5e, 0x94}};
inline constexpr GUID WPP_MESSAGE_GUID = {
    0x2e9b7d40, 0x13a6, 0x4f52, {0xb8, 0x0c, 0x71, 0xd5, 0x4e, 0x26, 0xa3, 0x1f}};
inline constexpr unsigned long WPP_FLAG_ENABLED = 0x2;
inline constexpr unsigned long WPP_MESSAGE_FLAGS = 0x2B;
inline constexpr unsigned short WPP_MESSAGE_NO_TEXT = 10;  // file, function, line
inline constexpr unsigned short WPP_MESSAGE_TEXT = 11;     // file, function, line, text
inline constexpr size_t WPP_BUFFER_SIZE = 256;

void WppTraceEntryError(const char* file, const char* function, int line, const char* format, ...)
    VYL_PRINTF_FORMAT(4, 5);
void WppTraceEntryWarning(const char* file, const char* function, int line, const char* format, ...)
    VYL_PRINTF_FORMAT(4, 5);
void WppTraceEntryInfo(const char* file, const char* function, int line, const char* format, ...)
    VYL_PRINTF_FORMAT(4, 5);

namespace wpp_detail {
// The highest level a session takes now (0: none); kept by the control callback so that the usual
// case, no session, costs one load at the call site.
extern constinit std::atomic<unsigned char> g_enabledLevel;
}  // namespace wpp_detail

// Whether a message of `level` goes out now: callers whose arguments cost work to build (a text
// conversion, say) test this first.
inline bool WppTraceEnabled(unsigned char level) {
    const unsigned char enabled = wpp_detail::g_enabledLevel.load(std::memory_order_relaxed);
    return enabled != 0 && level <= enabled;
}

// The entry points test at the call site, so a message that no session takes evaluates none of its
// arguments; the call itself tests again, so a session that goes away in between only costs it.
#define WppTraceEntryError(...) \
    (WppTraceEnabled(TRACE_LEVEL_ERROR) ? (WppTraceEntryError)(__VA_ARGS__) : void())
#define WppTraceEntryWarning(...) \
    (WppTraceEnabled(TRACE_LEVEL_WARNING) ? (WppTraceEntryWarning)(__VA_ARGS__) : void())
#define WppTraceEntryInfo(...) \
    (WppTraceEnabled(TRACE_LEVEL_INFORMATION) ? (WppTraceEntryInfo)(__VA_ARGS__) : void())

void WppTraceCore(unsigned char level, const char* file, const char* function, int line, const char* format,
                  va_list args) VYL_PRINTF_FORMAT(5, 0);

// The part of `path` after its last '\' or '/'; the whole path when it has neither.
std::string WppFileBaseName(const std::string& path);

// The provider's control callback and its registration. WppStaticInit runs during static
// initialisation, registers the provider and arranges WppTraceCleanup at process exit.
ULONG WppControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize, PVOID buffer);
void WppInitTracing();
void WppTraceCleanup();
void WppStaticInit();

// How a trace consumer renders the two messages, for the text consumer.
std::vector<platform::etw::MessageFormat> WppMessageFormats();

std::string WideToUtf8(const std::wstring& text);
std::string WideToUtf8Forward(const std::wstring& text);
