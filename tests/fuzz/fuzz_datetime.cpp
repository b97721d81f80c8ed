// DMTF date-time and FILETIME texts of any content through the scripting date-time object: a
// text is refused or accepted, and an accepted time reads back as text that is accepted again and
// gives the same time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi_codes.h"

namespace {

platform::ComPtr<ISWbemDateTime> NewDateTime() {
    platform::ComPtr<ISWbemDateTime> dt;
    CoCreateInstance(CLSID_SWbemDateTime, nullptr, CLSCTX_INPROC_SERVER, IID_ISWbemDateTime,
                     reinterpret_cast<void**>(dt.GetAddressOf()));
    return dt;
}

std::wstring Text(BSTR b) {
    std::wstring s = b ? std::wstring(b, SysStringLen(b)) : std::wstring();
    SysFreeString(b);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = [] {
        platform::testing::FreshMachine();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    const bool fileTime = (data[0] & 1) != 0;
    const platform::Bstr text(std::wstring(data + 1, data + size));
    auto dt = NewDateTime();
    if (!dt) __builtin_trap();
    const HRESULT hr = fileTime ? dt->SetFileTime(text.get(), VARIANT_FALSE) : dt->put_Value(text.get());
    if (FAILED(hr)) {
        BSTR value = nullptr;
        if (SUCCEEDED(dt->get_Value(&value))) __builtin_trap();  // nothing was set
        SysFreeString(value);
        return 0;
    }
    BSTR value = nullptr, ticks = nullptr;
    if (FAILED(dt->get_Value(&value)) || FAILED(dt->GetFileTime(VARIANT_FALSE, &ticks))) __builtin_trap();
    const std::wstring dmtf = Text(value), count = Text(ticks);
    auto again = NewDateTime();
    const platform::Bstr dmtfText(dmtf), countText(count);
    if (FAILED(again->put_Value(dmtfText.get()))) __builtin_trap();
    BSTR back = nullptr;
    // The DMTF text keeps whole microseconds: ten steps of the count.
    const std::wstring truncated = count.size() > 1 ? count.substr(0, count.size() - 1) + L"0" : L"0";
    if (FAILED(again->GetFileTime(VARIANT_FALSE, &back)) || Text(back) != truncated) __builtin_trap();
    auto fromTicks = NewDateTime();
    BSTR round = nullptr;
    if (FAILED(fromTicks->SetFileTime(countText.get(), VARIANT_FALSE)) ||
        FAILED(fromTicks->get_Value(&round)) || Text(round) != dmtf)
        __builtin_trap();
    return 0;
}
