// The registry hive in the machine's state database.
//
// Keys are rows of reg_keys (the root has id 1), values rows of reg_values. Names are stored as
// UTF-32BE blobs together with their upper-cased form, which is unique per parent and gives the
// listing order. Handles live in this process only: a handle names a key id, the rights granted at
// open, and whether it came through the kernel root.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <unordered_map>

#include "../core/filetime.h"
#include "../security/upcase.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "registry_detail.h"
#include "state_db.h"

namespace platform {
namespace {

constexpr std::int64_t kRootId = 1;
constexpr size_t kMaxDepth = 512;  // levels below the root, as on the real system
// Resolve compares against this fixed value before it looks in the handle table. It is const
// rather than constexpr because a reinterpret_cast is not allowed in a constant expression.
HKEY const kKernelRoot = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000102u));

// AUTOINCREMENT keeps SQLite from giving a deleted key's id to a later key, so a handle left open
// on a deleted key finds no row and yields ERROR_KEY_DELETED instead of reaching a stranger's key.
// The unique index on (parent, fold) allows one child per upper-cased name. In SQLite, NULL
// parents do not collide in that index, so the root stays single through its fixed id, not through
// the index.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER REFERENCES reg_keys(id),
    name BLOB NOT NULL,
    fold BLOB NOT NULL,
    sd BLOB NOT NULL,
    written INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS reg_keys_child ON reg_keys(parent, fold);
CREATE TABLE IF NOT EXISTS reg_values(
    key INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,
    name BLOB NOT NULL,
    fold BLOB NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY(key, fold)) WITHOUT ROWID;
)sql";

struct KeyHandle {
    std::int64_t id = kRootId;
    // Rights fixed when the handle was opened; a later change to the key's descriptor does not
    // alter them. For HKEY_LOCAL_MACHINE this stays 0 and Require works the rights out on each
    // call.
    ACCESS_MASK granted = 0;
    // Inherited by handles opened or created through this one, so a whole chain that starts at the
    // kernel root skips the access checks.
    bool kernel = false;
    // True for the two fixed roots. They have no entry in the handle table, are not counted as
    // open, and closing them does nothing.
    bool predefined = false;
    std::wstring path;  // below HKEY_LOCAL_MACHINE, as stored
};

// Handles of one machine; the schema is created on first use, outside the component lock.
struct RegistryState {
    std::once_flag schemaOnce;
    // Guards `handles` and `next`. It is held for table work and not across database work, which
    // is why Resolve returns a copy.
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, KeyHandle> handles;
    std::uintptr_t next = 0x1000;
};

// Registry status from a failure inside a call.
struct RegError {
    // Thrown by the checking helpers below and turned into a return value by Guard, so it must be
    // raised inside a Guard body.
    LSTATUS status;
};

// Writes each character as four bytes, highest first, because SQLite compares blobs byte by byte
// and this makes blob order equal to character value order. U+00FF becomes 00 00 00 FF and U+0100
// becomes 00 00 01 00, so they sort correctly; lowest byte first would compare FF with 00 and
// reverse them. RegQueryInfoKeyW relies on the fixed width of four to turn blob lengths into
// characters.
std::vector<BYTE> EncodeName(std::wstring_view name) {
    std::vector<BYTE> out(name.size() * 4);
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<std::uint32_t>(name[i]);
        out[4 * i] = static_cast<BYTE>(c >> 24);
        out[4 * i + 1] = static_cast<BYTE>(c >> 16);
        out[4 * i + 2] = static_cast<BYTE>(c >> 8);
        out[4 * i + 3] = static_cast<BYTE>(c);
    }
    return out;
}

std::wstring DecodeName(const std::vector<BYTE>& bytes) {
    // Integer division drops an incomplete group of bytes at the end, so the loop reads whole
    // groups of four.
    std::wstring out(bytes.size() / 4, L'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<wchar_t>(
            (std::uint32_t{bytes[4 * i]} << 24) | (std::uint32_t{bytes[4 * i + 1]} << 16) |
            (std::uint32_t{bytes[4 * i + 2]} << 8) | std::uint32_t{bytes[4 * i + 3]});
    return out;
}

// Key for lookups and sorting: names that differ only in case fold to the same blob. Every lookup
// and insert by name has to go through here, otherwise it would miss the unique indexes.
std::vector<BYTE> FoldName(std::wstring_view name) {
    return EncodeName(detail::Upcase(name));
}

std::int64_t NowFiletime() {
    return detail::ToFileTime(CurrentMachine().clock().WallNow());
}

FILETIME ToFiletime(std::int64_t v) {
    // The cast to unsigned makes the shift and the mask plain bit operations. For example
    // 0x01D0000012345678 splits into low part 0x12345678 and high part 0x01D00000.
    auto u = static_cast<std::uint64_t>(v);
    return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

SecurityDescriptorBytes RootSecurity() {
    // Marks the entries as inheritable by subkeys, so keys created below the root can receive
    // these entries through InheritSecurity in RegCreateKeyExW.
    const BYTE ci = CONTAINER_INHERIT_ACE;
    return BuildSecurityDescriptor(
        Sid::WellKnown(WinBuiltinAdministratorsSid),
        {{ACCESS_ALLOWED_ACE_TYPE, ci, KEY_ALL_ACCESS, Sid::WellKnown(WinLocalSystemSid)},
         {ACCESS_ALLOWED_ACE_TYPE, ci, KEY_ALL_ACCESS, Sid::WellKnown(WinBuiltinAdministratorsSid)},
         {ACCESS_ALLOWED_ACE_TYPE, ci, KEY_READ, Sid::WellKnown(WinBuiltinUsersSid)}});
}

// Everything a call needs, gathered before its transaction starts (no machine lookups inside one).
struct Call {
    // Members are initialised in the order they are declared, so `db` and `now` are ready when the
    // constructor body creates the schema with them.
    RegistryState& state;
    StateDatabase& db;
    TokenPtr token;
    std::int64_t now;

    Call()
        : state(CurrentMachine().Get<RegistryState>()),
          db(StateDb()),
          token(EffectiveToken()),
          now(NowFiletime()) {
        // If the body throws, the transaction is left uncommitted and std::call_once leaves the
        // flag unset, so the next call tries again. Threads that arrive meanwhile wait until the
        // tables exist.
        std::call_once(state.schemaOnce, [this] {
            StateDatabase::Transaction tx(db);
            db.Exec(kSchema);
            // On a database that already holds the root, OR IGNORE hits the existing id 1 and
            // changes nothing, so a descriptor or write time set earlier survives a restart.
            auto q = db.Query(
                "INSERT OR IGNORE INTO reg_keys(id, parent, name, fold, sd, written) "
                "VALUES(1, NULL, x'', x'', ?1, ?2)");
            auto sd = RootSecurity();
            q.Bind(1, sd.data(), sd.size()).Bind(2, now).Run();
            tx.Commit();
        });
    }
};

}  // namespace

