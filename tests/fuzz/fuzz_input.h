// Helpers of the fuzz targets: fuzz input read as values, VARIANTs of any type built from it, and
// WMI objects, enumerators and services that hand such values out the way a driver would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/wmi.h"
#include "platform/wmi_codes.h"

namespace fuzzin {

// The input as a stream; reads past the end give zeros and empty values.
class Input {
public:
    // Keeps only the pointer, so the bytes must outlive the Input.
    Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

    bool Empty() const { return n_ == 0; }
    std::size_t Left() const { return n_; }
    // At the end of the input this gives 0 and moves nothing, so a caller can go on reading
    // without checking Left().
    std::uint8_t Byte() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    // The first byte is the highest: 01 02 03 04 gives 0x01020304. If the input ends after 01 02,
    // zeros fill the low end and the result is 0x01020000.
    std::uint32_t Dword() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
        return v;
    }
    // A length byte, then that many bytes (fewer at the end).
    std::vector<std::uint8_t> Bytes() { return Take(Byte()); }
    // The count is cut to what is left, so asking for 200 bytes with 5 remaining gives 5. The
    // pointer and the remaining length move together, which keeps every later read inside the
    // input.
    std::vector<std::uint8_t> Take(std::size_t count) {
        count = std::min(count, n_);
        std::vector<std::uint8_t> out(p_, p_ + count);
        p_ += count;
        n_ -= count;
        return out;
    }
    std::vector<std::uint8_t> Rest() { return Take(n_); }
    // A length byte, then one character per byte (bytes over 0x7F widened to any code point).
    std::wstring Text() {
        std::wstring out;
        for (std::uint8_t b : Bytes()) out.push_back(b < 0x80 ? static_cast<wchar_t>(b) : Wide(b));
        return out;
    }

private:
    // Picks by the remainder of 8: 0x80 gives 0x00E9, 0x85 the lone surrogate 0xD800, and 0x87 a
    // zero, so a text may hold a zero before its end. The entries above 0xFFFF need a wchar_t
    // wider than 16 bits.
    static wchar_t Wide(std::uint8_t b) {
        static constexpr wchar_t kWide[] = {0x00E9, 0x2122, 0xFFFD, 0xFEFF, 0x10FFFF, 0xD800, 0x1F600, 0x0};
        return kWide[b % (sizeof(kWide) / sizeof(kWide[0]))];
    }
    const std::uint8_t* p_;
    std::size_t n_;
};

// The lower bound changes only the index of the first element, not the bytes or their number. If
// the array cannot be created, the empty pointer is returned for the caller to deal with.
inline platform::SafeArrayPtr ByteArray(const std::vector<std::uint8_t>& bytes, LONG lower = 0) {
    platform::SafeArrayPtr array(SafeArrayCreateVector(VT_UI1, lower, static_cast<ULONG>(bytes.size())));
    if (!array) return array;
    void* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(array.get(), &data))) {
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(array.get());
    }
    return array;
}

