// Every executable refuses a state directory it cannot use: one line on the standard error that
// names the path and the fault, a non-zero exit, and nothing in the directory made or changed.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ServiceHost.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/testing.h"

namespace {

namespace fs = std::filesystem;

// User and group id the child switches to in the cases that rest on permission bits. Root passes
// over those bits, so a run as root would find a 0555 directory writable.
constexpr uid_t kNobody = 65534;

struct ChildRun {
    // Raw wait status, to be read with WIFEXITED and WEXITSTATUS. The -1 stays if no child could
    // be started. Its low seven bits are 0x7f, so WIFEXITED is false and the callers' assertion
    // fails rather than taking the run for a clean exit.
    int status = -1;
    std::string err;
};

// Runs `exe` with VYL_MACHINE=`dir` (as an unprivileged user when asked), its standard error captured.
ChildRun RunChild(const fs::path& exe, const std::vector<std::string>& args, const fs::path& dir,
                  bool unprivileged) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        ::dup2(pipefd[1], 2);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        // The group goes first: once setuid has given up root, setgid would be refused. Without
        // root the switch is skipped and the child keeps the caller's id, where the owner bits
        // already apply. A failed switch ends with 126 and a failed execv with 127. Both are
        // non-zero with nothing on the standard error, so it is the check on the line's prefix
        // that tells them from a real refusal.
        if (unprivileged && ::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(126);
        ::setenv("VYL_MACHINE", dir.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    // The pipe is drained to its end before waitpid, since a child with more output than the pipe
    // holds would block while the parent waited for it. The end arrives because the parent has
    // closed its own write end above; with that open, read would wait forever.
    ChildRun run;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipefd[0], buffer, sizeof buffer)) > 0) run.err.append(buffer, static_cast<size_t>(n));
    ::close(pipefd[0]);
    ::waitpid(pid, &run.status, 0);
    return run;
}

// Every file below `root` with its mode and content.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    if (!fs::exists(root, ec)) return files;
    // A root that is itself a file gives one entry with its content and no mode.
    if (!fs::is_directory(root, ec)) {
        std::ifstream in(root, std::ios::binary);
        files[root.string()] = std::string(std::istreambuf_iterator<char>(in), {});
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The mode leads the value in decimal, so a directory with 0555 is recorded as "365:" and
        // a chmod shows up as a difference even where no content changed. Directories have no
        // content part, but their presence as keys reveals one that was made.
        std::string content = std::to_string(static_cast<unsigned>(entry.status().permissions())) + ":";
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            content += std::string(std::istreambuf_iterator<char>(in), {});
        }
        files[entry.path().string()] = content;
    }
    return files;
}

