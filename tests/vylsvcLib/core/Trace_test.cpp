/*
 * Sends messages through the WPP entry points and the service logger and checks what ETW sessions
 * receive: level, file, function, line, text and raw arguments. Most tests open a TraceRecorder,
 * trace a few messages and read them back as parsed lines or as records. The recorder has to be
 * open before the call under test, because a message that no session takes is not even formatted.
 * The fixture starts each test on a fresh machine, and some tests change the session or the
 * provider's registration halfway to see which messages are lost.
 */
#include "core/Trace.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/trace_recorder.h"
#include "core/TraceLogger.h"
#include "platform/errors.h"
#include "platform/testing.h"

namespace {

// An empty or null format is legal for the entry points, though the format check warns on it.
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat"

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { platform::testing::FreshMachine(); }
};

TEST_F(TraceTest, EntryPointsCarryLevelFileFunctionLineAndText) {
    TraceRecorder rec;
    WppTraceEntryError("Utils", "Utils::Swap", 12, "size %d", 10);
    WppTraceEntryWarning("vylsvc", "Main", 13, "warn %s", "x");
    WppTraceEntryInfo("Controller", "Controller::AddPort", 14, "port %u", 3u);
    auto lines = rec.Lines();
    ASSERT_EQ(lines.size(), 3u) << rec.Dump();
    EXPECT_EQ(lines[0].level, TRACE_LEVEL_ERROR);
    EXPECT_EQ(lines[0].line, 12);
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "Utils", "Utils::Swap", "size 10"));
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_WARNING, "vylsvc", "Main", "warn x"));
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "Controller", "Controller::AddPort", "port 3"));

    auto records = rec.Records();
    // The raw record shows what the parsed line hides: argument 0 is the file, 1 the function, 2
    // the line number as a binary int, and the text comes last.
    EXPECT_EQ(records[0].messageFlags, WPP_MESSAGE_FLAGS);
    EXPECT_EQ(records[0].messageNumber, WPP_MESSAGE_TEXT);
    // Text arguments are NUL-terminated and their lengths count the NUL.
    EXPECT_EQ(records[0].arguments[0].size(), 6u);
    EXPECT_EQ(records[0].arguments[2].size(), sizeof(int));
}

TEST_F(TraceTest, ListeningTextSessionSeesTheFormattedLines) {
    std::vector<std::string> lines;
    auto session = platform::etw::StartSession(L"text");
    // The consumer turns each message into a line with the provider's own formats, so this checks
    // those formats as well as the arguments.
    session->AddConsumer(std::make_shared<platform::etw::TextConsumer>(
        [&](const std::string& line) { lines.push_back(line); }, WppMessageFormats()));
    // Warning level admits errors and warnings, so the information message below must be missing
    // from the result.
    session->EnableProvider(WPP_CONTROL_GUID, TRACE_LEVEL_WARNING, WPP_FLAG_ENABLED);
    WppTraceEntryError("dir\\Utils", "Utils::Swap", 12, "size %d of %s", 10, "x");
    WppTraceEntryInfo("Utils", "Utils::Swap", 13, "not admitted %d", 1);
    // With an empty text the line ends after the line number, without the colon that otherwise
    // precedes the text.
    WppTraceEntryWarning("Port", "Port::Add", 14, "");
    GetServiceLogger()->LogWarning(L"100% \u00e9");
    session->Stop();
    EXPECT_EQ(lines, (std::vector<std::string>{"ERROR Utils Utils::Swap(12): size 10 of x",
                                               "WARNING Port Port::Add(14)", "WARNING  (0): 100% \xC3\xA9"}));
}

// "%n" stores how many characters were formatted, so it shows whether the text was formatted.
TEST_F(TraceTest, TextIsFormattedOnlyWhenASessionTakesIt) {
    // "%n" can never store -1, so this value proves that no formatting took place.
    int formatted = -1;
    WppTraceEntryError("f", "f", 1, "abc%n", &formatted);
    EXPECT_EQ(formatted, -1);
    {
        TraceRecorder rec(TRACE_LEVEL_WARNING);
        // The session stops at warnings, so an information message is dropped before formatting
        // and the count stays -1. The error below is admitted and stores 3, the length of "abc".
        WppTraceEntryInfo("f", "f", 1, "abc%n", &formatted);
        EXPECT_EQ(formatted, -1);
        WppTraceEntryError("f", "f", 1, "abc%n", &formatted);
        EXPECT_EQ(formatted, 3);
        EXPECT_TRUE(rec.HasText("abc"));
    }
}

