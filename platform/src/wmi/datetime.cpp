// SWbemDateTime: FILETIME counts to and from the DMTF text.
#include <cstdio>
#include <mutex>
#include <optional>

#include "../wql/dmtf.h"
#include "platform/machine.h"
#include "platform/wmi.h"

const CLSID CLSID_SWbemDateTime{0x47DFBE54, 0xCF76, 0x11D3, {0xB3, 0x8F, 0x00, 0x10, 0x5A, 0x1F, 0x47, 0x3A}};

namespace platform::wmi {
namespace {

constexpr unsigned long long kEpochDifference100ns = 116444736000000000ull;  // 1601 to 1970
constexpr unsigned long long k10000Years100ns = 2650467744000000000ull;      // 1601 to 10000-01-01

void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

class DateTime final : public ComObject<ISWbemDateTime> {
public:
    HRESULT get_Value(BSTR* strValue) override {
        if (!strValue) return WBEM_E_INVALID_PARAMETER;
        *strValue = nullptr;
        if (auto err = InjectedFault("ISWbemDateTime::get_Value")) return static_cast<HRESULT>(*err);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fileTime_) return WBEM_E_FAILED;
        long long micros =
            static_cast<long long>(*fileTime_ / 10) - static_cast<long long>(kEpochDifference100ns / 10);
        long long seconds = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
        long long fraction = micros - seconds * 1000000;
        long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
        long long rest = seconds - days * 86400;
        long long y = 0;
        unsigned m = 0, d = 0;
        CivilFromDays(days, y, m, d);
        wchar_t text[32];
        std::swprintf(text, 32, L"%04lld%02u%02u%02lld%02lld%02lld.%06lld+000", y, m, d, rest / 3600,
                      (rest / 60) % 60, rest % 60, fraction);
        *strValue = SysAllocString(text);
        return *strValue ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
    }

    HRESULT put_Value(BSTR strValue) override {
        if (!strValue) return WBEM_E_INVALID_PARAMETER;
        std::wstring_view text(strValue, SysStringLen(strValue));
        auto micros = dmtf::ToMicroseconds(text);
        if (!micros || dmtf::IsInterval(text)) return WBEM_E_INVALID_SYNTAX;
        long long ft = (*micros + static_cast<long long>(kEpochDifference100ns / 10)) * 10;
        if (ft < 0) return WBEM_E_VALUE_OUT_OF_RANGE;
        std::lock_guard<std::mutex> lock(mutex_);
        fileTime_ = static_cast<unsigned long long>(ft);
        return WBEM_S_NO_ERROR;
    }

    HRESULT SetFileTime(BSTR strFileTime, VARIANT_BOOL) override {
        if (!strFileTime) return WBEM_E_INVALID_PARAMETER;
        if (auto err = InjectedFault("ISWbemDateTime::SetFileTime")) return static_cast<HRESULT>(*err);
        std::wstring_view text(strFileTime, SysStringLen(strFileTime));
        if (text.empty() || text.size() > 20) return WBEM_E_INVALID_SYNTAX;
        unsigned long long v = 0;
        for (wchar_t c : text) {
            if (c < L'0' || c > L'9') return WBEM_E_INVALID_SYNTAX;
            unsigned digit = static_cast<unsigned>(c - L'0');
            if (v > (~0ull - digit) / 10) return WBEM_E_VALUE_OUT_OF_RANGE;
            v = v * 10 + digit;
        }
        if (v >= k10000Years100ns) return WBEM_E_VALUE_OUT_OF_RANGE;
        std::lock_guard<std::mutex> lock(mutex_);
        fileTime_ = v;
        return WBEM_S_NO_ERROR;
    }

    HRESULT GetFileTime(VARIANT_BOOL, BSTR* strFileTime) override {
        if (!strFileTime) return WBEM_E_INVALID_PARAMETER;
        *strFileTime = nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fileTime_) return WBEM_E_FAILED;
        std::wstring text = std::to_wstring(*fileTime_);
        *strFileTime = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return WBEM_S_NO_ERROR;
    }

private:
    std::mutex mutex_;
    std::optional<unsigned long long> fileTime_;
};

[[maybe_unused]] const bool registered =
    RegisterBuiltinClass(CLSID_SWbemDateTime, [](REFIID riid, void** ppv) {
        auto* d = new DateTime;
        HRESULT hr = d->QueryInterface(riid, ppv);
        d->Release();
        return hr;
    });

}  // namespace
}  // namespace platform::wmi
