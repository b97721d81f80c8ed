#include "core/TraceLogger.h"

#include "core/Trace.h"

// The text is converted only when a session takes it (the entry points test first).
void VylServiceLogger::LogError(const std::wstring& text) {
    WppTraceEntryError("", "", 0, "%s", WideToUtf8(text).c_str());
}

void VylServiceLogger::LogWarning(const std::wstring& text) {
    WppTraceEntryWarning("", "", 0, "%s", WideToUtf8(text).c_str());
}

void VylServiceLogger::LogInfo(const std::wstring& text) {
    WppTraceEntryInfo("", "", 0, "%s", WideToUtf8(text).c_str());
}

void VylServiceLogger::LogDebug(const std::wstring& text) {
    LogInfo(text);
}

std::shared_ptr<VylServiceLogger> GetServiceLogger() {
    // A function-local static is created once, also when two threads ask first at once, and
    // released at process exit.
    static std::shared_ptr<VylServiceLogger> instance = std::make_shared<VylServiceLogger>();
    return instance;
}
