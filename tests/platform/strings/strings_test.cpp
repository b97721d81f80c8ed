#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/strings.h"

namespace {

TEST(Strings, Utf8RoundTripsEveryPlane) {
    // The characters need one, two, two, three, four and one bytes in UTF-8, so every sequence
    // length is crossed in a single string.
    std::wstring text = L"A\u00e9\u0100\u20ac\U0001F600z";
    std::string utf8 = platform::WideToUtf8(text);
    EXPECT_EQ(utf8, "A\xC3\xA9\xC4\x80\xE2\x82\xAC\xF0\x9F\x98\x80z");
    EXPECT_EQ(platform::Utf8ToWide(utf8), text);
}

TEST(Strings, InvalidInputBecomesReplacement) {
    struct Case {
        std::string in;
        std::wstring out;
    } cases[] = {
        {"\x80", L"\uFFFD"},              // lone continuation byte
        {"a\xC3", L"a\uFFFD"},            // truncated sequence at the end
        {"\xC0\xAF", L"\uFFFD\uFFFD"},    // overlong form
        {"\xED\xA0\x80", L"\uFFFD"},      // encoded surrogate
        {"\xF4\x90\x80\x80", L"\uFFFD"},  // above U+10FFFF
        {"\xE2\x82x", L"\uFFFDx"},        // broken in the middle, next char kept
    };
    for (const auto& c : cases) EXPECT_EQ(platform::Utf8ToWide(c.in), c.out) << c.in.size();
    EXPECT_EQ(platform::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(Strings, Utf16LE) {
    std::wstring text = L"A\U0001F600";
    auto bytes = platform::WideToUtf16LE(text);
    // U+1F600 less 0x10000 is 0xF600: the top ten bits 0x3D give 0xD83D, the low ten 0x200 give
    // 0xDE00, each stored low byte first.
    std::vector<std::uint8_t> expected = {0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(platform::Utf16LEToWide(bytes.data(), bytes.size()), text);
    // A lone high surrogate and an odd trailing byte are replaced, never read past.
    std::uint8_t bad[] = {0x00, 0xD8, 0x41, 0x00, 0x42};
    EXPECT_EQ(platform::Utf16LEToWide(bad, sizeof bad), L"\uFFFDA\uFFFD");
    EXPECT_EQ(platform::Utf16LEToWide(nullptr, 4), L"");
}

TEST(Strings, WideCharToMultiByteSizing) {
    const wchar_t* text = L"\u00e9t\u00e9";
    int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(needed, 6);  // 5 bytes and the terminator
    char small[3];
    // Three bytes would hold the first two characters, yet the call reports 0 rather than a
    // partial count.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, small, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    char buf[6];
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, 6, nullptr, nullptr), 6);
    EXPECT_STREQ(buf, "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 0, nullptr, 0, nullptr, nullptr), 0);
    wchar_t wide[8];
    // Three characters and the terminator, read from the buffer the ASSERT above proved was
    // filled.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, buf, -1, wide, 8), 4);
    EXPECT_STREQ(wide, text);
}

TEST(Strings, CaseInsensitiveComparisonFoldsAsciiOnly) {
    EXPECT_EQ(lstrcmpiW(L"Install", L"iNSTALL"), 0);
    EXPECT_EQ(_wcsicmp(L"ScheduleTasks", L"scheduletasks"), 0);
    EXPECT_LT(lstrcmpiW(L"abc", L"abd"), 0);
    EXPECT_GT(lstrcmpiW(L"abcd", L"ABC"), 0);
    EXPECT_NE(lstrcmpiW(L"\u00e9", L"\u00c9"), 0);  // no folding beyond ASCII
    // Null equals null and sorts before the empty string.
    EXPECT_EQ(lstrcmpiW(nullptr, nullptr), 0);
    EXPECT_LT(lstrcmpiW(nullptr, L""), 0);
    EXPECT_GT(lstrcmpiW(L"", nullptr), 0);
    EXPECT_EQ(lstrlenW(nullptr), 0);
}

TEST(Guid, TextRoundTrip) {
    GUID g{0xB5799E8B, 0x579D, 0x44A4, {0x9B, 0x3B, 0x79, 0xCC, 0x9F, 0xEB, 0x44, 0xD0}};
    EXPECT_EQ(platform::GuidToString(g), L"{B5799E8B-579D-44A4-9B3B-79CC9FEB44D0}");
    EXPECT_EQ(platform::GuidFromString(L"b5799e8b-579d-44a4-9b3b-79cc9feb44d0"), g);
    CLSID parsed{};
    EXPECT_EQ(CLSIDFromString(L"{B5799E8B-579D-44A4-9B3B-79CC9FEB44D0}", &parsed), S_OK);
    EXPECT_EQ(parsed, g);
    for (const wchar_t* bad :
         {L"", L"{B5799E8B-579D-44A4-9B3B-79CC9FEB44D0", L"{B5799E8B_579D-44A4-9B3B-79CC9FEB44D0}",
          L"{G5799E8B-579D-44A4-9B3B-79CC9FEB44D0}"})
        EXPECT_FALSE(platform::GuidFromString(bad)) << bad;
    EXPECT_NE(platform::NewGuid(), platform::NewGuid());
}

}  // namespace
