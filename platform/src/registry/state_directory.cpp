// The check of a state directory before a machine uses it: only reads, never makes or changes a file.
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/machine.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// The tables the platform's areas keep in the state database, with the columns each reads.
const std::map<std::string, std::set<std::string>>& KnownTables() {
    // DatabaseProblem needs these columns in whichever of the tables exist; a missing table or an
    // extra column is accepted. A column newly read by an area belongs here too.
    static const std::map<std::string, std::set<std::string>> tables = {
        {"reg_keys", {"id", "parent", "name", "fold", "sd", "written"}},
        {"reg_values", {"key", "name", "fold", "type", "data"}},
        {"eventlog",
         {"record", "written", "source", "type", "category", "event_id", "user_sid", "strings", "data"}},
        {"dpapi_master_keys", {"account", "key"}},
    };
    return tables;
}

std::string Quoted(const fs::path& p) {
    return "\"" + p.string() + "\"";
}

std::string Errno(int error) {
    return std::strerror(error);
}

// The problem of an existing machine.db, read through a connection that neither locks nor writes.
std::optional<std::string> DatabaseProblem(const fs::path& file) {
    const std::string name = "state database " + Quoted(file);
    std::error_code ec;
    // Follows symbolic links, so a link to a regular file passes while a dangling one ends here.
    if (!fs::is_regular_file(file, ec)) return name + ": not a regular file";
    if (::access(file.c_str(), R_OK | W_OK) != 0) return name + ": not writable (" + Errno(errno) + ")";
    const auto size = fs::file_size(file, ec);
    if (ec) return name + ": cannot be read (" + ec.message() + ")";
    if (size == 0) return std::nullopt;  // made, not yet written
    {
        char header[16] = {};
        std::ifstream in(file, std::ios::binary);
        in.read(header, sizeof header);
        // The literal has 15 characters and its closing null makes 16, the full length of SQLite's
        // file header string. A file shorter than 16 bytes fails the read and is refused as well.
        if (!in || std::memcmp(header, "SQLite format 3", 16) != 0) return name + ": not an SQLite database";
    }
    // The URI form is used because `immutable` has no open flag. It makes SQLite skip locking and
    // change detection, so the check does not wait for a process that is using the database.
    char* uri = sqlite3_mprintf("file:%s?mode=ro&immutable=1", file.c_str());
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_free(uri);
    std::optional<std::string> problem;
    auto fail = [&](const std::string& what) {
        // The first problem wins. Later checks may still run and fail, but they cannot replace the
        // message that names the cause.
        if (!problem) problem = name + ": " + what;
    };
    if (rc != SQLITE_OK) {
        fail(std::string("cannot be opened (") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + ")");
        sqlite3_close_v2(db);
        return problem;
    }
    // Returns the first column of each row, with NULL as an empty string. On an error the rows
    // read so far come back and `problem` is set, so callers must look at both.
    auto rows = [&](const char* sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        int code = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        if (code == SQLITE_OK) {
            while ((code = sqlite3_step(stmt)) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(stmt, 0);
                out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
        }
        // One test covers both stages: a failed prepare leaves its error in `code`, and a complete
        // read ends in SQLITE_DONE. Finalizing the null statement of a failed prepare does
        // nothing.
        if (code != SQLITE_DONE) fail(std::string("damaged (") + sqlite3_errmsg(db) + ")");
        sqlite3_finalize(stmt);
        return out;
    };
    const auto check = rows("PRAGMA quick_check");
    // quick_check answers with the single row "ok" for a sound file, otherwise with rows that
    // describe the damage; the first of these goes into the message.
    if (!problem && (check.empty() || check.front() != "ok"))
        fail("damaged (" + (check.empty() ? std::string("no answer") : check.front()) + ")");
    const auto tables =
        rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    bool ours = false;
    for (const auto& table : tables) {
        auto known = KnownTables().find(table);
        // Tables not listed are passed over, so they may sit beside the known ones.
        if (known == KnownTables().end()) continue;
        ours = true;
        // %Q writes the table name as a quoted SQL literal, doubling any quote inside it.
        char* sql = sqlite3_mprintf("SELECT name FROM pragma_table_info(%Q)", table.c_str());
        const auto columns = rows(sql);
        sqlite3_free(sql);
        for (const auto& column : known->second)
            if (std::find(columns.begin(), columns.end(), column) == columns.end())
                fail("table " + table + " has no column " + column + " (a database of another layout)");
    }
    // A database without any tables is accepted, as is one with at least one known table. Only a
    // file holding nothing but foreign tables is taken for another program's.
    if (!ours && !tables.empty())
        fail("not a state database (it holds other tables, such as " + tables.front() + ")");
    sqlite3_close_v2(db);
    return problem;
}

}  // namespace

std::optional<std::string> StateDirectoryProblem(const fs::path& directory) {
    const std::string name = "state directory " + Quoted(directory);
    if (directory.empty()) return name + ": empty path";
    std::error_code ec;
    const auto status = fs::status(directory, ec);
    // A missing directory may be reported as an error too, but it is no problem here: it goes on
    // to the branch that asks whether it can be made.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        if (ec == std::errc::not_a_directory) return name + ": a part of the path is a file, not a directory";
        return name + ": " + ec.message();
    }
    if (!fs::exists(status)) {
        // It is made on first use: the nearest existing part of the path must let it be made.
        fs::path parent = fs::absolute(directory, ec).parent_path();
        // For /srv/app/state with only /srv present, the walk goes from /srv/app to /srv and
        // stops. The path was made absolute first, since a bare relative name has no parent to
        // test. The root ends the walk at the latest.
        while (!parent.empty() && !fs::exists(parent, ec) && parent != parent.root_path())
            parent = parent.parent_path();
        if (!fs::is_directory(parent, ec))
            return name + ": " + Quoted(parent) + " is a file, not a directory";
        // Making an entry takes write permission on the parent and search permission to reach into
        // it.
        if (::access(parent.c_str(), W_OK | X_OK) != 0)
            return name + ": cannot be made, " + Quoted(parent) + " is not writable (" + Errno(errno) + ")";
        return std::nullopt;
    }
    if (!fs::is_directory(status)) return name + ": not a directory";
    if (::access(directory.c_str(), R_OK | W_OK | X_OK) != 0)
        return name + ": not writable (" + Errno(errno) + ")";
    const fs::path database = directory / "machine.db";
    // symlink_status does not follow links, so a dangling machine.db link counts as present and is
    // reported instead of being taken for a database not yet made.
    if (fs::exists(fs::symlink_status(database, ec))) return DatabaseProblem(database);
    return std::nullopt;
}

std::optional<std::string> EnvironmentStateDirectoryProblem() {
    const char* dir = std::getenv("VYL_MACHINE");
    // Unset and empty both mean that no directory was asked for, which is no problem.
    // StateDirectoryProblem would report an empty path.
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return StateDirectoryProblem(dir);
}

}  // namespace platform
