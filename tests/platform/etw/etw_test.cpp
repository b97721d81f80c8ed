#include "platform/etw.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/errors.h"
#include "platform/testing.h"

namespace {

// The first GUID names the provider that a session enables; the second travels with a message and
// selects its format text.
constexpr GUID kControl = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kMessage = {0x44444444, 0x5555, 0x6666, {8, 7, 6, 5, 4, 3, 2, 1}};

// A provider that records what its control callback was told.
struct TestProvider {
    TRACEHANDLE registration = 0;
    // Holds the session's handle while the provider is enabled and zero otherwise.
    TRACEHANDLE logger = 0;
    UCHAR level = 0;
    ULONG flags = 0;
    int enables = 0;
    int disables = 0;

    // Static because the call takes a plain function pointer; the object comes back through the
    // context that Register passed in.
    static ULONG Callback(WMIDPREQUESTCODE code, PVOID context, ULONG* size, PVOID buffer) {
        auto* self = static_cast<TestProvider*>(context);
        if (code == WMI_ENABLE_EVENTS) {
            // The handle has to be taken from the buffer first, since level and flags are looked
            // up by it.
            self->logger = GetTraceLoggerHandle(buffer);
            self->level = GetTraceEnableLevel(self->logger);
            self->flags = GetTraceEnableFlags(self->logger);
            ++self->enables;
        } else if (code == WMI_DISABLE_EVENTS) {
            self->logger = 0;
            ++self->disables;
        } else {
            return ERROR_INVALID_PARAMETER;
        }
        *size = 0;
        return ERROR_SUCCESS;
    }

    // Passes this as the callback context, so the object must stay at its address until it is
    // unregistered. A session that is already enabled may call back before this method returns.
    void Register() {
        TRACE_GUID_REGISTRATION reg{&kControl, nullptr};
        ASSERT_EQ(RegisterTraceGuidsW(&Callback, this, &kControl, 1, &reg, nullptr, nullptr, &registration),
                  ERROR_SUCCESS);
        ASSERT_NE(registration, 0u);
    }
    // Unregisters so that no later enable calls into a destroyed object. Zero means there is
    // nothing to undo.
    ~TestProvider() {
        if (registration != 0) UnregisterTraceGuids(registration);
    }
};

class EtwTest : public ::testing::Test {
protected:
    void SetUp() override { platform::testing::FreshMachine(); }
};

TEST_F(EtwTest, SessionEnablesRegisteredProviderAndReceivesItsMessages) {
    TestProvider provider;
    provider.Register();
    auto session = platform::etw::StartSession(L"s");
    auto recorder = std::make_shared<platform::etw::RecordingConsumer>();
    session->AddConsumer(recorder);
    session->EnableProvider(kControl, 3, 0x6);
    ASSERT_EQ(provider.enables, 1);
    EXPECT_EQ(provider.level, 3);
    EXPECT_EQ(provider.flags, 0x6u);
    ASSERT_NE(provider.logger, 0u);

    unsigned value = 0x01020304;
    {
        platform::etw::MessageLevelScope scope(2);
        ASSERT_EQ(TraceMessage(provider.logger,
                               TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP |
                                   TRACE_MESSAGE_SYSTEMINFO,
                               &kMessage, 7, "abc", size_t{4}, &value, sizeof value,
                               static_cast<const void*>(nullptr)),
                  ERROR_SUCCESS);
    }
    ASSERT_EQ(TraceMessage(provider.logger, 0, &kMessage, 8, static_cast<const void*>(nullptr)),
              ERROR_SUCCESS);

    auto records = recorder->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].messageGuid, kMessage);
    EXPECT_EQ(records[0].messageNumber, 7);
    EXPECT_EQ(records[0].sequence, 1u);
    EXPECT_NE(records[0].timestamp, 0u);
    EXPECT_NE(records[0].threadId, 0u);
    EXPECT_EQ(records[0].level, 2);
    ASSERT_EQ(records[0].arguments.size(), 2u);
    EXPECT_EQ(records[0].Text(0), "abc");
    EXPECT_EQ(records[0].arguments[0].size(), 4u);
    EXPECT_EQ(records[0].Integer(1), 0x01020304u);
    // Without the flags the record carries no GUID, sequence, time or level.
    EXPECT_EQ(records[1].messageGuid, GUID_NULL);
    EXPECT_EQ(records[1].sequence, 0u);
    EXPECT_EQ(records[1].timestamp, 0u);
    EXPECT_EQ(records[1].level, 0);
    EXPECT_EQ(session->RecordCount(), 2u);
}

TEST_F(EtwTest, ProviderRegisteringAfterTheEnableIsEnabledAtOnce) {
    auto session = platform::etw::StartSession(L"s");
    session->EnableProvider(kControl, 4, 2);
    TestProvider provider;
    provider.Register();
    // The session was enabled before the provider existed, so the callback ran during
    // registration.
    EXPECT_EQ(provider.enables, 1);
    EXPECT_EQ(provider.level, 4);
}

TEST_F(EtwTest, ReEnableReplacesLevelAndFlags) {
    TestProvider provider;
    provider.Register();
    auto session = platform::etw::StartSession(L"s");
    session->EnableProvider(kControl, 4, 2);
    TRACEHANDLE first = provider.logger;
    session->EnableProvider(kControl, 2, 8);
    EXPECT_EQ(provider.enables, 2);
    // Enabling again calls the callback a second time but keeps the session's handle, so a handle
    // stored earlier stays usable.
    EXPECT_EQ(provider.logger, first);
    EXPECT_EQ(provider.level, 2);
    EXPECT_EQ(provider.flags, 8u);
}

