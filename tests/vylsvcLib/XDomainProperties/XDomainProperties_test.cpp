#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "XDomainProperties/XDomainProperties.h"
#include "common/trace_recorder.h"
#include "platform/testing.h"

using namespace XDomainProperties;

namespace {

std::vector<std::uint32_t> Words(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), 4 * words.size());
    return words;
}

std::vector<std::uint8_t> Bytes(const std::vector<std::uint32_t>& words) {
    std::vector<std::uint8_t> bytes(4 * words.size());
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

std::uint32_t Chars(const char (&c)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(c[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c[3]));
}

std::uint32_t TypeWord(char type, std::uint32_t length) {
    return static_cast<std::uint32_t>(type) << 24 | length;
}

class XDomainPropertiesTest : public ::testing::Test {
protected:
    void SetUp() override { platform::testing::FreshMachine(); }
};

TEST_F(XDomainPropertiesTest, DefaultBlockLayout) {
    Properties local;
    EXPECT_EQ(local.GetGeneration(), 0u);
    const std::vector<std::uint32_t> w = Words(local.WriteToBuffer());
    ASSERT_EQ(w.size(), 57u);
    EXPECT_EQ(w[0], 0x555844u << 8 | 1u);
    EXPECT_EQ(w[1], 28u);

    struct Entry {
        std::uint32_t key0, key1, type;
        std::uint32_t value;
    };
    const Entry expected[] = {
        {Chars("auth"), Chars("sup\0"), TypeWord('v', 1), 1},
        {Chars("devi"), Chars("ceid"), TypeWord('t', 4), 30},
        {Chars("devi"), Chars("ceid"), TypeWord('v', 1), 1},
        {Chars("devi"), Chars("cerv"), TypeWord('v', 1), 0x80000100},
        {Chars("netw"), Chars("ork\0"), TypeWord('D', 20), 34},
        {Chars("vend"), Chars("orid"), TypeWord('t', 3), 54},
        {Chars("vend"), Chars("orid"), TypeWord('v', 1), kVendorPciId},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const std::size_t at = 2 + 4 * i;
        EXPECT_EQ(w[at], expected[i].key0);
        EXPECT_EQ(w[at + 1], expected[i].key1);
        EXPECT_EQ(w[at + 2], expected[i].type);
        EXPECT_EQ(w[at + 3], expected[i].value);
    }
    // "VEYRALINK-PC": 12 characters and a zero word.
    EXPECT_EQ(w[30], Chars("VEYR"));
    EXPECT_EQ(w[32], Chars("K-PC"));
    EXPECT_EQ(w[33], 0u);
    // The network directory: UUID, then four immediate entries, then nothing of its own.
    EXPECT_EQ(w[34], 0xE0304FD3u);
    EXPECT_EQ(w[37], 0x8FA9D08Fu);
    EXPECT_EQ(w[38], Chars("prtc"));
    EXPECT_EQ(w[39], Chars("id\0\0"));
    EXPECT_EQ(w[40], TypeWord('v', 1));
    EXPECT_EQ(w[41], 1u);
    EXPECT_EQ(w[51], Chars("vers"));
    // "Kelvo Corp.": 11 characters and one zero byte.
    EXPECT_EQ(w[54], Chars("Kelv"));
    EXPECT_EQ(w[56], Chars("rp.\0"));
}

TEST_F(XDomainPropertiesTest, RoundTripKeepsEveryValueAndNesting) {
    Properties source;
    Properties::SetText(source.GetEntry("empty"), "");
    Properties::SetText(source.GetEntry("four"), "abcd");
    Properties::SetData(source.GetEntry("data3"), {7, 8, 9});
    Properties::SetText(source.GetEntry("eightchr"), "eight");
    PropertyDirectory inner;
    inner.uuid[0] = 0x11;
    Properties::SetText(inner.entries["name"], "inner text");
    Properties::SetData(inner.entries["blob"], {0xDEADBEEF});
    PropertyDirectory outer;
    outer.uuid[3] = 0x22;
    Properties::SetDirectory(outer.entries["inner"], inner);
    Properties::SetInt(outer.entries["n"], 5);
    Properties::SetDirectory(source.GetEntry("outer"), outer);

    const std::vector<std::uint8_t> block = source.WriteToBuffer();
    EXPECT_EQ(block.size(), 4u * (2 + Properties::CountWords(source.GetRoot())));
    Properties read(block);
    EXPECT_EQ(read.GetRoot().size(), source.GetRoot().size());
    EXPECT_EQ(read.WriteToBuffer(), block);

    EXPECT_EQ(Properties::GetText(read.FindEntry("empty")), "");
    EXPECT_EQ(Properties::GetText(read.FindEntry("four")), "abcd");
    EXPECT_EQ(read.FindEntry("data3").at(kDataType).data, (std::vector<std::uint32_t>{7, 8, 9}));
    EXPECT_EQ(Properties::GetText(read.FindEntry("eightchr")), "eight");
    const PropertyValues& innerValues = Properties::GetDirectoryEntry(read.FindEntry("outer"), "inner");
    EXPECT_EQ(Properties::GetText(Properties::GetDirectoryEntry(innerValues, "name")), "inner text");
    EXPECT_EQ(Properties::GetDirectoryEntry(innerValues, "blob").at(kDataType).data,
              (std::vector<std::uint32_t>{0xDEADBEEF}));
    EXPECT_EQ(innerValues.at(kDirectoryType).directory->uuid[0], 0x11u);
    EXPECT_EQ(Properties::GetInt(Properties::GetDirectoryEntry(read.FindEntry("outer"), "n")), 5u);
    EXPECT_EQ(read.GetHeader().busType, kLocalBusType);
    // Generation: one per root entry read.
    EXPECT_EQ(read.GetGeneration(), 12u);
}

TEST_F(XDomainPropertiesTest, LengthsBeyondSixteenBitsAreRefusedNotCut) {
    const struct {
        const char* what;
        std::function<void(Properties&)> fill;
        bool fits;
    } cases[] = {
        {"data of 0xFFFF words",
         [](Properties& p) {
             Properties::SetData(p.GetEntry("blob"), std::vector<std::uint32_t>(0xFFFF, 7));
         },
         true},
        {"data of 0x10000 words",
         [](Properties& p) {
             Properties::SetData(p.GetEntry("blob"), std::vector<std::uint32_t>(0x10000, 7));
         },
         false},
        // 4 x 0xFFFF - 1 characters and their zero byte fill 0xFFFF words; one more needs another.
        {"text of 0xFFFF words",
         [](Properties& p) { Properties::SetText(p.GetEntry("name"), std::string(4 * 0xFFFF - 1, 'x')); },
         true},
        {"text of 0x10000 words",
         [](Properties& p) { Properties::SetText(p.GetEntry("name"), std::string(4 * 0xFFFF, 'x')); }, false},
        {"directory of 0x3FFE entries",
         [](Properties& p) {
             PropertyDirectory d;
             for (int i = 0; i < 0x3FFE; ++i) Properties::SetInt(d.entries["k" + std::to_string(i)], 1);
             Properties::SetDirectory(p.GetEntry("dir"), d);
         },
         true},
        {"directory of 0x3FFF entries",
         [](Properties& p) {
             PropertyDirectory d;
             for (int i = 0; i < 0x3FFF; ++i) Properties::SetInt(d.entries["k" + std::to_string(i)], 1);
             Properties::SetDirectory(p.GetEntry("dir"), d);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Properties p;
        c.fill(p);
        if (!c.fits) {
            EXPECT_THROW(p.WriteToBuffer(), std::length_error);
            continue;
        }
        const auto block = p.WriteToBuffer();
        EXPECT_EQ(Properties(block).WriteToBuffer(), block);
    }
}

TEST_F(XDomainPropertiesTest, TextWordCounts) {
    for (const auto& [text, words] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"", 1}, {"abc", 1}, {"abcd", 2}, {"abcdefgh", 3}}) {
        Properties p;
        Properties::SetText(p.GetEntry("deviceid"), text);
        Properties plain;
        EXPECT_EQ(Properties::CountWords(p.GetRoot()) - Properties::CountWords(plain.GetRoot()) + 4, words)
            << text;
    }
}

TEST_F(XDomainPropertiesTest, KeysAndLookups) {
    Properties p;
    EXPECT_NO_THROW(p.GetEntry("12345678"));
    try {
        p.GetEntry("123456789");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Key size is should be less then 8");
    }
    try {
        p.FindEntry("absent");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    EXPECT_EQ(p.GetRoot().count("absent"), 0u);
    const std::uint32_t g = p.GetGeneration();
    p.GetEntryForUpdate("deviceid");
    EXPECT_EQ(p.GetGeneration(), g + 1);

    try {
        Properties::GetInt(p.FindEntry("network"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error getting int value, probably not exists");
    }
    EXPECT_THROW(Properties::GetText(p.FindEntry("authsup")), std::out_of_range);
    try {
        Properties::GetDirectoryEntry(std::as_const(p).FindEntry("network"), "nothere");
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Property nothere is not a directory");
    }
    try {
        Properties::HasDirectoryEntry(p.FindEntry("authsup"), "prtcid");
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Property prtcid is not a directory");
    }
    EXPECT_TRUE(Properties::HasDirectoryEntry(p.FindEntry("network"), "prtcid"));
    // An eight-character key is written without a terminator and read back whole.
    Properties::SetInt(p.GetEntry("12345678"), 3);
    Properties back(p.WriteToBuffer());
    EXPECT_EQ(Properties::GetInt(back.FindEntry("12345678")), 3u);
}

TEST_F(XDomainPropertiesTest, HeaderEntryCount) {
    // Two entries in the table; word 1 decides how many are read.
    const std::vector<std::uint32_t> entries = {Chars("aaaa"), 0, TypeWord('v', 1), 1,
                                                Chars("bbbb"), 0, TypeWord('v', 1), 2};
    for (const auto& [count, keys] :
         std::vector<std::pair<std::uint32_t, std::size_t>>{{8, 2}, {6, 1}, {3, 0}}) {
        std::vector<std::uint32_t> block = {0x12345602, count};
        block.insert(block.end(), entries.begin(), entries.end());
        Properties p(Bytes(block));
        EXPECT_EQ(p.GetRoot().size(), keys) << count;
        EXPECT_EQ(p.GetHeader().busType, 0x123456u);
        EXPECT_EQ(p.GetHeader().version, 2u);
    }
    try {
        Properties p(std::vector<std::uint8_t>(7, 0));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error reading root header from buffer");
    }
}

TEST_F(XDomainPropertiesTest, MalformedEntriesAreSkippedWithTheirKey) {
    TraceRecorder rec;
    // 'd' of 3 words inside, 'd' running past the end, 'x', a text running past the end.
    std::vector<std::uint32_t> block = {
        0x55584401,       16, Chars("good"), 0,   TypeWord('d', 3), 18, Chars("long"), 0,
        TypeWord('d', 9), 18, Chars("xtyp"), 0,   TypeWord('x', 1), 5,  Chars("text"), 0,
        TypeWord('t', 5), 20, 0xA,           0xB, Chars("tai\0")};
    Properties p(Bytes(block));
    EXPECT_EQ(p.FindEntry("good").at(kDataType).data, (std::vector<std::uint32_t>{0xA, 0xB, Chars("tai\0")}));
    EXPECT_TRUE(p.FindEntry("long").empty());
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "XDomainProperties",
                        "XDomainProperties::Properties::BuildFromBuffer",
                        "Error parsing property: long , property will be skipped"))
        << rec.Dump();
    EXPECT_FALSE(rec.HasContaining(TRACE_LEVEL_ERROR, "End of stream"));
    EXPECT_TRUE(p.FindEntry("xtyp").empty());
    EXPECT_EQ(Properties::GetText(p.FindEntry("text")), "tai");
    EXPECT_EQ(rec.CountAtLeast(TRACE_LEVEL_ERROR), 1u) << rec.Dump();
}

TEST_F(XDomainPropertiesTest, HostileBlocksStayBounded) {
    TraceRecorder rec;
    // A huge entry count over a short table: parsing stops at the first missing entry.
    Properties huge(Bytes({0x55584401, 0xFFFFFFFC, Chars("only"), 0, TypeWord('v', 1), 1}));
    EXPECT_EQ(Properties::GetInt(huge.FindEntry("only")), 1u);
    EXPECT_EQ(rec.CountAtLeast(TRACE_LEVEL_ERROR), 1u) << rec.Dump();

    // A directory whose entries all point back at the directory itself.
    std::vector<std::uint32_t> loop = {0x55584401, 4, Chars("loop"), 0, TypeWord('D', 4 + 4 * 4), 6, 1, 2,
                                       3,          4};
    for (int i = 0; i < 4; ++i)
        loop.insert(loop.end(), {Chars("self"), static_cast<std::uint32_t>(i), TypeWord('D', 20), 6});
    rec.Clear();
    Properties looped(Bytes(loop));
    ASSERT_TRUE(looped.FindEntry("loop").count(kDirectoryType));
    // Nesting is cut off at the depth limit, and what is kept stays within a few times the block.
    unsigned depth = 0;
    const PropertyDirectory* d = looped.FindEntry("loop").at(kDirectoryType).directory.get();
    while (d != nullptr && !d->entries.empty()) {
        ++depth;
        const PropertyValues& first = d->entries.begin()->second;
        auto it = first.find(kDirectoryType);
        d = it == first.end() ? nullptr : it->second.directory.get();
    }
    EXPECT_LE(depth, kMaxDirectoryDepth);
    EXPECT_LE(looped.WriteToBuffer().size(), 4 * 4 * loop.size());
    EXPECT_TRUE(rec.HasContaining(TRACE_LEVEL_ERROR, "of directory")) << rec.Dump();
}

}  // namespace