// A value of any VARIANT kind a driver or a provider could hand over, scalars and arrays, with
// `texts` as likely strings (names the code under test looks for).
inline platform::Variant AnyVariant(Input& in, const std::vector<std::wstring>& texts = {}) {
    platform::Variant v;
    // A reference to the VARIANT inside v: setting raw.vt changes v itself, which allows tags with
    // no value behind them.
    VARIANT& raw = *v.get();
    const std::uint8_t kind = in.Byte();
    // A kind byte of 32 gives 32 % 22 = 10, a byte array of all the input that is left. Remainder
    // 21 is the one that reaches default.
    switch (kind % 22) {
        case 0:
            break;  // VT_EMPTY
        case 1:
            raw.vt = VT_NULL;
            break;
        case 2:
            v = platform::Variant(static_cast<std::int32_t>(in.Dword()));
            break;
        case 3:
            v = platform::Variant(in.Dword());
            break;
        case 4:
            // Uses up four input bytes but keeps the low 16 bits: 0x00018000 becomes -32768.
            v = platform::Variant(static_cast<std::int16_t>(in.Dword()));
            break;
        case 5:
            v = platform::Variant(in.Byte());
            break;
        case 6:
            v = platform::Variant((in.Byte() & 1) != 0);
            break;
        case 7:
            // Without likely strings this falls through to free text, which also avoids a
            // remainder by zero.
            if (!texts.empty()) {
                v = platform::Variant(std::wstring_view(texts[in.Byte() % texts.size()]));
                break;
            }
            [[fallthrough]];
        case 8:
            v = platform::Variant(std::wstring_view(in.Text()));
            break;
        case 9:
            raw.vt = VT_BSTR;  // a null BSTR
            break;
        case 10:
        case 11:
        case 12: {
            // The common case of a message: bytes, at a lower bound that is usually 0.
            const LONG lower = kind % 22 == 12 ? static_cast<LONG>(static_cast<std::int8_t>(in.Byte())) : 0;
            // Kind 10 uses up the input, so whatever the caller reads afterwards is zero or empty.
            // The other two kinds take at most 255 bytes.
            const std::size_t count = kind % 22 == 10 ? in.Left() : in.Byte();
            v = platform::Variant(ByteArray(in.Take(count), lower));
            break;
        }
        case 13: {
            const std::size_t count = in.Byte() % 16;
            platform::SafeArrayPtr array(SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(count)));
            for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
                LONG value = static_cast<LONG>(in.Dword());
                SafeArrayPutElement(array.get(), &i, &value);
            }
            v = platform::Variant(std::move(array));
            break;
        }
        case 14: {
            const std::size_t count = in.Byte() % 8;
            platform::SafeArrayPtr array(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(count)));
            for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
                platform::Bstr text(in.Text());
                // For VT_BSTR the argument is the string itself, not a pointer to it as for VT_I4
                // above. The array stores its own copy, so text can free its string at the end of
                // each round.
                SafeArrayPutElement(array.get(), &i, text.get());
            }
            v = platform::Variant(std::move(array));
            break;
        }
        case 15: {
            const std::size_t count = in.Byte() % 4;
            platform::SafeArrayPtr array(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count)));
            for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
                // The nesting ends by itself: each call uses up at least one byte while there are
                // any, and on an empty input the kind is 0, which returns an empty value.
                platform::Variant element = AnyVariant(in, texts);
                SafeArrayPutElement(array.get(), &i, element.get());
            }
            v = platform::Variant(std::move(array));
            break;
        }
        case 16:
            raw.vt = static_cast<VARTYPE>(VT_ARRAY | VT_UI1);  // an array value without an array
            break;
        case 17:
            v = platform::Variant(
                static_cast<long long>(static_cast<std::uint64_t>(in.Dword()) << 32 | in.Dword()));
            break;
        case 18:
            // A 64-bit type filled from 32 bits, so the value stays at or below 0xFFFFFFFF.
            v = platform::Variant(static_cast<unsigned long long>(in.Dword()));
            break;
        case 19: {
            std::uint64_t bits = static_cast<std::uint64_t>(in.Dword()) << 32 | in.Dword();
            double d;
            // Copies the bit pattern rather than converting a number, so infinities and NaNs can
            // occur: 0x7FF0000000000000 is infinity.
            std::memcpy(&d, &bits, sizeof d);
            v = platform::Variant(d);
            break;
        }
        case 20:
            raw.vt = VT_UNKNOWN;  // no object
            break;
        default:
            raw.vt = VT_ERROR;
            raw.lVal = static_cast<LONG>(in.Dword());
            break;
    }
    return v;
}

// An object whose named properties are the given values; any other name is WBEM_E_NOT_FOUND.
class Object final : public platform::ComObject<IWbemClassObject> {
public:
    static platform::ComPtr<IWbemClassObject> Make(std::map<std::wstring, platform::Variant> values) {
        return platform::ComPtr<IWbemClassObject>::Adopt(new Object(std::move(values)));
    }
    // A null value pointer makes this a test for whether the property exists. Otherwise the caller
    // gets its own copy and must pass an initialized VARIANT, because VariantCopy clears the
    // target first. The type is reported as 0 whatever the value holds.
    HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
        if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
        auto it = values_.find(name);
        if (it == values_.end()) return WBEM_E_NOT_FOUND;
        if (type != nullptr) *type = 0;
        if (flavor != nullptr) *flavor = 0;
        return value == nullptr ? WBEM_S_NO_ERROR : VariantCopy(value, it->second.get());
    }
    // Adds the property if the name is new, so it does not fail for an unknown name as Get does.
    HRESULT Put(LPCWSTR name, LONG, VARIANT* value, CIMTYPE) override {
        if (name == nullptr || value == nullptr) return WBEM_E_INVALID_PARAMETER;
        values_[name] = platform::Variant(*value);
        return WBEM_S_NO_ERROR;
    }
    HRESULT Delete(LPCWSTR) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT BeginEnumeration(LONG) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT EndEnumeration() override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT Clone(IWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT GetObjectText(LONG, BSTR*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT SpawnInstance(LONG, IWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }
    // Unlike the refusals around it, this is a success code that means no.
    HRESULT InheritsFrom(LPCWSTR) override { return WBEM_S_FALSE; }
    HRESULT GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }

private:
    // Makes lookups ignore case as WMI property names do, so "PDF" and "pdf" are the same key.
    struct NoCase {
        bool operator()(const std::wstring& a, const std::wstring& b) const {
            return std::lexicographical_compare(
                a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
                    return std::towlower(static_cast<wint_t>(x)) < std::towlower(static_cast<wint_t>(y));
                });
        }
    };
    // The incoming map tells case apart and this one does not. Of two names that differ only in
    // case, the first in the incoming order stays, because emplace does not overwrite: "PDF" wins
    // over "pdf".
    explicit Object(std::map<std::wstring, platform::Variant> values) {
        for (auto& [name, value] : values) values_.emplace(name, std::move(value));
    }
    std::map<std::wstring, platform::Variant, NoCase> values_;
};

