// The event log: event sources report entries into the machine's Application log, drivers into its
// System log; both live in the machine's state database (persisted with the registry when the
// machine has a state directory). The Task Scheduler sees every entry written (event triggers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/types.h"

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// `uncServerName` nullptr (or the local computer's name); fault point "RegisterEventSourceW" with
// the source name as argument.
HANDLE RegisterEventSourceW(LPCWSTR uncServerName, LPCWSTR sourceName);
// Fault point "ReportEventW" with the source name as argument.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData);
BOOL DeregisterEventSource(HANDLE eventLog);

namespace platform::eventlog {

struct EventLogEntry {
    DWORD recordNumber = 0;
    std::int64_t timeWritten = 0;  // seconds since 1970 (UTC), machine wall time
    std::wstring source;
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    std::wstring userSid;  // text form, empty when none was given
    std::vector<std::wstring> strings;
    std::vector<BYTE> data;
};

// Longest insertion string and largest data block one entry may carry.
inline constexpr size_t kMaxStringChars = 31839;
inline constexpr size_t kMaxDataBytes = 61440;
// The log keeps the newest entries up to this count, overwriting the oldest as needed.
inline constexpr size_t kMaxEntries = 10000;

inline constexpr const wchar_t* kApplicationLog = L"Application";
inline constexpr const wchar_t* kSystemLog = L"System";

// The entries of a log (event sources write to the Application log), oldest first.
std::vector<EventLogEntry> Entries(const std::wstring& log = kApplicationLog);

// A driver's entry in the System log (what a kernel-mode driver writes through its error log), under
// its provider name `source`. Fault point "ReportSystemEvent" with the source as argument.
bool ReportSystemEvent(const std::wstring& source, WORD type, DWORD eventId,
                       std::vector<std::wstring> strings = {});

}  // namespace platform::eventlog
