/*
 * Keeps one SQLite connection usable from several threads by tying access to a scope. A
 * Transaction locks `mutex_` and then uses `depth_` to choose between a real BEGIN and a
 * savepoint; leaving the scope without Commit undoes its work. Inside it, Query lends out prepared
 * statements from `cache_`, and a Statement's destructor makes the borrowed one ready for its next
 * user. Failures surface as StateDbError, which the Transaction destructor alone swallows. Flush
 * works beside this path, on the files themselves.
 */
#include "state_db.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/machine.h"

namespace platform {

StateDatabase::StateDatabase(Machine& machine) {
    std::string target = ":memory:";
    if (machine.StateDirectory()) {
        path_ = *machine.StateDirectory() / "machine.db";
        // Created owner-only; SQLite gives its -wal and -shm files the same mode.
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // A failed open is passed over here, since sqlite3_open_v2 below meets the same path and
        // reports it. Without O_EXCL an existing file is kept as it is.
        if (fd >= 0) ::close(fd);
        target = path_.string();
    }
    // NOMUTEX turns off SQLite's own locking of the connection, so `mutex_` has to keep threads
    // apart.
    int rc = sqlite3_open_v2(target.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        // SQLite can hand back a connection even when opening fails, and it must be closed. The
        // message is copied first because it belongs to that connection.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw StateDbError(rc, "cannot open the state database: " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 30000);
    // Not through Exec: the constructor runs under the machine's component lock, and that lock
    // must never be taken before the connection's.
    auto pragma = [this](const char* sql) {
        int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) {
            // The error is built before the close, as sqlite3_errmsg needs the open connection.
            // Closing here matters because a constructor that throws gets no destructor call.
            StateDbError error(code, std::string(sql) + ": " + sqlite3_errmsg(db_));
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw error;
        }
    };
    if (Persistent()) {
        // Switching a new database to WAL takes an exclusive lock without consulting the busy
        // handler, so a second process opening the same new file can get SQLITE_BUSY: retry.
        for (int attempt = 0;; ++attempt) {
            int code = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
            // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517,
            // and 517 & 0xFF is 5, SQLITE_BUSY. With 10 ms sleeps, 3000 retries wait about 30 s,
            // in line with the busy timeout above.
            if ((code & 0xFF) != SQLITE_BUSY || attempt >= 3000) {
                if (code != SQLITE_OK) pragma("PRAGMA journal_mode=WAL");  // reports the failure
                break;
            }
            ::usleep(10000);
        }
        // Commits reach the WAL at once (they survive a killed process) and the disk lazily,
        // as the system's hives do; Flush forces them down.
        pragma("PRAGMA synchronous=NORMAL");
    }
    // SQLite keeps this setting per connection, not in the file, so it is set on every open, in
    // memory too.
    pragma("PRAGMA foreign_keys=ON");
}

StateDatabase::~StateDatabase() {
    // Statements go before the connection: sqlite3_close_v2 puts off the real close while any is
    // left.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    sqlite3_close_v2(db_);
}

// Call this straight after the failing call; a later call on the connection replaces the message.
void StateDatabase::Throw(int code, const char* what) const {
    throw StateDbError(code, std::string(what) + ": " + sqlite3_errmsg(db_));
}

StateDatabase::Statement StateDatabase::Query(std::string_view sql) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = cache_.find(sql);
    // A statement still being stepped cannot be shared without disturbing its reader, so a nested
    // use of the same text gets its own, finalized afterwards.
    if (it != cache_.end() && !sqlite3_stmt_busy(it->second)) return Statement(*this, it->second, false);
    sqlite3_stmt* stmt = nullptr;
    // The length is passed because a string_view need not end in a null. Only the first statement
    // of the text is compiled; use Exec for several.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) Throw(rc, "prepare");
    if (it != cache_.end()) return Statement(*this, stmt, true);  // the cached one is in use
    // Entries stay until the destructor, so put changing values in bindings rather than in the
    // text.
    cache_.emplace(std::string(sql), stmt);
    return Statement(*this, stmt, false);
}

void StateDatabase::Exec(std::string_view sql) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string text(sql);
    char* error = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw StateDbError(rc, message);
    }
}

void StateDatabase::EnsureSchema(std::string_view ddl) {
    // Inside an open transaction this is a savepoint, so the tables then last only if the outer
    // one commits.
    Transaction tx(*this);
    Exec(ddl);
    tx.Commit();
}

void StateDatabase::Flush() {
    if (!Persistent()) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A checkpoint syncs what it copies; the WAL itself is synced too, since readers of other
    // connections can hold a checkpoint back.
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    for (const auto& file : {path_.string() + "-wal", path_.string()}) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // no WAL right after a full checkpoint by the last connection
        int rc = ::fsync(fd);
        ::close(fd);
        if (rc != 0) throw StateDbError(SQLITE_IOERR_FSYNC, "cannot flush " + file);
    }
}