TEST_F(TraceTest, LevelAndFlagsOfTheSessionDecideWhatGoesOut) {
    // The level is an upper bound: 3 admits error (2) and warning (3) but not information (4). The
    // flags must contain 0x2; 0xFFFFFFFD has every bit but that one and so admits nothing. Level 0
    // admits none of the three either.
    struct Case {
        unsigned char level;
        ULONG flags;
        size_t expected;  // of one error, one warning, one information message
    } cases[] = {{3, 0x2, 2}, {4, 0x2, 3}, {2, 0x2, 1}, {4, 0x1, 0}, {4, 0xFFFFFFFD, 0}, {0, 0x2, 0}};
    for (const auto& c : cases) {
        // A new machine for each case keeps sessions and messages of the previous case out of the
        // count. The previous recorder is already destroyed at this point.
        platform::testing::FreshMachine();
        TraceRecorder rec(c.level, c.flags);
        WppTraceEntryError("f", "f", 1, "e");
        WppTraceEntryWarning("f", "f", 1, "w");
        WppTraceEntryInfo("f", "f", 1, "i");
        EXPECT_EQ(rec.Lines().size(), c.expected) << "level " << int(c.level) << " flags " << c.flags;
    }
}

TEST_F(TraceTest, DisabledOrStoppedSessionTracesNothing) {
    TraceRecorder rec;
    rec.session().DisableProvider(WPP_CONTROL_GUID);
    WppTraceEntryError("f", "f", 1, "gone");
    // The same session is enabled again at information level with flag 0x2. The message traced in
    // between is lost, not held back and delivered later.
    rec.session().EnableProvider(WPP_CONTROL_GUID, 4, 2);
    WppTraceEntryError("f", "f", 1, "back");
    auto lines = rec.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "back");
}

TEST_F(TraceTest, FormatOf255CharactersGoesOutWholeLongerIsCut) {
    TraceRecorder rec;
    std::string exact(255, 'a');
    std::string longer = std::string(300, 'b');
    WppTraceEntryInfo("f", "f", 1, "%s", exact.c_str());
    // The text would be 304 characters long. Only the first 255 go out, so neither the remaining
    // 45 of the first argument nor "tail" appears.
    WppTraceEntryInfo("f", "f", 1, "%s%s", longer.c_str(), "tail");
    auto lines = rec.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, exact);
    EXPECT_EQ(lines[1].text, std::string(255, 'b'));
}

TEST_F(TraceTest, NullOrEmptyFormatGivesMessageWithoutText) {
    TraceRecorder rec;
    // An empty format and a null one must give the same kind of message, with a number of its own
    // and only file, function and line as arguments.
    WppTraceEntryError("a\\b", "F::G", 7, "");
    WppTraceEntryInfo("x", "Y", 8, nullptr);
    auto records = rec.Records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.messageNumber, WPP_MESSAGE_NO_TEXT);
        EXPECT_EQ(r.arguments.size(), 3u);
    }
    auto lines = rec.Lines();
    EXPECT_EQ(lines[0].file, "b");
    EXPECT_EQ(lines[0].function, "F::G");
    EXPECT_EQ(lines[0].line, 7);
}

TEST_F(TraceTest, NullArgumentsAreTracedAsNULL) {
    TraceRecorder rec;
    WppTraceEntryError(nullptr, nullptr, 1, "t");
    auto records = rec.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Text(0), "NULL");
    // Four characters and the NUL: a null pointer is replaced by real text, so a consumer can
    // decode it like any other argument.
    EXPECT_EQ(records[0].arguments[0].size(), 5u);
    EXPECT_EQ(records[0].Text(1), "NULL");
}

TEST(WppFileBaseName, CutsAtTheLastSeparatorOfEitherKind) {
    // Both separators count, whichever comes last: "a/b\\c/Utils" is cut at the final slash. A
    // path ending in a separator has an empty base name.
    struct Case {
        const char* path;
        const char* base;
    } cases[] = {{"WMI\\VylSettings", "VylSettings"},
                 {"vylsvc", "vylsvc"},
                 {"a/b\\c/Utils", "Utils"},
                 {"XDomainProperties/Properties", "Properties"},
                 {"dir\\", ""},
                 {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(WppFileBaseName(c.path), c.base) << c.path;
}

TEST_F(TraceTest, TracedFileNameIsTheBaseName) {
    TraceRecorder rec;
    WppTraceEntryInfo("WMI\\VylSettings", "VylSettings::PutObject", 1, "x");
    WppTraceEntryInfo("sub/dir/Utils", "GetBufStruct", 1, "y");
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "VylSettings", "VylSettings::PutObject", "x")) << rec.Dump();
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "Utils", "GetBufStruct", "y")) << rec.Dump();
}

