// The object base (tables, copies, Compare, Like) and the registry of served classes.
#include <gtest/gtest.h>

#include "../framework_fixture.h"
#include "query/WQL.h"

namespace fwtest {
namespace {

using kelvo::wmi::WMIFailure;

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        Store::Get().Reset();
        Gadget::Register(registry_);
    }
    Provider registry_;
};

TEST_F(RegistryTest, FirstRegistrationStays) {
    registry_.AddEnumerable({L"Gadget", [] { return ObjectList{}; }});
    registry_.AddKeyable({L"Gadget", type_int, [](boost::any) { return std::shared_ptr<object>(); }});
    Store::Get().Add({L"a"});
    EXPECT_EQ(registry_.EnumerateObjects(L"Gadget").size(), 1u);
    EXPECT_EQ(registry_.GetKeyable(L"Gadget").keyType, type_wstring);
    EXPECT_TRUE(registry_.IsEvent(L"GadgetEvent"));
    EXPECT_FALSE(registry_.IsEvent(L"gadgetevent"));
}

TEST_F(RegistryTest, LookupsByExactName) {
    Store::Get().Add({L"a"});
    Provider local;
    local.AddEnumerable({L"OnlyListed", [] { return ObjectList{}; }});
    EXPECT_THROW(local.GetObjectByKey(L"OnlyListed", L"x"), TypeNotFoundException);
    EXPECT_THROW(registry_.EnumerateObjects(L"gadget"), TypeNotFoundException);
    EXPECT_THROW(registry_.GetPuttable(L"GADGET"), TypeNotFoundException);
    EXPECT_THROW(registry_.GetStaticMethods(L"Nothing"), TypeNotFoundException);
    ASSERT_TRUE(registry_.GetObjectByKey(L"Gadget", L"a"));
    EXPECT_FALSE(registry_.GetObjectByKey(L"Gadget", L" a"));  // text keys are not trimmed
    // A keyable class that is not deletable: the key is converted first.
    local.AddKeyable({L"Counted", type_uint, [](boost::any) { return std::shared_ptr<object>(); }});
    EXPECT_THROW(local.DeleteObjectByKey(L"Counted", L"abc"), InvalidValueType);
    EXPECT_THROW(local.DeleteObjectByKey(L"Counted", L"12"), TypeNotFoundException);
    EXPECT_THROW(local.DeleteObjectByKey(L"OnlyListed", L"12"), TypeNotFoundException);
    registry_.DeleteObjectByKey(L"Gadget", L"a");
    EXPECT_EQ(Store::Get().calls, std::vector<std::wstring>{L"delete a"});
    // An empty registered function.
    local.AddPuttable({L"Hollow", nullptr, nullptr});
    EXPECT_THROW(local.CreateObjectForPut(L"Hollow"), std::bad_function_call);
}

// The kept objects come in enumeration order (the store enumerates by name), also when the
// ones between them are dropped; the empty expression keeps all.
TEST_F(RegistryTest, FilterKeepsEnumerationOrder) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    for (const wchar_t* n : {L"e", L"b", L"d", L"a", L"c"})
        Store::Get().Add({n, n[0] == L'b' || n[0] == L'd' ? 1u : 2u});
    auto names = [&](const wchar_t* query) {
        std::wstring out;
        for (const auto& o : registry_.QueryObjects(kelvo::wmi::query::WQL(query)))
            out += boost::any_cast<std::wstring>(o->GetPropertyValue(L"Name"));
        return out;
    };
    EXPECT_EQ(names(L"SELECT * FROM Gadget WHERE Level = 2"), L"ace");
    EXPECT_EQ(names(L"SELECT * FROM Gadget WHERE Level = 1"), L"bd");
    EXPECT_EQ(names(L"SELECT * FROM Gadget"), L"abcde");
    CoUninitialize();
}