namespace detail {
void PrepareRegistry() {
    // Constructing the Call is the whole job: its constructor creates the schema and the root row
    // if that has not happened yet.
    Call call;
}

void WriteKeyTime(StateDatabase& db, std::int64_t key, std::int64_t time) {
    db.Query("UPDATE reg_keys SET written = ?2 WHERE id = ?1").Bind(1, key).Bind(2, time).Run();
}
}  // namespace detail

namespace {

// Returns a copy, so another thread that closes the handle in the middle of a call cannot pull the
// data away. A value that is neither a fixed root nor in the table gives nullopt, which callers
// report as ERROR_INVALID_HANDLE. The key itself may already be deleted; that shows only once the
// database is asked.
std::optional<KeyHandle> Resolve(RegistryState& state, HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) return KeyHandle{kRootId, 0, false, true, L""};
    if (key == kKernelRoot) return KeyHandle{kRootId, KEY_ALL_ACCESS, true, true, L""};
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.handles.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == state.handles.end()) return std::nullopt;
    return it->second;
}

HKEY Register(RegistryState& state, KeyHandle handle) {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Values run 0x1000, 0x1004, 0x1008 and so on. A closed value is not put back into use, so a
    // stale handle does not turn into somebody else's key.
    std::uintptr_t value = state.next;
    state.next += 4;
    state.handles.emplace(value, std::move(handle));
    return reinterpret_cast<HKEY>(value);
}

// Splits a relative path; a trailing backslash is allowed, empty or over-long components are not.
std::optional<std::vector<std::wstring>> SplitPath(LPCWSTR subKey, LSTATUS* error) {
    std::vector<std::wstring> parts;
    // Null and empty both mean the base key itself and give an empty list, not an error.
    if (subKey == nullptr || *subKey == L'\0') return parts;
    std::wstring_view path(subKey);
    if (path.front() == L'\\') {
        *error = static_cast<LSTATUS>(ERROR_BAD_PATHNAME);
        return std::nullopt;
    }
    // Removes one backslash only. `A\` gives the single part `A`, while `A\\` still ends in a
    // backslash after this and fails below on the empty part behind it.
    if (path.back() == L'\\') path.remove_suffix(1);
    size_t pos = 0;
    // The comparison is <= so that an empty last part is still seen. For `A\B` (size 3) the parts
    // end at 1 and 3 and pos becomes 2, then 4, which stops the loop. For `A\` left over from
    // `A\\` (size 2) pos becomes 2, the loop runs once more, and the empty part is refused.
    while (pos <= path.size()) {
        size_t end = path.find(L'\\', pos);
        if (end == std::wstring_view::npos) end = path.size();
        std::wstring_view part = path.substr(pos, end - pos);
        if (part.empty()) {
            *error = static_cast<LSTATUS>(ERROR_BAD_PATHNAME);
            return std::nullopt;
        }
        if (part.size() > REG_MAX_KEY_NAME) {
            *error = static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
            return std::nullopt;
        }
        parts.emplace_back(part);
        pos = end + 1;
    }
    return parts;
}

std::wstring JoinPath(const std::wstring& base, const std::vector<std::wstring>& parts) {
    std::wstring out = base;
    for (const auto& p : parts) {
        // The root's path is empty, so its children get no leading backslash: the root plus
        // `Software` gives `Software`, not `\Software`.
        if (!out.empty()) out += L'\\';
        out += p;
    }
    return out;
}

std::wstring ValuePath(const std::wstring& keyPath, LPCWSTR valueName) {
    return keyPath + L"\\" + (valueName ? valueName : L"");
}

// Doubles as the test for whether a key still exists: nullopt means that its row is gone.
std::optional<SecurityDescriptorBytes> KeySecurity(StateDatabase& db, std::int64_t id) {
    auto q = db.Query("SELECT sd FROM reg_keys WHERE id = ?1");
    q.Bind(1, id);
    if (!q.Step()) return std::nullopt;
    return q.Blob(0);
}

struct Child {
    std::int64_t id;
    std::wstring name;
};

// Finds the child without regard to case but returns the name as stored, so handle paths carry the
// stored spelling whatever the caller typed.
std::optional<Child> FindChild(StateDatabase& db, std::int64_t parent, const std::wstring& name) {
    auto fold = FoldName(name);
    auto q = db.Query("SELECT id, name FROM reg_keys WHERE parent = ?1 AND fold = ?2");
    q.Bind(1, parent).Bind(2, fold.data(), fold.size());
    if (!q.Step()) return std::nullopt;
    return Child{q.Int(0), DecodeName(q.Blob(1))};
}

// Walks `parts` below `from`; the key reached, or nullopt when one is missing.
std::optional<Child> Walk(StateDatabase& db, std::int64_t from, const std::wstring& fromPath,
                          const std::vector<std::wstring>& parts) {
    // `name` holds the full path here, not one component: it starts as the base path and grows
    // with each step. With no parts the base comes back unchecked, so callers must look at its row
    // themselves.
    Child at{from, fromPath};
    for (const auto& part : parts) {
        auto child = FindChild(db, at.id, part);
        if (!child) return std::nullopt;
        at.id = child->id;
        if (!at.name.empty()) at.name += L'\\';
        at.name += child->name;
    }
    return at;
}

void CheckImpersonation(const Call& call, const KeyHandle& base) {
    if (base.kernel) return;
    // Levels below SecurityImpersonation let a server at most identify its client, not act for it,
    // so such a token opens nothing. Primary tokens pass, and so does access through the kernel
    // root.
    if (call.token->type == TokenImpersonation && call.token->impersonationLevel < SecurityImpersonation)
        throw RegError{static_cast<LSTATUS>(ERROR_BAD_IMPERSONATION_LEVEL)};
}

