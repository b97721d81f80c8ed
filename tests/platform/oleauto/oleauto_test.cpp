/*
 * Tests the OLE automation types: length-carrying strings, safe arrays and variants, together with
 * the wrappers Bstr, SafeArrayPtr and Variant that own them. Much of it concerns ownership: which
 * calls copy, who frees the result and when a wrapper must give up its pointer. Conversions
 * between variant types are driven by a table of inputs, target types and expected results.
 */
#include <gtest/gtest.h>

#include "platform/oleauto.h"
#include "platform/testing.h"

namespace {

using platform::Variant;

TEST(Bstr, LengthIsCarriedNotScanned) {
    // The null in the middle would end a scan after one character, so a length of 3 proves that
    // the stored length is used.
    const wchar_t text[] = {L'a', L'\0', L'b'};
    BSTR s = SysAllocStringLen(text, 3);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 3u * sizeof(wchar_t));
    // A terminator is added behind the counted characters and is not part of the length.
    EXPECT_EQ(s[3], L'\0');
    SysFreeString(s);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    platform::Bstr b(std::wstring_view(L"hello"));
    platform::Bstr c = b;
    // Copying the wrapper allocates a second string, so both can free their own.
    EXPECT_NE(b.get(), c.get());
    EXPECT_EQ(c.str(), L"hello");
}

TEST(SafeArray, BoundsElementsAndCopy) {
    // Four elements with a lower bound of 1, so the valid indexes are 1 to 4.
    SAFEARRAYBOUND bound{4, 1};
    platform::SafeArrayPtr a(SafeArrayCreate(VT_UI1, 1, &bound));
    ASSERT_TRUE(a);
    LONG lb = 0, ub = 0;
    EXPECT_EQ(SafeArrayGetLBound(a.get(), 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(a.get(), 1, &ub), S_OK);
    EXPECT_EQ(lb, 1);
    EXPECT_EQ(ub, 4);
    // Dimensions are counted from 1 and this array has one, so 2 is out of range.
    EXPECT_EQ(SafeArrayGetUBound(a.get(), 2, &ub), DISP_E_BADINDEX);
    for (LONG i = 1; i <= 4; ++i) {
        BYTE v = static_cast<BYTE>(i * 10);
        EXPECT_EQ(SafeArrayPutElement(a.get(), &i, &v), S_OK);
    }
    // The nearest indexes beyond both ends of the range 1 to 4.
    LONG outside[] = {0, 5};
    for (LONG i : outside) {
        BYTE v = 1;
        EXPECT_EQ(SafeArrayPutElement(a.get(), &i, &v), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayGetElement(a.get(), &i, &v), DISP_E_BADINDEX);
    }
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(a.get(), &copy), S_OK);
    platform::SafeArrayPtr c(copy);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(c.get(), &data), S_OK);
    // Raw access counts from zero and ignores the lower bound: offset 3 is index 4, which was set
    // to 4 * 10 = 40.
    EXPECT_EQ(static_cast<BYTE*>(data)[3], 40);
    // The array is locked while its data is being accessed. The unaccess that follows is needed so
    // that the wrapper can destroy the array at the end of the test.
    EXPECT_EQ(SafeArrayDestroy(c.get()), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(c.get()), S_OK);
    EXPECT_EQ(SafeArrayGetDim(c.get()), 1u);
    EXPECT_EQ(SafeArrayCreate(VT_UI1, 2, &bound), nullptr);
}

TEST(SafeArray, BstrAndVariantElementsAreDeepCopies) {
    platform::SafeArrayPtr names(SafeArrayCreateVector(VT_BSTR, 0, 2));
    platform::Bstr first(std::wstring_view(L"first"));
    LONG i = 0;
    // For strings the BSTR itself is passed, not its address. The array stores a copy, so first
    // keeps its own, and the element read back is a further copy that the test must free.
    ASSERT_EQ(SafeArrayPutElement(names.get(), &i, first.get()), S_OK);
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(names.get(), &i, &out), S_OK);
    EXPECT_NE(out, first.get());
    EXPECT_EQ(std::wstring(out), L"first");
    SysFreeString(out);

    platform::SafeArrayPtr values(SafeArrayCreateVector(VT_VARIANT, 0, 1));
    Variant v(std::wstring_view(L"text"));
    ASSERT_EQ(SafeArrayPutElement(values.get(), &i, v.get()), S_OK);
    // release hands the array over, so values no longer frees what holder now owns.
    Variant holder(platform::SafeArrayPtr(values.release()));
    EXPECT_EQ(holder.vt(), VT_ARRAY | VT_VARIANT);
    Variant copy = holder;  // deep copy through VariantCopy; both clear without double frees
    EXPECT_NE(copy->parray, holder->parray);
}