TEST_F(RegistryTest, ConvertKeyByType) {
    struct Case {
        value_type_enum type;
        std::wstring text;
        std::string outcome;  // the converted value as text, or the exception
    };
    const Case cases[] = {
        {type_bool, L"1", "bool 1"},
        {type_bool, L"0", "bool 0"},
        {type_bool, L"true", "InvalidValueType"},
        {type_int, L"-12", "int -12"},
        {type_int, L"2147483648", "InvalidValueType"},
        {type_int, L"12x", "InvalidValueType"},
        {type_uint, L"4294967295", "uint 4294967295"},
        {type_uint, L"-1", "uint 4294967295"},
        {type_wstring, L"  spaced  ", "text   spaced  "},
        {type_uint64, L"18446744073709551615", "uint64 18446744073709551615"},
        {type_uint64, L"", "InvalidValueType"},
        {type_uchar, L"300", "uchar 44"},
        {type_uchar, L"-1", "uchar 255"},
        {type_uchar, L"+7", "uchar 7"},
        {type_uchar, L"abc", "InvalidValueType"},
        {type_uchar, L"70000", "InvalidValueType"},
        {type_uchar, L"000000001615", "uchar 79"},
        {type_uchar, L"-65535", "uchar 1"},
        {type_uchar, L"-65536", "InvalidValueType"},
        {type_uchar, L"99999999999999999999999", "InvalidValueType"},
        {static_cast<value_type_enum>(6), L"1", "WMIFailure"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            boost::any v = Provider::ConvertKey({L"K", c.type, nullptr}, c.text);
            if (v.type() == typeid(bool)) got = "bool " + std::to_string(boost::any_cast<bool>(v));
            if (v.type() == typeid(int)) got = "int " + std::to_string(boost::any_cast<int>(v));
            if (v.type() == typeid(unsigned int))
                got = "uint " + std::to_string(boost::any_cast<unsigned int>(v));
            if (v.type() == typeid(std::wstring))
                got = "text " + kelvo::wmi::WideToUtf8(boost::any_cast<std::wstring>(v));
            if (v.type() == typeid(unsigned long long))
                got = "uint64 " + std::to_string(boost::any_cast<unsigned long long>(v));
            if (v.type() == typeid(unsigned char))
                got = "uchar " + std::to_string(boost::any_cast<unsigned char>(v));
        } catch (const InvalidValueType&) {
            got = "InvalidValueType";
        } catch (const WMIFailure& e) {
            got = "WMIFailure";
            EXPECT_STREQ(e.what(), "Unsupported key value type!: 0xc0001c8a");
        }
        EXPECT_EQ(got, c.outcome) << kelvo::wmi::WideToUtf8(c.text);
    }
}

TEST_F(RegistryTest, PropertiesByExactName) {
    Gadget g({L"a", 7});
    EXPECT_EQ(boost::any_cast<unsigned int>(g.GetPropertyValue(L"Level")), 7u);
    EXPECT_THROW(g.GetPropertyValue(L"level"), TypeNotFoundException);
    EXPECT_THROW(g.GetPropertyValue(L"Level "), TypeNotFoundException);
    g.EnsureTables();
    EXPECT_THROW(g.GetMethod(L"rename"), TypeNotFoundException);
    EXPECT_NO_THROW(g.GetMethod(L"Rename"));
}

// Tables hold accessors bound to the object that declared them: a copy must read its own values,
// and keep working after the original is gone.
TEST_F(RegistryTest, CopiesDeclareTheirOwnTables) {
    auto original = std::make_unique<Gadget>(GadgetData{L"first", 1});
    original->EnsureTables();
    Gadget copy(*original);
    copy.d.name = L"second";
    Gadget assigned;
    assigned.EnsureTables();
    assigned = *original;
    assigned.d.name = L"third";
    original.reset();
    EXPECT_EQ(boost::any_cast<std::wstring>(copy.GetPropertyValue(L"Name")), L"second");
    EXPECT_EQ(boost::any_cast<std::wstring>(assigned.GetPropertyValue(L"Name")), L"third");
    // Destroyed through the base: the served class's members are released too.
    std::unique_ptr<object> base = std::make_unique<Gadget>(GadgetData{L"x", 1, 0, false, 0, 0, {1, 2, 3}});
    base.reset();
}

