// The service's trace logging: three entry points, one per level, written as ETW trace messages.
//
// Callers pass their source file's name and the qualified function name as literal strings:
//   WppTraceEntryError("Controller", "Controller::AddPort", __LINE__, "Port %u exists", port);
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

#define VYL_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

inline constexpr unsigned char TRACE_LEVEL_ERROR = 2;
inline constexpr unsigned char TRACE_LEVEL_WARNING = 3;
inline constexpr unsigned char TRACE_LEVEL_INFORMATION = 4;

void WppTraceEntryError(const char* file, const char* function, int line, const char* format, ...)
    VYL_PRINTF_FORMAT(4, 5);
void WppTraceEntryWarning(const char* file, const char* function, int line, const char* format, ...)
    VYL_PRINTF_FORMAT(4, 5);
void WppTraceEntryInfo(const char* file, const char* function, int line, const char* format, ...)
    VYL_PRINTF_FORMAT(4, 5);

void WppTraceCore(unsigned char level, const char* file, const char* function, int line, const char* format,
                  va_list args) VYL_PRINTF_FORMAT(5, 0);

std::string WppFileBaseName(const std::string& path);

std::string WideToUtf8(const std::wstring& text);
std::string WideToUtf8Forward(const std::wstring& text);
