// Modules by name, message texts from a module's table and the system's, and the COM error type.
#include <gtest/gtest.h>

#include <string>

#include "platform/comdef.h"
#include "platform/module.h"
#include "platform/security.h"
#include "platform/testing.h"
#include "platform/wmi_codes.h"

namespace {

constexpr DWORD kWbemAndSystem =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE;

// The text FormatMessageW allocates, or "<none>" with the last error.
std::wstring Text(DWORD flags, HMODULE module, DWORD id, DWORD* error = nullptr, DWORD language = 0x400) {
    LPWSTR buffer = nullptr;
    SetLastError(0);
    DWORD n = FormatMessageW(flags, module, id, language, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (error) *error = GetLastError();
    if (n == 0) return L"<none>";
    std::wstring s(buffer, n);
    EXPECT_EQ(s.size(), std::wcslen(buffer));
    LocalFree(buffer);
    return s;
}

TEST(Module, LoadAndFreeCountLoads) {
    platform::testing::FreshMachine();
    HMODULE a = LoadLibraryW(L"WMIUTILS.DLL");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(LoadLibraryW(L"C:\\Windows\\System32\\wbem\\wmiutils.dll"), a);
    EXPECT_EQ(LoadLibraryW(L"wmiutils"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_EQ(Text(kWbemAndSystem, a, 0x80041003u), L"Access denied \r\n");  // still loaded once
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_FALSE(FreeLibrary(a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    DWORD error = 0;
    EXPECT_EQ(Text(kWbemAndSystem, a, 0x80041003u, &error), L"<none>");
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&error)));

    platform::CurrentMachine().faults().Inject("LoadLibraryW", ERROR_ACCESS_DENIED, 1, L"wmiutils.dll");
    EXPECT_EQ(LoadLibraryW(L"wmiutils.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(Module, MessageTextsBySource) {
    platform::testing::FreshMachine();
    HMODULE m = LoadLibraryW(L"wmiutils.dll");
    ASSERT_NE(m, nullptr);
    struct Case {
        DWORD flags;
        HMODULE module;
        DWORD id;
        std::wstring text;  // "<none>" when no table has one
        DWORD error;
    };
    const Case cases[] = {
        {kWbemAndSystem, m, 0x80041002u, L"Not found \r\n", 0},
        {kWbemAndSystem, m, 0x80041064u, L"User credentials cannot be used for local connections \r\n", 0},
        {kWbemAndSystem, m, 0x000006BAu, L"The RPC server is unavailable.\r\n", 0},  // the system's
        {kWbemAndSystem, m, 0x800706BAu, L"The RPC server is unavailable.\r\n", 0},  // as HRESULT
        {kWbemAndSystem, m, 0xC0001C8Au, L"<none>", ERROR_MR_MID_NOT_FOUND},
        {kWbemAndSystem, m, 0xC0001C8Cu, L"<none>", ERROR_MR_MID_NOT_FOUND},
        {kWbemAndSystem, m, 0xC0001C3Cu, L"<none>", ERROR_MR_MID_NOT_FOUND},
        {kWbemAndSystem, m, 1u, L"<none>", ERROR_MR_MID_NOT_FOUND},
        // Only the tables asked for are searched.
        {FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x80041002u, L"<none>",
         ERROR_MR_MID_NOT_FOUND},
        {FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE, m, 5u, L"<none>",
         ERROR_MR_MID_NOT_FOUND},
        {FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
         5u, L"Access is denied.\r\n", 0},
        {FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING, nullptr, 5u, L"<none>",
         ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        DWORD error = 0;
        EXPECT_EQ(Text(c.flags, c.module, c.id, &error), c.text) << std::hex << c.id;
        if (c.text == L"<none>") {
            EXPECT_EQ(error, c.error) << std::hex << c.id;
        }
    }
    DWORD error = 0;
    EXPECT_EQ(Text(kWbemAndSystem, m, 0x80041002u, &error, 0x407), L"<none>");
    EXPECT_EQ(error, ERROR_RESOURCE_LANG_NOT_FOUND);

    // Into the caller's buffer: the text and its terminator must fit.
    wchar_t small[12];
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, m, 0x80041002u, 0, small, 12, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    wchar_t fits[13];
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, m, 0x80041002u, 0, fits, 13, nullptr), 12u);
    EXPECT_EQ(std::wstring(fits), L"Not found \r\n");
    FreeLibrary(m);
}

TEST(ComError, CodeAndMessage) {
    platform::testing::FreshMachine();
    struct Case {
        HRESULT hr;
        std::wstring message;
        WORD wcode;
    };
    const Case cases[] = {
        {E_ACCESSDENIED, L"Access is denied.", 0},
        {DISP_E_TYPEMISMATCH, L"Type mismatch.", 0},
        {WBEM_E_NOT_FOUND, L"IDispatch error #3586", 0xE02},  // no system text of its own
        {static_cast<HRESULT>(0x80990001u), L"Unknown error 0x80990001", 0},
    };
    for (const auto& c : cases) {
        try {
            _com_util::CheckError(c.hr);
            ADD_FAILURE() << "no throw for " << std::hex << c.hr;
        } catch (const _com_error& e) {
            EXPECT_EQ(e.Error(), c.hr);
            EXPECT_EQ(e.WCode(), c.wcode);
            EXPECT_EQ(std::wstring(e.ErrorMessage()), c.message);
            _com_error copy = e;
            EXPECT_EQ(std::wstring(copy.ErrorMessage()), c.message);
        }
    }
    EXPECT_NO_THROW(_com_util::CheckError(S_FALSE));
    // Not a standard exception: handlers that tell those apart see it as an unknown one.
    bool standard = false;
    try {
        _com_issue_error(E_FAIL);
    } catch (const std::exception&) {
        standard = true;
    } catch (...) {
    }
    EXPECT_FALSE(standard);
}

}  // namespace