TEST_F(RegistryTest, CompareByValueType) {
    GadgetData d;
    d.name = L"ABC";
    d.level = 0x80000000u;
    d.big = 4294967296ull;
    d.flag = true;
    d.depth = 200;
    d.offset = 2147483647;
    Gadget g(d);
    struct Case {
        std::wstring property;
        std::wstring constant;
        int expected;  // sign; 99: InvalidValueType
    };
    const Case cases[] = {
        {L"Name", L"abc", 0},
        {L"Name", L"abd", -1},
        {L"Name", L"ABB", 1},
        {L"Level", L"1", 1},
        {L"Level", L"2147483648", 0},
        {L"Level", L"-1", -1},  // the constant wraps to 4294967295
        {L"Level", L"abc", 99},
        {L"Big", L"0", 1},
        {L"Big", L"4294967296", 0},
        {L"Big", L"18446744073709551615", -1},
        {L"Offset", L"-1", 1},
        {L"Offset", L"2147483647", 0},
        {L"Offset", L"2147483648", 99},
        {L"Depth", L"200", 0},
        {L"Depth", L"300", -1},  // a 16-bit constant, not cut to a byte
        {L"Depth", L"65536", 99},
        {L"Flag", L"1", 0},
        {L"Flag", L"0", -1},  // never positive
        {L"Flag", L"yes", 99},
        {L"Bytes", L"1", 99},  // a type that cannot be compared
        {L"Seen", L"0", 99},
    };
    for (const auto& c : cases) {
        int got;
        try {
            int r = g.Compare(c.property, c.constant);
            got = r < 0 ? -1 : (r > 0 ? 1 : 0);
        } catch (const InvalidValueType&) {
            got = 99;
        }
        EXPECT_EQ(got, c.expected) << kelvo::wmi::WideToUtf8(c.property + L" " + c.constant);
    }
    EXPECT_THROW(g.Compare(L"Missing", L"1"), TypeNotFoundException);
}

TEST_F(RegistryTest, LikeMatchesPercentOnly) {
    struct Case {
        std::wstring text;
        std::wstring pattern;
        bool matches;
    };
    const Case cases[] = {
        {L"ABCdef", L"abc%", true}, {L"abcDEF", L"%def", true}, {L"abcabc", L"%c", true},
        {L"abcabd", L"%c", false},  {L"abc", L"a%c", true},     {L"abcd", L"abc", false},
        {L"abc", L"abc", true},     {L"", L"", true},           {L"x", L"", false},
        {L"", L"%", true},          {L"anything", L"%", true},  {L"abc", L"%%", true},
        {L"a_c", L"a_c", true},     {L"abc", L"a_c", false},    {L"a[b]c", L"a[b]%", true},
        {L"ab", L"a%b%", true},     {L"aXbYc", L"a%b%c", true}, {L"acb", L"a%b%c", false},
        {L"abab", L"ab%ab", true},  {L"aba", L"ab%ab", false},  {L"xaby", L"%ab%", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LikeText(c.text, c.pattern), c.matches)
            << kelvo::wmi::WideToUtf8(c.text + L" LIKE " + c.pattern);

    GadgetData d;
    d.name = L"Kelvo Dock";
    d.offset = 1234;
    d.big = 99;
    d.depth = 7;
    d.flag = true;
    Gadget g(d);
    EXPECT_TRUE(g.Like(L"Name", L"kelvo%"));
    EXPECT_TRUE(g.Like(L"Offset", L"12%"));
    EXPECT_TRUE(g.Like(L"Big", L"99"));
    EXPECT_TRUE(g.Like(L"Depth", L"%7"));
    EXPECT_FALSE(g.Like(L"Flag", L"%"));
    EXPECT_FALSE(g.Like(L"Bytes", L"%"));
    EXPECT_THROW(g.Like(L"Missing", L"%"), TypeNotFoundException);
}

}  // namespace
}  // namespace fwtest
