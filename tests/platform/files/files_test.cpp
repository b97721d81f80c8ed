#include "platform/fileapi.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, sa, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
    CloseHandle(h);
    return ok;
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
