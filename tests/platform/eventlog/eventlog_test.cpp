#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/security.h"
#include "platform/testing.h"

namespace {

using platform::eventlog::Entries;
constexpr DWORD kLogFileFull = 1502;  // ERROR_LOG_FILE_FULL

TEST(EventLog, ReportedEntriesKeepEveryField) {
    auto& m = platform::testing::FreshMachine();
    m.clock().ShiftWallTime(std::chrono::hours(24 * 365));
    HANDLE source = RegisterEventSourceW(nullptr, L"VeyralinkService");
    ASSERT_NE(source, nullptr);
    LPCWSTR strings[] = {L"VeyralinkService", L"StartServiceCtrlDispatcher"};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0xC0020001, nullptr, 2, 0, strings, nullptr));
    auto system = platform::Sid::WellKnown(WinLocalSystemSid);
    BYTE data[] = {1, 2, 3};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 7, 42, system.get(), 0, 3, nullptr, data));
    ASSERT_TRUE(DeregisterEventSource(source));

    auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].source, L"VeyralinkService");
    EXPECT_EQ(entries[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(entries[0].category, 0);
    EXPECT_EQ(entries[0].eventId, 0xC0020001u);
    EXPECT_EQ(entries[0].strings,
              (std::vector<std::wstring>{L"VeyralinkService", L"StartServiceCtrlDispatcher"}));
    EXPECT_TRUE(entries[0].userSid.empty());
    EXPECT_TRUE(entries[0].data.empty());
    auto written = std::chrono::system_clock::time_point(std::chrono::seconds(entries[0].timeWritten));
    EXPECT_GT(written, std::chrono::system_clock::now() + std::chrono::hours(24 * 360));  // machine time
    EXPECT_EQ(entries[1].recordNumber, entries[0].recordNumber + 1);
    EXPECT_EQ(entries[1].category, 7);
    EXPECT_EQ(entries[1].userSid, L"S-1-5-18");
    EXPECT_EQ(entries[1].data, (std::vector<BYTE>{1, 2, 3}));
}

TEST(EventLog, InvalidCallsFailAndWriteNothing) {
    auto& m = platform::testing::FreshMachine();
    // A source on another computer is refused, while the machine's own name is accepted further
    // down.
    EXPECT_EQ(RegisterEventSourceW(L"\\\\ELSEWHERE", L"Src"), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(RegisterEventSourceW(nullptr, L""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE source = RegisterEventSourceW(L"\\\\VYL-PC", L"Src");  // the local computer by name
    ASSERT_NE(source, nullptr);

    LPCWSTR withNull[] = {L"a", nullptr};
    // One character over the limit, the shortest length that must fail.
    std::wstring tooLong(platform::eventlog::kMaxStringChars + 1, L'x');
    LPCWSTR longOne[] = {tooLong.c_str()};
    // A SID begins with its revision number, which is 1, so a leading 9 cannot be valid.
    BYTE notASid[8] = {9, 9};
    struct Case {
        const char* what;
        WORD type;
        WORD count;
        LPCWSTR* strings;
        PSID sid;
        DWORD error;
    };
    const Case cases[] = {
        {"unknown type", 0x3, 0, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"strings missing", EVENTLOG_ERROR_TYPE, 1, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {"null string", EVENTLOG_ERROR_TYPE, 2, withNull, nullptr, ERROR_INVALID_PARAMETER},
        {"string too long", EVENTLOG_ERROR_TYPE, 1, longOne, nullptr, ERROR_INVALID_PARAMETER},
        {"bad SID", EVENTLOG_ERROR_TYPE, 0, nullptr, notASid, ERROR_INVALID_SID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the error left by the previous row, which often expects the same code and would
        // otherwise hide a call that sets none.
        SetLastError(0);
        EXPECT_FALSE(ReportEventW(source, c.type, 0, 1, c.sid, c.count, 0, c.strings, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The fault applies to one report from the source named Src.
    m.faults().Inject("ReportEventW", kLogFileFull, 1, L"Src");
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), kLogFileFull);
    // Covers the five refused rows and the injected failure together.
    EXPECT_TRUE(Entries().empty());

    EXPECT_TRUE(DeregisterEventSource(source));
    // After deregistering, the handle is invalid for reporting as well as for a second
    // deregistration.
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeregisterEventSource(source));
}

TEST(EventLog, EntriesPersistWithTheMachinesStateDirectory) {
    // The process id keeps runs at the same time apart. Removing the directory first clears what
    // an earlier process with the same id may have left, which would spoil the count of one.
    auto dir = std::filesystem::temp_directory_path() / ("vyl-eventlog-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    platform::testing::FreshMachine(dir);
    HANDLE source = RegisterEventSourceW(nullptr, L"Persisted");
    LPCWSTR strings[] = {L"kept"};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 1, 5, nullptr, 1, 0, strings, nullptr));
    DeregisterEventSource(source);

    platform::testing::FreshMachine(dir);  // another run of the same machine
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, L"Persisted");
    EXPECT_EQ(entries[0].strings, std::vector<std::wstring>{L"kept"});
    EXPECT_EQ(entries[0].eventId, 5u);

    platform::testing::FreshMachine();  // an in-memory machine starts empty
    EXPECT_TRUE(Entries().empty());
    // Removed last, when the current machine no longer uses the directory.
    std::filesystem::remove_all(dir);
}

}  // namespace
