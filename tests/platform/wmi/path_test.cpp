// Object paths as the core reads them.
#include <gtest/gtest.h>

#include "../../../platform/src/wmi/path.h"

namespace {

using platform::wmi::ObjectPath;
using platform::wmi::ParseObjectPath;

std::wstring Keys(const ObjectPath& p) {
    std::wstring out;
    for (const auto& k : p.keys)
        out += (out.empty() ? L"" : L";") + k.name + L"=" + (k.quoted ? L"'" : L"") + k.text;
    return out;
}

TEST(ObjectPath, Table) {
    struct Case {
        const wchar_t* text;
        const wchar_t* server;
        const wchar_t* nspace;
        const wchar_t* className;
        const wchar_t* keys;
        bool singleton;
    };
    const Case cases[] = {
        {L"Device", L"", L"", L"Device", L"", false},
        {L"Device.UUID=\"ab:cd\"", L"", L"", L"Device", L"UUID='ab:cd", false},
        {L"VylSettings.InstanceName='Default'", L"", L"", L"VylSettings", L"InstanceName='Default", false},
        {L"Stored.Name=\"a\\\"b\",Slot=-3", L"", L"", L"Stored", L"Name='a\"b;Slot=-3", false},
        {L"Stored.Slot = 4 , Name = \"x\"", L"", L"", L"Stored", L"Slot=4;Name='x", false},
        {L"Flagged.On=TRUE", L"", L"", L"Flagged", L"On=TRUE", false},
        {L"Device=\"only\"", L"", L"", L"Device", L"='only", false},
        {L"Settings=@", L"", L"", L"Settings", L"", true},
        {L"\\\\.\\root\\wmi:VylWmiQueryInformation", L".", L"root\\wmi", L"VylWmiQueryInformation", L"",
         false},
        {L"//PC/root/Kelvo/Veyralink:Device.UUID=\"x\"", L"PC", L"root\\Kelvo\\Veyralink", L"Device",
         L"UUID='x", false},
        {L"root\\Test:Stored.Name=\"n:1\"", L"", L"root\\Test", L"Stored", L"Name='n:1", false},
        {L"Stored.Name=\"c:\\\\dir\"", L"", L"", L"Stored", L"Name='c:\\dir", false},
    };
    for (const auto& c : cases) {
        ObjectPath p;
        ASSERT_EQ(ParseObjectPath(c.text, p), WBEM_S_NO_ERROR) << c.text;
        EXPECT_EQ(p.server, c.server) << c.text;
        EXPECT_EQ(p.nspace, c.nspace) << c.text;
        EXPECT_EQ(p.className, c.className) << c.text;
        EXPECT_EQ(Keys(p), c.keys) << c.text;
        EXPECT_EQ(p.singleton, c.singleton) << c.text;
    }
    ObjectPath p;
    ASSERT_EQ(ParseObjectPath(L"root\\Test:Stored.Name=\"n\"", p), WBEM_S_NO_ERROR);
    EXPECT_EQ(p.relative, L"Stored.Name=\"n\"");
}

TEST(ObjectPath, Rejections) {
    const std::wstring bad[] = {
        L"",
        L".",
        L"=",
        L"1Device",
        L"Device.",
        L"Device.Key",
        L"Device.Key=",
        L"Device.Key=\"open",
        L"Device.Key=\"x\"trailing",
        L"Device.Key=abc",
        L"Device.Key=1.5",
        L"Device.K=1,K=2",
        L"Device.K=1,",
        L"Device=@x",
        L"Device==1",
        L"\\\\server",
        L"\\\\server\\root",
        L"\\\\\\root:Device",
        L":Device",
        L"root\\\\x:Device",
        L"root\\1x:Device",
        L"Device.Key=\"a\\",
        std::wstring(L"Dev\0ice", 7),
        L"Device.Key=" + std::wstring(30, L'9'),
        L"Device.K=\"" + std::wstring(platform::wmi::kMaxObjectPath, L'x') + L"\"",
    };
    for (const auto& text : bad) {
        ObjectPath p;
        EXPECT_EQ(ParseObjectPath(text, p), WBEM_E_INVALID_OBJECT_PATH) << text;
    }
    std::wstring many = L"C.";
    for (std::size_t i = 0; i <= platform::wmi::kMaxPathKeys; ++i)
        many += (i ? L",k" : L"k") + std::to_wstring(i) + L"=1";
    ObjectPath p;
    EXPECT_EQ(ParseObjectPath(many, p), WBEM_E_INVALID_OBJECT_PATH);
}

}  // namespace