TEST_F(EtwTest, StopDisablesAndDeliversNothingMore) {
    TestProvider provider;
    provider.Register();
    auto session = platform::etw::StartSession(L"s");
    auto recorder = std::make_shared<platform::etw::RecordingConsumer>();
    session->AddConsumer(recorder);
    session->EnableProvider(kControl, 4, 2);
    // Saved before the stop, because the disable callback sets provider.logger back to zero.
    TRACEHANDLE logger = provider.logger;
    session->Stop();
    EXPECT_TRUE(session->Stopped());
    EXPECT_EQ(provider.disables, 1);
    EXPECT_EQ(TraceMessage(logger, 0, &kMessage, 1, static_cast<const void*>(nullptr)), ERROR_INVALID_HANDLE);
    EXPECT_EQ(recorder->Count(), 0u);
    // The enable queries no longer know the handle.
    SetLastError(0);
    // Zero can also be a real level, so the last error tells the two apart; it was cleared first
    // to rule out an older value.
    EXPECT_EQ(GetTraceEnableLevel(logger), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A stopped session enables nothing.
    session->EnableProvider(kControl, 4, 2);
    EXPECT_EQ(provider.enables, 1);
}

TEST_F(EtwTest, MachineResetStopsItsSessionsButKeepsProviders) {
    TestProvider provider;
    provider.Register();
    auto session = platform::etw::StartSession(L"s");
    session->EnableProvider(kControl, 4, 2);
    EXPECT_EQ(platform::etw::RegisteredProviderCount(kControl), 1u);

    // Replacing the machine stops its sessions, which tells the provider to disable, but the
    // registration count stays at one.
    platform::testing::FreshMachine();
    EXPECT_TRUE(session->Stopped());
    EXPECT_EQ(provider.disables, 1);
    EXPECT_EQ(platform::etw::RegisteredProviderCount(kControl), 1u);

    // The new machine's sessions reach the same registration.
    auto next = platform::etw::StartSession(L"t");
    next->EnableProvider(kControl, 3, 2);
    EXPECT_EQ(provider.enables, 2);
    EXPECT_EQ(provider.level, 3);
}

TEST_F(EtwTest, UnregisteredProviderIsNotCalled) {
    TestProvider provider;
    provider.Register();
    ASSERT_EQ(UnregisterTraceGuids(provider.registration), ERROR_SUCCESS);
    EXPECT_EQ(UnregisterTraceGuids(provider.registration), ERROR_INVALID_HANDLE);
    // Keeps the destructor from unregistering the same handle again.
    provider.registration = 0;
    auto session = platform::etw::StartSession(L"s");
    session->EnableProvider(kControl, 4, 2);
    EXPECT_EQ(provider.enables, 0);
    EXPECT_EQ(platform::etw::RegisteredProviderCount(kControl), 0u);
}

TEST_F(EtwTest, BadArgumentsAreRefused) {
    TRACEHANDLE handle = 0;
    EXPECT_EQ(RegisterTraceGuidsW(nullptr, nullptr, &kControl, 0, nullptr, nullptr, nullptr, &handle),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(
        RegisterTraceGuidsW(&TestProvider::Callback, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &handle),
        ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TraceMessage(0, 0, &kMessage, 1, static_cast<const void*>(nullptr)), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetTraceLoggerHandle(nullptr), INVALID_PROCESSTRACE_HANDLE);
}

TEST(EtwTextConsumer, RendersKnownFormatsAndRawArgumentsOtherwise) {
    // The sink drops its text because this test calls Render directly.
    platform::etw::TextConsumer text([](const std::string&) {},
                                     {{kMessage, 11, "%s %s(%d): %s 100%% %x %q"}});
    platform::etw::TraceRecord r;
    r.messageGuid = kMessage;
    r.messageNumber = 11;
    r.level = 3;
    // Adds one argument as raw bytes, the form in which a record carries them: text with its
    // terminator, integers with the lowest byte first.
    auto add = [&](std::vector<BYTE> bytes) { r.arguments.push_back(std::move(bytes)); };
    add({'F', 0});
    add({'f', 'n', 0});
    add({0xFE, 0xFF, 0xFF, 0xFF});  // -2
    add({'t', 'x', 't', 0});
    add({0xAB, 0});
    // Level 3 becomes the word WARNING in front. %% uses up no argument, so the bytes AB 00 go to
    // %x and print as ab, and the unknown %q is copied as it stands.
    EXPECT_EQ(text.Render(r), "WARNING F fn(-2): txt 100% ab %q");

    r.messageNumber = 12;
    r.level = 0;
    // No format is known for number 12, so the arguments are printed as hex bytes in memory order,
    // terminators included: 'F', 0 gives 4600. Level 0 adds no word in front.
    EXPECT_EQ(text.Render(r), "message 12: 4600 666e00 feffffff 74787400 ab00");
}

TEST(EtwTextConsumer, StreamSinkWritesOneLinePerRecord) {
    std::ostringstream out;
    // With a stream as the sink, a line end is written after the text of each record, as the
    // expected output shows.
    platform::etw::TextConsumer text(out, {{kMessage, 1, "n=%u"}});
    platform::etw::TraceRecord r;
    r.messageGuid = kMessage;
    r.messageNumber = 1;
    r.arguments = {{5, 0, 0, 0}};
    text.OnRecord(r);
    text.OnRecord(r);
    EXPECT_EQ(out.str(), "n=5\nn=5\n");
}

}  // namespace
