// Class objects and instances: WMI's VARIANT rules per CIM type, computed system properties,
// names, clones, method signatures.
#include <functional>
#include <vector>

#include "wmi_fixture.h"

namespace wmitest {
namespace {

using MakeVariant = std::function<Variant()>;

// Builds a one-dimensional array VARIANT counted from 0. The element type T has to match vt in
// size, because SafeArrayPutElement copies as many bytes as vt calls for. An empty vector gives an
// array with no elements, which is not the same as null.
template <class T>
Variant Array(VARTYPE vt, std::vector<T> values) {
    platform::SafeArrayPtr sa(SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size())));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        if constexpr (std::is_same_v<T, const wchar_t*>) {
            Bstr b(values[static_cast<std::size_t>(i)]);
            // For strings the call takes the BSTR itself and stores a copy, so b can free its own
            // afterwards. Other types are passed by address.
            SafeArrayPutElement(sa.get(), &i, b.get());
        } else {
            SafeArrayPutElement(sa.get(), &i, &values[static_cast<std::size_t>(i)]);
        }
    }
    return Variant(std::move(sa));
}

// Text form of a VARIANT for comparisons: "type:value", arrays as "type[a,b]".
std::wstring Describe(const VARIANT& v) {
    auto scalar = [](VARTYPE vt, const void* p) -> std::wstring {
        switch (vt) {
            case VT_I2:
                return std::to_wstring(*static_cast<const SHORT*>(p));
            case VT_I4:
                return std::to_wstring(*static_cast<const LONG*>(p));
            case VT_UI1:
                return std::to_wstring(*static_cast<const BYTE*>(p));
            case VT_R4:
                return std::to_wstring(*static_cast<const float*>(p));
            case VT_R8:
                return std::to_wstring(*static_cast<const double*>(p));
            case VT_BOOL:
                return *static_cast<const VARIANT_BOOL*>(p) ? L"true" : L"false";
            case VT_BSTR:
                return *static_cast<const BSTR*>(p) ? *static_cast<const BSTR*>(p) : L"";
            case VT_UNKNOWN: {
                auto* o = static_cast<IWbemClassObject*>(*static_cast<IUnknown* const*>(p));
                return o ? L"{" + GetText(o, L"__CLASS") + L":" + GetText(o, L"Label") + L"}" : L"null";
            }
            default:
                return L"?";
        }
    };
    std::wstring type = std::to_wstring(v.vt & VT_TYPEMASK);
    if (v.vt == VT_NULL) return L"null";
    if (!(v.vt & VT_ARRAY)) return type + L":" + scalar(v.vt, &v.llVal);
    std::wstring out = type + L"[";
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(v.parray, 1, &lo);
    SafeArrayGetUBound(v.parray, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        VARIANT e;
        VariantInit(&e);
        SafeArrayGetElement(v.parray, &i, &e.llVal);
        out += (i > lo ? L"," : L"") + scalar(static_cast<VARTYPE>(v.vt & VT_TYPEMASK), &e.llVal);
        if ((v.vt & VT_TYPEMASK) == VT_BSTR) SysFreeString(e.bstrVal);
        if ((v.vt & VT_TYPEMASK) == VT_UNKNOWN && e.punkVal) e.punkVal->Release();
    }
    return out + L"]";
}

