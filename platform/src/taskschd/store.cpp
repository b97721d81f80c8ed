/*
 * Keeps scheduled tasks and their folders in the machine's state database, and parses
 * event-trigger queries. Folders and tasks are found by case-folded key columns, while separate
 * columns keep the spelling to display. A task definition is stored as one binary blob, written by
 * Serialize and read back by Deserialize, which must agree field by field. Each store function
 * gets the database through Db(), which makes the tables first, and then works inside a
 * transaction; the functions that write end with Commit.
 */
#include "store.h"

#include <mutex>
#include <regex>

#include "platform/machine.h"
#include "platform/strings.h"
#include "../registry/state_db.h"

namespace platform::taskschd {
namespace {

// Length-prefixed fields: texts as UTF-8, numbers as 32-bit little-endian words.
class Writer {
public:
    // Lowest byte first, whatever the host's byte order: 0x0102 is written as 02 01 00 00.
    void Word(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void Text(const std::wstring& s) {
        std::string u = WideToUtf8(s);
        Word(static_cast<std::uint32_t>(u.size()));
        out.insert(out.end(), u.begin(), u.end());
    }
    std::vector<std::uint8_t> out;
};

// Reads fields back in the order Writer wrote them. Every read reports false when too few bytes
// remain, and the caller must then give up, since the position may already have moved past a
// length word.
class Reader {
public:
    explicit Reader(const std::vector<std::uint8_t>& in) : in_(in) {}
    bool Word(std::uint32_t& v) {
        // pos_ never passes the end, so this subtraction cannot wrap. Comparing what remains,
        // rather than pos_ plus a length, also keeps a huge stored length from overflowing the
        // check.
        if (in_.size() - pos_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in_[pos_ + i]) << (8 * i);
        pos_ += 4;
        return true;
    }
    bool Text(std::wstring& s) {
        std::uint32_t n = 0;
        if (!Word(n) || in_.size() - pos_ < n) return false;
        s = Utf8ToWide(std::string_view(reinterpret_cast<const char*>(in_.data()) + pos_, n));
        pos_ += n;
        return true;
    }
    template <class E>
    bool Enum(E& e) {
        std::uint32_t v = 0;
        if (!Word(v)) return false;
        e = static_cast<E>(v);
        return true;
    }
    bool Flag(bool& b) {
        std::uint32_t v = 0;
        if (!Word(v)) return false;
        b = v != 0;
        return true;
    }
    bool AtEnd() const { return pos_ == in_.size(); }

private:
    // A reference, not a copy: the byte vector must outlive the Reader.
    const std::vector<std::uint8_t>& in_;
    size_t pos_ = 0;
};

// First word of every blob. Deserialize refuses any other value, so raising it makes the blobs
// already stored unreadable unless the old layout is still handled.
constexpr std::uint32_t kFormat = 1;
constexpr std::uint32_t kMaxItems = 48;  // the Task Scheduler's own limit of triggers and actions

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS task_folders(
    path_key TEXT PRIMARY KEY,
    path TEXT NOT NULL,
    parent_key TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tasks(
    folder_key TEXT NOT NULL,
    name_key TEXT NOT NULL,
    name TEXT NOT NULL,
    definition BLOB NOT NULL,
    PRIMARY KEY(folder_key, name_key));
)";

// Folds ASCII letters only, so "\Jobs" and "\JOBS" share one key while accented letters remain
// case-sensitive. Reads and writes must both build their keys here, or rows would not be found.
std::string Key(const std::wstring& path) {
    return WideToUtf8(AsciiLower(path));
}

// The tables are made once per machine, on first use (never in a component constructor).
struct TaskStoreSchema {
    std::once_flag once;
};

StateDatabase& Db() {
    StateDatabase& db = StateDb();
    auto& schema = CurrentMachine().Get<TaskStoreSchema>();
    // Threads arriving together wait until the tables exist. If EnsureSchema throws, the flag
    // stays unset and the next caller tries again.
    std::call_once(schema.once, [&db] { db.EnsureSchema(kSchema); });
    return db;
}

}  // namespace

// The fields carry no names or tags, so their order here is the format. A field added, removed or
// moved needs the same change in Deserialize and a new kFormat.
std::vector<std::uint8_t> Serialize(const DefinitionData& d) {
    Writer w;
    w.Word(kFormat);
    w.Text(d.author);
    w.Text(d.description);
    w.Text(d.userId);
    w.Text(d.groupId);
    w.Word(d.logonType);
    w.Word(d.runLevel);
    w.Word(d.startWhenAvailable);
    w.Word(d.multipleInstances);
    w.Word(d.disallowStartIfOnBatteries);
    w.Word(d.stopIfGoingOnBatteries);
    w.Text(d.executionTimeLimit);
    w.Word(d.enabled);
    w.Word(d.hidden);
    w.Word(static_cast<std::uint32_t>(d.triggers.size()));
    for (const auto& t : d.triggers) {
        w.Word(t.type);
        w.Text(t.id);
        w.Text(t.executionTimeLimit);
        w.Word(t.enabled);
        w.Text(t.subscription);
        w.Text(t.delay);
        w.Text(t.userId);
    }
    w.Word(static_cast<std::uint32_t>(d.actions.size()));
    for (const auto& a : d.actions) {
        w.Word(a.type);
        w.Text(a.id);
        w.Text(a.path);
        w.Text(a.arguments);
        w.Text(a.workingDirectory);
    }
    return w.out;
}

std::optional<DefinitionData> Deserialize(const std::vector<std::uint8_t>& bytes) {
    Reader r(bytes);
    DefinitionData d;
    std::uint32_t format = 0, count = 0;
    if (!r.Word(format) || format != kFormat) return std::nullopt;
    // The && chain stops at the first failed read, so later fields are not read from a wrong
    // position. The count is checked last, before resize, so a damaged count cannot demand a huge
    // allocation.
    bool ok = r.Text(d.author) && r.Text(d.description) && r.Text(d.userId) && r.Text(d.groupId) &&
              r.Enum(d.logonType) && r.Enum(d.runLevel) && r.Flag(d.startWhenAvailable) &&
              r.Enum(d.multipleInstances) && r.Flag(d.disallowStartIfOnBatteries) &&
              r.Flag(d.stopIfGoingOnBatteries) && r.Text(d.executionTimeLimit) && r.Flag(d.enabled) &&
              r.Flag(d.hidden) && r.Word(count) && count <= kMaxItems;
    if (!ok) return std::nullopt;
    d.triggers.resize(count);
    for (auto& t : d.triggers)
        if (!(r.Enum(t.type) && r.Text(t.id) && r.Text(t.executionTimeLimit) && r.Flag(t.enabled) &&
              r.Text(t.subscription) && r.Text(t.delay) && r.Text(t.userId)))
            return std::nullopt;
    if (!r.Word(count) || count > kMaxItems) return std::nullopt;
    d.actions.resize(count);
    for (auto& a : d.actions)
        if (!(r.Enum(a.type) && r.Text(a.id) && r.Text(a.path) && r.Text(a.arguments) &&
              r.Text(a.workingDirectory)))
            return std::nullopt;
    // Leftover bytes mean the blob does not match this layout, so it is rejected even though each
    // field could be read.
    if (!r.AtEnd()) return std::nullopt;
    return d;
}

// Accepts one narrow query shape and returns nullopt for anything else, rather than a selection
// that ignores part of the query. For example, *[System[Provider[@Name='Disk'] and EventID=7]] in
// the Select element gives provider "Disk" and event 7.
std::optional<EventSelection> ParseSubscription(const std::wstring& query) {
    static const std::wregex form(
        LR"re(\s*<QueryList>\s*<Query\s+Id\s*=\s*"\d+"\s+Path\s*=\s*"([^"]+)"\s*>)re"
        LR"re(\s*<Select\s+Path\s*=\s*"([^"]+)"\s*>\s*\*\[System\[(.*)\]\]\s*</Select>)re"
        LR"re(\s*</Query>\s*</QueryList>\s*)re");
    static const std::wregex provider(LR"re(\s*Provider\[@Name\s*=\s*'([^']+)'\]\s*)re");
    static const std::wregex eventId(LR"re(\s*\(?\s*EventID\s*=\s*(\d{1,10})\s*\)?\s*)re");
    std::wsmatch m;
    if (!std::regex_match(query, m, form)) return std::nullopt;
    // The Query and Select elements must name the same channel, apart from ASCII case; the
    // spelling in Select is kept.
    if (!EqualsNoCase(m[1].str(), m[2].str())) return std::nullopt;
    EventSelection selection;
    selection.channel = m[2].str();
    // One or two conditions joined by "and".
    std::wstring conditions = m[3].str();
    std::vector<std::wstring> parts;
    static const std::wregex conjunction(LR"(\s+and\s+)");
    // Index -1 makes the iterator return the text between the matches, that is, the conditions
    // without the "and".
    for (std::wsregex_token_iterator it(conditions.begin(), conditions.end(), conjunction, -1), end;
         it != end; ++it)
        parts.push_back(it->str());
    if (parts.empty() || parts.size() > 2) return std::nullopt;
    for (const auto& part : parts) {
        std::wsmatch c;
        // Testing that the provider is still unset sends a second Provider condition to the
        // refusal below; the event ID works the same way. The two may come in either order.
        if (selection.provider.empty() && std::regex_match(part, c, provider)) {
            selection.provider = c[1].str();
        } else if (!selection.eventId && std::regex_match(part, c, eventId)) {
            // The pattern allows at most 10 digits, which fit in 64 bits, so the range can be
            // checked after conversion: 70000 is refused, 65535 is accepted.
            unsigned long long id = std::stoull(c[1].str());
            if (id > 0xFFFF) return std::nullopt;
            selection.eventId = static_cast<std::uint32_t>(id);
        } else {
            return std::nullopt;
        }
    }
    return selection;
}

namespace store {

bool FolderExists(const std::wstring& path) {
    return FolderDisplayPath(path).has_value();
}

std::optional<std::wstring> FolderDisplayPath(const std::wstring& path) {
    // The root folder exists without a row in the table, so it is answered before the database is
    // opened.
    if (path == L"\\") return path;
    StateDatabase& db = Db();
    StateDatabase::Transaction tx(db, false);
    auto q = db.Query("SELECT path FROM task_folders WHERE path_key = ?1");
    q.BindText(1, Key(path));
    if (!q.Step()) return std::nullopt;
    return Utf8ToWide(q.Text(0));
}

void CreateFolder(const std::wstring& path) {
    StateDatabase& db = Db();
    StateDatabase::Transaction tx(db);
    std::wstring partial;
    // Starts past the leading backslash and adds each missing level. For "\A\B" the first pass
    // stores "\A" under "\", the second stores "\A\B" under "\A", and start becomes 5, beyond the
    // size of 4.
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find(L'\\', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring parent = partial.empty() ? std::wstring(L"\\") : partial;
        partial += L"\\" + path.substr(start, end - start);
        // IGNORE leaves levels that already exist alone, including the spelling they were first
        // created with.
        auto q =
            db.Query("INSERT OR IGNORE INTO task_folders(path_key, path, parent_key) VALUES(?1, ?2, ?3)");
        q.BindText(1, Key(partial)).BindText(2, WideToUtf8(partial)).BindText(3, Key(parent));
        q.Run();
        start = end + 1;
    }
    tx.Commit();
}

void DeleteFolder(const std::wstring& path) {
    StateDatabase& db = Db();
    StateDatabase::Transaction tx(db);
    // Removes the folder's own row; rows of child folders and of tasks are not touched.
    auto q = db.Query("DELETE FROM task_folders WHERE path_key = ?1");
    q.BindText(1, Key(path));
    q.Run();
    tx.Commit();
}

std::vector<std::wstring> ChildFolders(const std::wstring& path) {
    StateDatabase& db = Db();
    StateDatabase::Transaction tx(db, false);
    // parent_key holds the immediate parent, so deeper descendants are not returned.
    auto q = db.Query("SELECT path FROM task_folders WHERE parent_key = ?1 ORDER BY path_key");
    q.BindText(1, Key(path));
    std::vector<std::wstring> out;
    while (q.Step()) out.push_back(Utf8ToWide(q.Text(0)));
    return out;
}

namespace {
// Shared by the task queries, which must return folder path, task name and definition as columns
// 0, 1 and 2.
std::vector<TaskRecord> Select(StateDatabase::Statement& q) {
    std::vector<TaskRecord> out;
    while (q.Step()) {
        auto definition = Deserialize(q.Blob(2));
        if (!definition) continue;  // a record this machine cannot read is not a task
        out.push_back(TaskRecord{Utf8ToWide(q.Text(0)), Utf8ToWide(q.Text(1)), std::move(*definition)});
    }
    return out;
}
}  // namespace

std::optional<TaskRecord> GetTask(const std::wstring& folder, const std::wstring& name) {
    StateDatabase& db = Db();
    StateDatabase::Transaction tx(db, false);
    auto q = db.Query(
        "SELECT f.path, t.name, t.definition FROM tasks t LEFT JOIN task_folders f ON f.path_key = "
        "t.folder_key "
        "WHERE t.folder_key = ?1 AND t.name_key = ?2");
    q.BindText(1, Key(folder)).BindText(2, Key(name));
    auto found = Select(q);
    if (found.empty()) return std::nullopt;
    // The root has no folder row, so the join finds no path for its tasks and the name is filled
    // in here.
    if (found[0].folder.empty()) found[0].folder = L"\\";
    return found[0];
}

std::vector<TaskRecord> Tasks(const std::wstring& folder) {
    StateDatabase& db = Db();
    StateDatabase::Transaction tx(db, false);
    auto q =
        db.Query("SELECT ?2, t.name, t.definition FROM tasks t WHERE t.folder_key = ?1 ORDER BY t.name_key");
    // The display path is bound as a value so that it fills column 0 for Select. A folder without
    // a row falls back to the caller's spelling.
    q.BindText(1, Key(folder)).BindText(2, WideToUtf8(FolderDisplayPath(folder).value_or(folder)));
    return Select(q);
}

std::vector<TaskRecord> AllTasks() {
    StateDatabase& db = Db();
    StateDatabase::Transaction tx(db, false);
    auto q = db.Query(
        "SELECT COALESCE(f.path, '\\'), t.name, t.definition FROM tasks t "
        "LEFT JOIN task_folders f ON f.path_key = t.folder_key ORDER BY t.folder_key, t.name_key");
    return Select(q);
}

void PutTask(const TaskRecord& task) {
    StateDatabase& db = Db();
    StateDatabase::Transaction tx(db);
    auto bytes = Serialize(task.definition);
    // The primary key is the pair of folded names, so saving "Backup" over "backup" replaces the
    // old row, its spelling included. No folder row is created here.
    auto q = db.Query(
        "INSERT OR REPLACE INTO tasks(folder_key, name_key, name, definition) VALUES(?1, ?2, ?3, ?4)");
    q.BindText(1, Key(task.folder)).BindText(2, Key(task.name)).BindText(3, WideToUtf8(task.name));
    q.Bind(4, bytes.data(), bytes.size());
    q.Run();
    tx.Commit();
}

bool DeleteTask(const std::wstring& folder, const std::wstring& name) {
    StateDatabase& db = Db();
    StateDatabase::Transaction tx(db);
    auto q = db.Query("DELETE FROM tasks WHERE folder_key = ?1 AND name_key = ?2");
    q.BindText(1, Key(folder)).BindText(2, Key(name));
    q.Run();
    // Taken right after the DELETE, so it counts that statement's rows; false means there was no
    // such task.
    bool deleted = db.Changes() > 0;
    tx.Commit();
    return deleted;
}

}  // namespace store
}  // namespace platform::taskschd
