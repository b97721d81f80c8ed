// The hive in a state directory: survives a new machine, a killed process and a second writer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../../platform/src/registry/state_db.h"
#include "platform/registry.h"
#include "platform/testing.h"

namespace {

namespace fs = std::filesystem;

// Owns a uniquely named temporary directory for one test. Declare it before anything that uses the
// path, since its destructor first swaps in a fresh in-memory machine and then deletes the files.
class StateDirectory {
public:
    StateDirectory() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer holding
        // the whole template, not a literal.
        std::string tmpl = (fs::temp_directory_path() / "vyl-reg-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~StateDirectory() {
        platform::testing::FreshMachine();  // closes the database before the files go
        // The error_code overload reports a failed removal instead of throwing; an exception
        // leaving a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Returns 0xFFFFFFFF when the read fails, which a stored value could equal too. Pass `status` when
// the test must tell a missing value from that number.
DWORD ReadDword(const wchar_t* key, const wchar_t* name, LSTATUS* status = nullptr) {
    DWORD v = 0, size = sizeof(v);
    LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &v, &size);
    if (status) *status = rc;
    return rc == ERROR_SUCCESS ? v : 0xFFFFFFFFu;
}

// Opens the key or creates it with its missing parents, then sets the value in a second call. A
// process killed between the two leaves the key without the value. The handle is closed even when
// the set fails.
LSTATUS WriteDword(const wchar_t* key, const wchar_t* name, DWORD v) {
    HKEY h = nullptr;
    LSTATUS rc =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
    RegCloseKey(h);
    return rc;
}

// Runs `body` in a child process on its own machine over `dir`; the child ends with _exit.
template <class F>
pid_t Spawn(const fs::path& dir, F body) {
    // Callers put the parent on an in-memory machine before forking, so the child doesn't inherit
    // an open SQLite connection to `dir`; such a connection must not be carried across a fork.
    // _exit then skips the destructors and exit handlers copied from the parent, gtest's among
    // them.
    pid_t pid = ::fork();
    if (pid == 0) {
        platform::ResetMachine(dir);
        int code = body();
        ::_exit(code);
    }
    return pid;
}

// Returns the raw wait status, not an exit code. Take it apart with WIFEXITED and WEXITSTATUS, or
// WIFSIGNALED for a killed child.
int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(RegistryPersistence, ReopenedMachineSeesTheHive) {
    StateDirectory dir;
    platform::testing::FreshMachine(dir.path());
    ASSERT_EQ(WriteDword(L"SYSTEM\\Persist\\Deep\\Key", L"Value", 42), ERROR_SUCCESS);
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Persist\\Deep\\Key", 0, KEY_ALL_ACCESS, &h),
              ERROR_SUCCESS);
    // The zero byte and 0xFF would show up any handling of the data as text, which could cut it at
    // the zero.
    const BYTE blob[] = {0, 1, 2, 0xFF};
    ASSERT_EQ(RegSetValueExW(h, L"Blob", 0, REG_BINARY, blob, sizeof(blob)), ERROR_SUCCESS);
    RegCloseKey(h);
    EXPECT_TRUE(fs::exists(dir.path() / "machine.db"));
    // Masking with perms::all keeps the nine permission bits and the set-id and sticky bits, so
    // the file must be exactly 0600: nothing for group or others.
    EXPECT_EQ(fs::status(dir.path() / "machine.db").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A second machine over the same directory has to take its keys from the file. Reading in
    // lower case also shows that names still match without regard to case after the reload.
    platform::testing::FreshMachine(dir.path());
    EXPECT_EQ(ReadDword(L"system\\persist\\deep\\key", L"value"), 42u);
    BYTE back[8];
    // `size` goes in as the capacity, 8, and comes back as the stored length, 4, which bounds the
    // comparison below.
    DWORD size = sizeof(back), type = 0;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Persist\\Deep\\Key", L"Blob", RRF_RT_ANY, &type,
                           back, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(std::vector<BYTE>(back, back + size), std::vector<BYTE>(blob, blob + sizeof(blob)));

    // An in-memory machine starts empty.
    platform::testing::FreshMachine();
    LSTATUS rc = 0;
    ReadDword(L"SYSTEM\\Persist\\Deep\\Key", L"Value", &rc);
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
}

// Commits go to the WAL without a sync of their own; RegFlushKey forces them down.
TEST(RegistryPersistence, LazyDurabilityAndFlush) {
    StateDirectory dir;
    platform::testing::FreshMachine(dir.path());
    ASSERT_EQ(WriteDword(L"SYSTEM\\Flush", L"Value", 7), ERROR_SUCCESS);
    {
        // The block ends the queries and then the transaction, in reverse order of declaration,
        // before the registry calls below use the database again.
        auto& db = platform::StateDb();
        platform::StateDatabase::Transaction tx(db, false);
        auto mode = db.Query("PRAGMA journal_mode");
        ASSERT_TRUE(mode.Step());
        EXPECT_EQ(mode.Text(0), "wal");
        auto sync = db.Query("PRAGMA synchronous");
        ASSERT_TRUE(sync.Step());
        EXPECT_EQ(sync.Int(0), 1);  // NORMAL
    }
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Flush", 0, KEY_READ, &h), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(h), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    // The fault is good for one call and its path matches SYSTEM\Flush despite the case. It must
    // be spent while `h` is still open, because the check after the close expects the invalid
    // handle error instead.
    platform::CurrentMachine().faults().Inject("RegFlushKey", ERROR_ACCESS_DENIED, 1, L"flush");
    EXPECT_EQ(RegFlushKey(h), ERROR_ACCESS_DENIED);
    RegCloseKey(h);
    EXPECT_EQ(RegFlushKey(h), ERROR_INVALID_HANDLE);
    platform::testing::FreshMachine();
    EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // in memory: nothing to force
}

TEST(RegistryPersistence, ProcessEndingInsideATransactionLeavesTheCommittedState) {
    StateDirectory dir;
    platform::testing::FreshMachine();
    pid_t pid = Spawn(dir.path(), [] {
        if (WriteDword(L"SYSTEM\\Crash", L"Committed", 1) != ERROR_SUCCESS) return 2;
        // The writes below go through the same connection and so join this transaction. Leaving by
        // _exit skips the destructor of `tx`, so nothing in the child commits or rolls back; the
        // next process to open the file must find the value 1.
        platform::StateDatabase::Transaction tx(platform::StateDb());
        if (WriteDword(L"SYSTEM\\Crash", L"Committed", 2) != ERROR_SUCCESS) return 3;
        if (WriteDword(L"SYSTEM\\Crash\\New", L"Uncommitted", 3) != ERROR_SUCCESS) return 4;
        ::_exit(0);  // before the commit
    });
    int status = Wait(pid);
    // Exit code 0 means that the three writes worked and the child got as far as the open
    // transaction; 2, 3 or 4 tells which write failed.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    platform::testing::FreshMachine(dir.path());
    EXPECT_EQ(ReadDword(L"SYSTEM\\Crash", L"Committed"), 1u);
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Crash\\New", 0, KEY_READ, &h),
              ERROR_FILE_NOT_FOUND);
    // The database is usable for writing again.
    EXPECT_EQ(WriteDword(L"SYSTEM\\Crash", L"Committed", 5), ERROR_SUCCESS);
}

// Writers in two processes at once, one of them killed while it writes: every committed write
// survives whole, and the database stays sound.
TEST(RegistryPersistence, ConcurrentWritersAndAKilledOne) {
    StateDirectory dir;
    platform::testing::FreshMachine();
    constexpr int kSteady = 40;
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    // Writes chains root\i\A\B with a value; reports each written chain on `report` (-1: none).
    auto writer = [](const wchar_t* root, int count, int report) {
        return [root, count, report] {
            // A negative count makes the loop endless, so that writer ends by a signal or by a
            // failure code.
            for (int i = 0; count < 0 || i < count; ++i) {
                std::wstring key = std::wstring(root) + L"\\" + std::to_wstring(i) + L"\\A\\B";
                if (WriteDword(key.c_str(), L"Index", static_cast<DWORD>(i)) != ERROR_SUCCESS) return 10;
                // The byte is sent after WriteDword has succeeded, so a byte read by the parent
                // stands for a finished write.
                if (report >= 0 && ::write(report, "x", 1) != 1) return 11;
            }
            return 0;
        };
    };
    pid_t steady = Spawn(dir.path(), writer(L"SYSTEM\\Steady", kSteady, -1));
    pid_t doomed = Spawn(dir.path(), writer(L"SYSTEM\\Doomed", -1, progress[1]));
    ::close(progress[1]);
    char seen[20];
    size_t got = 0;
    // A pipe read may return less than asked for, say 7 bytes and then 13, so the loop adds up to
    // 20. The parent closed its own write end; otherwise it would keep the pipe from reporting its
    // end even after both children were gone.
    while (got < sizeof(seen)) {
        ssize_t n = ::read(progress[0], seen, sizeof(seen) - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, sizeof(seen));
    ::kill(doomed, SIGKILL);
    ::close(progress[0]);
    int doomedStatus = Wait(doomed);
    // The doomed writer would exit with 10 or 11 after a failed write, so death by signal also
    // shows that it was still writing.
    EXPECT_TRUE(WIFSIGNALED(doomedStatus));
    int steadyStatus = Wait(steady);
    ASSERT_TRUE(WIFEXITED(steadyStatus));
    ASSERT_EQ(WEXITSTATUS(steadyStatus), 0);

    platform::testing::FreshMachine(dir.path());
    {
        auto& db = platform::StateDb();
        platform::StateDatabase::Transaction tx(db, false);
        auto q = db.Query("PRAGMA integrity_check");
        ASSERT_TRUE(q.Step());
        EXPECT_EQ(q.Text(0), "ok");
    }
    for (int i = 0; i < kSteady; ++i) {
        std::wstring key = L"SYSTEM\\Steady\\" + std::to_wstring(i) + L"\\A\\B";
        EXPECT_EQ(ReadDword(key.c_str(), L"Index"), static_cast<DWORD>(i)) << i;
    }
    // Each key chain of the killed writer is whole: created in one transaction.
    HKEY doomedRoot = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Doomed", 0, KEY_READ, &doomedRoot), ERROR_SUCCESS);
    // Chains are numbered upward from 0, so a count of 23 means that 0 to 22 exist and must each
    // reach \A\B. The value isn't checked, because the kill may have come between creating the key
    // and setting it.
    DWORD subKeys = 0;
    ASSERT_EQ(RegQueryInfoKeyW(doomedRoot, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(doomedRoot);
    EXPECT_GT(subKeys, 0u);
    for (DWORD i = 0; i < subKeys; ++i) {
        std::wstring chain = L"SYSTEM\\Doomed\\" + std::to_wstring(i) + L"\\A\\B";
        HKEY h = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, chain.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS) << i;
        if (h) RegCloseKey(h);
    }
}

}  // namespace