// ASSERT_ macros return from the enclosing function, which must be void. A failure here leaves
// this helper and is recorded, but the calling test runs on.
void Sql(const fs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Replaces existing content. The stream closes on return, so the bytes are in the file before a
// child is started on it.
void Write(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A state directory the platform has written: registry, event log and DPAPI tables.
void MakeUsedMachine(const fs::path& dir) {
    platform::testing::FreshMachine(dir);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(platform::KernelRegistryRoot(), L"SOFTWARE\\Used", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    HANDLE source = RegisterEventSourceW(nullptr, L"Test");
    LPCWSTR strings[1] = {L"entry"};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
    platform::testing::FreshMachine();
}

class StateDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart; remove_all clears
        // what an earlier process with the same id may have left.
        base_ = fs::temp_directory_path() / ("vyl-statedir-" + std::to_string(::getpid()));
        fs::remove_all(base_);
        fs::create_directories(base_);
        fs::permissions(base_, fs::perms::all);  // the unprivileged child reaches below it
    }
    void TearDown() override {
        // Comes before the removal because a test may end with this process's machine still set to
        // a directory below base_.
        platform::testing::FreshMachine();
        fs::remove_all(base_);
    }
    fs::path base_;
};

TEST_F(StateDirectoryTest, AnUnusableDirectoryGivesOneLineAndANonZeroExitAndStaysAsItWas) {
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path&)> make;  // returns the VYL_MACHINE value
        std::string fault;                              // a part of the line
        // Set where the fault lies in permission bits, which have no effect on a child running as
        // root.
        bool unprivileged = false;
    };
    const Case cases[] = {
        {"a file",
         [](const fs::path& b) {
             Write(b / "file", "not a directory");
             return b / "file";
         },
         "not a directory"},
        {"a path below a file",
         [](const fs::path& b) {
             Write(b / "file", "x");
             return b / "file" / "machine";
         },
         "is a file, not a directory"},
        {"a damaged database",
         [](const fs::path& b) {
             fs::create_directories(b / "m");
             // 15 characters of signature, its closing NUL and 4080 filler bytes make 4096. The
             // file passes for SQLite by its first 16 bytes and fails in what follows. The NUL is
             // appended as a char, since inside the literal it would end the string.
             Write(b / "m" / "machine.db", std::string("SQLite format 3") + '\0' + std::string(4080, 'x'));
             return b / "m";
         },
         "damaged"},
        {"no database at all",
         [](const fs::path& b) {
             fs::create_directories(b / "m");
             // Here the signature itself is absent, which sets this case apart from the damaged
             // one.
             Write(b / "m" / "machine.db", std::string(8192, '\x7f'));
             return b / "m";
         },
         "not an SQLite database"},
        {"another program's database",
         [](const fs::path& b) {
             fs::create_directories(b / "m");
             Sql(b / "m" / "machine.db", "CREATE TABLE photos(id INTEGER, path TEXT)");
             return b / "m";
         },
         "not a state database"},
        {"a database of another layout",
         [](const fs::path& b) {
             fs::create_directories(b / "m");
             // The expected message names a column, not a foreign database: this table name is
             // recognised, unlike photos above, and its columns give it away.
             Sql(b / "m" / "machine.db", "CREATE TABLE reg_keys(id INTEGER, name BLOB)");
             return b / "m";
         },
         "has no column"},
        {"a directory without write access",
         [](const fs::path& b) {
             MakeUsedMachine(b / "m");
             fs::permissions(b / "m", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
             return b / "m";
         },
         "not writable", true},
        {"a read-only database",
         [](const fs::path& b) {
             MakeUsedMachine(b / "m");
             // The directory is opened fully so that the file's own mode is the sole cause of the
             // refusal.
             fs::permissions(b / "m", fs::perms::all);
             fs::permissions(b / "m" / "machine.db",
                             fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             return b / "m";
         },
         "not writable", true},
        {"a directory that cannot be made",
         [](const fs::path& b) {
             fs::create_directories(b / "locked");
             // Read and search stay allowed, so the child can see that "m" is absent; what it
             // lacks is the write access to create it.
             fs::permissions(b / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
             return b / "locked" / "m";
         },
         "cannot be made", true},
    };
    const std::vector<std::pair<fs::path, std::vector<std::string>>> executables = {
        {bin / "vylsvc", {}}, {bin / "vylsim", {"intake"}}, {bin / "veyralink", {}}};
    for (const auto& [exe, args] : executables) {
        ASSERT_TRUE(fs::exists(exe)) << exe;
        for (const auto& c : cases) {
            SCOPED_TRACE(exe.filename().string() + ": " + c.what);
            fs::remove_all(base_ / "case");
            fs::create_directories(base_ / "case");
            fs::permissions(base_ / "case", fs::perms::all);
            const fs::path dir = c.make(base_ / "case");
            // Taken after make, so that the files and modes the case sets up count as the starting
            // state.
            const auto before = Snapshot(base_ / "case");
            const ChildRun run = RunChild(exe, args, dir, c.unprivileged);
            ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
            EXPECT_NE(WEXITSTATUS(run.status), 0) << run.err;
            // The first newline must also be the last character. With empty output both sides are
            // npos, because 0 - 1 wraps, so an empty run is caught by the next check.
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
            // rfind with position 0 tries the start alone, which makes this a prefix test, for
            // example for "vylsvc: ".
            EXPECT_EQ(run.err.rfind(exe.filename().string() + ": ", 0), 0u) << run.err;
            EXPECT_NE(run.err.find(dir.string()), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.fault), std::string::npos) << run.err;
            EXPECT_EQ(Snapshot(base_ / "case"), before);
            // Done after the comparison, which would otherwise see the changed modes. Write access
            // has to return so that an ordinary user can remove the tree before the next case. In
            // the loop a directory gets its bits before the iterator steps into it.
            fs::permissions(base_ / "case", fs::perms::all, fs::perm_options::add);
            for (const auto& e : fs::recursive_directory_iterator(base_ / "case"))
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
        }
    }
}

TEST_F(StateDirectoryTest, AUsableDirectoryHasNoProblem) {
    EXPECT_EQ(platform::StateDirectoryProblem(base_ / "new" / "deeper"), std::nullopt) << "made on first use";
    MakeUsedMachine(base_ / "used");
    EXPECT_EQ(platform::StateDirectoryProblem(base_ / "used"), std::nullopt);
    fs::create_directories(base_ / "empty");
    // SQLite takes a file of zero length as an empty database, unlike the 8192 bytes without a
    // signature in the other test.
    Write(base_ / "empty" / "machine.db", "");
    EXPECT_EQ(platform::StateDirectoryProblem(base_ / "empty"), std::nullopt) << "made, not yet written";
    // vylsvc runs on it and its event-log entry lands there.
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "vylsvc";
    const ChildRun run = RunChild(exe, {}, base_ / "used", false);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Sets this process's machine to the directory after the child has exited, so the entries read
    // are those on disk.
    platform::testing::FreshMachine(base_ / "used");
    const auto entries = platform::eventlog::Entries();
    // One entry from MakeUsedMachine and one from the child, in that order.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].strings, (std::vector<std::wstring>{kServiceName, L"StartServiceCtrlDispatcher"}));
}

// An entry the event log cannot take is not lost: the process entry writes it to the standard error.
TEST(VylsvcEventLog, AnEntryTheLogRefusesGoesToTheStandardError) {
    // Writing an entry takes both calls, and either can fail, so each gets its own pass with a new
    // machine.
    for (const char* point : {"RegisterEventSourceW", "ReportEventW"}) {
        SCOPED_TRACE(point);
        platform::testing::FreshMachine();
        // The fault is set on this process's machine, which is why wmain is called directly here
        // and not through RunChild.
        platform::CurrentMachine().faults().Inject(point, ERROR_NOT_ENOUGH_MEMORY);
        std::wstring exe = L"vylsvc.exe";
        wchar_t* bare[] = {exe.data(), nullptr};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(wmain(1, bare), 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Shows that the injected fault took effect; the standard error is then the place where
        // the entry has to turn up.
        EXPECT_TRUE(platform::eventlog::Entries().empty());
        EXPECT_NE(err.find("StartServiceCtrlDispatcher"), std::string::npos) << err;
        EXPECT_NE(err.find("0xC0020001"), std::string::npos) << err;
    }
    platform::testing::FreshMachine();
}

}  // namespace
