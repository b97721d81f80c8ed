#include "platform/fileapi.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/owner_only_file.h"
#include "platform/errors.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/testing.h"

namespace {

std::string Read(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<" + std::to_string(GetLastError()) + ">";
    char buffer[256];
    DWORD n = 0;
    ReadFile(h, buffer, sizeof(buffer), &n, nullptr);
    CloseHandle(h);
    return std::string(buffer, n);
}

bool Write(const std::wstring& path, DWORD disposition, const std::string& text,
           SECURITY_ATTRIBUTES* sa = nullptr, DWORD flags = 0) {
    return testfiles::WriteWholeFile(path, disposition, text, sa, flags);
}

TEST(MachineFiles, TempPathAndTheDiskOfAnInMemoryMachine) {
    platform::testing::FreshMachine();
    wchar_t buffer[64];
    EXPECT_EQ(GetTempPathW(64, buffer), 16u);
    EXPECT_EQ(std::wstring(buffer), L"C:\\Windows\\Temp\\");
    EXPECT_EQ(GetTempPathW(16, buffer), 17u);  // the size needed, terminator included
    ASSERT_TRUE(Write(L"C:\\Windows\\Temp\\a.txt", CREATE_NEW, "one"));
    EXPECT_EQ(Read(L"c:\\WINDOWS\\temp\\A.TXT"), "one");  // names compare without case
    auto host = platform::files::HostPath(L"C:\\Windows\\Temp\\a.txt");
    ASSERT_TRUE(host);
    ASSERT_TRUE(std::filesystem::exists(*host));
    platform::testing::FreshMachine();
    EXPECT_FALSE(std::filesystem::exists(*host));  // the disk went with its machine
    EXPECT_EQ(Read(L"C:\\Windows\\Temp\\a.txt"), "<3>");
}

// The owner and the access list a file got when it was created, as GetSecurityInfo reads them back.
struct FileSecurity {
    std::wstring owner;
    std::vector<std::wstring> allowed;  // the SIDs of the DACL's allowed entries, in order
    bool operator==(const FileSecurity&) const = default;
};

std::optional<FileSecurity> SecurityOf(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                               &owner, nullptr, &dacl, nullptr, &sd);
    CloseHandle(h);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    FileSecurity out{platform::Sid::FromPsid(owner).ToString(), {}};
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        GetAce(dacl, i, &ace);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE)
            out.allowed.push_back(platform::Sid::FromPsid(&allowed->SidStart).ToString());
    }
    LocalFree(sd);
    return out;
}

TEST(MachineFiles, FilesKeepTheOwnerAndAccessListOfTheirCreation) {
    const auto dir = std::filesystem::temp_directory_path() / ("vyl-files-sd-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    platform::testing::FreshMachine(dir);
    wchar_t temp[64];
    GetTempPathW(64, temp);
    const std::wstring folder(temp);
    const auto user = *platform::Sid::FromString(L"S-1-5-21-7-7-7-1001");
    PSID administrators = nullptr;
    ConvertStringSidToSidW(L"S-1-5-32-544", &administrators);
    testfiles::OwnerOnlyDescriptor ownerOnlyDescriptor;
    SECURITY_DESCRIPTOR& ownerOnly = ownerOnlyDescriptor.descriptor();
    SECURITY_DESCRIPTOR claimsAdministrators = ownerOnly;
    SetSecurityDescriptorOwner(&claimsAdministrators, administrators, FALSE);
    SECURITY_ATTRIBUTES ownerOnlySa{sizeof(SECURITY_ATTRIBUTES), &ownerOnly, FALSE};
    SECURITY_ATTRIBUTES claimsSa{sizeof(SECURITY_ATTRIBUTES), &claimsAdministrators, FALSE};

    struct Case {
        const char* name;
        platform::TokenPtr creator;  // nullptr: the process (LocalSystem)
        SECURITY_ATTRIBUTES* sa;
        bool created;
        FileSecurity security;
    } cases[] = {
        {"system, owner only", nullptr, &ownerOnlySa, true, {L"S-1-5-32-544", {L"S-1-3-4"}}},
        {"system, folder's entries", nullptr, nullptr, true, {L"S-1-5-32-544", {L"S-1-1-0"}}},
        {"user, owner only",
         platform::MakeUserToken(user, false, false),
         &ownerOnlySa,
         true,
         {user.ToString(), {L"S-1-3-4"}}},
        {"user naming the administrators as owner",
         platform::MakeUserToken(user, false, false),
         &claimsSa,
         false,
         {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = folder + L"f" + std::to_wstring(n++);
        {
            std::optional<platform::ImpersonationScope> as;
            if (c.creator) as.emplace(c.creator);
            EXPECT_EQ(Write(path, CREATE_NEW, "x", c.sa), c.created);
            if (!c.created) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_OWNER));
            }
        }
        if (!c.created) continue;
        EXPECT_EQ(SecurityOf(path), c.security);
        // Rewriting the file, by whoever, keeps what it got at its creation.
        ASSERT_TRUE(Write(path, CREATE_ALWAYS, "y"));
        EXPECT_EQ(SecurityOf(path), c.security);
    }
    // The descriptors persist with the disk; a deleted file's goes with it.
    platform::testing::FreshMachine(dir);
    EXPECT_EQ(SecurityOf(folder + L"f0"), cases[0].security);
    ASSERT_TRUE(DeleteFileW((folder + L"f0").c_str()));
    ASSERT_TRUE(Write(folder + L"f0", CREATE_NEW, "z"));
    EXPECT_EQ(SecurityOf(folder + L"f0"), cases[1].security);
    LocalFree(administrators);
    platform::testing::FreshMachine();
    std::filesystem::remove_all(dir);
}

