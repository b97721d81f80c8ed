#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
