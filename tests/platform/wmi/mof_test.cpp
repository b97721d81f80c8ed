// The MOF compiler: what it builds, what it refuses, and that a file compiles all or nothing.
#include <filesystem>
#include <fstream>

#include "wmi_fixture.h"

namespace wmitest {
namespace {

using platform::wmi::CheckMof;
using platform::wmi::CompileMof;
using platform::wmi::MofResult;

TEST_F(WmiTest, MofBuildsClassesWithInheritanceDefaultsAndQualifiers) {
    MofResult r;
    ASSERT_EQ(CompileMof(LR"(
        #pragma namespace("\\\\.\\root\\Test")
        #pragma classflags("forceupdate")
        /* base */ [abstract, Description("base" " class") : ToSubclass Amended]
        class Base { [key] string Name; uint32 Count = 0x10; sint32 Delta = -5; uint8 Raw[] = {1, 2, 3}; };
        class Derived : Base { uint32 Count = 7; char16 Mark = 'x'; real64 Scale = 2.5e1; };
        #pragma namespace("Nested")
        class Inner { string Text = "tab\tquote\"\x41"; };
    )",
                         &r),
              WBEM_S_NO_ERROR)
        << r.message;
    EXPECT_EQ(r.classes, (std::vector<std::wstring>{L"root\\Test:Base", L"root\\Test:Derived",
                                                    L"root\\Test\\Nested:Inner"}));
    auto derived = Spawn(L"Derived");
    ASSERT_TRUE(derived);
    Variant v;
    ASSERT_EQ(derived->Get(L"Count", 0, v.get(), nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(v->lVal, 7);
    ASSERT_EQ(derived->Get(L"Delta", 0, v.ReleaseAndGet(), nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(v->lVal, -5);
    ASSERT_EQ(derived->Get(L"Mark", 0, v.ReleaseAndGet(), nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(v->iVal, L'x');
    ASSERT_EQ(derived->Get(L"Scale", 0, v.ReleaseAndGet(), nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(v->dblVal, 25.0);
    ASSERT_EQ(derived->Get(L"Raw", 0, v.ReleaseAndGet(), nullptr, nullptr), WBEM_S_NO_ERROR);
    ASSERT_EQ(v.vt(), VT_ARRAY | VT_UI1);
    LONG hi = -1;
    SafeArrayGetUBound(v->parray, 1, &hi);
    EXPECT_EQ(hi, 2);
    LONG flavor = 0;
    ASSERT_EQ(derived->Get(L"Count", 0, nullptr, nullptr, &flavor), WBEM_S_NO_ERROR);
    EXPECT_EQ(flavor, WBEM_FLAVOR_ORIGIN_PROPAGATED);  // declared by Base, overridden here
    EXPECT_EQ(GetText(derived.Get(), L"__SUPERCLASS"), L"Base");
    auto nested = Connect(L"root\\Test\\Nested");
    ComPtr<IWbemClassObject> inner;
    Bstr path(L"Inner");
    ASSERT_EQ(nested->GetObject(path.get(), 0, nullptr, inner.GetAddressOf(), nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(GetText(inner.Get(), L"Text"), L"tab\tquote\"A");

    // Recompiling replaces a class.
    ASSERT_EQ(
        CompileMof(L"#pragma namespace(\"root\\\\Test\") class Stored { [key] string Name; string Extra; };"),
        WBEM_S_NO_ERROR);
    CIMTYPE type = 0;
    EXPECT_EQ(Spawn(L"Stored")->Get(L"Extra", 0, nullptr, &type, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(Spawn(L"Stored")->Get(L"Slot", 0, nullptr, &type, nullptr), WBEM_E_NOT_FOUND);
}

TEST_F(WmiTest, MofRefusals) {
    // One MOF text, the code it must give, and the line of the error counted within that text. The
    // line is 0 for the row that compiles.
    struct Case {
        const wchar_t* text;
        HRESULT code;
        std::size_t line;
    };
    // Numbers are held to the exact range of their type: 256 is one too many for uint8, -129 one
    // too few for sint8, and 18446744073709551616 is 2 to the 64th, one more than uint64 holds.
    // The accepted row uses the largest uint32 and the smallest sint64. Names that differ only in
    // case, such as s and S or key and KEY, count as duplicates. Reals and arrays can't be keys,
    // names that start with two underscores are reserved, and a subclass can't redeclare an
    // inherited property with another type.
    const Case cases[] = {
        {L"class A {", WBEM_E_INVALID_SYNTAX, 1},
        {L"class A { string s }", WBEM_E_INVALID_SYNTAX, 1},
        {L"class A\n{\n  uint8 x = 256;\n};", WBEM_E_VALUE_OUT_OF_RANGE, 3},
        {L"class A { uint8 x = \"a\"; };", WBEM_E_TYPE_MISMATCH, 1},
        {L"class A { uint32 x = -1; };", WBEM_E_VALUE_OUT_OF_RANGE, 1},
        {L"class A { sint8 x = -129; };", WBEM_E_VALUE_OUT_OF_RANGE, 1},
        {L"class A { datetime d = \"yesterday\"; };", WBEM_E_VALUE_OUT_OF_RANGE, 1},
        {L"class A { string s[] = \"a\"; };", WBEM_E_TYPE_MISMATCH, 1},
        {L"class A { uint64 x = 18446744073709551616; };", WBEM_E_VALUE_OUT_OF_RANGE, 1},
        {L"class A : Missing { };", WBEM_E_INVALID_SUPERCLASS, 1},
        {L"class A { string s; string S; };", WBEM_E_INVALID_PROPERTY, 1},
        {L"class A { [key] real64 k; };", WBEM_E_CANNOT_BE_KEY, 1},
        {L"class A { [key] string k[]; };", WBEM_E_CANNOT_BE_KEY, 1},
        {L"[dynamic] class A { };", WBEM_E_INVALID_QUALIFIER, 1},
        {L"[provider(\"\")] class A { };", WBEM_E_INVALID_QUALIFIER, 1},
        {L"[key, KEY] class A { };", WBEM_E_INVALID_QUALIFIER, 1},
        {L"[singleton] class A { [key] string k; };", WBEM_E_CANNOT_BE_SINGLETON, 1},
        {L"class __Mine { };", WBEM_E_INVALID_CLASS, 1},
        {L"class A { string __x; };", WBEM_E_INVALID_PROPERTY, 1},
        {L"class A { void x; };", WBEM_E_INVALID_PROPERTY_TYPE, 1},
        {L"class A { uint32 M([in] uint32 ReturnValue); };", WBEM_E_INVALID_METHOD_PARAMETERS, 1},
        {L"class A { uint32 M(uint32 a, string a); };", WBEM_E_INVALID_DUPLICATE_PARAMETER, 1},
        {L"class A { uint32 M(void a); };", WBEM_E_INVALID_SYNTAX, 1},
        {L"class A { uint32 x = 0xFFFFFFFF; sint64 y = -9223372036854775808; };", WBEM_S_NO_ERROR, 0},
        {L"class B : TestDevice { uint32 Id; };", WBEM_E_TYPE_MISMATCH, 1},
        {L"#pragma foo(\"x\")", WBEM_E_INVALID_SYNTAX, 1},
        {L"#pragma namespace(\"\\\\\\\\other\\\\root\")", WBEM_E_INVALID_NAMESPACE, 1},
        {L"#pragma namespace(\"root\\\\\\\\x\")", WBEM_E_INVALID_NAMESPACE, 1},
        {L"#include \"x.mof\"", WBEM_E_INVALID_SYNTAX, 1},
        {L"instance of Stored { Name = \"x\"; };", WBEM_E_NOT_SUPPORTED, 1},
        {L"/* open", WBEM_E_INVALID_SYNTAX, 1},
        {L"class A { string s = \"open; };", WBEM_E_INVALID_SYNTAX, 1},
        {L"class A { string s = \"\\q\"; };", WBEM_E_INVALID_SYNTAX, 1},
        {L"class A { string s = \"\\x0\"; };", WBEM_E_INVALID_SYNTAX, 1},
        {L"class A { uint32 x = 12ab; };", WBEM_E_INVALID_SYNTAX, 1},
        {L"class A { uint32 x = 1e999; };", WBEM_E_VALUE_OUT_OF_RANGE, 1},
        {L"class A { uint32 x; }; @", WBEM_E_INVALID_SYNTAX, 1},
    };
    for (const auto& c : cases) {
        MofResult r;
        std::wstring text = std::wstring(L"#pragma namespace(\"root\\\\Test\")\n") + c.text;
        EXPECT_EQ(CheckMof(text, &r), c.code) << c.text << " -> " << r.message;
        if (c.code != WBEM_S_NO_ERROR) {
            EXPECT_EQ(r.line, c.line + 1) << c.text;
            EXPECT_FALSE(r.message.empty());
            // A refused text must not leave a partial list of classes behind.
            EXPECT_TRUE(r.classes.empty());
        }
    }
    // CheckMof keeps nothing.
    EXPECT_EQ(Class(L"Stored")->Get(L"Slot", 0, nullptr, nullptr, nullptr), WBEM_S_NO_ERROR);
}

TEST_F(WmiTest, MofCompilesAllOrNothingAndRefusesLoops) {
    MofResult r;
    EXPECT_EQ(
        CompileMof(
            L"#pragma namespace(\"root\\\\Test\")\nclass Good { string s; };\nclass Bad : Nowhere { };", &r),
        WBEM_E_INVALID_SUPERCLASS);
    EXPECT_EQ(r.line, 3u);
    ComPtr<IWbemClassObject> cls;
    Bstr good(L"Good");
    EXPECT_EQ(Services()->GetObject(good.get(), 0, nullptr, cls.GetAddressOf(), nullptr), WBEM_E_NOT_FOUND);

    // A redefinition that would make a class its own ancestor.
    ASSERT_EQ(CompileMof(L"#pragma namespace(\"root\\\\Test\") class Top { }; class Below : Top { };"),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(CompileMof(L"#pragma namespace(\"root\\\\Test\") class Top : Below { };", &r),
              WBEM_E_INVALID_CLASS);
}

TEST_F(WmiTest, MofCaps) {
    using namespace platform::wmi;
    MofResult r;
    // Just one character over the limit.
    std::wstring longName = L"class " + std::wstring(kMaxMofIdentifier + 1, L'a') + L" { };";
    EXPECT_EQ(CheckMof(longName, &r), WBEM_E_QUOTA_VIOLATION);
    std::wstring chain = L"#pragma namespace(\"root\\\\Test\")\nclass C0 { };\n";
    // C0 plus one class for each step makes kMaxClassDepth + 1 classes in a single line of
    // descent.
    for (std::size_t i = 1; i <= kMaxClassDepth; ++i)
        chain += L"class C" + std::to_wstring(i) + L" : C" + std::to_wstring(i - 1) + L" { };\n";
    EXPECT_EQ(CheckMof(chain, &r), WBEM_E_QUOTA_VIOLATION);
    EXPECT_EQ(CheckMof(std::wstring(kMaxMofLength + 1, L' '), &r), WBEM_E_QUOTA_VIOLATION);
    std::wstring wide = L"class W { uint8 a[] = {";
    // The loop writes kMaxMofArray + 1 elements and the closing text adds one more, so the array
    // is over the limit by two.
    for (std::size_t i = 0; i <= kMaxMofArray; ++i) wide += L"1,";
    wide += L"1}; };";
    EXPECT_EQ(CheckMof(wide, &r), WBEM_E_QUOTA_VIOLATION);
    std::wstring many = L"class M {";
    // Because the loop includes its upper limit, there is one property too many. Their names all
    // differ, so the duplicate check can't fail first.
    for (std::size_t i = 0; i <= kMaxClassProperties; ++i) many += L" uint8 p" + std::to_wstring(i) + L";";
    many += L" };";
    EXPECT_EQ(CheckMof(many, &r), WBEM_E_QUOTA_VIOLATION);
}

TEST_F(WmiTest, MofFileInUtf16WithByteOrderMark) {
    auto file = std::filesystem::temp_directory_path() / "vyl_wmi_test_utf16.mof";
    std::wstring text =
        L"#pragma namespace(\"\\\\\\\\.\\\\root\\\\Test\")\nclass FromFile { string \u00e9t\u00e9; };\n";
    {
        std::ofstream out(file, std::ios::binary);
        out.put(static_cast<char>(0xFF));
        out.put(static_cast<char>(0xFE));
        for (wchar_t c : text) {
            out.put(static_cast<char>(c & 0xFF));
            out.put(static_cast<char>((c >> 8) & 0xFF));
        }
    }
    MofResult r;
    EXPECT_EQ(platform::wmi::CompileMofFile(file, &r), WBEM_S_NO_ERROR) << r.message;
    std::filesystem::remove(file);
    EXPECT_EQ(Spawn(L"FromFile")->Get(L"\u00e9t\u00e9", 0, nullptr, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(platform::wmi::CompileMofFile(file, &r), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace wmitest
