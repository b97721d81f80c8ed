// The DMTF date-time object.
#include "wmi_fixture.h"

namespace wmitest {
namespace {

TEST_F(WmiTest, DateTimeFromFileTime) {
    ComPtr<ISWbemDateTime> dt;
    ASSERT_EQ(
        CoCreateInstance(CLSID_SWbemDateTime, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dt.GetAddressOf())),
        S_OK);
    BSTR out = nullptr;
    EXPECT_EQ(dt->get_Value(&out), WBEM_E_FAILED);
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"116444736000000000", L"19700101000000.000000+000"},  // (0 + 11644473600) * 10^7
        {L"0", L"16010101000000.000000+000"},
        {L"133485408001234567", L"20240101000000.123456+000"},
        {L"2650467743999999999", L"99991231235959.999999+000"},
        {L"125963423990000000", L"20000229235959.000000+000"},
    };
    for (const auto& [fileTime, text] : cases) {
        Bstr ft(fileTime);
        ASSERT_EQ(dt->SetFileTime(ft.get(), VARIANT_FALSE), WBEM_S_NO_ERROR) << fileTime;
        ASSERT_EQ(dt->get_Value(&out), WBEM_S_NO_ERROR);
        EXPECT_EQ(std::wstring(out), text) << fileTime;
        SysFreeString(out);
        // And back, to the microsecond.
        Bstr value(text);
        ASSERT_EQ(dt->put_Value(value.get()), WBEM_S_NO_ERROR);
        ASSERT_EQ(dt->GetFileTime(VARIANT_FALSE, &out), WBEM_S_NO_ERROR);
        EXPECT_EQ(std::stoull(out) / 10, std::stoull(fileTime) / 10) << text;
        SysFreeString(out);
    }
    for (const wchar_t* bad : {L"", L"12a", L"-1", L"99999999999999999999999"}) {
        Bstr ft(bad);
        EXPECT_NE(dt->SetFileTime(ft.get(), VARIANT_FALSE), WBEM_S_NO_ERROR) << bad;
    }
    Bstr tooLate(L"2650467744000000000");
    EXPECT_EQ(dt->SetFileTime(tooLate.get(), VARIANT_FALSE), WBEM_E_VALUE_OUT_OF_RANGE);
    // Nor does a text whose second 60 carries it past the year 9999; what it held stays.
    Bstr last(L"99991231235959.999999+000");
    ASSERT_EQ(dt->put_Value(last.get()), WBEM_S_NO_ERROR);
    Bstr carried(L"99991231235960.999999+000");
    EXPECT_EQ(dt->put_Value(carried.get()), WBEM_E_VALUE_OUT_OF_RANGE);
    ASSERT_EQ(dt->get_Value(&out), WBEM_S_NO_ERROR);
    EXPECT_EQ(std::wstring(out), L"99991231235959.999999+000");
    SysFreeString(out);
    Bstr interval(L"00000001000000.000000:000");
    EXPECT_EQ(dt->put_Value(interval.get()), WBEM_E_INVALID_SYNTAX);
    platform::CurrentMachine().faults().Inject("ISWbemDateTime::SetFileTime", WBEM_E_FAILED);
    Bstr zero(L"0");
    EXPECT_EQ(dt->SetFileTime(zero.get(), VARIANT_FALSE), WBEM_E_FAILED);
    platform::CurrentMachine().faults().Inject("ISWbemDateTime::get_Value", WBEM_E_FAILED);
    EXPECT_EQ(dt->get_Value(&out), WBEM_E_FAILED);
}

}  // namespace
}  // namespace wmitest
