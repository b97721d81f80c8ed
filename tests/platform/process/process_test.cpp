#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/errors.h"
#include "platform/security.h"
#include "platform/strings.h"
#include "platform/sysinfo.h"
#include "platform/testing.h"

namespace {

std::wstring ModuleFileName() {
    wchar_t buffer[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return n == 0 ? std::wstring() : std::wstring(buffer, n);
}

TEST(ProgramImages, ModuleFileNameIsTheImageOfTheRunningProgram) {
    platform::testing::FreshMachine();
    namespace pp = platform::process;
    EXPECT_EQ(ModuleFileName(), pp::HostImagePath());
    const std::wstring image = L"C:\\Program Files\\Kelvo\\tool.exe";
    std::wstring seen, user;
    std::vector<std::wstring> args;
    pp::InstallProgramImage(image, [&](int argc, wchar_t** argv) {
        seen = ModuleFileName();
        args.assign(argv, argv + argc);
        user = platform::EffectiveToken()->user.ToString();
        return 7;
    });
    auto userToken =
        platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-1-2-3-1001"), false, false);
    // Names compare without regard to case.
    EXPECT_EQ(pp::RunProgram(L"c:\\program files\\kelvo\\TOOL.EXE", {L"a", L"b c"}, userToken), 7);
    EXPECT_EQ(seen, image);
    EXPECT_EQ(args, (std::vector<std::wstring>{image, L"a", L"b c"}));
    EXPECT_EQ(user, L"S-1-5-21-1-2-3-1001");
    EXPECT_EQ(ModuleFileName(), pp::HostImagePath());  // the scope ended
    EXPECT_EQ(platform::EffectiveToken()->user.ToString(), L"S-1-5-18");

    DWORD pid = pp::StartProgram(image, {L"x"}, nullptr);
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(pp::WaitForProgramExit(pid, 60000), 7);
    EXPECT_EQ(seen, image);
    auto runs = pp::StartedPrograms();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].arguments, std::vector<std::wstring>{L"x"});
    EXPECT_EQ(runs[0].user, L"S-1-5-18");

    EXPECT_EQ(pp::StartProgram(L"C:\\nothing.exe", {}, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(pp::RunProgram(L"C:\\nothing.exe", {}), std::nullopt);
}

TEST(ProgramImages, ModuleFileNameBufferTooSmallIsCutAndReported) {
    platform::testing::FreshMachine();
    platform::process::SetHostImagePath(L"C:\\a\\b.exe");  // 10 characters
    struct Case {
        DWORD size;
        DWORD result;
        DWORD error;
        std::wstring text;
    };
    for (const Case& c :
         {Case{11, 10, 0, L"C:\\a\\b.exe"}, Case{10, 10, ERROR_INSUFFICIENT_BUFFER, L"C:\\a\\b.ex"},
          Case{1, 1, ERROR_INSUFFICIENT_BUFFER, L""}}) {
        SCOPED_TRACE(c.size);
        std::vector<wchar_t> buffer(c.size + 1, L'#');
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), c.size), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(std::wstring(buffer.data()), c.text);
        EXPECT_EQ(buffer[c.size], L'#');  // nothing written past the buffer
    }
    wchar_t one[4];
    int dummy = 0;
    EXPECT_EQ(GetModuleFileNameW(&dummy, one, 4), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(ProgramImages, BareNamesResolveThroughTheWorkingAndSystemDirectories) {
    platform::testing::FreshMachine();
    namespace pp = platform::process;
    auto none = [](int, wchar_t**) { return 0; };
    pp::InstallProgramImage(L"C:\\Windows\\System32\\sc.exe", none);
    pp::InstallProgramImage(L"C:\\App\\Veyralink.exe", none);
    pp::InstallProgramImage(L"C:\\App\\sc.exe", none);
    struct Case {
        const wchar_t* program;
        const wchar_t* dir;
        std::optional<std::wstring> resolved;
    };
    for (const Case& c :
         {Case{L"sc", L"", L"C:\\Windows\\System32\\sc.exe"}, Case{L"sc", L"C:\\App", L"C:\\App\\sc.exe"},
          Case{L"Veyralink.exe", L"C:\\App\\", L"C:\\App\\Veyralink.exe"},
          Case{L"Veyralink.exe", L"", std::nullopt},
          Case{L"C:\\Windows\\System32\\sc.exe", L"C:\\App", L"C:\\Windows\\System32\\sc.exe"},
          Case{L"D:\\sc.exe", L"C:\\App", std::nullopt}, Case{L"", L"C:\\App", std::nullopt}}) {
        SCOPED_TRACE(platform::process::HostImagePath() + L" " + c.program);
        EXPECT_EQ(pp::ResolveProgramPath(c.program, c.dir), c.resolved);
    }
}

TEST(ProgramImages, EachProgramInitialisesComSecurityOnce) {
    platform::testing::FreshMachine();
    namespace pp = platform::process;
    HRESULT first = E_FAIL, second = E_FAIL;
    pp::InstallProgramImage(L"C:\\p.exe", [&](int, wchar_t**) {
        first = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 6, 3, nullptr, 0, nullptr);
        second = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 6, 3, nullptr, 0, nullptr);
        return 0;
    });
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(pp::RunProgram(L"C:\\p.exe", {}), 0);
        EXPECT_EQ(first, S_OK);
        EXPECT_EQ(second, RPC_E_TOO_LATE);
    }
}

}  // namespace

TEST(CommandLines, BlanksSeparateAndQuotesGroup) {
    const struct {
        const wchar_t* line;
        std::vector<std::wstring> args;
    } cases[] = {
        {L"", {}},
        {L"  \t ", {}},
        {L"sc start VeyralinkService", {L"sc", L"start", L"VeyralinkService"}},
        {L"\"C:\\Program Files\\Kelvo\\vylsvc.exe\" install",
         {L"C:\\Program Files\\Kelvo\\vylsvc.exe", L"install"}},
        {L"a\"b c\"d  e", {L"ab cd", L"e"}},
        {L"\"\" x", {L"", L"x"}},
        {L"\"open quote", {L"open quote"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::process::SplitCommandLine(c.line), c.args) << platform::WideToUtf8(c.line);
}