TEST_F(WmiTest, PutAndGetFollowTheCimTypes) {
    auto part = Spawn(L"TestPart");
    ASSERT_EQ(PutVariant(part.Get(), L"Label", Variant(L"inner")), WBEM_S_NO_ERROR);
    struct Case {
        const wchar_t* property;
        MakeVariant put;
        HRESULT putResult;
        const wchar_t* read;  // Describe() of Get after the put, when the put succeeded
    };
    const Case cases[] = {
        // uint32 reads as VT_I4 (3) with the same bits; the signed form puts back.
        {L"Level", [] { return Variant(std::uint32_t{4294967295u}); }, WBEM_S_NO_ERROR, L"3:-1"},
        {L"Level", [] { return Variant(std::int32_t{-1}); }, WBEM_S_NO_ERROR, L"3:-1"},
        {L"Level", [] { return Variant(std::uint8_t{5}); }, WBEM_S_NO_ERROR, L"3:5"},
        {L"Level", [] { return Variant(L"7"); }, WBEM_S_NO_ERROR, L"3:7"},
        {L"Level", [] { return Variant(4294967296ll); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"Level", [] { return Variant(1.0); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"Level", [] { return Variant(L"seven"); }, WBEM_E_TYPE_MISMATCH, nullptr},
        // 64-bit integers read as decimal text.
        {L"Big", [] { return Variant(L"18446744073709551615"); }, WBEM_S_NO_ERROR, L"8:18446744073709551615"},
        {L"Big", [] { return Variant(18446744073709551615ull); }, WBEM_S_NO_ERROR, L"8:18446744073709551615"},
        {L"Big", [] { return Variant(L"18446744073709551616"); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"Big", [] { return Variant(std::int32_t{-1}); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"Signed64", [] { return Variant(-5ll); }, WBEM_S_NO_ERROR, L"8:-5"},
        {L"Signed64", [] { return Variant(L"-9223372036854775808"); }, WBEM_S_NO_ERROR,
         L"8:-9223372036854775808"},
        {L"Signed32", [] { return Variant(std::uint32_t{4294967295u}); }, WBEM_E_TYPE_MISMATCH, nullptr},
        // Small types keep their ranges.
        {L"Small", [] { return Variant(std::int16_t{-3}); }, WBEM_S_NO_ERROR, L"2:-3"},
        {L"Small", [] { return Variant(std::int32_t{40000}); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"Port", [] { return Variant(std::int32_t{65535}); }, WBEM_S_NO_ERROR, L"3:65535"},
        {L"Port", [] { return Variant(std::int32_t{65536}); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"Port", [] { return Variant(std::int32_t{-1}); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"Depth", [] { return Variant(std::uint8_t{200}); }, WBEM_S_NO_ERROR, L"17:200"},
        {L"Depth", [] { return Variant(std::int32_t{300}); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"Tiny", [] { return Variant(std::int16_t{-100}); }, WBEM_S_NO_ERROR, L"2:-100"},
        {L"Tiny", [] { return Variant(std::int32_t{200}); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"Letter", [] { return Variant(std::int16_t{65}); }, WBEM_S_NO_ERROR, L"2:65"},
        // Booleans, reals, text.
        {L"Flag", [] { return Variant(false); }, WBEM_S_NO_ERROR, L"11:false"},
        {L"Flag", [] { return Variant(std::int32_t{2}); }, WBEM_S_NO_ERROR, L"11:true"},
        {L"Flag", [] { return Variant(L"TRUE"); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"Ratio", [] { return Variant(std::int32_t{2}); }, WBEM_S_NO_ERROR, L"5:2.000000"},
        {L"Ratio32", [] { return Variant(1e300); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"Id", [] { return Variant(std::int32_t{1}); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"When", [] { return Variant(L"20240131235959.123456+060"); }, WBEM_S_NO_ERROR,
         L"8:20240131235959.123456+060"},
        {L"When", [] { return Variant(L"00000001000000.000000:000"); }, WBEM_S_NO_ERROR,
         L"8:00000001000000.000000:000"},
        {L"When", [] { return Variant(L"2024-01-31"); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"When", [] { return Variant(L"20241331000000.000000+000"); }, WBEM_E_TYPE_MISMATCH, nullptr},
        // Arrays, element by element.
        {L"Tags",
         [] {
             return Array<const wchar_t*>(VT_BSTR, {L"a", L"b"});
         },
         WBEM_S_NO_ERROR, L"8[a,b]"},
        {L"Tags", [] { return Variant(L"a"); }, WBEM_E_TYPE_MISMATCH, nullptr},
        {L"Bytes",
         [] {
             return Array<BYTE>(VT_UI1, {1, 2, 255});
         },
         WBEM_S_NO_ERROR, L"17[1,2,255]"},
        {L"Bytes", [] { return Array<BYTE>(VT_UI1, {}); }, WBEM_S_NO_ERROR, L"17[]"},
        {L"Bytes",
         [] {
             return Array<LONG>(VT_I4, {1, 256});
         },
         WBEM_E_TYPE_MISMATCH, nullptr},
        {L"Bytes",
         [] {
             return Array<LONG>(VT_I4, {1, 255});
         },
         WBEM_S_NO_ERROR, L"17[1,255]"},
        {L"Words",
         [] {
             return Array<ULONG>(VT_UI4, {4294967295u, 1});
         },
         WBEM_S_NO_ERROR, L"3[-1,1]"},
        {L"Longs",
         [] {
             return Array<ULONGLONG>(VT_UI8, {1, 18446744073709551615ull});
         },
         WBEM_S_NO_ERROR, L"8[1,18446744073709551615]"},
        {L"Flags",
         [] {
             return Array<SHORT>(VT_I2, {-1, 0});
         },
         WBEM_S_NO_ERROR, L"11[true,false]"},
        {L"Words", [] { return Variant(std::int32_t{1}); }, WBEM_E_TYPE_MISMATCH, nullptr},
        // Unset.
        {L"Level", [] { return Variant::Null(); }, WBEM_S_NO_ERROR, L"null"},
        {L"Tags", [] { return Variant(); }, WBEM_S_NO_ERROR, L"null"},
    };
    for (const auto& c : cases) {
        auto inst = Spawn(L"TestDevice");
        ASSERT_TRUE(inst);
        Variant v = c.put();
        EXPECT_EQ(inst->Put(c.property, 0, v.get(), 0), c.putResult) << c.property << " " << Describe(*v);
        if (c.putResult != WBEM_S_NO_ERROR) continue;
        Variant got;
        CIMTYPE type = 0;
        ASSERT_EQ(inst->Get(c.property, 0, got.get(), &type, nullptr), WBEM_S_NO_ERROR);
        EXPECT_EQ(Describe(*got), c.read) << c.property << " put " << Describe(*v);
    }
    // An embedded object is copied in and read back as VT_UNKNOWN.
    auto inst = Spawn(L"TestDevice");
    Variant obj;
    obj.get()->vt = VT_UNKNOWN;
    obj.get()->punkVal = part.Get();
    part->AddRef();
    ASSERT_EQ(inst->Put(L"Part", 0, obj.get(), 0), WBEM_S_NO_ERROR);
    ASSERT_EQ(PutVariant(part.Get(), L"Label", Variant(L"changed")), WBEM_S_NO_ERROR);
    Variant got;
    ASSERT_EQ(inst->Get(L"Part", 0, got.get(), nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(Describe(*got), L"13:{TestPart:inner}");
}

TEST_F(WmiTest, GetReportsTypesDefaultsAndUnset) {
    auto inst = Spawn(L"TestDevice");
    const std::pair<const wchar_t*, CIMTYPE> types[] = {
        {L"Level", CIM_UINT32},  {L"Big", CIM_UINT64},
        {L"When", CIM_DATETIME}, {L"Tags", CIM_STRING | CIM_FLAG_ARRAY},
        {L"Part", CIM_OBJECT},   {L"__PATH", CIM_STRING},
    };
    for (const auto& [name, type] : types) {
        CIMTYPE got = 0;
        EXPECT_EQ(inst->Get(name, 0, nullptr, &got, nullptr), WBEM_S_NO_ERROR) << name;
        EXPECT_EQ(got, type) << name;
    }
    Variant v;
    ASSERT_EQ(inst->Get(L"Level", 0, v.get(), nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(Describe(*v), L"3:2");  // the class default
    ASSERT_EQ(inst->Get(L"Big", 0, v.ReleaseAndGet(), nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(v.vt(), VT_NULL);
    LONG flavor = -1;
    ASSERT_EQ(inst->Get(L"Id", 0, nullptr, nullptr, &flavor), WBEM_S_NO_ERROR);
    EXPECT_EQ(flavor, WBEM_FLAVOR_ORIGIN_LOCAL);
    ASSERT_EQ(inst->Get(L"__CLASS", 0, nullptr, nullptr, &flavor), WBEM_S_NO_ERROR);
    EXPECT_EQ(flavor, WBEM_FLAVOR_ORIGIN_SYSTEM);
    auto sub = Spawn(L"TestSubEvent");
    ASSERT_EQ(sub->Get(L"Code", 0, nullptr, nullptr, &flavor), WBEM_S_NO_ERROR);
    EXPECT_EQ(flavor, WBEM_FLAVOR_ORIGIN_PROPAGATED);
    EXPECT_EQ(inst->Get(L"NoSuch", 0, v.ReleaseAndGet(), nullptr, nullptr), WBEM_E_NOT_FOUND);
    EXPECT_EQ(inst->Get(nullptr, 0, v.ReleaseAndGet(), nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(PutVariant(inst.Get(), L"NoSuch", Variant(L"x")), WBEM_E_NOT_FOUND);
    Variant one(std::int32_t{1});
    EXPECT_EQ(inst->Put(L"Level", 0, one.get(), CIM_SINT32), WBEM_E_TYPE_MISMATCH);
    EXPECT_EQ(inst->Put(L"Level", 0, one.get(), CIM_UINT32), WBEM_S_NO_ERROR);
    EXPECT_EQ(inst->Delete(L"Level"), WBEM_S_RESET_TO_DEFAULT);
    ASSERT_EQ(inst->Get(L"Level", 0, v.ReleaseAndGet(), nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(Describe(*v), L"3:2");
}

TEST_F(WmiTest, SystemPropertiesAreComputedAndReadOnly) {
    auto inst = Spawn(L"TestDevice");
    Variant v;
    ASSERT_EQ(inst->Get(L"__PATH", 0, v.get(), nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(v.vt(), VT_NULL);  // no key yet
    // The key is a"b\c. Inside a path the quote and the backslash each get a backslash in front,
    // or the path would end early when it is parsed.
    ASSERT_EQ(PutVariant(inst.Get(), L"Id", Variant(L"a\"b\\c")), WBEM_S_NO_ERROR);
    EXPECT_EQ(GetText(inst.Get(), L"__RELPATH"), L"TestDevice.Id=\"a\\\"b\\\\c\"");
    EXPECT_EQ(GetText(inst.Get(), L"__PATH"), L"\\\\VYL-PC\\root\\Test:TestDevice.Id=\"a\\\"b\\\\c\"");
    EXPECT_EQ(GetText(inst.Get(), L"__CLASS"), L"TestDevice");
    EXPECT_EQ(GetText(inst.Get(), L"__NAMESPACE"), L"root\\Test");
    EXPECT_EQ(GetText(inst.Get(), L"__SERVER"), L"VYL-PC");
    // The refusal doesn't depend on the type: __GENUS is a number, and putting text there still
    // reports read-only and not a type mismatch.
    for (const wchar_t* name : {L"__PATH", L"__CLASS", L"__RELPATH", L"__GENUS"})
        EXPECT_EQ(PutVariant(inst.Get(), name, Variant(L"x")), WBEM_E_READ_ONLY) << name;
    EXPECT_EQ(GetText(inst.Get(), L"__CLASS"), L"TestDevice");

    auto stored = Spawn(L"Stored");
    ASSERT_EQ(PutVariant(stored.Get(), L"Slot", Variant(std::int32_t{-1})), WBEM_S_NO_ERROR);
    ASSERT_EQ(PutVariant(stored.Get(), L"Name", Variant(L"n")), WBEM_S_NO_ERROR);
    // Slot was put first, yet Name leads, because the path follows the order of the class. The -1
    // is written as 4294967295, its unsigned form, since Slot is an unsigned key.
    EXPECT_EQ(GetText(stored.Get(), L"__RELPATH"), L"Stored.Name=\"n\",Slot=4294967295");
    // A singleton has no keys, and its path ends in =@ instead.
    EXPECT_EQ(GetText(Spawn(L"Settings").Get(), L"__RELPATH"), L"Settings=@");
    EXPECT_EQ(GetText(Spawn(L"TestEvent").Get(), L"__RELPATH"), L"<not text>");  // no keys: null

    auto cls = Class(L"TestSubEvent");
    // For a class the relative path is only its name.
    EXPECT_EQ(GetText(cls.Get(), L"__RELPATH"), L"TestSubEvent");
    EXPECT_EQ(GetText(cls.Get(), L"__SUPERCLASS"), L"TestEvent");
    EXPECT_EQ(GetText(cls.Get(), L"__DYNASTY"), L"__SystemClass");
    ASSERT_EQ(cls->Get(L"__GENUS", 0, v.ReleaseAndGet(), nullptr, nullptr), WBEM_S_NO_ERROR);
    // A genus of 1 marks a class, and the instance below gives 2.
    EXPECT_EQ(Describe(*v), L"3:1");
    ASSERT_EQ(inst->Get(L"__GENUS", 0, v.ReleaseAndGet(), nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(Describe(*v), L"3:2");
    ASSERT_EQ(cls->Get(L"__DERIVATION", 0, v.ReleaseAndGet(), nullptr, nullptr), WBEM_S_NO_ERROR);
    // Runs from the direct parent up to the topmost class and leaves out the class itself. The
    // last entry is the dynasty checked above.
    EXPECT_EQ(Describe(*v), L"8[TestEvent,__ExtrinsicEvent,__Event,__IndicationRelated,__SystemClass]");
    EXPECT_EQ(cls->InheritsFrom(L"__ExtrinsicEvent"), WBEM_S_NO_ERROR);
    // A class doesn't count as its own ancestor, so its own name gives false, just as an unrelated
    // class does.
    EXPECT_EQ(cls->InheritsFrom(L"TestSubEvent"), WBEM_S_FALSE);
    EXPECT_EQ(cls->InheritsFrom(L"TestDevice"), WBEM_S_FALSE);
}

// Collects what GetNames returns into a plain list that can be compared. A failed call gives a
// list with one marker, so it can't be mistaken for an object that has no matching names.
std::vector<std::wstring> Names(IWbemClassObject* o, const wchar_t* qualifier, LONG flags) {
    SAFEARRAY* sa = nullptr;
    std::vector<std::wstring> out;
    if (FAILED(o->GetNames(qualifier, flags, nullptr, &sa))) return {L"<failed>"};
    // Takes over the array, so it is freed on every way out from here on.
    platform::SafeArrayPtr hold(sa);
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(sa, 1, &lo);
    SafeArrayGetUBound(sa, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        BSTR b = nullptr;
        SafeArrayGetElement(sa, &i, &b);
        // The text is copied into the list before the BSTR, which is this caller's own copy, is
        // freed.
        out.emplace_back(b);
        SysFreeString(b);
    }
    return out;
}

TEST_F(WmiTest, NamesAndEnumeration) {
    auto stored = Spawn(L"Stored");
    using V = std::vector<std::wstring>;
    EXPECT_EQ(Names(stored.Get(), nullptr, WBEM_FLAG_NONSYSTEM_ONLY), (V{L"Name", L"Slot", L"Value"}));
    EXPECT_EQ(Names(stored.Get(), nullptr, WBEM_FLAG_KEYS_ONLY), (V{L"Name", L"Slot"}));
    EXPECT_EQ(Names(stored.Get(), L"key", WBEM_FLAG_ONLY_IF_TRUE), (V{L"Name", L"Slot"}));
    EXPECT_EQ(Names(stored.Get(), L"key", WBEM_FLAG_ONLY_IF_FALSE), (V{L"Value"}));
    EXPECT_EQ(Names(stored.Get(), nullptr, WBEM_FLAG_SYSTEM_ONLY).size(), 10u);
    // The ten system names and the three declared ones together.
    EXPECT_EQ(Names(stored.Get(), nullptr, WBEM_FLAG_ALWAYS).size(), 13u);
    // A qualifier name makes sense only with a flag that says how to filter by it, so this
    // combination is refused.
    EXPECT_EQ(Names(stored.Get(), L"key", WBEM_FLAG_ALWAYS), (V{L"<failed>"}));
    auto sub = Spawn(L"TestSubEvent");
    EXPECT_EQ(Names(sub.Get(), nullptr, WBEM_FLAG_LOCAL_ONLY), (V{L"Extra"}));
    // Inherited names start with those of the most distant ancestor, so Code, from the direct
    // parent, comes last.
    EXPECT_EQ(Names(sub.Get(), nullptr, WBEM_FLAG_PROPAGATED_ONLY),
              (V{L"SECURITY_DESCRIPTOR", L"TIME_CREATED", L"Id", L"Code"}));

    // Only Value is set, so the walk below meets both unset and set properties.
    ASSERT_EQ(PutVariant(stored.Get(), L"Value", Variant(L"v")), WBEM_S_NO_ERROR);
    ASSERT_EQ(stored->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY), WBEM_S_NO_ERROR);
    std::vector<std::wstring> seen;
    BSTR name = nullptr;
    Variant value;
    // Each round clears the previous value before Next writes a new one, and each name is freed
    // once it has been copied. Unset properties are reported as null and not skipped.
    while (stored->Next(0, &name, value.ReleaseAndGet(), nullptr, nullptr) == WBEM_S_NO_ERROR) {
        seen.push_back(std::wstring(name) + L"=" + Describe(*value));
        SysFreeString(name);
    }
    EXPECT_EQ(seen, (V{L"Name=null", L"Slot=null", L"Value=8:v"}));
    // Running off the end doesn't close the enumeration: Next goes on saying there is no more data
    // until EndEnumeration, and only after that is calling it an error.
    EXPECT_EQ(stored->Next(0, &name, nullptr, nullptr, nullptr), WBEM_S_NO_MORE_DATA);
    EXPECT_EQ(stored->EndEnumeration(), WBEM_S_NO_ERROR);
    EXPECT_EQ(stored->Next(0, &name, nullptr, nullptr, nullptr), WBEM_E_UNEXPECTED);
}

TEST_F(WmiTest, CloneSpawnAndText) {
    auto a = Spawn(L"Stored");
    ASSERT_EQ(PutVariant(a.Get(), L"Name", Variant(L"first")), WBEM_S_NO_ERROR);
    ComPtr<IWbemClassObject> b;
    ASSERT_EQ(a->Clone(b.GetAddressOf()), WBEM_S_NO_ERROR);
    // Both names are checked afterwards, because a clone that shared its values would change the
    // original as well.
    ASSERT_EQ(PutVariant(b.Get(), L"Name", Variant(L"second")), WBEM_S_NO_ERROR);
    EXPECT_EQ(GetText(a.Get(), L"Name"), L"first");
    EXPECT_EQ(GetText(b.Get(), L"Name"), L"second");
    ComPtr<IWbemClassObject> c;
    ASSERT_EQ(a->SpawnInstance(0, c.GetAddressOf()), WBEM_S_NO_ERROR);  // from an instance: a fresh one
    EXPECT_EQ(GetText(c.Get(), L"Name"), L"<not text>");
    BSTR text = nullptr;
    ASSERT_EQ(a->GetObjectText(0, &text), WBEM_S_NO_ERROR);
    // Slot and Value are unset and don't appear in the text at all.
    EXPECT_EQ(std::wstring(text), L"instance of Stored\n{\n\tName = \"first\";\n};\n");
    SysFreeString(text);
}

TEST_F(WmiTest, MethodSignatures) {
    auto cls = Class(L"TestDevice");
    ComPtr<IWbemClassObject> in, out;
    ASSERT_EQ(cls->GetMethod(L"Reset", 0, in.GetAddressOf(), out.GetAddressOf()), WBEM_S_NO_ERROR);
    ASSERT_TRUE(in && out);
    using V = std::vector<std::wstring>;
    EXPECT_EQ(Names(in.Get(), nullptr, WBEM_FLAG_NONSYSTEM_ONLY), (V{L"Mode", L"Note"}));
    EXPECT_EQ(Names(out.Get(), nullptr, WBEM_FLAG_NONSYSTEM_ONLY), (V{L"ReturnValue", L"Note", L"Data"}));
    EXPECT_EQ(GetText(in.Get(), L"__CLASS"), L"__PARAMETERS");
    CIMTYPE type = 0;
    ASSERT_EQ(out->Get(L"ReturnValue", 0, nullptr, &type, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(type, CIM_UINT32);
    ComPtr<IWbemClassObject> outInstance;
    ASSERT_EQ(out->SpawnInstance(0, outInstance.GetAddressOf()), WBEM_S_NO_ERROR);
    EXPECT_EQ(PutVariant(outInstance.Get(), L"ReturnValue", Variant(std::int32_t{0})), WBEM_S_NO_ERROR);

    ASSERT_EQ(cls->GetMethod(L"ping", 0, in.ReleaseAndGetAddressOf(), out.ReleaseAndGetAddressOf()),
              WBEM_S_NO_ERROR);
    EXPECT_FALSE(in);
    EXPECT_FALSE(out);
    EXPECT_EQ(cls->GetMethod(L"NoSuch", 0, in.ReleaseAndGetAddressOf(), nullptr), WBEM_E_NOT_FOUND);
    auto inst = Spawn(L"TestDevice");
    EXPECT_EQ(inst->GetMethod(L"Reset", 0, in.ReleaseAndGetAddressOf(), nullptr), WBEM_E_ILLEGAL_OPERATION);
}

}  // namespace
}  // namespace wmitest
