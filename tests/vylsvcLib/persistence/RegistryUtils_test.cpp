#include "persistence/RegistryUtils.h"

#include <gtest/gtest.h>

#include "common/trace_recorder.h"
#include "persistence/ThrownText.h"
#include "platform/testing.h"

namespace {

class RegistryUtilsTest : public ::testing::Test {
protected:
    void SetUp() override { platform::testing::FreshMachine(); }
};

TEST_F(RegistryUtilsTest, ServiceSidIsTheOneDerivedFromTheServiceName) {
    EXPECT_EQ(kVeyralinkServiceSid, platform::ServiceSid(L"VeyralinkService").ToString());
}

TEST_F(RegistryUtilsTest, BuildsOnceTheTwoInheritedEntries) {
    SecurityAttributes security;
    SECURITY_ATTRIBUTES first{}, second{};
    security.getSecurityAttributes(first);
    platform::CurrentMachine().faults().CountCalls("ConvertStringSidToSidW");
    int converts = platform::CurrentMachine().faults().Calls("ConvertStringSidToSidW");
    security.getSecurityAttributes(second);
    EXPECT_EQ(platform::CurrentMachine().faults().Calls("ConvertStringSidToSidW"), converts);
    EXPECT_EQ(first.nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_EQ(first.bInheritHandle, FALSE);
    ASSERT_NE(first.lpSecurityDescriptor, nullptr);
    EXPECT_EQ(first.lpSecurityDescriptor, second.lpSecurityDescriptor);

    auto sd = platform::MakeSelfRelative(first.lpSecurityDescriptor);
    ASSERT_TRUE(sd);
    bool hasDacl = false;
    auto entries = platform::DaclEntries(*sd, &hasDacl);
    ASSERT_TRUE(hasDacl);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].sid.ToString(), L"S-1-1-0");
    EXPECT_EQ(entries[0].mask, KEY_READ);
    EXPECT_EQ(entries[1].sid.ToString(), kVeyralinkServiceSid);
    EXPECT_EQ(entries[1].mask, KEY_ALL_ACCESS);
    for (const auto& e : entries) {
        EXPECT_EQ(e.type, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(e.flags, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE);
    }
}

TEST_F(RegistryUtilsTest, BuildingFailuresCarryTheLastError) {
    const struct {
        const char* fault;
        std::int64_t error;
        std::string text;
    } cases[] = {
        {"ConvertStringSidToSidW", ERROR_INVALID_PARAMETER,
         "Failed to convert str to sid,\terror = 00000057"},
        {"AllocateAndInitializeSid", ERROR_NOT_ENOUGH_MEMORY,
         "Failed to AllocateAndInitialize world ID,\terror = 00000008"},
        {"SetEntriesInAclW", ERROR_NONE_MAPPED, "Failed to create ACL,\terror = 00000534"},
        {"InitializeSecurityDescriptor", ERROR_INVALID_SECURITY_DESCR,
         "Failed to initialize SD,\terror = 0000053a"},
        {"SetSecurityDescriptorDacl", ERROR_INVALID_ACL, "Failed to add ACL to SD,\terror = 00000538"},
    };
    for (const auto& c : cases) {
        platform::testing::FreshMachine().faults().Inject(c.fault, c.error);
        TraceRecorder rec;
        SecurityAttributes security;
        SECURITY_ATTRIBUTES out{};
        EXPECT_EQ(ThrownText([&] { security.getSecurityAttributes(out); }), c.text);
        EXPECT_TRUE(
            rec.Has(TRACE_LEVEL_ERROR, "RegistryUtils", "SecurityAttributes::ThrowSystemError", c.text))
            << rec.Dump();
        EXPECT_EQ(out.lpSecurityDescriptor, nullptr);
    }
    EXPECT_EQ(cases[0].text.size(), 46u);

    platform::testing::FreshMachine().faults().Inject("IsValidSid", 1);
    TraceRecorder rec;
    SecurityAttributes security;
    SECURITY_ATTRIBUTES out{};
    EXPECT_EQ(ThrownText([&] { security.getSecurityAttributes(out); }), "Service SID is invalid");
    EXPECT_TRUE(
        rec.Has(TRACE_LEVEL_ERROR, "RegistryUtils", "SecurityAttributes::getSids", "Service SID is invalid"));
}

TEST_F(RegistryUtilsTest, KeyOwnerWarnsWhenClosingFails) {
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExW(platform::KernelRegistryRoot(), L"SOFTWARE\\Owned", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    TraceRecorder rec;
    platform::CurrentMachine().faults().Inject("RegCloseKey", ERROR_INVALID_HANDLE);
    { HKEY_RAII owner(raw); }
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_WARNING, "RegistryUtils", "HKEY_RAII::~HKEY_RAII", "Failed closing key"));
    { HKEY_RAII owner(raw); }
    EXPECT_EQ(platform::OpenRegistryHandleCount(), 0u);
}

}  // namespace
