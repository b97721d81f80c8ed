#include "platform/eventlog.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/strings.h"

namespace platform::eventlog {
namespace {

std::atomic<std::uintptr_t> g_nextHandle{0xE10000};

class EventLogState {
public:
    explicit EventLogState(Machine& machine) : machine_(machine) {}

    HANDLE Open(std::wstring source) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uintptr_t value = g_nextHandle.fetch_add(8);
        sources_.emplace(value, std::move(source));
        return reinterpret_cast<HANDLE>(value);
    }

    bool Close(HANDLE h) {
        std::lock_guard<std::mutex> lock(mutex_);
        return sources_.erase(reinterpret_cast<std::uintptr_t>(h)) != 0;
    }

    std::optional<std::wstring> SourceOf(HANDLE h) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sources_.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == sources_.end()) return std::nullopt;
        return it->second;
    }

    void Append(EventLogEntry entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entry.recordNumber = ++lastRecord_;
        entry.timeWritten = std::chrono::duration_cast<std::chrono::seconds>(
                                machine_.clock().WallNow().time_since_epoch())
                                .count();
        entries_.push_back(std::move(entry));
        while (entries_.size() > kMaxEntries) entries_.pop_front();
    }

    std::vector<EventLogEntry> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {entries_.begin(), entries_.end()};
    }

private:
    Machine& machine_;
    std::mutex mutex_;
    std::unordered_map<std::uintptr_t, std::wstring> sources_;
    std::deque<EventLogEntry> entries_;
    DWORD lastRecord_ = 0;
};

EventLogState& State() { return CurrentMachine().Get<EventLogState>(); }

bool ValidType(WORD type) {
    switch (type) {
        case EVENTLOG_SUCCESS:
        case EVENTLOG_ERROR_TYPE:
        case EVENTLOG_WARNING_TYPE:
        case EVENTLOG_INFORMATION_TYPE:
        case EVENTLOG_AUDIT_SUCCESS:
        case EVENTLOG_AUDIT_FAILURE: return true;
        default: return false;
    }
}

}  // namespace

std::vector<EventLogEntry> Entries() { return State().All(); }

}  // namespace platform::eventlog

using platform::eventlog::State;

HANDLE RegisterEventSourceW(LPCWSTR uncServerName, LPCWSTR sourceName) {
    if (auto err = platform::InjectedFault("RegisterEventSourceW", sourceName ? sourceName : L"")) {
        SetLastError(static_cast<DWORD>(*err));
        return nullptr;
    }
    if (uncServerName != nullptr && *uncServerName != L'\0') {
        std::wstring_view server(uncServerName);
        while (!server.empty() && server.front() == L'\\') server.remove_prefix(1);
        if (!platform::EqualsNoCase(server, platform::CurrentMachine().ComputerName())) {
            SetLastError(RPC_S_SERVER_UNAVAILABLE);
            return nullptr;
        }
    }
    if (sourceName == nullptr || *sourceName == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return State().Open(sourceName);
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData) {
    using platform::eventlog::kMaxDataBytes;
    using platform::eventlog::kMaxStringChars;
    auto source = State().SourceOf(eventLog);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (auto err = platform::InjectedFault("ReportEventW", *source)) {
        SetLastError(static_cast<DWORD>(*err));
        return FALSE;
    }
    if (!platform::eventlog::ValidType(type) || (numStrings > 0 && strings == nullptr) ||
        (dataSize > 0 && rawData == nullptr) || dataSize > kMaxDataBytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    platform::eventlog::EventLogEntry entry;
    if (userSid != nullptr) {
        if (!IsValidSid(userSid)) {
            SetLastError(ERROR_INVALID_SID);
            return FALSE;
        }
        entry.userSid = platform::Sid::FromPsid(userSid).ToString();
    }
    for (WORD i = 0; i < numStrings; ++i) {
        if (strings[i] == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::wstring_view text(strings[i]);
        if (text.size() > kMaxStringChars) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        entry.strings.emplace_back(text);
    }
    entry.source = *source;
    entry.type = type;
    entry.category = category;
    entry.eventId = eventId;
    if (dataSize > 0) {
        auto* bytes = static_cast<const BYTE*>(rawData);
        entry.data.assign(bytes, bytes + dataSize);
    }
    State().Append(std::move(entry));
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    if (!State().Close(eventLog)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