// Runs one conversion per row. Rows that fail leave expected empty, since just the result code
// counts there.
TEST(Variant, ChangeTypeTable) {
    struct Case {
        Variant in;
        VARTYPE to;
        HRESULT hr;
        Variant expected;
    };
    // Range is checked against the target: 4294967295 does not fit VT_I4 but fits VT_I8. Halves
    // round to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. True is stored as -1, which is
    // why it converts to -1 and not to 1, while any non-zero number such as 2 becomes true.
    Case cases[] = {
        {Variant(std::int32_t(-5)), VT_I8, S_OK, Variant(-5LL)},
        {Variant(std::int32_t(300)), VT_UI1, DISP_E_OVERFLOW, {}},
        {Variant(std::int32_t(-1)), VT_UI4, DISP_E_OVERFLOW, {}},
        {Variant(std::uint32_t(0xFFFFFFFFu)), VT_I4, DISP_E_OVERFLOW, {}},
        {Variant(std::uint32_t(0xFFFFFFFFu)), VT_I8, S_OK, Variant(4294967295LL)},
        {Variant(std::wstring_view(L" 42 ")), VT_I4, S_OK, Variant(std::int32_t(42))},
        {Variant(std::wstring_view(L"18446744073709551615")), VT_UI8, S_OK, Variant(18446744073709551615ULL)},
        {Variant(std::wstring_view(L"18446744073709551616")), VT_UI8, DISP_E_OVERFLOW, {}},
        {Variant(std::wstring_view(L"x1")), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {Variant(std::wstring_view(L"2.5")), VT_I4, S_OK, Variant(std::int32_t(2))},
        {Variant(std::wstring_view(L"3.5")), VT_I4, S_OK, Variant(std::int32_t(4))},
        {Variant(std::wstring_view(L"TRUE")), VT_BOOL, S_OK, Variant(true)},
        {Variant(std::wstring_view(L"0")), VT_BOOL, S_OK, Variant(false)},
        {Variant(true), VT_I4, S_OK, Variant(std::int32_t(-1))},
        {Variant(std::int32_t(2)), VT_BOOL, S_OK, Variant(true)},
        {Variant(std::uint8_t(7)), VT_BSTR, S_OK, Variant(std::wstring_view(L"7"))},
        {Variant(-12345678901LL), VT_BSTR, S_OK, Variant(std::wstring_view(L"-12345678901"))},
        {Variant(0.1), VT_BSTR, S_OK, Variant(std::wstring_view(L"0.1"))},
        {Variant::Null(), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {Variant(), VT_I4, S_OK, Variant(std::int32_t(0))},
    };
    int row = 0;
    for (auto& c : cases) {
        Variant out;
        HRESULT hr = VariantChangeType(out.get(), c.in.get(), 0, c.to);
        EXPECT_EQ(hr, c.hr) << "row " << row;
        // The value is compared when success was both expected and reached; a wrong result code
        // has already been recorded.
        if (SUCCEEDED(hr) && SUCCEEDED(c.hr)) {
            ASSERT_EQ(out.vt(), c.expected.vt()) << "row " << row;
            // Strings are compared by content because their pointers differ. Other types are
            // compared through the 64-bit member, cut to 16 bits for a boolean, which fills no
            // more than that.
            if (out.vt() == VT_BSTR)
                EXPECT_STREQ(out->bstrVal, c.expected->bstrVal) << "row " << row;
            else
                EXPECT_EQ(out->ullVal & (out.vt() == VT_BOOL ? 0xFFFF : ~0ULL),
                          c.expected->ullVal & (out.vt() == VT_BOOL ? 0xFFFF : ~0ULL))
                    << "row " << row;
        }
        ++row;
    }
}

TEST(Variant, ChangeTypeInPlaceAndAlphaBool) {
    Variant v(std::int32_t(5));
    // Source and target are the same variant, so the number must be read before the target is
    // overwritten.
    ASSERT_EQ(VariantChangeType(v.get(), v.get(), 0, VT_BSTR), S_OK);
    EXPECT_STREQ(v->bstrVal, L"5");
    Variant b(true);
    Variant s;
    ASSERT_EQ(VariantChangeType(s.get(), b.get(), VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_STREQ(s->bstrVal, L"True");
    Variant arr(platform::SafeArrayPtr(SafeArrayCreateVector(VT_UI1, 0, 2)));
    Variant out;
    EXPECT_EQ(VariantChangeType(out.get(), arr.get(), 0, VT_I4), DISP_E_TYPEMISMATCH);
    // An array cannot become a number, but asking for the type it already has succeeds.
    EXPECT_EQ(VariantChangeType(out.get(), arr.get(), 0, VT_ARRAY | VT_UI1), S_OK);
}

TEST(SafeArray, InjectedCreationFailure) {
    auto& m = platform::testing::FreshMachine();
    // The fault set on SafeArrayCreate also stops SafeArrayCreateVector. It fires once, so the
    // second attempt succeeds.
    m.faults().Inject("SafeArrayCreate", E_OUTOFMEMORY);
    EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0, 4), nullptr);
    platform::SafeArrayPtr ok(SafeArrayCreateVector(VT_UI1, 0, 4));
    EXPECT_TRUE(ok);
}

}  // namespace