TEST_F(TraceTest, ControlCallbackRefusesUnknownCodesAndKeepsState) {
    TraceRecorder rec;
    ULONG size = 99;
    int dummy = 0;
    EXPECT_EQ(WppControlCallback(WMI_GET_ALL_DATA, &dummy, &size, nullptr), ERROR_INVALID_PARAMETER);
    // The odd start value shows that a refused call does not write to the size.
    EXPECT_EQ(size, 99u);
    WppTraceEntryInfo("f", "f", 1, "still on");
    EXPECT_TRUE(rec.HasText("still on"));
}

TEST_F(TraceTest, CleanupUnregistersAndInitRegistersAgain) {
    ASSERT_EQ(platform::etw::RegisteredProviderCount(WPP_CONTROL_GUID), 1u);
    // This session stays open and keeps the provider enabled over both the cleanup and the new
    // registration. That is why nothing enables the provider again below.
    TraceRecorder rec;
    WppTraceCleanup();
    EXPECT_EQ(platform::etw::RegisteredProviderCount(WPP_CONTROL_GUID), 0u);
    WppTraceEntryError("f", "f", 1, "after cleanup");
    WppTraceCleanup();  // a second cleanup is harmless
    // Registering again while the session is enabled enables the provider at once.
    WppInitTracing();
    EXPECT_EQ(platform::etw::RegisteredProviderCount(WPP_CONTROL_GUID), 1u);
    WppTraceEntryError("f", "f", 1, "after init");
    EXPECT_FALSE(rec.HasText("after cleanup"));
    EXPECT_TRUE(rec.HasText("after init")) << rec.Dump();
}

TEST_F(TraceTest, ServiceLoggerTracesWideTextLiterallyAtItsLevels) {
    TraceRecorder rec;
    auto logger = GetServiceLogger();
    // Repeated calls return the same logger.
    ASSERT_EQ(logger, GetServiceLogger());
    // The text must not be used as a format: "%s" and "%n" would then fetch arguments that nobody
    // passed.
    logger->LogError(L"100% sure %s %n");
    logger->LogWarning(L"w");
    logger->LogInfo(L"i");
    // Debug text has no level of its own in the trace; it goes out as information.
    logger->LogDebug(L"d");
    logger->LogError(L"\u0100 and \u00e9");
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "", "", "100% sure %s %n")) << rec.Dump();
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_WARNING, "", "", "w"));
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "", "", "i"));
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "", "", "d"));
    // U+0100 would end the text if each unit were cut to its low byte.
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "", "", "\xC4\x80 and \xC3\xA9")) << rec.Dump();
    EXPECT_EQ(rec.Lines()[0].line, 0);
}

TEST(WideToUtf8, EncodesEveryRangeAndReplacesInvalidValues) {
    // One case for each encoded length from one to four bytes, for example U+20AC as E2 82 AC. A
    // lone surrogate (0xD800) and a value past U+10FFFF become U+FFFD, which is EF BF BD. The last
    // case gives its length explicitly, since the embedded NUL would otherwise end the string.
    // Values such as 0x1F600 fit in one unit only where wchar_t has 32 bits.
    struct Case {
        std::wstring in;
        std::string out;
    } cases[] = {
        {L"", ""},
        {L"abc", "abc"},
        {L"\u00e9", "\xC3\xA9"},
        {L"\u20ac", "\xE2\x82\xAC"},
        {std::wstring(1, static_cast<wchar_t>(0x1F600)), "\xF0\x9F\x98\x80"},
        {std::wstring(1, static_cast<wchar_t>(0xD800)), "\xEF\xBF\xBD"},
        {std::wstring(1, static_cast<wchar_t>(0x110000)), "\xEF\xBF\xBD"},
        {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideToUtf8(c.in), c.out);
        // Both encoders must agree on every case, the replaced values included.
        EXPECT_EQ(WideToUtf8Forward(c.in), c.out);
    }
}

TEST_F(TraceTest, ConcurrentLoggingWhileSessionsChange) {
    TraceRecorder rec;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            while (!stop.load()) WppTraceEntryInfo("f", "f", 1, "n %d", 1);
        });
    for (int i = 0; i < 50; ++i) {
        // The level cycles through 2, 3 and 4, and only 4 admits the writers' information
        // messages. How many arrive depends on timing, so the test checks the content of the lines
        // and not their number.
        rec.session().EnableProvider(WPP_CONTROL_GUID, static_cast<UCHAR>(2 + i % 3), 2);
        auto other = platform::etw::StartSession(L"other");
        other->EnableProvider(WPP_CONTROL_GUID, 4, 2);
        other->Stop();
    }
    stop.store(true);
    // The writers use the stop flag by reference and must end before it goes out of scope. Once
    // they are joined, the recorded lines no longer change.
    for (auto& w : writers) w.join();
    // Text mixed up between threads or formatted only in part would differ from "n 1".
    for (const auto& l : rec.Lines()) EXPECT_EQ(l.text, "n 1");
}

}  // namespace
