/*
 * Checks the text helpers without a running service: device ids brought to one spelling, tables
 * padded into columns, and JSON built as text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "TextOutput.h"
#include "VeyralinkClient.h"

namespace {

using veyralink::NormalizeId;

TEST(NormalizeIdTest, AcceptsTheServicesFormAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<std::string> id;
    };
    // Each group is padded to eight lower-case digits, so A001 becomes 0000a001; an empty group,
    // nine digits, a 0x prefix or a blank gives no id.
    const Case cases[] = {
        {"0000a001:0000b001", "0000a001:0000b001"},
        {"A001:b001", "0000a001:0000b001"},
        {"0", "00000000"},
        {"ffffffff:1", "ffffffff:00000001"},
        {"", std::nullopt},
        {"1::2", std::nullopt},
        {"1:", std::nullopt},
        {":1", std::nullopt},
        {"123456789", std::nullopt},
        {"0x12", std::nullopt},
        {"12 34", std::nullopt},
        {"dock\"] OR 1=1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NormalizeId(c.text), c.id);
    }
}

TEST(TableTest, PadsColumnsToTheWidestCellAndTrimsLineEnds) {
    // The widest first cell, bbbb, takes 4 characters and two blanks follow it, so NAME starts at
    // offset 6; an empty last cell leaves no trailing blanks.
    veyralink::Table t({"ID", "NAME", "X"});
    t.Add({"a", "long name", ""});
    t.Add({"bbbb", "n", "1"});
    std::ostringstream out;
    t.Print(out);
    EXPECT_EQ(out.str(),
              "ID    NAME       X\n"
              "a     long name\n"
              "bbbb  n          1\n");
}

TEST(JsonTest, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(veyralink::JsonString("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
    EXPECT_EQ(veyralink::JsonObject().Str("n", "x").Num("p", 2).Bool("t", false).Text(),
              "{\"n\":\"x\",\"p\":2,\"t\":false}");
    EXPECT_EQ(veyralink::JsonArray({}), "[]");
}

}  // namespace
