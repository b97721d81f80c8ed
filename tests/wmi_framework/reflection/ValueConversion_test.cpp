// VARIANTs to served values and back, instances from served objects, and method calls.
#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <thread>

#include "../framework_fixture.h"
#include "platform/comdef.h"
#include "provider/WmiException.h"
#include "reflection/ValueConversion.h"

namespace fwtest {
namespace {

using namespace kelvo::wmi;

// The variant as "vt:value" text, arrays as "vt:[a,b]".
std::wstring Describe(const VARIANT& v) {
    auto scalar = [](VARTYPE vt, const void* p) -> std::wstring {
        switch (vt) {
            case VT_I2:
                return std::to_wstring(*static_cast<const SHORT*>(p));
            case VT_I4:
                return std::to_wstring(*static_cast<const LONG*>(p));
            case VT_UI1:
                return std::to_wstring(*static_cast<const BYTE*>(p));
            case VT_UI4:
                return std::to_wstring(*static_cast<const ULONG*>(p));
            case VT_UI8:
                return std::to_wstring(*static_cast<const ULONGLONG*>(p));
            case VT_BOOL:
                return std::to_wstring(*static_cast<const VARIANT_BOOL*>(p));
            case VT_BSTR:
                return *static_cast<const BSTR*>(p) ? *static_cast<const BSTR*>(p) : L"(null)";
            default:
                return L"?";
        }
    };
    std::wstring out = std::to_wstring(v.vt) + L":";
    if (v.vt & VT_ARRAY) {
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(v.parray, 1, &lo);
        SafeArrayGetUBound(v.parray, 1, &hi);
        void* data = nullptr;
        SafeArrayAccessData(v.parray, &data);
        out += L"[";
        for (LONG i = 0; i <= hi - lo; ++i) {
            if (i) out += L",";
            out +=
                scalar(v.vt & VT_TYPEMASK, static_cast<const char*>(data) +
                                               static_cast<std::size_t>(i) * SafeArrayGetElemsize(v.parray));
        }
        SafeArrayUnaccessData(v.parray);
        return out + L"]";
    }
    if (v.vt == VT_EMPTY || v.vt == VT_NULL) return out;
    return out + scalar(v.vt, &v.lVal);
}

class ValueTest : public FrameworkTest {};

TEST_F(ValueTest, AnyToVariantByHeldType) {
    struct Case {
        boost::any value;
        std::wstring expected;
    };
    const Case cases[] = {
        {boost::any(), L"0:"},
        {true, L"11:-1"},
        {false, L"11:0"},
        {-5, L"3:-5"},
        {42L, L"3:42"},
        {static_cast<unsigned char>(250), L"17:250"},
        {4294967295u, L"3:-1"},
        {18446744073709551615ull, L"8:18446744073709551615"},
        {std::wstring(L"text"), L"8:text"},
        {0LL, L"8:19700101000000.000000+000"},
        {std::vector<bool>{true, false}, L"8194:[-1,0]"},
        {std::vector<int>{1, -2}, L"8195:[1,-2]"},
        {std::vector<long>{3, 4}, L"8195:[3,4]"},
        {std::vector<unsigned char>{}, L"8209:[]"},
        {std::vector<unsigned char>{1, 255}, L"8209:[1,255]"},
        {std::vector<unsigned int>{4294967295u}, L"8211:[4294967295]"},
        {std::vector<unsigned long long>{1ull << 40}, L"8213:[1099511627776]"},
        {static_cast<short>(3), L"0:"},
        {3.5, L"0:"},
        {std::vector<std::wstring>{L"a"}, L"0:"},
    };
    for (const auto& c : cases) {
        Variant v;
        *v.ReleaseAndGet() = AnyToVariant(c.value);
        EXPECT_EQ(Describe(*v), c.expected) << c.value.type().name();
    }
    // A Windows long holds 32 bits: a larger value is refused, not cut.
    EXPECT_THROW(AnyToVariant(boost::any(static_cast<long>(INT_MAX) + 1)), reflection::InvalidValueType);
    EXPECT_THROW(AnyToVariant(boost::any(std::vector<long>{static_cast<long>(INT_MIN) - 1})),
                 reflection::InvalidValueType);
}

TEST_F(ValueTest, VariantToAnyByType) {
    EXPECT_TRUE(VariantToAny(*Variant::Null()).empty());
    EXPECT_EQ(boost::any_cast<int>(VariantToAny(*Variant(std::int32_t{-3}))), -3);
    EXPECT_EQ(boost::any_cast<std::wstring>(VariantToAny(*Variant(L"x"))), L"x");
    EXPECT_TRUE(boost::any_cast<bool>(VariantToAny(*Variant(true))));
    EXPECT_EQ(boost::any_cast<unsigned char>(VariantToAny(*Variant(std::uint8_t{9}))), 9);
    EXPECT_EQ(boost::any_cast<unsigned long>(VariantToAny(*Variant(std::uint32_t{4000000000u}))),
              4000000000ul);
    EXPECT_EQ(boost::any_cast<unsigned long long>(VariantToAny(*Variant(18446744073709551615ull))),
              18446744073709551615ull);
    VARIANT nullText;
    VariantInit(&nullText);
    nullText.vt = VT_BSTR;
    nullText.bstrVal = nullptr;
    EXPECT_EQ(boost::any_cast<std::wstring>(VariantToAny(nullText)), L"");
    EXPECT_THROW(VariantToAny(*Variant()), reflection::InvalidValueType);
    EXPECT_THROW(VariantToAny(*Variant(std::int16_t{1})), reflection::InvalidValueType);
    EXPECT_THROW(VariantToAny(*Variant(1.5)), reflection::InvalidValueType);
    EXPECT_THROW(VariantToAny(*Variant(1LL)), reflection::InvalidValueType);

    // Arrays come back element by element from the lower bound.
    auto arrayOf = [](const boost::any& v) {
        Variant out;
        *out.ReleaseAndGet() = AnyToVariant(v);
        return out;
    };
    EXPECT_EQ(boost::any_cast<std::vector<int>>(VariantToAny(*arrayOf(std::vector<int>{1, -2}))),
              (std::vector<int>{1, -2}));
    EXPECT_EQ(
        boost::any_cast<std::vector<unsigned char>>(VariantToAny(*arrayOf(std::vector<unsigned char>{}))),
        std::vector<unsigned char>{});
    EXPECT_EQ(boost::any_cast<std::vector<unsigned int>>(
                  VariantToAny(*arrayOf(std::vector<unsigned int>{4294967295u}))),
              std::vector<unsigned int>{4294967295u});
    EXPECT_EQ(boost::any_cast<std::vector<unsigned long long>>(
                  VariantToAny(*arrayOf(std::vector<unsigned long long>{5}))),
              std::vector<unsigned long long>{5});
    // Booleans leave as VT_I2 elements and come back only from VT_BOOL arrays.
    EXPECT_THROW(VariantToAny(*arrayOf(std::vector<bool>{true})), reflection::InvalidValueType);
    platform::SafeArrayPtr bools(SafeArrayCreateVector(VT_BOOL, 1, 2));
    LONG i = 1;
    VARIANT_BOOL t = VARIANT_TRUE;
    SafeArrayPutElement(bools.get(), &i, &t);
    EXPECT_EQ(boost::any_cast<std::vector<bool>>(VariantToAny(*Variant(std::move(bools)))),
              (std::vector<bool>{true, false}));
    platform::SafeArrayPtr texts(SafeArrayCreateVector(VT_BSTR, 0, 2));
    Bstr a(L"a");
    i = 0;
    SafeArrayPutElement(texts.get(), &i, a.get());
    EXPECT_EQ(boost::any_cast<std::vector<std::wstring>>(VariantToAny(*Variant(std::move(texts)))),
              (std::vector<std::wstring>{L"a", L""}));
    VARIANT noArray;
    VariantInit(&noArray);
    noArray.vt = VT_ARRAY | VT_I4;
    noArray.parray = nullptr;
    EXPECT_THROW(VariantToAny(noArray), reflection::InvalidValueType);
    // An array of more than one dimension (as another system's SAFEARRAY could carry) is refused
    // before its bounds are read.
    SAFEARRAY square{};
    square.cDims = 2;
    square.vt = VT_I4;
    VARIANT twoDims;
    VariantInit(&twoDims);
    twoDims.vt = VT_ARRAY | VT_I4;
    twoDims.parray = &square;
    EXPECT_THROW(VariantToAny(twoDims), reflection::InvalidValueType);
}

// Arrays at the ends of the 32-bit index range: every element is read once, from either end.
TEST_F(ValueTest, ArraysAtTheEndsOfTheIndexRange) {
    for (LONG lower : {static_cast<LONG>(INT_MAX - 1), static_cast<LONG>(INT_MIN)}) {
        SCOPED_TRACE(lower);
        platform::SafeArrayPtr array(SafeArrayCreateVector(VT_I4, lower, 2));
        for (LONG i = 0; i < 2; ++i) {
            LONG index = lower + i, value = 10 + i;
            ASSERT_EQ(SafeArrayPutElement(array.get(), &index, &value), S_OK);
        }
        boost::any read;
        EXPECT_NO_THROW(read = VariantToAny(*Variant(std::move(array))));
        EXPECT_EQ(boost::any_cast<std::vector<int>>(read), (std::vector<int>{10, 11}));
    }
}

// A SAFEARRAY counts its elements in 32 bits: a longer run is refused before anything is written.
TEST_F(ValueTest, ArrayLongerThanASafeArrayIsRefused) {
    const BYTE bytes[] = {1, 2, 3};
    Variant fits;
    *fits.ReleaseAndGet() = ArrayToVariant<BYTE>(VT_UI1, bytes, 3);
    EXPECT_EQ(Describe(*fits), std::to_wstring(VT_ARRAY | VT_UI1) + L":[1,2,3]");
    const std::size_t tooLong = std::size_t{std::numeric_limits<ULONG>::max()} + 2;
    EXPECT_THROW(ArrayToVariant<BYTE>(VT_UI1, bytes, tooLong), reflection::InvalidValueType);
}

TEST_F(ValueTest, DateTimeText) {
    auto text = [](long long t) {
        Variant v;
        *v.ReleaseAndGet() = UnixTimeToCimDateTime(t);
        return std::wstring(v->bstrVal);
    };
    EXPECT_EQ(text(0), L"19700101000000.000000+000");
    EXPECT_EQ(text(1700000000), L"20231114221320.000000+000");
    EXPECT_EQ(text(-11644473600LL), L"16010101000000.000000+000");
    // Arithmetic that does not fit, or a time the date-time object refuses.
    for (long long t : {LLONG_MAX, LLONG_MIN, -11644473601LL, 253402300800LL}) {
        try {
            text(t);
            ADD_FAILURE() << t;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Error converting datetime: 0x", 0), 0u) << e.what();
        }
    }
    // On a thread that never initialised COM, through the process's apartment.
    std::wstring fromThread;
    std::thread([&] { fromThread = text(86400); }).join();
    EXPECT_EQ(fromThread, L"19700102000000.000000+000");
    platform::CurrentMachine().faults().Inject("ISWbemDateTime::get_Value", WBEM_E_FAILED);
    EXPECT_THROW(text(0), Exception);
}

TEST_F(ValueTest, ObjectBecomesAnInstance) {
    GadgetData d;
    d.name = L"dock";
    d.level = 4294967295u;
    d.big = 18446744073709551615ull;
    d.flag = true;
    d.depth = 3;
    d.offset = -7;
    d.bytes = {1, 2};
    d.words = {7};
    d.tags = {L"x"};  // no conversion for text arrays: left unset
    d.seen = 86400;
    Gadget g(d);
    auto inst = ObjectToInstance(Services(), nullptr, L"Gadget", g);
    ASSERT_TRUE(inst);
    EXPECT_EQ(Text(inst.Get(), L"Name"), L"dock");
    EXPECT_EQ(Get(inst.Get(), L"Level")->lVal, -1);
    EXPECT_EQ(Text(inst.Get(), L"Big"), L"18446744073709551615");
    EXPECT_EQ(Get(inst.Get(), L"Flag")->boolVal, VARIANT_TRUE);
    EXPECT_EQ(Get(inst.Get(), L"Offset")->lVal, -7);
    EXPECT_EQ(Text(inst.Get(), L"Seen"), L"19700102000000.000000+000");
    EXPECT_EQ(Get(inst.Get(), L"Tags").vt(), VT_NULL);
    EXPECT_EQ(Text(inst.Get(), L"__RELPATH"), L"Gadget.Name=\"dock\"");

    // Read back into a fresh object as a put request does.
    Gadget back;
    back.EnsureTables();
    for (const auto& [name, accessor] : back.DeclareProperties())
        if (name != L"Tags") ReadInstanceProperty(inst.Get(), name, accessor);
    EXPECT_EQ(back.d.name, L"dock");
    EXPECT_EQ(back.d.level, 4294967295u);  // VT_I4 comes back as the unsigned value
    EXPECT_EQ(back.d.offset, -7);
    EXPECT_EQ(back.d.big, 18446744073709551615ull);
    EXPECT_EQ(back.d.bytes, (std::vector<unsigned char>{1, 2}));
    EXPECT_THROW(ReadInstanceProperty(inst.Get(), L"Nope", {}), DataNotFoundException);

    // An unknown class, and a property the class does not have.
    EXPECT_THROW(ObjectToInstance(Services(), nullptr, L"Nothing", g), Exception);
    try {
        PutPropertyValue(inst.Get(), L"Colour", std::wstring(L"red"));
        ADD_FAILURE();
    } catch (const WMIFailure& e) {
        EXPECT_STREQ(e.what(), "Failed to put Colour property: 0xc0001c8a");
    }
    EXPECT_NO_THROW(PutPropertyValue(inst.Get(), L"ReturnValue", 0));
    EXPECT_THROW(PutPropertyValue(inst.Get(), L"returnvalue", 0), WMIFailure);
}

TEST_F(ValueTest, MethodCallsReadDeclaredInputs) {
    std::vector<std::wstring> asked;
    auto reader = [&](const std::wstring& name) -> boost::any {
        asked.push_back(name);
        if (name == L"Level") return 5;  // WMI hands uint32 over as VT_I4
        if (name == L"Name") return std::wstring(L"new");
        return {};
    };
    MethodTable statics = Gadget::StaticMethods();
    ValueMap out = CallMethodEntry(statics.at(L"Create"), reader);
    EXPECT_EQ(asked, (std::vector<std::wstring>{L"Name", L"Level"}));  // outputs are not read
    EXPECT_EQ(boost::any_cast<unsigned int>(out.at(L"Count")), 1u);
    ASSERT_EQ(Store::Get().gadgets.count(L"new"), 1u);
    EXPECT_EQ(Store::Get().gadgets[L"new"].level, 5u);

    // An unset input is not stored; reading it with at() is a missing parameter.
    auto unset = [](const std::wstring& name) -> boost::any {
        return name == L"Name" ? boost::any(std::wstring(L"n")) : boost::any();
    };
    try {
        CallMethodEntry(statics.at(L"Create"), unset);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(static_cast<unsigned>(e.Code()), 0x80041036u);
    }
    // An unsigned parameter given as anything but an integer.
    EXPECT_THROW(CallMethodEntry(statics.at(L"Create"),
                                 [](const std::wstring&) { return boost::any(std::wstring(L"5")); }),
                 boost::bad_any_cast);
    // Other exceptions pass through.
    MethodEntry failing{[](ValueMap&) -> ValueMap { throw std::runtime_error("boom"); },
                        {{L"A", param_inout, type_int}}};
    EXPECT_THROW(CallMethodEntry(failing, [](const std::wstring&) { return boost::any(1); }),
                 std::runtime_error);
}

TEST_F(ValueTest, InvokeFindsStaticOrInstanceMethod) {
    Store::Get().Add({L"a"});
    auto in = ReadInputParameter(nullptr);
    auto none = [](const std::wstring&) { return boost::any(); };
    ValueMap out = InvokeMethod(ParseObjectPath(L"Gadget.Name=\"a\""), L"Ping", none, registry_);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Store::Get().calls.back(), L"ping a");
    EXPECT_THROW(InvokeMethod(ParseObjectPath(L"Gadget.Name=\"zz\""), L"Ping", none, registry_),
                 DataNotFoundException);
    EXPECT_THROW(InvokeMethod(ParseObjectPath(L"Gadget.Name=\"a\""), L"Create", none, registry_),
                 TypeNotFoundException);
    EXPECT_THROW(InvokeMethod(ParseObjectPath(L"Gadget"), L"Ping", none, registry_), TypeNotFoundException);
    // A class that registered only the empty static table.
    Provider local;
    local.AddStaticMethods({L"Plain", &object::NoStaticMethods});
    EXPECT_THROW(InvokeMethod(ParseObjectPath(L"Plain"), L"Any", none, local), TypeNotFoundException);
    // The input reader over no input instance.
    try {
        InvokeMethod(ParseObjectPath(L"Gadget.Name=\"a\""), L"Rename", in, registry_);
        ADD_FAILURE();
    } catch (const WMIFailure& e) {
        EXPECT_STREQ(e.what(), "No input parameters to read: 0xc0001c8a");
    }
    // Over a real input instance: an unset parameter reads as empty.
    ComPtr<IWbemClassObject> inSig, inst;
    ASSERT_EQ(Class(L"Gadget")->GetMethod(L"Rename", 0, inSig.GetAddressOf(), nullptr), WBEM_S_NO_ERROR);
    inSig->SpawnInstance(0, inst.GetAddressOf());
    ReadInputParameter reader(inst.Get());
    EXPECT_TRUE(reader(L"NewName").empty());
    Variant name(L"b");
    inst->Put(L"NewName", 0, name.get(), 0);
    out = InvokeMethod(ParseObjectPath(L"Gadget.Name=\"a\""), L"Rename", reader, registry_);
    EXPECT_EQ(boost::any_cast<std::wstring>(out.at(L"OldName")), L"a");
    EXPECT_EQ(Store::Get().calls.back(), L"rename a b");
}

}  // namespace
}  // namespace fwtest
