/*
 * Implements the Win32 event-log writing calls on top of a table in the machine's state database.
 * RegisterEventSourceW hands out a handle that maps to a source name in process memory;
 * ReportEventW looks that name up, validates its arguments, builds an EventLogEntry and passes it
 * to Append, which inserts it, trims old records and then tells the Task Scheduler.
 * ReportSystemEvent reaches Append without a handle and writes to the system log, while Entries
 * reads one log back in record order. A source must be registered before ReportEventW accepts its
 * handle, and DeregisterEventSource ends that.
 */
#include "platform/eventlog.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/strings.h"
#include "../registry/state_db.h"
#include "../taskschd/store.h"

namespace platform::eventlog {
namespace {

// One counter serves every EventLogState in the process, so two machines do not hand out the same
// value. Open advances it by 8: the first handle is 0xE10000, the next 0xE10008.
std::atomic<std::uintptr_t> g_nextHandle{0xE10000};

// AUTOINCREMENT keeps record numbers growing even after rows are deleted. The trimming in Append
// depends on that, because it judges age by the number alone.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS eventlog(
    record INTEGER PRIMARY KEY AUTOINCREMENT,
    written INTEGER NOT NULL,
    source TEXT NOT NULL,
    type INTEGER NOT NULL,
    category INTEGER NOT NULL,
    event_id INTEGER NOT NULL,
    user_sid TEXT NOT NULL,
    strings BLOB NOT NULL,
    data BLOB NOT NULL,
    log TEXT NOT NULL DEFAULT 'Application');
)";

// Insertion strings are stored as UTF-8 texts, each followed by a NUL.
std::string PackStrings(const std::vector<std::wstring>& strings) {
    std::string packed;
    for (const auto& s : strings) {
        packed += WideToUtf8(s);
        // The terminator is written for an empty string too, so the count of strings survives:
        // {"ab", ""} becomes the bytes a, b, 0, 0.
        packed.push_back('\0');
    }
    return packed;
}

// Cuts at each zero byte and takes what lies since the previous cut. For a, b, 0, 0 it cuts at i =
// 2 (start 0, length 2) and at i = 3 (start 3, length 0), giving "ab" and "". An empty blob gives
// no strings, and bytes after the last zero are dropped.
std::vector<std::wstring> UnpackStrings(const std::vector<std::uint8_t>& packed) {
    std::vector<std::wstring> strings;
    size_t start = 0;
    for (size_t i = 0; i < packed.size(); ++i) {
        if (packed[i] != 0) continue;
        strings.push_back(
            Utf8ToWide(std::string_view(reinterpret_cast<const char*>(packed.data()) + start, i - start)));
        start = i + 1;
    }
    return strings;
}

// Open event sources live in the process; the entries in the machine's state database.
class EventLogState {
public:
    explicit EventLogState(Machine& machine) : machine_(machine) {}

