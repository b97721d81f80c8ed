// The machine's state database: one SQLite connection per machine, shared by every platform area
// that persists state (registry hive, DPAPI master keys, event log, scheduled tasks).
//
// With a state directory the database is the file "machine.db" there (WAL journal, synchronous
// NORMAL: a commit survives a killed process and reaches the disk lazily, `Flush` forces it down;
// readable by the owner only); several processes may use it at once, each write transaction takes
// the database's write lock up front. Without one it is a private in-memory database, so the code
// paths are the same.
//
// Usage (every access holds a Transaction, which also holds the connection's lock):
//   auto& db = platform::StateDb();
//   db.EnsureSchema("CREATE TABLE IF NOT EXISTS ...");     // once, e.g. in a component constructor
//   platform::StateDatabase::Transaction tx(db);           // write; nested scopes are savepoints
//   auto q = db.Query("SELECT data FROM t WHERE id = ?1");
//   q.Bind(1, id);
//   while (q.Step()) use(q.Blob(0));
//   tx.Commit();                                            // not committed: rolled back
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

class Machine;

// A failed database call; `code` is the SQLite result code.
class StateDbError : public std::runtime_error {
public:
    StateDbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class StateDatabase {
public:
    explicit StateDatabase(Machine& machine);
    ~StateDatabase();
    StateDatabase(const StateDatabase&) = delete;
    StateDatabase& operator=(const StateDatabase&) = delete;

    bool Persistent() const { return !path_.empty(); }
    const std::filesystem::path& Path() const { return path_; }

    // A prepared statement, reset when it goes out of scope. Only use under a Transaction.
    class Statement {
    public:
        Statement(Statement&& other) noexcept;
        Statement& operator=(Statement&&) = delete;
        ~Statement();

        Statement& Bind(int index, std::int64_t value);
        Statement& Bind(int index, const void* data, size_t size);  // blob (an empty blob, not NULL)
        Statement& BindText(int index, std::string_view text);
        Statement& BindNull(int index);
        // Next row: true; done: false. Errors throw StateDbError.
        bool Step();
        // Runs a statement that returns no rows.
        void Run();

        bool IsNull(int column) const;
        std::int64_t Int(int column) const;
        std::vector<std::uint8_t> Blob(int column) const;
        std::string Text(int column) const;

    private:
        friend class StateDatabase;
        Statement(StateDatabase& db, sqlite3_stmt* stmt, bool owned);
        StateDatabase* db_;
        sqlite3_stmt* stmt_;
        bool owned_;
    };

    // How a scope nested in a transaction joins it: as a savepoint that its failure rolls back, or
    // bare, for a scope that writes at most one statement (a failed statement undoes itself).
    enum class Nested { kSavepoint, kBare };

    // One transaction on the calling thread; nested ones are savepoints inside it (or join it bare).
    // Holds the connection's lock for its lifetime. `write` takes the write lock at once (BEGIN
    // IMMEDIATE).
    class Transaction {
    public:
        explicit Transaction(StateDatabase& db, bool write = true, Nested nested = Nested::kSavepoint);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void Commit();

    private:
        StateDatabase& db_;
        std::unique_lock<std::recursive_mutex> lock_;
        int depth_;
        bool bare_ = false;
        bool done_ = false;
    };

    Statement Query(std::string_view sql);
    void Exec(std::string_view sql);
    // Runs idempotent DDL (CREATE ... IF NOT EXISTS) in a write transaction.
    void EnsureSchema(std::string_view ddl);

    // Forces every committed write to the disk (nothing to do in memory).
    void Flush();

    // Last inserted row id of this connection.
    std::int64_t LastInsertId() const;
    // Rows changed by the last statement.
    int Changes() const;

private:
    [[noreturn]] void Throw(int code, const char* what) const;

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    std::recursive_mutex mutex_;
    int depth_ = 0;
    // Looked up by the statement's text as given, without a copy of it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

// The state database of the current machine.
StateDatabase& StateDb();

}  // namespace platform