// Query results: the given objects, then `end` (WBEM_S_FALSE, or a failure) once they are out.
class Results final : public platform::ComObject<IEnumWbemClassObject> {
public:
    static platform::ComPtr<IEnumWbemClassObject> Make(
        std::vector<platform::ComPtr<IWbemClassObject>> objects, HRESULT end) {
        return platform::ComPtr<IEnumWbemClassObject>::Adopt(new Results(std::move(objects), end));
    }
    HRESULT Reset() override { return WBEM_E_INVALID_OPERATION; }
    // The timeout is ignored. With two objects, a request for five returns two and end_; a request
    // for two returns WBEM_S_NO_ERROR, and only the next one gives end_ with none returned.
    HRESULT Next(LONG, ULONG count, IWbemClassObject** out, ULONG* returned) override {
        if (out == nullptr || returned == nullptr) return WBEM_E_INVALID_PARAMETER;
        *returned = 0;
        while (*returned < count && next_ < objects_.size()) {
            IWbemClassObject* object = objects_[next_++].Get();
            // The caller releases what it receives, so each object gets a reference of its own. A
            // null entry is handed out as null and still counted.
            if (object != nullptr) object->AddRef();
            out[(*returned)++] = object;
        }
        return *returned == count ? WBEM_S_NO_ERROR : end_;
    }
    HRESULT Skip(LONG, ULONG) override { return WBEM_E_NOT_SUPPORTED; }

private:
    Results(std::vector<platform::ComPtr<IWbemClassObject>> objects, HRESULT end)
        : objects_(std::move(objects)), end_(end) {}
    std::vector<platform::ComPtr<IWbemClassObject>> objects_;
    // Only moves forward, and Reset refuses, so the results can be read once.
    std::size_t next_ = 0;
    HRESULT end_;
};

// Services whose every query answers `answer` (or fails with it) and records the query text.
class Services final : public platform::ComObject<platform::wmi::ProviderServices> {
public:
    // The query pointer is kept, not owned: the string must outlive the service, or the pointer
    // may be null to record nothing.
    static platform::ComPtr<IWbemServices> Make(HRESULT failure,
                                                platform::ComPtr<IEnumWbemClassObject> answer,
                                                std::wstring* query) {
        return platform::ComPtr<IWbemServices>::Adopt(new Services(failure, std::move(answer), query));
    }
    HRESULT ExecQuery(const BSTR, const BSTR text, LONG, IWbemContext*, IEnumWbemClassObject** out) override {
        // Recorded before any check, so a query that then fails leaves its text too. SysStringLen
        // keeps characters that follow an embedded zero.
        if (query_ != nullptr) *query_ = text != nullptr ? std::wstring(text, SysStringLen(text)) : L"";
        if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
        *out = nullptr;
        if (FAILED(failure_)) return failure_;
        *out = answer_.Get();
        // Every query hands out the same enumerator with a new reference, so a second query goes
        // on where reading of the first stopped. With no enumerator set, the call succeeds and
        // *out stays null.
        if (*out != nullptr) (*out)->AddRef();
        return WBEM_S_NO_ERROR;
    }

private:
    Services(HRESULT failure, platform::ComPtr<IEnumWbemClassObject> answer, std::wstring* query)
        : failure_(failure), answer_(std::move(answer)), query_(query) {}
    HRESULT failure_;
    platform::ComPtr<IEnumWbemClassObject> answer_;
    std::wstring* query_;
};

}  // namespace fuzzin