// The rights `desired` gets on a key with `sd`, or ERROR_ACCESS_DENIED.
ACCESS_MASK Grant(const Call& call, const KeyHandle& via, const SecurityDescriptorBytes& sd, REGSAM desired) {
    // The WOW64 bits choose a registry view and are not rights. They must go before the check, or
    // they would be tested as if they were access bits.
    desired &= ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    // The requested rights are ignored on this path: even an open for KEY_READ through the kernel
    // root gives a handle with full access.
    if (via.kernel) return KEY_ALL_ACCESS;
    bool denied = false;
    ACCESS_MASK granted = CheckAccess(sd, *call.token, desired, KEY_GENERIC_MAPPING, &denied);
    if (denied) throw RegError{static_cast<LSTATUS>(ERROR_ACCESS_DENIED)};
    return granted;
}

// Makes sure the handle's key still exists and the handle holds `needed`; returns the key's descriptor.
SecurityDescriptorBytes Require(const Call& call, const KeyHandle& h, ACCESS_MASK needed) {
    // Reads the row anew on each call, since the key can have been deleted after the handle was
    // opened. Call it inside the transaction that does the work, so the check and the work see the
    // same state.
    auto sd = KeySecurity(call.db, h.id);
    if (!sd) throw RegError{static_cast<LSTATUS>(ERROR_KEY_DELETED)};
    ACCESS_MASK granted = h.granted;
    // HKEY_LOCAL_MACHINE was never opened and carries no rights, so the current token is measured
    // against the root's descriptor as it stands now. MAXIMUM_ALLOWED asks for all the rights the
    // token can get, and the test below picks out those needed.
    if (h.predefined && !h.kernel) {
        CheckImpersonation(call, h);
        bool denied = false;
        granted = CheckAccess(*sd, *call.token, MAXIMUM_ALLOWED, KEY_GENERIC_MAPPING, &denied);
    }
    // Every needed bit must be present. With KEY_SET_VALUE | DELETE needed and only KEY_SET_VALUE
    // granted, the masked result differs from `needed` and the call is refused.
    if ((granted & needed) != needed) throw RegError{static_cast<LSTATUS>(ERROR_ACCESS_DENIED)};
    return *sd;
}

LSTATUS DbStatus(const StateDbError& e) {
    // SQLite's extended codes carry the primary code in the low byte. 779 (SQLITE_CORRUPT_INDEX)
    // masks to 11, SQLITE_CORRUPT, and 266 (SQLITE_IOERR_READ) to 10, which falls through to the
    // I/O error.
    int primary = e.code() & 0xFF;
    if (primary == SQLITE_FULL) return 112;  // ERROR_DISK_FULL
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        return static_cast<LSTATUS>(ERROR_REGISTRY_CORRUPT);
    return static_cast<LSTATUS>(ERROR_REGISTRY_IO_FAILED);
}

// Runs a call body, turning failures into status codes.
template <class F>
LSTATUS Guard(F&& body) {
    // Both early returns and exceptions leave the body without reaching Commit, so the
    // Transaction's destructor ends the work and half-made changes do not stay.
    try {
        return body();
    } catch (const RegError& e) {
        return e.status;
    } catch (const StateDbError& e) {
        return DbStatus(e);
    } catch (const std::bad_alloc&) {
        return static_cast<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY);
    }
}

// `argument()` gives the text rules match against; it is only built while a fault is armed.
template <class F>
std::optional<LSTATUS> Injected(const char* function, F&& argument) {
    // The calls below ask this before they check the handle or the other arguments, so a rule can
    // fire even for an invalid handle, whose path is then reported as empty.
    Faults& faults = CurrentMachine().faults();
    if (!faults.Armed()) return std::nullopt;
    if (auto err = faults.Check(function, argument())) return static_cast<LSTATUS>(*err);
    return std::nullopt;
}

struct Value {
    DWORD type;
    std::vector<BYTE> data;
};

std::optional<Value> ReadValue(StateDatabase& db, std::int64_t key, LPCWSTR name) {
    // A null name and an empty name both mean the key's default value, stored under an empty name.
    auto fold = FoldName(name ? name : L"");
    auto q = db.Query("SELECT type, data FROM reg_values WHERE key = ?1 AND fold = ?2");
    q.Bind(1, key).Bind(2, fold.data(), fold.size());
    if (!q.Step()) return std::nullopt;
    return Value{static_cast<DWORD>(q.Int(0)), q.Blob(1)};
}

// Inside a kernel transaction a key's write time is written once, at its commit.
void Touch(const Call& call, std::int64_t key) {
    // DeferKeyTime returns true when it has taken the time over for the commit; only otherwise is
    // the row updated at once. Call this inside the writing transaction, so that the change and
    // its time stand or fall together.
    if (!detail::DeferKeyTime(call.db, key, call.now)) detail::WriteKeyTime(call.db, key, call.now);
}

// %NAME% references replaced by the environment (unknown names stay as written).
std::wstring ExpandEnvironment(std::wstring_view text) {
    std::wstring out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find(L'%', pos);
        // The test for npos must come first: npos + 1 wraps to 0, and the search would start again
        // at the beginning of the text.
        size_t end = start == std::wstring_view::npos ? start : text.find(L'%', start + 1);
        // No complete pair is left, so a lone percent sign is copied with the rest of the text.
        if (end == std::wstring_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, start - pos));
        std::wstring name(text.substr(start + 1, end - start - 1));
        std::string narrow;
        // An empty name counts as unknown, so `%%` stays `%%`. A name with characters outside
        // ASCII is unknown too; its narrowed form is lossy and must not reach getenv.
        bool ascii = !name.empty();
        for (wchar_t c : name) {
            if (c <= 0 || c > 0x7F) ascii = false;
            narrow.push_back(static_cast<char>(c));
        }
        const char* v = ascii ? std::getenv(narrow.c_str()) : nullptr;
        if (v != nullptr) {
            // Going through unsigned char keeps a byte such as 0xE9 at 0xE9; a signed char would
            // be extended to a negative value first.
            for (const char* p = v; *p; ++p)
                out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
            pos = end + 1;
        } else {
            // Copies up to the second percent sign but not the sign itself, which may open the
            // next reference. In `100% %HOME%` the first pair encloses just a space; that text is
            // copied, and the second sign then pairs with the last one, so HOME is still expanded.
            out.append(text.substr(start, end - start));
            pos = end;
        }
    }
    return out;
}

}  // namespace