TEST(MachineFiles, TheDiskOfAStateDirectoryPersists) {
    auto dir = std::filesystem::temp_directory_path() / ("vyl-files-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    platform::testing::FreshMachine(dir);
    wchar_t temp[64];
    GetTempPathW(64, temp);
    ASSERT_TRUE(Write(std::wstring(temp) + L"kept.txt", CREATE_NEW, "kept"));
    platform::testing::FreshMachine(dir);
    EXPECT_EQ(Read(std::wstring(temp) + L"kept.txt"), "kept");
    EXPECT_TRUE(std::filesystem::exists(dir / "disk"));
    platform::testing::FreshMachine();
    std::filesystem::remove_all(dir);
}

TEST(MachineFiles, CreationDispositionsLinksAndNames) {
    platform::testing::FreshMachine();
    wchar_t temp[64];
    GetTempPathW(64, temp);
    const std::wstring file = std::wstring(temp) + L"f.txt";
    const std::wstring link = std::wstring(temp) + L"link.txt";
    ASSERT_TRUE(Write(file, CREATE_NEW, "first"));
    EXPECT_FALSE(Write(file, CREATE_NEW, "second"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_TRUE(Write(file, CREATE_ALWAYS, "third"));
    EXPECT_EQ(Read(file), "third");
    EXPECT_FALSE(Write(std::wstring(temp) + L"none.txt", OPEN_EXISTING, "x"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(Write(std::wstring(temp) + L"nodir\\x.txt", CREATE_NEW, "x"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    std::filesystem::create_symlink(*platform::files::HostPath(file), *platform::files::HostPath(link));
    EXPECT_EQ(GetFileAttributesW(link.c_str()), FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(GetFileAttributesW(file.c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesW(temp), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(Write(link, CREATE_NEW, "x"));  // never through a link
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(Read(link), "third");  // followed without the flag
    EXPECT_EQ(CreateFileW(link.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_CANT_ACCESS_FILE);
    EXPECT_TRUE(DeleteFileW(link.c_str()));  // the link, not its target
    EXPECT_EQ(Read(file), "third");

    for (const wchar_t* bad :
         {L"relative.txt", L"C:\\Windows\\..\\..\\escape.txt", L"C:\\a\\.\\b", L"1:\\x", L"C:\\a?b"}) {
        SCOPED_TRACE(std::wstring(bad));
        EXPECT_FALSE(Write(bad, CREATE_ALWAYS, "x"));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    EXPECT_FALSE(DeleteFileW(temp));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(MachineFiles, ExplicitSecurityMakesAnOwnerOnlyFile) {
    platform::testing::FreshMachine();
    wchar_t temp[64];
    GetTempPathW(64, temp);
    SECURITY_DESCRIPTOR sd{};
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
    ASSERT_TRUE(Write(std::wstring(temp) + L"private", CREATE_NEW, "p", &sa));
    ASSERT_TRUE(Write(std::wstring(temp) + L"plain", CREATE_NEW, "p"));
    struct stat st {};
    ASSERT_EQ(::stat(platform::files::HostPath(std::wstring(temp) + L"private")->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_mode & 0600, 0600u);
}

}  // namespace
