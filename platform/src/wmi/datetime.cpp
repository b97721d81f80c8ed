// SWbemDateTime: FILETIME counts to and from the DMTF text.
#include <chrono>
#include <mutex>
#include <optional>

#include "../core/filetime.h"
#include "../wql/dmtf.h"
#include "platform/machine.h"
#include "platform/wmi.h"

// Holds one point in time as a FILETIME count and converts it to and from DMTF text and decimal
// digits. Both setters validate completely before they take the lock and store, so rejected input
// leaves the previous value in place. They accept counts from 0 up to, but not including, the year
// 10000, and the getters rely on that range. The class is made available through a registration
// that runs during static initialisation.
const CLSID CLSID_SWbemDateTime{0x47DFBE54, 0xCF76, 0x11D3, {0xB3, 0x8F, 0x00, 0x10, 0x5A, 0x1F, 0x47, 0x3A}};

namespace platform::wmi {
namespace {

// FILETIME counts from 10000-01-01 on have no date-time text.
constexpr long long kYear10000 =
    (std::chrono::sys_days{std::chrono::year{10000} / std::chrono::January / 1} - detail::kFileTimeEpoch) /
    detail::FileTimeTicks{1};

class DateTime final : public ComObject<ISWbemDateTime> {
public:
    HRESULT get_Value(BSTR* strValue) override {
        if (!strValue) return WBEM_E_INVALID_PARAMETER;
        *strValue = nullptr;
        if (auto err = InjectedFault("ISWbemDateTime::get_Value")) return static_cast<HRESULT>(*err);
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing has been set yet, which is an error and not an empty text.
        if (!fileTime_) return WBEM_E_FAILED;
        // FILETIME counts 100 ns steps but the text stops at microseconds, so flooring drops the
        // last digit: a count of 19 prints as microsecond 1, while GetFileTime still returns 19.
        const auto when = detail::FromFileTime(static_cast<long long>(*fileTime_));
        *strValue =
            SysAllocString(dmtf::FormatUtc(std::chrono::floor<std::chrono::microseconds>(when)).c_str());
        return *strValue ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
    }

    HRESULT put_Value(BSTR strValue) override {
        if (!strValue) return WBEM_E_INVALID_PARAMETER;
        std::wstring_view text(strValue, SysStringLen(strValue));
        auto micros = dmtf::ToMicroseconds(text);
        // An interval is a duration, not a point in time, so it is refused although it parses.
        if (!micros || dmtf::IsInterval(text)) return WBEM_E_INVALID_SYNTAX;
        long long ft = detail::ToFileTime(
            std::chrono::sys_time<std::chrono::microseconds>{std::chrono::microseconds{*micros}});
        // A text that normalises past the year 9999 (second 60 of its last minute) is out of range
        // as its count is: the object never holds a time it cannot print.
        if (ft < 0 || ft >= kYear10000) return WBEM_E_VALUE_OUT_OF_RANGE;
        std::lock_guard<std::mutex> lock(mutex_);
        fileTime_ = static_cast<unsigned long long>(ft);
        return WBEM_S_NO_ERROR;
    }

    HRESULT SetFileTime(BSTR strFileTime, VARIANT_BOOL) override {
        if (!strFileTime) return WBEM_E_INVALID_PARAMETER;
        if (auto err = InjectedFault("ISWbemDateTime::SetFileTime")) return static_cast<HRESULT>(*err);
        std::wstring_view text(strFileTime, SysStringLen(strFileTime));
        // The largest 64-bit value has 20 digits, so longer text is refused early; leading zeros
        // count towards the limit.
        if (text.empty() || text.size() > 20) return WBEM_E_INVALID_SYNTAX;
        unsigned long long v = 0;
        for (wchar_t c : text) {
            if (c < L'0' || c > L'9') return WBEM_E_INVALID_SYNTAX;
            unsigned digit = static_cast<unsigned>(c - L'0');
            // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit of
            // 5 just fits, while 6 lowers the limit to ...160 and is refused.
            if (v > (~0ull - digit) / 10) return WBEM_E_VALUE_OUT_OF_RANGE;
            v = v * 10 + digit;
        }
        if (v >= static_cast<unsigned long long>(kYear10000)) return WBEM_E_VALUE_OUT_OF_RANGE;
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
    // Empty until a setter succeeds; 0 is a valid time, the start of 1601, so it cannot stand for
    // "not set".
    std::optional<unsigned long long> fileTime_;
};

[[maybe_unused]] const bool registered =
    RegisterBuiltinClass(CLSID_SWbemDateTime, [](REFIID riid, void** ppv) {
        auto* d = new DateTime;
        HRESULT hr = d->QueryInterface(riid, ppv);
        // Drops the creator's reference: after a successful QueryInterface the caller's remains,
        // and after a failed one the object is destroyed.
        d->Release();
        return hr;
    });

}  // namespace
}  // namespace platform::wmi
