// Object paths as the provider object reads them, and its two text helpers.
#include <gtest/gtest.h>

#include "platform/testing.h"
#include "provider/ObjectPath.h"
#include "provider/WmiException.h"

namespace {

using namespace kelvo::wmi;

TEST(ObjectPath, Table) {
    platform::testing::FreshMachine();
    struct Case {
        std::wstring path;
        std::wstring className, keyName, keyValue;  // className "!" : InvalidParameterException
    };
    const Case cases[] = {
        {L"Device.UUID=\"ab:cd\"", L"Device", L"UUID", L"ab:cd"},
        {L"VylSettings.InstanceName='Default'", L"VylSettings", L"InstanceName", L"Default"},
        {L"SdkVylController", L"SdkVylController", L"", L""},
        {L"Device.UUID=\"ab:cd'", L"!", L"", L""},
        {L"Device.UUID='ab", L"!", L"", L""},
        {L"Device.UUID=5=6", L"!", L"", L""},
        {L"Device.Sub.UUID=5", L"!", L"", L""},
        {L"Device=5", L"Device", L"", L""},
        {L"a.b.c", L"a", L"", L""},
        {L"  Device.UUID = \" x \" ", L"Device", L"UUID", L" x "},
        {L"Device.UUID=\"\"", L"Device", L"UUID", L""},
        {L"Device.UUID=\"", L"Device", L"UUID", L""},  // one quote character: empty
        {L"Device.UUID=\"a\"b\"", L"Device", L"UUID", L"a\"b"},
        {L"Device.UUID=plain", L"Device", L"UUID", L"plain"},
        {L"Device.UUID=", L"Device", L"UUID", L""},
        {L"\\\\PC\\root\\Kelvo:Device.UUID=\"1\"", L"Device", L"UUID", L"1"},
        {L"root:Device", L"root:Device", L"", L""},  // a class alone keeps its prefix
        {L"", L"", L"", L""},
        {L"=", L"", L"", L""},
        {L".=", L"", L"", L""},
    };
    for (const auto& c : cases) {
        std::string label = WideToUtf8(c.path);
        if (c.className == L"!") {
            EXPECT_THROW(ParseObjectPath(c.path), InvalidParameterException) << label;
            continue;
        }
        ObjectPath p = ParseObjectPath(c.path);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(WideToUtf8(p.className), WideToUtf8(c.className)) << label;
        EXPECT_EQ(WideToUtf8(p.keyName), WideToUtf8(c.keyName)) << label;
        EXPECT_EQ(WideToUtf8(p.keyValue), WideToUtf8(c.keyValue)) << label;
    }
}

TEST(ObjectPath, SplitAndTrim) {
    EXPECT_EQ(SplitString(L"", L"="), std::vector<std::wstring>{L""});
    EXPECT_EQ(SplitString(L"a==b=", L"="), (std::vector<std::wstring>{L"a", L"", L"b", L""}));
    EXPECT_EQ(SplitString(L"root\\Kelvo\\", L"\\"), (std::vector<std::wstring>{L"root", L"Kelvo", L""}));
    EXPECT_EQ(TrimSpace(L""), L"");
    EXPECT_EQ(TrimSpace(L" \t\r\n"), L"");
    EXPECT_EQ(TrimSpace(L"  "), L"");
    EXPECT_EQ(TrimSpace(L"\ta b\n"), L"a b");
    EXPECT_EQ(TrimSpace(L"\va\v"), L"\va\v");  // only the four characters
}

}  // namespace