HKEY KernelRegistryRoot() {
    return kKernelRoot;
}

size_t OpenRegistryHandleCount() {
    auto& state = CurrentMachine().Get<RegistryState>();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Counts table entries, that is, handles opened or created and not yet closed. The fixed roots
    // are not in it.
    return state.handles.size();
}

}  // namespace platform

using namespace platform;

// Walks to the key in one read transaction, settles the rights against that key's own descriptor,
// and registers a handle that keeps them. Rights on the base handle are not consulted: the base
// must exist, but need not have been opened with any particular access.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
    return Guard([&]() -> LSTATUS {
        Call call;
        auto base = Resolve(call.state, key);
        std::wstring given = JoinPath(base ? base->path : L"", {});
        if (subKey && *subKey) given = given.empty() ? subKey : given + L"\\" + subKey;
        if (auto e = Injected("RegOpenKeyExW", [&] { return std::wstring(given); })) return *e;
        if (result == nullptr) return ERROR_INVALID_PARAMETER;
        *result = nullptr;
        // From here on a failure leaves the caller with a null handle. Errors returned before the
        // assignment, such as an injected one, leave the caller's variable as it was.
        if (!base) return ERROR_INVALID_HANDLE;
        LSTATUS splitError = 0;
        auto parts = SplitPath(subKey, &splitError);
        if (!parts) return splitError;
        CheckImpersonation(call, *base);

        StateDatabase::Transaction tx(call.db, false, StateDatabase::Nested::kBare);  // reads only
        // Without this test a deleted base would look like a missing child and give
        // ERROR_FILE_NOT_FOUND. With an empty path the descriptor read further down makes the same
        // check.
        if (!parts->empty() && !KeySecurity(call.db, base->id)) return ERROR_KEY_DELETED;
        auto found = Walk(call.db, base->id, base->path, *parts);
        if (!found) return ERROR_FILE_NOT_FOUND;
        auto sd = KeySecurity(call.db, found->id);
        if (!sd) return ERROR_KEY_DELETED;
        // Not predefined even when HKEY_LOCAL_MACHINE itself is opened with an empty path: the
        // result is an ordinary handle with fixed rights that has to be closed.
        KeyHandle h{found->id, 0, base->kernel, false, found->name};
        h.granted = Grant(call, *base, *sd, desired);
        // Committed before the handle is registered, so a failing commit leaves no entry in the
        // table that nobody could close.
        tx.Commit();
        *result = Register(call.state, std::move(h));
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM desired,
                        const SECURITY_ATTRIBUTES* attributes, PHKEY result, LPDWORD disposition) {
    return Guard([&]() -> LSTATUS {
        Call call;
        auto base = Resolve(call.state, key);
        std::wstring given = base ? base->path : L"";
        if (subKey && *subKey) given = given.empty() ? subKey : given + L"\\" + subKey;
        if (auto e = Injected("RegCreateKeyExW", [&] { return std::wstring(given); })) return *e;
        // Unlike opening, creation refuses a null path. An empty string is accepted and opens the
        // base key again.
        if (result == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
        *result = nullptr;
        if (!base) return ERROR_INVALID_HANDLE;
        LSTATUS splitError = 0;
        auto parts = SplitPath(subKey, &splitError);
        if (!parts) return splitError;
        const void* explicitSd = attributes ? attributes->lpSecurityDescriptor : nullptr;
        if (explicitSd != nullptr && !IsValidSecurityDescriptor(const_cast<void*>(explicitSd)))
            return ERROR_INVALID_SECURITY_DESCR;
        CheckImpersonation(call, *base);
        // Keys made through the kernel root belong to the system.
        TokenPtr creator = base->kernel ? MakeLocalSystemToken() : call.token;

        // One transaction spans the whole path, so a failure at any level leaves none of the new
        // keys behind.
        StateDatabase::Transaction tx(call.db);
        auto sd = KeySecurity(call.db, base->id);
        if (!sd) return ERROR_KEY_DELETED;
        // A path has one level more than it has backslashes: `A\B` is 2 and the empty root path is
        // 0. Adding `C\D` below `A\B` gives depth 4. The limit is tested before anything is
        // inserted.
        size_t depth = base->path.empty()
                           ? 0
                           : 1 + static_cast<size_t>(std::count(base->path.begin(), base->path.end(), L'\\'));
        if (depth + parts->size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
        // In the loop, `h.id`, `h.path` and `sd` always describe the same key, the parent of the
        // next part, and must move on together.
        KeyHandle h{base->id, 0, base->kernel, false, base->path};
        bool created = false;
        LSTATUS failure = ERROR_SUCCESS;
        for (const auto& part : *parts) {
            if (auto child = FindChild(call.db, h.id, part)) {
                h.id = child->id;
                h.path = JoinPath(h.path, {child->name});
                sd = KeySecurity(call.db, child->id);
                if (!sd) return ERROR_KEY_DELETED;
                // Ends up telling whether the last part was new. Since a new key has no children
                // yet, once one part is created all later parts are created as well.
                created = false;
                continue;
            }
            // Creating below an existing key needs KEY_CREATE_SUB_KEY on it; below a key made in
            // this call the creator holds that key open already.
            if (!base->kernel && !created) {
                bool denied = false;
                CheckAccess(*sd, *call.token, KEY_CREATE_SUB_KEY, KEY_GENERIC_MAPPING, &denied);
                if (denied) {
                    failure = ERROR_ACCESS_DENIED;
                    break;
                }
            }
            // The explicit descriptor goes to every key made in this call, intermediate ones
            // included. `*sd` is the direct parent's, so entries pass down level by level.
            SecurityDescriptorBytes childSd =
                InheritSecurity(*sd, explicitSd, *creator, true, KEY_GENERIC_MAPPING);
            auto name = EncodeName(part);
            auto fold = FoldName(part);
            call.db.Query("INSERT INTO reg_keys(parent, name, fold, sd, written) VALUES(?1, ?2, ?3, ?4, ?5)")
                .Bind(1, h.id)
                .Bind(2, name.data(), name.size())
                .Bind(3, fold.data(), fold.size())
                .Bind(4, childSd.data(), childSd.size())
                .Bind(5, call.now)
                .Run();
            // The parent's time changes because it gained a child. This has to run before `h.id`
            // moves on to the new key.
            Touch(call, h.id);
            h.id = call.db.LastInsertId();
            h.path = JoinPath(h.path, {part});
            sd = std::move(childSd);
            created = true;
        }
        if (failure == ERROR_SUCCESS) {
            if (created) {
                // The creator gets the rights it asked for, whatever the new key's list says.
                ACCESS_MASK wanted = desired & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
                // Turns generic bits into registry rights, GENERIC_READ into KEY_READ for
                // instance, because Require later compares the stored mask bit by bit with
                // specific rights.
                MapGenericMask(&wanted, &KEY_GENERIC_MAPPING);
                // On a key the caller has just made, the maximum is full access; the bit itself is
                // a request and not a right that Require could match.
                if (wanted & MAXIMUM_ALLOWED) wanted = KEY_ALL_ACCESS;
                h.granted = wanted;
            } else {
                try {
                    // The last key already existed, so the ordinary check against its descriptor
                    // applies, as in RegOpenKeyExW.
                    h.granted = Grant(call, *base, *sd, desired);
                } catch (const RegError& e) {
                    failure = e.status;
                }
            }
        }
        if (failure != ERROR_SUCCESS) return failure;
        tx.Commit();
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *result = Register(call.state, std::move(h));
        return ERROR_SUCCESS;
    });
}

// Works without a Call, so closing a handle needs neither the database nor a token, and it
// succeeds even if the key has been deleted meanwhile.
LSTATUS RegCloseKey(HKEY key) {
    return Guard([&]() -> LSTATUS {
        auto& state = CurrentMachine().Get<RegistryState>();
        auto h = Resolve(state, key);
        if (auto e = Injected("RegCloseKey", [&] { return std::wstring(h ? h->path : L""); })) return *e;
        if (!h) return ERROR_INVALID_HANDLE;
        if (h->predefined) return ERROR_SUCCESS;
        std::lock_guard<std::mutex> lock(state.mutex);
        state.handles.erase(reinterpret_cast<std::uintptr_t>(key));
        return ERROR_SUCCESS;
    });
}

LSTATUS RegFlushKey(HKEY key) {
    return Guard([&]() -> LSTATUS {
        Call call;
        auto h = Resolve(call.state, key);
        if (auto e = Injected("RegFlushKey", [&] { return std::wstring(h ? h->path : L""); })) return *e;
        if (!h) return ERROR_INVALID_HANDLE;
        // The handle is only checked for validity. The flush takes no key, so it is not limited to
        // the one named.
        call.db.Flush();
        return ERROR_SUCCESS;
    });
}

// Returns the bytes exactly as stored, with no terminator added to strings; RegGetValueW is the
// call that adds them. Without a buffer it reports just the size, and the type is filled in even
// when the buffer turns out too small.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
    return Guard([&]() -> LSTATUS {
        Call call;
        auto h = Resolve(call.state, key);
        if (auto e = Injected("RegQueryValueExW", [&] { return ValuePath(h ? h->path : L"", valueName); }))
            return *e;
        if (!h) return ERROR_INVALID_HANDLE;
        if (data != nullptr && dataBytes == nullptr) return ERROR_INVALID_PARAMETER;
        StateDatabase::Transaction tx(call.db, false);
        Require(call, *h, KEY_QUERY_VALUE);
        auto v = ReadValue(call.db, h->id, valueName);
        // The value has been copied into `v`, so the transaction can end before the caller's
        // buffers are touched.
        tx.Commit();
        if (!v) return ERROR_FILE_NOT_FOUND;
        if (type) *type = v->type;
        auto size = static_cast<DWORD>(v->data.size());
        if (data == nullptr) {
            if (dataBytes) *dataBytes = size;
            return ERROR_SUCCESS;
        }
        // Sizes are in bytes. A 10-byte value offered an 8-byte buffer copies nothing, sets the
        // count to 10 and returns ERROR_MORE_DATA, so the caller can retry with enough room.
        if (*dataBytes < size) {
            *dataBytes = size;
            return ERROR_MORE_DATA;
        }
        if (size) std::memcpy(data, v->data.data(), size);
        *dataBytes = size;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD dataBytes) {
    // Saved up front because the body overwrites `*dataBytes` with the size required. If 4 bytes
    // are offered and the value needs 10, the count reads 10 on failure, and clearing that many
    // would run past the buffer.
    DWORD offered = (data != nullptr && dataBytes != nullptr) ? *dataBytes : 0;
    LSTATUS status = Guard([&]() -> LSTATUS {
        Call call;
        auto base = Resolve(call.state, key);
        std::wstring keyPath = base ? base->path : L"";
        if (subKey && *subKey) keyPath = keyPath.empty() ? subKey : keyPath + L"\\" + subKey;
        if (auto e = Injected("RegGetValueW", [&] { return ValuePath(keyPath, valueName); })) return *e;
        if (!base) return ERROR_INVALID_HANDLE;
        DWORD filter = flags & RRF_RT_ANY;
        if (filter == 0 || (data != nullptr && dataBytes == nullptr)) return ERROR_INVALID_PARAMETER;
        // Expanded values are reported as REG_SZ, so a filter that names REG_EXPAND_SZ needs
        // RRF_NOEXPAND as well. RRF_RT_ANY is exempt although it contains that bit.
        if (filter != RRF_RT_ANY && (filter & RRF_RT_REG_EXPAND_SZ) && !(flags & RRF_NOEXPAND))
            return ERROR_INVALID_PARAMETER;
        LSTATUS splitError = 0;
        auto parts = SplitPath(subKey, &splitError);
        if (!parts) return splitError;

        StateDatabase::Transaction tx(call.db, false);
        KeyHandle h = *base;
        if (!parts->empty()) {
            CheckImpersonation(call, *base);
            if (!KeySecurity(call.db, base->id)) return ERROR_KEY_DELETED;
            auto found = Walk(call.db, base->id, base->path, *parts);
            if (!found) return ERROR_FILE_NOT_FOUND;
            h.id = found->id;
            h.predefined = false;
            h.kernel = base->kernel;
            auto sd = KeySecurity(call.db, h.id);
            if (!sd) return ERROR_KEY_DELETED;
            // With a subkey the right comes from that key's own descriptor, as if it had been
            // opened for KEY_QUERY_VALUE. Without one, the branch below requires the handle itself
            // to hold the right.
            h.granted = Grant(call, *base, *sd, KEY_QUERY_VALUE);
        } else {
            Require(call, h, KEY_QUERY_VALUE);
        }
        auto v = ReadValue(call.db, h.id, valueName);
        tx.Commit();
        if (!v) return ERROR_FILE_NOT_FOUND;

        DWORD storedType = v->type;
        std::vector<BYTE> bytes = std::move(v->data);
        // Expansion happens before the type filter and the size report, so both see the final
        // REG_SZ. The text ends at its first null character, and the result is written back
        // without a terminator; the string step further down adds it.
        if (storedType == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
            std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
            if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
            text = ExpandEnvironment(std::wstring_view(text.c_str()));
            bytes.assign(reinterpret_cast<const BYTE*>(text.c_str()),
                         reinterpret_cast<const BYTE*>(text.c_str()) + text.size() * sizeof(wchar_t));
            storedType = REG_SZ;
        }
        DWORD bit = 0;
        switch (storedType) {
            case REG_NONE:
                bit = RRF_RT_REG_NONE;
                break;
            case REG_SZ:
                bit = RRF_RT_REG_SZ;
                break;
            case REG_EXPAND_SZ:
                bit = RRF_RT_REG_EXPAND_SZ;
                break;
            case REG_BINARY:
                bit = RRF_RT_REG_BINARY;
                break;
            case REG_DWORD:
                bit = RRF_RT_REG_DWORD;
                break;
            case REG_MULTI_SZ:
                bit = RRF_RT_REG_MULTI_SZ;
                break;
            case REG_QWORD:
                bit = RRF_RT_REG_QWORD;
                break;
            default:
                // Types without a filter bit of their own pass only under RRF_RT_ANY.
                bit = 0;
                break;
        }
        if (filter != RRF_RT_ANY && (bit & filter) == 0) return ERROR_UNSUPPORTED_TYPE;
        if ((storedType == REG_DWORD && bytes.size() != 4) || (storedType == REG_QWORD && bytes.size() != 8))
            return ERROR_DATATYPE_MISMATCH;
        // RRF_RT_DWORD is the pair of binary and DWORD bits. A caller that uses exactly this pair
        // expects four bytes, so binary data passes just at that size; a filter of
        // RRF_RT_REG_BINARY alone takes any length. The QWORD pair below works the same way with
        // eight.
        if (storedType == REG_BINARY && filter == RRF_RT_DWORD && bytes.size() != 4)
            return ERROR_DATATYPE_MISMATCH;
        if (storedType == REG_BINARY && filter == RRF_RT_QWORD && bytes.size() != 8)
            return ERROR_DATATYPE_MISMATCH;
        if (storedType == REG_SZ || storedType == REG_EXPAND_SZ || storedType == REG_MULTI_SZ) {
            // Whole characters, then the terminators a reader needs.
            while (bytes.size() % sizeof(wchar_t)) bytes.push_back(0);
            // Looks at the character `back` places from the end. Data shorter than that counts as
            // not terminated, and memcpy avoids reading a wchar_t from an unaligned address.
            auto lastIsZero = [&](size_t back) {
                if (bytes.size() < back * sizeof(wchar_t)) return false;
                wchar_t c;
                std::memcpy(&c, bytes.data() + bytes.size() - back * sizeof(wchar_t), sizeof(c));
                return c == L'\0';
            };
            if (!lastIsZero(1)) bytes.insert(bytes.end(), sizeof(wchar_t), 0);
            // A multi-string needs a null for its last string and one more for the list. `a\0`
            // gains one and becomes `a\0\0`; an empty value gains one above and one here; `a\0\0`
            // stays as it is.
            if (storedType == REG_MULTI_SZ && !lastIsZero(2)) bytes.insert(bytes.end(), sizeof(wchar_t), 0);
        }
        if (type) *type = storedType;
        // Taken after expansion and termination, so a size query reports what the later copy
        // really needs.
        auto size = static_cast<DWORD>(bytes.size());
        if (data == nullptr) {
            if (dataBytes) *dataBytes = size;
            return ERROR_SUCCESS;
        }
        if (*dataBytes < size) {
            *dataBytes = size;
            return ERROR_MORE_DATA;
        }
        if (size) std::memcpy(data, bytes.data(), size);
        *dataBytes = size;
        return ERROR_SUCCESS;
    });
    // Sits outside Guard so that it covers failures of every kind, including those thrown as
    // exceptions.
    if (status != ERROR_SUCCESS && (flags & RRF_ZEROONFAILURE) && data != nullptr && offered > 0)
        std::memset(data, 0, offered);
    return status;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataBytes) {
    return Guard([&]() -> LSTATUS {
        Call call;
        auto h = Resolve(call.state, key);
        if (auto e = Injected("RegSetValueExW", [&] { return ValuePath(h ? h->path : L"", valueName); }))
            return *e;
        if (!h) return ERROR_INVALID_HANDLE;
        // A null pointer is accepted with a length of zero, which stands for an empty value.
        if (data == nullptr && dataBytes > 0) return ERROR_NOACCESS;
        std::wstring name = valueName ? valueName : L"";
        if (name.size() > REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
        // Within a kernel transaction the value is the one write (the key's time waits for the commit).
        StateDatabase::Transaction tx(call.db, true,
                                      detail::DefersKeyTimes(call.db) ? StateDatabase::Nested::kBare
                                                                      : StateDatabase::Nested::kSavepoint);
        Require(call, *h, KEY_SET_VALUE);
        auto encoded = EncodeName(name);
        auto fold = FoldName(name);
        // One statement covers both new and existing values. Writing `PATH` over `Path` keeps a
        // single row, because both fold alike, and takes over the new spelling; keys differ here,
        // since opening an existing one keeps its stored name.
        call.db
            .Query(
                "INSERT INTO reg_values(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                "ON CONFLICT(key, fold) DO UPDATE SET name = excluded.name, type = excluded.type, "
                "data = excluded.data")
            .Bind(1, h->id)
            .Bind(2, encoded.data(), encoded.size())
            .Bind(3, fold.data(), fold.size())
            .Bind(4, static_cast<std::int64_t>(type))
            .Bind(5, data, dataBytes)
            .Run();
        Touch(call, h->id);
        tx.Commit();
        return ERROR_SUCCESS;
    });
}

// Returns the index-th child in upper-cased name order, read afresh each time. Indexes shift when
// children come or go: with A, B and C, deleting index 0 makes index 1 mean C, so B would be
// skipped. Deleting from the highest index down avoids this.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD, LPWSTR keyClass,
                      LPDWORD classChars, FILETIME* lastWriteTime) {
    return Guard([&]() -> LSTATUS {
        Call call;
        auto h = Resolve(call.state, key);
        if (auto e = Injected("RegEnumKeyExW", [&] { return std::wstring(h ? h->path : L""); })) return *e;
        if (!h) return ERROR_INVALID_HANDLE;
        if (name == nullptr || nameChars == nullptr) return ERROR_INVALID_PARAMETER;
        detail::WriteDeferredKeyTimes(call.db);  // outside the read's own savepoint, which is rolled back
        StateDatabase::Transaction tx(call.db, false);
        Require(call, *h, KEY_ENUMERATE_SUB_KEYS);
        auto q = call.db.Query(
            "SELECT name, written FROM reg_keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
        q.Bind(1, h->id).Bind(2, static_cast<std::int64_t>(index));
        if (!q.Step()) return ERROR_NO_MORE_ITEMS;
        std::wstring found = DecodeName(q.Blob(0));
        std::int64_t written = q.Int(1);
        // Room for the terminator is required: a 3-character name needs a count of at least 4. On
        // success the count comes back as 3, without the terminator; on ERROR_MORE_DATA it is left
        // unchanged.
        if (found.size() >= *nameChars) return ERROR_MORE_DATA;
        std::wmemcpy(name, found.c_str(), found.size() + 1);
        *nameChars = static_cast<DWORD>(found.size());
        // Key classes are not stored, so each key reports an empty one.
        if (keyClass && classChars && *classChars > 0) keyClass[0] = L'\0';
        if (classChars) *classChars = 0;
        if (lastWriteTime) *lastWriteTime = ToFiletime(written);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameChars, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD dataBytes) {
    return Guard([&]() -> LSTATUS {
        Call call;
        auto h = Resolve(call.state, key);
        if (auto e = Injected("RegEnumValueW", [&] { return std::wstring(h ? h->path : L""); })) return *e;
        if (!h) return ERROR_INVALID_HANDLE;
        if (valueName == nullptr || valueNameChars == nullptr || (data != nullptr && dataBytes == nullptr))
            return ERROR_INVALID_PARAMETER;
        StateDatabase::Transaction tx(call.db, false);
        Require(call, *h, KEY_QUERY_VALUE);
        auto q = call.db.Query(
            "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
        q.Bind(1, h->id).Bind(2, static_cast<std::int64_t>(index));
        if (!q.Step()) return ERROR_NO_MORE_ITEMS;
        std::wstring found = DecodeName(q.Blob(0));
        auto storedType = static_cast<DWORD>(q.Int(1));
        std::vector<BYTE> bytes = q.Blob(2);
        // Both buffers are tested before either is filled, so ERROR_MORE_DATA never comes with a
        // half-delivered entry. A short name buffer is reported first and leaves the counts alone;
        // a short data buffer updates the data size.
        if (found.size() >= *valueNameChars) return ERROR_MORE_DATA;
        auto size = static_cast<DWORD>(bytes.size());
        if (data != nullptr && *dataBytes < size) {
            *dataBytes = size;
            return ERROR_MORE_DATA;
        }
        std::wmemcpy(valueName, found.c_str(), found.size() + 1);
        *valueNameChars = static_cast<DWORD>(found.size());
        if (type) *type = storedType;
        if (data != nullptr && size) std::memcpy(data, bytes.data(), size);
        if (dataBytes) *dataBytes = size;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classChars, LPDWORD, LPDWORD subKeys,
                         LPDWORD maxSubKeyChars, LPDWORD maxClassChars, LPDWORD values,
                         LPDWORD maxValueNameChars, LPDWORD maxValueBytes, LPDWORD securityDescriptorBytes,
                         FILETIME* lastWriteTime) {
    return Guard([&]() -> LSTATUS {
        Call call;
        auto h = Resolve(call.state, key);
        if (auto e = Injected("RegQueryInfoKeyW", [&] { return std::wstring(h ? h->path : L""); })) return *e;
        if (!h) return ERROR_INVALID_HANDLE;
        detail::WriteDeferredKeyTimes(call.db);  // outside the read's own savepoint, which is rolled back
        StateDatabase::Transaction tx(call.db, false);
        auto sd = Require(call, *h, KEY_QUERY_VALUE);
        // The aggregate yields one row even with no children, so the result of Step need not be
        // tested; IFNULL turns the NULL that MAX gives for an empty set into 0. All queries here
        // share one transaction and so describe the same moment.
        auto k =
            call.db.Query("SELECT COUNT(*), IFNULL(MAX(length(name)), 0) FROM reg_keys WHERE parent = ?1");
        k.Bind(1, h->id);
        k.Step();
        auto v = call.db.Query(
            "SELECT COUNT(*), IFNULL(MAX(length(name)), 0), IFNULL(MAX(length(data)), 0) FROM reg_values "
            "WHERE key = ?1");
        v.Bind(1, h->id);
        v.Step();
        auto w = call.db.Query("SELECT written FROM reg_keys WHERE id = ?1");
        w.Bind(1, h->id);
        // The row must be there, because Require has just read it in the same transaction.
        w.Step();
        if (keyClass && classChars && *classChars > 0) keyClass[0] = L'\0';
        if (classChars) *classChars = 0;
        if (subKeys) *subKeys = static_cast<DWORD>(k.Int(0));
        // Stored names take four bytes per character: `Software` is 32 bytes, reported as 8. The
        // terminator is not included, so a buffer for RegEnumKeyExW needs one character more.
        if (maxSubKeyChars) *maxSubKeyChars = static_cast<DWORD>(k.Int(1) / 4);
        if (maxClassChars) *maxClassChars = 0;
        if (values) *values = static_cast<DWORD>(v.Int(0));
        if (maxValueNameChars) *maxValueNameChars = static_cast<DWORD>(v.Int(1) / 4);
        if (maxValueBytes) *maxValueBytes = static_cast<DWORD>(v.Int(2));
        if (securityDescriptorBytes) *securityDescriptorBytes = static_cast<DWORD>(sd.size());
        if (lastWriteTime) *lastWriteTime = ToFiletime(w.Int(0));
        return ERROR_SUCCESS;
    });
}

// Deletes a single key without children. An empty path names the base key itself. Handles still
// open on the key stay in the table and get ERROR_KEY_DELETED when next used on it.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    return Guard([&]() -> LSTATUS {
        Call call;
        auto base = Resolve(call.state, key);
        std::wstring given = base ? base->path : L"";
        if (subKey && *subKey) given = given.empty() ? subKey : given + L"\\" + subKey;
        if (auto e = Injected("RegDeleteKeyW", [&] { return std::wstring(given); })) return *e;
        if (!base) return ERROR_INVALID_HANDLE;
        if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
        LSTATUS splitError = 0;
        auto parts = SplitPath(subKey, &splitError);
        if (!parts) return splitError;
        CheckImpersonation(call, *base);
        StateDatabase::Transaction tx(call.db);
        if (!KeySecurity(call.db, base->id)) return ERROR_KEY_DELETED;
        auto found = Walk(call.db, base->id, base->path, *parts);
        if (!found) return ERROR_FILE_NOT_FOUND;
        std::int64_t id = found->id;
        // The root is refused for the kernel root too, since this comes before the rights check
        // that kernel access passes.
        if (id == kRootId) return ERROR_ACCESS_DENIED;
        auto sd = KeySecurity(call.db, id);
        if (!sd) return ERROR_KEY_DELETED;
        // Called for its exception; the granted mask is not needed. DELETE is checked on the
        // target's descriptor, not on the handle that was passed in.
        Grant(call, *base, *sd, DELETE);
        auto children = call.db.Query("SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
        children.Bind(1, id);
        if (children.Step()) return ERROR_KEY_HAS_CHILDREN;
        // Read before the row goes, because the parent's write time has to be updated after the
        // delete.
        auto parent = call.db.Query("SELECT parent FROM reg_keys WHERE id = ?1");
        parent.Bind(1, id);
        std::int64_t parentId = parent.Step() ? parent.Int(0) : kRootId;
        // No statement here removes the key's values; that is left to ON DELETE CASCADE, which
        // SQLite applies only on connections with foreign keys enabled.
        call.db.Query("DELETE FROM reg_keys WHERE id = ?1").Bind(1, id).Run();
        Touch(call, parentId);
        tx.Commit();
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    return Guard([&]() -> LSTATUS {
        Call call;
        auto h = Resolve(call.state, key);
        if (auto e = Injected("RegDeleteValueW", [&] { return ValuePath(h ? h->path : L"", valueName); }))
            return *e;
        if (!h) return ERROR_INVALID_HANDLE;
        StateDatabase::Transaction tx(call.db);
        Require(call, *h, KEY_SET_VALUE);
        auto fold = FoldName(valueName ? valueName : L"");
        call.db.Query("DELETE FROM reg_values WHERE key = ?1 AND fold = ?2")
            .Bind(1, h->id)
            .Bind(2, fold.data(), fold.size())
            .Run();
        // Must be read before Touch, whose own UPDATE would replace the count. Returning here
        // skips the commit, so a missing value leaves the key's time unchanged.
        if (call.db.Changes() == 0) return ERROR_FILE_NOT_FOUND;
        Touch(call, h->id);
        tx.Commit();
        return ERROR_SUCCESS;
    });
}

namespace {

// Maps the requested descriptor parts to the rights a handle must hold. Writing the owner and the
// DACL together needs WRITE_OWNER | WRITE_DAC, while reading both needs just READ_CONTROL. The
// SACL needs ACCESS_SYSTEM_SECURITY in either direction.
ACCESS_MASK SecurityRights(SECURITY_INFORMATION info, bool write) {
    ACCESS_MASK needed = 0;
    if (write) {
        if (info & DACL_SECURITY_INFORMATION) needed |= WRITE_DAC;
        if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) needed |= WRITE_OWNER;
    } else if (info & (DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) {
        needed |= READ_CONTROL;
    }
    if (info & SACL_SECURITY_INFORMATION) needed |= ACCESS_SYSTEM_SECURITY;
    return needed;
}

}  // namespace

LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor) {
    return Guard([&]() -> LSTATUS {
        Call call;
        auto h = Resolve(call.state, key);
        if (auto e = Injected("RegSetKeySecurity", [&] { return std::wstring(h ? h->path : L""); }))
            return *e;
        if (!h) return ERROR_INVALID_HANDLE;
        if (info == 0 || descriptor == nullptr) return ERROR_INVALID_PARAMETER;
        if (!IsValidSecurityDescriptor(descriptor)) return ERROR_INVALID_SECURITY_DESCR;
        StateDatabase::Transaction tx(call.db);
        auto sd = Require(call, *h, SecurityRights(info, true));
        // Works on the descriptor that Require read in this transaction, so parts not named in
        // `info` carry over from the current one and a concurrent change is not lost.
        auto replaced = ReplaceSecurity(sd, info, descriptor);
        if (!replaced) return ERROR_INVALID_SECURITY_DESCR;
        call.db.Query("UPDATE reg_keys SET sd = ?2 WHERE id = ?1")
            .Bind(1, h->id)
            .Bind(2, replaced->data(), replaced->size())
            .Run();
        tx.Commit();
        return ERROR_SUCCESS;
    });
}

LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor,
                          LPDWORD descriptorBytes) {
    return Guard([&]() -> LSTATUS {
        Call call;
        auto h = Resolve(call.state, key);
        if (auto e = Injected("RegGetKeySecurity", [&] { return std::wstring(h ? h->path : L""); }))
            return *e;
        if (!h) return ERROR_INVALID_HANDLE;
        if (descriptorBytes == nullptr) return ERROR_INVALID_PARAMETER;
        StateDatabase::Transaction tx(call.db, false);
        auto sd = Require(call, *h, SecurityRights(info, false));
        tx.Commit();
        // The size is that of the filtered descriptor, so it depends on the parts asked for and
        // can differ from the one RegQueryInfoKeyW gives for the whole.
        SecurityDescriptorBytes out = FilterSecurity(sd, info);
        auto size = static_cast<DWORD>(out.size());
        // A size query with a null buffer also ends in ERROR_INSUFFICIENT_BUFFER, unlike the value
        // calls, which return success for it.
        if (descriptor == nullptr || *descriptorBytes < size) {
            *descriptorBytes = size;
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(descriptor, out.data(), size);
        *descriptorBytes = size;
        return ERROR_SUCCESS;
    });
}
