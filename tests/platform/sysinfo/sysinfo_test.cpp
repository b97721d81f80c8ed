#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/testing.h"

namespace {

TEST(SystemInformation, Directories) {
    platform::testing::FreshMachine();
    wchar_t buffer[MAX_PATH];
    EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 19u);
    EXPECT_EQ(std::wstring(buffer), L"C:\\Windows\\System32");
    EXPECT_EQ(GetWindowsDirectoryW(buffer, 10), 11u);
    EXPECT_EQ(GetSystemDirectoryW(buffer, 19), 20u);  // no room for the terminator: the size needed
}

struct ComputerNameCase {
    const wchar_t* machineName;
    DWORD bufferSize;
    BOOL result;
    DWORD size;  // after the call
    DWORD lastError;
    const wchar_t* name;
};

TEST(SystemInformation, ComputerNameFollowsTheBufferRule) {
    const ComputerNameCase cases[] = {
        {L"VYL-PC", 16, TRUE, 6, 0, L"VYL-PC"},
        {L"ABCDEFGHIJKLMNO", 16, TRUE, 15, 0, L"ABCDEFGHIJKLMNO"},        // 15 characters fit whole
        {L"ABCDEFGHIJKLMNO", 15, FALSE, 16, ERROR_BUFFER_OVERFLOW, L""},  // no room for the terminator
        {L"VYL-PC", 0, FALSE, 7, ERROR_BUFFER_OVERFLOW, L""},
        {L"workstation-seventeen", 16, TRUE, 15, 0, L"WORKSTATION-SEV"},  // NetBIOS: cut to 15, upper case
        {L"build7.lab.example", 16, TRUE, 6, 0, L"BUILD7"},               // first label only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.machineName << " / " << c.bufferSize);
        platform::testing::FreshMachine();
        platform::CurrentMachine().SetComputerName(c.machineName);
        wchar_t buffer[32] = {};
        DWORD size = c.bufferSize;
        SetLastError(0);
        EXPECT_EQ(GetComputerNameW(buffer, &size), c.result);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(GetLastError(), c.lastError);
        if (c.result) {
            EXPECT_EQ(std::wstring(buffer), c.name);
        }
    }
}

TEST(SystemInformation, ComputerNameFailures) {
    platform::testing::FreshMachine();
    wchar_t buffer[16];
    EXPECT_FALSE(GetComputerNameW(buffer, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    platform::CurrentMachine().faults().Inject("GetComputerNameW", ERROR_NOT_ENOUGH_MEMORY);
    DWORD size = 16;
    EXPECT_FALSE(GetComputerNameW(buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