// Read it in the Transaction that did the insert; after that another thread's insert may replace
// it.
std::int64_t StateDatabase::LastInsertId() const {
    return sqlite3_last_insert_rowid(db_);
}
int StateDatabase::Changes() const {
    return sqlite3_changes(db_);
}

// ---- Transaction ------------------------------------------------------------------------------

StateDatabase::Transaction::Transaction(StateDatabase& db, bool write, Nested nested)
    : db_(db), lock_(db.mutex_) {
    // The outermost scope sees 0 and runs BEGIN, leaving the count at 1; a scope within it sees 1
    // and runs SAVEPOINT s1. `write` matters at depth 0 alone.
    depth_ = db_.depth_;
    if (depth_ == 0) {
        db_.Query(write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED").Run();
    } else if (nested == Nested::kBare) {
        // A bare scope leaves the count untouched, so its Commit and destructor must do nothing.
        bare_ = true;
        return;
    } else {
        db_.Query("SAVEPOINT s" + std::to_string(depth_)).Run();
    }
    // Counted only after BEGIN or SAVEPOINT worked; if that throws, the destructor does not run
    // and the count is still right.
    ++db_.depth_;
}

StateDatabase::Transaction::~Transaction() {
    if (done_ || bare_) return;
    --db_.depth_;
    try {
        if (depth_ == 0) {
            db_.Query("ROLLBACK").Run();
        } else {
            // ROLLBACK TO undoes the work but keeps the savepoint on SQLite's stack; RELEASE takes
            // it off.
            db_.Query("ROLLBACK TO s" + std::to_string(depth_)).Run();
            db_.Query("RELEASE s" + std::to_string(depth_)).Run();
        }
    } catch (const StateDbError&) {
        // A failed rollback leaves SQLite's own rollback of the failed transaction.
    }
}

void StateDatabase::Transaction::Commit() {
    if (done_ || bare_) return;
    if (depth_ == 0)
        db_.Query("COMMIT").Run();
    else
        db_.Query("RELEASE s" + std::to_string(depth_)).Run();
    // Set after the statement succeeded: if COMMIT throws, the destructor still rolls back and
    // lowers the count. The lock stays held until the scope ends.
    done_ = true;
    --db_.depth_;
}

// ---- Statement --------------------------------------------------------------------------------

StateDatabase::Statement::Statement(StateDatabase& db, sqlite3_stmt* stmt, bool owned)
    : db_(&db), stmt_(stmt), owned_(owned) {}

StateDatabase::Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), owned_(other.owned_) {
    other.stmt_ = nullptr;
}

StateDatabase::Statement::~Statement() {
    if (stmt_ == nullptr) return;
    if (owned_) {
        sqlite3_finalize(stmt_);
    } else {
        sqlite3_reset(stmt_);
        // Reset keeps bound values, so without this the next user of the cached statement could
        // inherit them.
        sqlite3_clear_bindings(stmt_);
    }
}

StateDatabase::Statement& StateDatabase::Statement::Bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) db_->Throw(rc, "bind");
    return *this;
}

StateDatabase::Statement& StateDatabase::Statement::Bind(int index, const void* data, size_t size) {
    // A null pointer would bind NULL, so an empty blob points at this byte with size 0.
    static const char empty = 0;
    int rc = sqlite3_bind_blob64(stmt_, index, size ? data : &empty, size, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) db_->Throw(rc, "bind");
    return *this;
}

StateDatabase::Statement& StateDatabase::Statement::BindText(int index, std::string_view text) {
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) db_->Throw(rc, "bind");
    return *this;
}

StateDatabase::Statement& StateDatabase::Statement::BindNull(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) db_->Throw(rc, "bind");
    return *this;
}

bool StateDatabase::Statement::Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_->Throw(rc, "step");
}

void StateDatabase::Statement::Run() {
    while (Step()) {
    }
}

bool StateDatabase::Statement::IsNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t StateDatabase::Statement::Int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::vector<std::uint8_t> StateDatabase::Statement::Blob(int column) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    // Asked after sqlite3_column_blob, so the size matches the form that call returned. The bytes
    // are copied because the next step invalidates the pointer.
    int n = sqlite3_column_bytes(stmt_, column);
    if (p == nullptr || n <= 0) return {};
    return std::vector<std::uint8_t>(p, p + n);
}

std::string StateDatabase::Statement::Text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

StateDatabase& StateDb() {
    return CurrentMachine().Get<StateDatabase>();
}

}  // namespace platform