    // Registering the same name twice gives two independent handles, and each has to be closed on
    // its own.
    HANDLE Open(std::wstring source) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uintptr_t value = g_nextHandle.fetch_add(8);
        sources_.emplace(value, std::move(source));
        return reinterpret_cast<HANDLE>(value);
    }

    // erase returns how many entries it removed, so a handle that is unknown or already closed
    // gives false.
    bool Close(HANDLE h) {
        std::lock_guard<std::mutex> lock(mutex_);
        return sources_.erase(reinterpret_cast<std::uintptr_t>(h)) != 0;
    }

    // Returns a copy made under the lock, so ReportEventW can go on using the name even if another
    // thread closes the handle meanwhile.
    std::optional<std::wstring> SourceOf(HANDLE h) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sources_.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == sources_.end()) return std::nullopt;
        return it->second;
    }

    // The entry's own recordNumber and timeWritten are not read: the database assigns the number
    // and the machine's clock gives the time in whole seconds. Database errors pass through to the
    // callers, which catch StateDbError.
    void Append(const EventLogEntry& entry, const std::wstring& log) {
        StateDatabase& db = Database();
        std::int64_t written =
            std::chrono::duration_cast<std::chrono::seconds>(machine_.clock().WallNow().time_since_epoch())
                .count();
        std::string strings = PackStrings(entry.strings);
        StateDatabase::Transaction tx(db);
        db.Query(
              "INSERT INTO eventlog(written, source, type, category, event_id, user_sid, strings, data, log) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
            .Bind(1, written)
            .BindText(2, WideToUtf8(entry.source))
            .Bind(3, entry.type)
            .Bind(4, entry.category)
            .Bind(5, static_cast<std::int64_t>(entry.eventId))
            .BindText(6, WideToUtf8(entry.userSid))
            .Bind(7, strings.data(), strings.size())
            .Bind(8, entry.data.data(), entry.data.size())
            .BindText(9, WideToUtf8(log))
            .Run();
        std::int64_t last = db.LastInsertId();
        // Keeps the newest kMaxEntries numbers. If the limit were 300 and last were 1000, records
        // 1 to 700 would go and 701 to 1000 stay. While last is not above the limit, the bound is
        // zero or negative and matches nothing. There is no condition on log, so the logs share
        // one limit.
        db.Query("DELETE FROM eventlog WHERE record <= ?1")
            .Bind(1, last - static_cast<std::int64_t>(kMaxEntries))
            .Run();
        // The commit comes before the scheduler is told, so whatever the event sets off finds the
        // entry already stored.
        tx.Commit();
        // The Task Scheduler watches every log; the event id it selects is the entry's low word.
        taskschd::OnEventLogged(log, entry.source, entry.eventId & 0xFFFFu);
    }

    std::vector<EventLogEntry> All(const std::wstring& log) {
        StateDatabase& db = Database();
        std::vector<EventLogEntry> entries;
        StateDatabase::Transaction tx(db, false);
        auto q = db.Query(
            "SELECT record, written, source, type, category, event_id, user_sid, strings, data FROM eventlog "
            "WHERE log = ?1 ORDER BY record");
        q.BindText(1, WideToUtf8(log));
        while (q.Step()) {
            EventLogEntry e;
            e.recordNumber = static_cast<DWORD>(q.Int(0));
            e.timeWritten = q.Int(1);
            e.source = Utf8ToWide(q.Text(2));
            e.type = static_cast<WORD>(q.Int(3));
            e.category = static_cast<WORD>(q.Int(4));
            e.eventId = static_cast<DWORD>(q.Int(5));
            e.userSid = Utf8ToWide(q.Text(6));
            e.strings = UnpackStrings(q.Blob(7));
            auto data = q.Blob(8);
            e.data.assign(data.begin(), data.end());
            entries.push_back(std::move(e));
        }
        tx.Commit();
        return entries;
    }

private:
    // The schema is made on first use, outside the machine's component lock.
    StateDatabase& Database() {
        StateDatabase& db = StateDb();
        // Concurrent first callers wait here until the schema exists. If EnsureSchema throws, the
        // flag stays unset and the next call tries again.
        std::call_once(schemaOnce_, [&db] { db.EnsureSchema(kSchema); });
        return db;
    }

    Machine& machine_;
    std::once_flag schemaOnce_;
    // Guards sources_ only; the database work in Append and All runs without it.
    std::mutex mutex_;
    std::unordered_map<std::uintptr_t, std::wstring> sources_;
};

EventLogState& State() {
    return CurrentMachine().Get<EventLogState>();
}

// Matches whole values rather than bits, so a combination such as error plus warning (1 | 2 = 3)
// is refused.
bool ValidType(WORD type) {
    switch (type) {
        case EVENTLOG_SUCCESS:
        case EVENTLOG_ERROR_TYPE:
        case EVENTLOG_WARNING_TYPE:
        case EVENTLOG_INFORMATION_TYPE:
        case EVENTLOG_AUDIT_SUCCESS:
        case EVENTLOG_AUDIT_FAILURE:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::vector<EventLogEntry> Entries(const std::wstring& log) {
    return State().All(log);
}

// The type is stored unchecked here, and category, user and data keep the EventLogEntry defaults.
// A failure shows only as false; this function sets no last error.
bool ReportSystemEvent(const std::wstring& source, WORD type, DWORD eventId,
                       std::vector<std::wstring> strings) {
    if (auto err = InjectedFault("ReportSystemEvent", source)) return false;
    EventLogEntry entry;
    entry.source = source;
    entry.type = type;
    entry.eventId = eventId;
    entry.strings = std::move(strings);
    try {
        State().Append(entry, kSystemLog);
    } catch (const StateDbError&) {
        return false;
    }
    return true;
}

}  // namespace platform::eventlog

using platform::eventlog::State;

HANDLE RegisterEventSourceW(LPCWSTR uncServerName, LPCWSTR sourceName) {
    if (auto err = platform::InjectedFault("RegisterEventSourceW", sourceName ? sourceName : L"")) {
        SetLastError(static_cast<DWORD>(*err));
        return nullptr;
    }
    // A null or empty server name means the local machine. Otherwise the name must be this
    // computer's, in any letter case and with any number of leading backslashes: \\HOST is
    // compared as HOST.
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

// The handle is resolved first because the fault check needs the source name. Nothing is stored
// until all checks have passed, so a rejected call leaves no partial entry.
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
        // A text of exactly kMaxStringChars units is still accepted. One bad string rejects the
        // whole call.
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
    try {
        State().Append(entry, platform::eventlog::kApplicationLog);
    } catch (const platform::StateDbError&) {
        SetLastError(ERROR_CANTWRITE);
        return FALSE;
    }
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    if (!State().Close(eventLog)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
