/*
 * Checks that a UniqueID, a list of 32-bit words, converts to text and back and sorts in a fixed
 * order. Formatting writes eight lower-case hex digits per word with colons between them, while
 * parsing also accepts looser spellings. Malformed text must throw one fixed message, and a wrong
 * separator must be logged as well, which is why those tests start on a fresh machine.
 */
#include "core/UniqueID.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "platform/testing.h"
#include "common/trace_recorder.h"

namespace {

// Compared character by character with the exception's text, so the spelling has to match exactly.
constexpr const char* kParseError = "Faild parsing the UUID string, invalid sparator char in the uuid string";

TEST(UniqueIDTest, FormatsEightLowerCaseDigitsPerWord) {
    struct Case {
        UniqueID id;
        std::wstring text;
    } cases[] = {
        {{0x1a, 0, 0xffffffff, 0x12345678}, L"0000001a:00000000:ffffffff:12345678"},
        {{0xABCDEF01}, L"abcdef01"},
        {{0, 0}, L"00000000:00000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.id.ToString(), c.text);
    // Four words of eight digits and three colons make 35 characters.
    EXPECT_EQ(UniqueID({1, 2, 3, 4}).ToString().size(), 35u);
}

TEST(UniqueIDTest, FormattingAnEmptyIdentifierThrows) {
    EXPECT_THROW(UniqueID().ToString(), std::out_of_range);
}

TEST(UniqueIDTest, ParsesCanonicalAndLenientForms) {
    const UniqueID expected{0x1a, 0, 0xffffffff, 0x12345678};
    // Upper-case digits, dropped leading zeros, and blanks or tabs around words and colons all
    // give the same identifier.
    for (const wchar_t* text :
         {L"0000001a:00000000:ffffffff:12345678", L"0000001A:00000000:FFFFFFFF:12345678",
          L"1a:0:ffffffff:12345678", L"  1a :\t0: ffffffff : 12345678  "}) {
        EXPECT_EQ(UniqueID(std::wstring(text)), expected) << std::wstring(text).size();
    }
    EXPECT_EQ(UniqueID(std::wstring(L"7")), UniqueID({7}));
}

TEST(UniqueIDTest, ParseIsTheInverseOfFormat) {
    for (const UniqueID& id :
         {UniqueID{1}, UniqueID{0xdeadbeef, 0, 42, 0xffffffff}, UniqueID{0, 0, 0, 0, 0, 0}})
        EXPECT_EQ(UniqueID(id.ToString()), id);
}

TEST(UniqueIDTest, LeadingZerosMayMakeAWordLongerThanEightDigits) {
    // The value of a word is limited, not its number of digits: "000ffffffff" has eleven digits
    // but still fits in 32 bits.
    const struct {
        const wchar_t* text;
        UniqueID id;
    } cases[] = {
        {L"00000001a", {0x1a}},
        {L"0000000000000000", {0}},
        {L"000ffffffff:0000000000001", {0xffffffff, 1}},
        {L"0 : 00000000000c", {0, 0xc}},
    };
    for (const auto& c : cases) EXPECT_EQ(UniqueID(std::wstring(c.text)), c.id) << c.text;
}

TEST(UniqueIDTest, RejectsMalformedTextWithTheParseError) {
    platform::testing::FreshMachine();
    // Among the refused forms are empty words, signs, a "0x" prefix, and a blank used as
    // separator. "100000000" is one more than a word can hold, and leading zeros do not rescue
    // "0001ffffffff".
    for (const wchar_t* text :
         {L"", L"   ", L"1:", L"1::2", L":1", L"1:zz", L"1-2", L"-1", L"+1", L"0x1a", L"123456789",
          L"100000000", L"0001ffffffff", L"1 2", L"1:2;3", L"12\u00e93"}) {
        try {
            UniqueID id{std::wstring(text)};
            ADD_FAILURE() << "accepted: " << id.size() << " words";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kParseError);
        }
    }
}

TEST(UniqueIDTest, WrongSeparatorLogsTheCharacter) {
    platform::testing::FreshMachine();
    TraceRecorder recorder;
    EXPECT_THROW(UniqueID(std::wstring(L"00000001-00000002")), std::runtime_error);
    // The logged text names the offending character, here the hyphen; the exception's text does
    // not.
    EXPECT_TRUE(recorder.Has(TRACE_LEVEL_ERROR, "UniqueID", "UniqueID::UniqueID",
                             "Faild parsing the UUID string, - is not a valid saparation char"))
        << recorder.Dump();
}

TEST(UniqueIDTest, OrdersWordByWordAsUnsignedAndShorterFirst) {
    EXPECT_LT(UniqueID({1, 2}), UniqueID({1, 2, 0}));
    // The second word decides (2 against 3), so the longer identifier is still the smaller one.
    EXPECT_LT(UniqueID({1, 2, 3}), UniqueID({1, 3}));
    // Compared as signed numbers, 0x80000000 would be negative and sort first.
    EXPECT_LT(UniqueID({0x7fffffff}), UniqueID({0x80000000}));
    EXPECT_EQ(UniqueID({5, 6}), UniqueID(std::vector<std::uint32_t>{5, 6}));
    EXPECT_NE(UniqueID({5, 6}), UniqueID({5, 6, 0}));

    // The repeated {1, 9} is stored once, and {1} comes before it as its prefix.
    std::set<UniqueID> set{{2}, {1, 9}, {1}, {1, 9}};
    EXPECT_EQ(std::vector<UniqueID>(set.begin(), set.end()), (std::vector<UniqueID>{{1}, {1, 9}, {2}}));
}

}  // namespace
