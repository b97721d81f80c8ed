/*
 * Checks the platform's Windows security calls from the bottom up: SID text and binary forms,
 * access lists built from explicit entries, token queries under impersonation, and finally
 * registry keys that enforce all of these. Most tests call the Win32 functions and compare the
 * results with the platform's own Sid and token helpers. The registry tests share a fixture that
 * builds a two-entry access list, switches the process to a service token and creates the secured
 * keys under it. Other callers are then played by impersonating on the test thread, so work done
 * outside an ImpersonationScope runs as that service.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/testing.h"

namespace {

using platform::Sid;

TEST(Sids, TextFormRoundTripsAndRejectsMalformedText) {
    // The edge cases are 4294967295, the largest 32-bit sub-authority, and an identifier authority
    // above 32 bits, which the text form writes in hexadecimal.
    for (const wchar_t* text : {L"S-1-1-0", L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-80-1-2-3-4-4294967295",
                                L"S-1-0x123456789ABC-7"}) {
        auto sid = Sid::FromString(text);
        ASSERT_TRUE(sid) << text;
        EXPECT_EQ(sid->ToString(), text);
        PSID converted = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(text, &converted));
        EXPECT_TRUE(IsValidSid(converted));
        // A SID takes 8 bytes plus 4 for each sub-authority, so S-1-5-32-544, with two, is 16
        // bytes long.
        EXPECT_EQ(GetLengthSid(converted), sid->bytes().size());
        LPWSTR back = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(converted, &back));
        EXPECT_STREQ(back, text);
        LocalFree(back);
        LocalFree(converted);
    }
    // The bad texts include a missing authority, a wrong revision, empty and negative parts,
    // 4294967296, which is one more than 32 bits hold, and 16 sub-authorities where 15 is the
    // limit.
    for (const wchar_t* bad : {L"", L"S-1", L"S-2-5-18", L"S-1-5-", L"S-1-5-x", L"S-1-5--1", L"X-1-5-18",
                               L"S-1-5-4294967296", L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
        EXPECT_FALSE(Sid::FromString(bad)) << bad;
        PSID sid = nullptr;
        // Cleared on each pass, so the error left by the previous text cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(ConvertStringSidToSidW(bad, &sid)) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    }
}

TEST(Sids, WellKnownAndServiceSids) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    // In and out: the capacity of the buffer before the call, the length of the SID after it.
    DWORD size = sizeof(buffer);
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buffer, &size));
    EXPECT_EQ(Sid::FromPsid(buffer).ToString(), L"S-1-5-32-544");
    EXPECT_EQ(Sid::WellKnown(WinLocalSystemSid).ToString(), L"S-1-5-18");
    PSID world = nullptr;
    // The count of 1 means only SECURITY_WORLD_RID is used and the seven zeros after it are
    // ignored. A SID allocated this way is released with FreeSid, not LocalFree.
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0,
                                         0, 0, &world));
    EXPECT_EQ(Sid::FromPsid(world).ToString(), L"S-1-1-0");
    FreeSid(world);
    // The per-service SID as the system derives it (a published value), independent of case.
    EXPECT_EQ(platform::ServiceSid(L"TrustedInstaller").ToString(),
              L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
    EXPECT_EQ(platform::ServiceSid(L"trustedinstaller"), platform::ServiceSid(L"TRUSTEDINSTALLER"));
}

TEST(Acls, SetEntriesPutsDenyFirstAndReplacesOnSet) {
    Sid world = Sid::WellKnown(WinWorldSid);
    Sid users = Sid::WellKnown(WinBuiltinUsersSid);
    EXPLICIT_ACCESS_W entries[3] = {};
    // The entries are passed as allow, deny, allow. The resulting list is expected as deny for
    // users, allow for world, allow for the service, so the two allow entries keep their order.
    entries[0] = {KEY_READ,
                  SET_ACCESS,
                  SUB_CONTAINERS_AND_OBJECTS_INHERIT,
                  {nullptr, NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_WELL_KNOWN_GROUP,
                   static_cast<LPWSTR>(world.get())}};
    entries[1] = {
        KEY_SET_VALUE,
        DENY_ACCESS,
        NO_INHERITANCE,
        {nullptr, NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_GROUP, static_cast<LPWSTR>(users.get())}};
    // This trustee is given by name; the call has to resolve it to the same SID that ServiceSid
    // derives, which is checked on the last entry.
    entries[2] = {KEY_ALL_ACCESS,
                  SET_ACCESS,
                  NO_INHERITANCE,
                  {nullptr, NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_NAME, TRUSTEE_IS_USER,
                   const_cast<LPWSTR>(L"NT SERVICE\\Example")}};
    PACL acl = nullptr;
    ASSERT_EQ(SetEntriesInAclW(3, entries, nullptr, &acl), ERROR_SUCCESS);
    ASSERT_TRUE(IsValidAcl(acl));
    ASSERT_EQ(acl->AceCount, 3);
    LPVOID ace = nullptr;
    ASSERT_TRUE(GetAce(acl, 0, &ace));
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_DENIED_ACE_TYPE);
    ASSERT_TRUE(GetAce(acl, 1, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // SUB_CONTAINERS_AND_OBJECTS_INHERIT in the request turns into these two flags on the entry.
    EXPECT_EQ(allowed->Header.AceFlags, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE);
    EXPECT_EQ(allowed->Mask, KEY_READ);
    ASSERT_TRUE(GetAce(acl, 2, &ace));
    // The SID is stored inside the entry, starting at SidStart, so the address of that field
    // serves as a PSID.
    EXPECT_EQ(Sid::FromPsid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart),
              platform::ServiceSid(L"Example"));

    // SET on an existing trustee replaces its entries.
    EXPLICIT_ACCESS_W again = entries[0];
    again.grfAccessPermissions = KEY_ALL_ACCESS;
    PACL replaced = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &again, acl, &replaced), ERROR_SUCCESS);
    // The old world entry goes and the new one comes in, 3 - 1 + 1 = 3; an entry that was merely
    // added would make 4.
    EXPECT_EQ(replaced->AceCount, 3);
    // The merge produces a new list and leaves the old one alone, so both are freed.
    LocalFree(replaced);
    LocalFree(acl);

    EXPLICIT_ACCESS_W unknown = entries[2];
    unknown.Trustee.ptstrName = const_cast<LPWSTR>(L"Nobody\\Here");
    EXPECT_EQ(SetEntriesInAclW(1, &unknown, nullptr, &acl), ERROR_NONE_MAPPED);
    // The entry passed next is one that worked above, so the failure can only come from the
    // injected fault.
    platform::testing::FreshMachine().faults().Inject("SetEntriesInAclW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(SetEntriesInAclW(1, entries, nullptr, &acl), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(Tokens, InformationMembershipAndImpersonation) {
    platform::testing::FreshMachine();
    HANDLE h = nullptr;
    // Without impersonation a thread has no token of its own; the call fails rather than falling
    // back to the process token.
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &h));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);

    Sid alice = *Sid::FromString(L"S-1-5-21-1-2-3-1001");
    // The middle row is an administrator who is not elevated: the token does not count as a member
    // of Administrators, so both expectations are false.
    struct Case {
        bool administrator, elevated, expectAdmin, expectElevated;
    } cases[] = {{false, false, false, false}, {true, false, false, false}, {true, true, true, true}};
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD adminsSize = sizeof(admins);
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize));
    for (const auto& c : cases) {
        // Lives until the end of the pass, so the token opened and the membership checked below
        // belong to this row, and the next row starts after it is undone.
        platform::ImpersonationScope scope(platform::MakeImpersonationToken(
            platform::MakeUserToken(alice, c.administrator, c.elevated), SecurityImpersonation));
        ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &h));
        TOKEN_ELEVATION elevation{};
        DWORD returned = 0;
        ASSERT_TRUE(GetTokenInformation(h, TokenElevation, &elevation, sizeof(elevation), &returned));
        EXPECT_EQ(elevation.TokenIsElevated != 0, c.expectElevated);
        SECURITY_IMPERSONATION_LEVEL level{};
        ASSERT_TRUE(GetTokenInformation(h, TokenImpersonationLevel, &level, sizeof(level), &returned));
        EXPECT_EQ(level, SecurityImpersonation);
        // The first call passes no buffer and fails on purpose, to learn the required size in
        // returned.
        EXPECT_FALSE(GetTokenInformation(h, TokenUser, nullptr, 0, &returned));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> user(returned);
        ASSERT_TRUE(GetTokenInformation(h, TokenUser, user.data(), returned, &returned));
        TOKEN_USER tu;
        // TOKEN_USER holds a pointer to a SID placed later in the same buffer, so user must stay
        // alive while tu is read.
        std::memcpy(&tu, user.data(), sizeof(tu));
        EXPECT_EQ(Sid::FromPsid(tu.User.Sid), alice);
        CloseHandle(h);
        BOOL member = TRUE;
        // A null token means the one the calling thread currently acts under, here the
        // impersonated one.
        ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
        EXPECT_EQ(member != FALSE, c.expectAdmin);
    }
    // Reverted: the process token (LocalSystem) again.
    EXPECT_EQ(platform::EffectiveToken()->user, Sid::WellKnown(WinLocalSystemSid));
    // Starts as FALSE, the opposite of the expected answer, so a call that wrote nothing would be
    // noticed.
    BOOL member = FALSE;
    ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
    EXPECT_TRUE(member);

    // A new machine starts without impersonation even on a thread that did not revert.
    platform::SetCurrentThreadToken(platform::MakeUserToken(alice, false, false));
    platform::testing::FreshMachine();
    EXPECT_EQ(platform::CurrentThreadToken(), nullptr);
}

// Keys with an explicit list: everyone reads, only the named service writes; subkeys made later
// carry the same entries as inherited ones.
class KeySecurityTest : public ::testing::Test {
protected:
    // The order matters: the access list comes first, then SYSTEM is created with the machine's
    // default security, and only then does the process take the service token under which the
    // secured keys are made.
    void SetUp() override {
        platform::testing::FreshMachine();
        service = platform::ServiceSid(L"Example");
        world = Sid::WellKnown(WinWorldSid);
        EXPLICIT_ACCESS_W entries[2] = {};
        entries[0] = {KEY_READ,
                      SET_ACCESS,
                      SUB_CONTAINERS_AND_OBJECTS_INHERIT,
                      {nullptr, NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_WELL_KNOWN_GROUP,
                       static_cast<LPWSTR>(world.get())}};
        entries[1] = {KEY_ALL_ACCESS,
                      SET_ACCESS,
                      SUB_CONTAINERS_AND_OBJECTS_INHERIT,
                      {nullptr, NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_USER,
                       static_cast<LPWSTR>(service.get())}};
        ASSERT_EQ(SetEntriesInAclW(2, entries, nullptr, &acl), ERROR_SUCCESS);
        ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
        // The descriptor stores a pointer to acl and not a copy, so the list must outlive every
        // use of sd; TearDown frees it.
        ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
        HKEY system = nullptr;
        ASSERT_EQ(RegCreateKeyExW(platform::KernelRegistryRoot(), L"SYSTEM", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &system, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(system);
        // Stays in force for the test body: calls made without impersonation act as the Example
        // service, which has full access to the secured keys.
        platform::SetProcessToken(platform::MakeServiceToken(L"Example", true));
        SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
        HKEY h = nullptr;
        // One call creates both missing levels, Secured and Settings. The tests expect the access
        // list on each of them, not only on the last.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Secured\\Settings", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, &sa, &h, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(h);
    }
    void TearDown() override { LocalFree(acl); }

    // Opens the key as the given token and returns the result code. The handle is closed before
    // impersonation ends, so nothing stays open between checks.
    LSTATUS OpenAs(const platform::TokenPtr& token, const wchar_t* path, REGSAM access) {
        platform::ImpersonationScope scope(platform::MakeImpersonationToken(token, SecurityImpersonation));
        HKEY h = nullptr;
        LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, &h);
        if (h) RegCloseKey(h);
        return rc;
    }

    Sid service, world;
    PACL acl = nullptr;
    SECURITY_DESCRIPTOR sd{};
};

TEST_F(KeySecurityTest, EveryoneReadsOnlyTheServiceWrites) {
    Sid alice = *Sid::FromString(L"S-1-5-21-1-2-3-1001");
    // Everyone gets KEY_READ through the world entry. LocalSystem and an elevated administrator
    // are refused writing too, because no entry in the list names them.
    struct Case {
        const char* who;
        platform::TokenPtr token;
        LSTATUS read, write;
    } cases[] = {
        {"service", platform::MakeServiceToken(L"Example", true), ERROR_SUCCESS, ERROR_SUCCESS},
        {"other service", platform::MakeServiceToken(L"Other", true), ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {"LocalSystem", platform::MakeLocalSystemToken(), ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {"elevated admin", platform::MakeUserToken(alice, true, true), ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {"user", platform::MakeUserToken(alice, false, false), ERROR_SUCCESS, ERROR_ACCESS_DENIED},
    };
    // Five tokens, two paths and two kinds of access make 20 opens.
    for (const auto& c : cases) {
        for (const wchar_t* path : {L"SYSTEM\\Secured", L"SYSTEM\\Secured\\Settings"}) {
            EXPECT_EQ(OpenAs(c.token, path, KEY_READ), c.read) << c.who;
            EXPECT_EQ(OpenAs(c.token, path, KEY_SET_VALUE), c.write) << c.who;
        }
    }
    // The parent's other keys keep the machine's defaults: users read, administrators write.
    EXPECT_EQ(OpenAs(platform::MakeUserToken(alice, false, false), L"SYSTEM", KEY_SET_VALUE),
              ERROR_ACCESS_DENIED);
    // Being an administrator is not enough without elevation; the same user succeeds in the next
    // check once elevated.
    EXPECT_EQ(OpenAs(platform::MakeUserToken(alice, true, false), L"SYSTEM", KEY_SET_VALUE),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenAs(platform::MakeUserToken(alice, true, true), L"SYSTEM", KEY_SET_VALUE), ERROR_SUCCESS);
    // An identification-level token cannot open objects.
    platform::ImpersonationScope scope(platform::MakeImpersonationToken(
        platform::MakeUserToken(alice, false, false), SecurityIdentification));
    HKEY h = nullptr;
    // The world entry would let this user read, so the refusal comes from the impersonation level
    // and not from the access list.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Secured", 0, KEY_READ, &h),
              ERROR_BAD_IMPERSONATION_LEVEL);
}

// LocalSystem creates a key whose list gives it only the world's read access. The creating handle
// still carries the full access requested, and the limit applies from the next open on.
TEST_F(KeySecurityTest, TheCreatorHoldsWhatItAskedForUntilItReopens) {
    platform::ImpersonationScope as(
        platform::MakeImpersonationToken(platform::MakeLocalSystemToken(), SecurityImpersonation));
    SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
    HKEY h = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\ByAdmin\\Settings", 0, nullptr, 0, KEY_ALL_ACCESS,
                              &sa, &h, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    DWORD v = 1;
    // Succeeds because rights are settled when the handle is obtained and not checked against the
    // list again on each write.
    EXPECT_EQ(RegSetValueExW(h, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v)),
              ERROR_SUCCESS);
    RegCloseKey(h);
    h = nullptr;
    // The key exists now, so the same call opens it, and KEY_ALL_ACCESS is checked against the
    // list.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\ByAdmin\\Settings", 0, nullptr, 0, KEY_ALL_ACCESS,
                              &sa, &h, &disposition),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenAs(platform::MakeLocalSystemToken(), L"SYSTEM\\ByAdmin\\Settings", KEY_READ),
              ERROR_SUCCESS);
}

TEST_F(KeySecurityTest, SubkeysInheritTheTwoEntries) {
    HKEY h = nullptr;
    // No security attributes are passed, so the new key's list comes from its parent. The process
    // token is the service, whose entry allows creating subkeys.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Secured\\Settings\\Later", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    // The size query reports the short buffer through its return value, as registry functions do,
    // and not through GetLastError.
    ASSERT_EQ(RegGetKeySecurity(h, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, nullptr, &size),
              ERROR_INSUFFICIENT_BUFFER);
    platform::SecurityDescriptorBytes bytes(size);
    ASSERT_EQ(
        RegGetKeySecurity(h, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, bytes.data(), &size),
        ERROR_SUCCESS);
    RegCloseKey(h);
    bool hasDacl = false;
    auto entries = platform::DaclEntries(bytes, &hasDacl);
    ASSERT_TRUE(hasDacl);
    ASSERT_EQ(entries.size(), 2u);
    // The entries come in the order SetUp gave them: world first, then the service.
    EXPECT_EQ(entries[0].sid, world);
    EXPECT_EQ(entries[0].mask, KEY_READ);
    EXPECT_EQ(entries[1].sid, service);
    EXPECT_EQ(entries[1].mask, KEY_ALL_ACCESS);
    // INHERITED_ACE marks the entries as coming from the parent, while the two inherit flags
    // remain so that keys further down receive them as well.
    for (const auto& e : entries)
        EXPECT_EQ(e.flags, INHERITED_ACE | CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE);
    // LocalSystem's objects belong to the Administrators group.
    EXPECT_EQ(platform::DescriptorOwner(bytes), Sid::WellKnown(WinBuiltinAdministratorsSid));

    // Re-securing needs WRITE_DAC: the owner has it, a plain user does not.
    Sid alice = *Sid::FromString(L"S-1-5-21-1-2-3-1001");
    // The list gives this user only read access; WRITE_DAC comes from ownership, since the
    // elevated token belongs to Administrators, the owning group.
    EXPECT_EQ(OpenAs(platform::MakeUserToken(alice, true, true), L"SYSTEM\\Secured", WRITE_DAC),
              ERROR_SUCCESS);
    EXPECT_EQ(OpenAs(platform::MakeUserToken(alice, false, false), L"SYSTEM\\Secured", WRITE_DAC),
              ERROR_ACCESS_DENIED);
    // Opened as the service, whose KEY_ALL_ACCESS entry includes WRITE_DAC.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Secured", 0, WRITE_DAC, &h), ERROR_SUCCESS);
    EXPECT_EQ(RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);
    // The service's entry would allow setting values, but a handle carries only the access it was
    // opened with.
    EXPECT_EQ(RegSetValueExW(h, L"x", 0, REG_DWORD, nullptr, 0), ERROR_ACCESS_DENIED);  // WRITE_DAC only
    RegCloseKey(h);
}

}  // namespace
