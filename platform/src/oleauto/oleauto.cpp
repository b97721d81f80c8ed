#include "platform/oleauto.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <new>
#include <string>

#include "platform/machine.h"

// Wide enough for the full range of both signed and unsigned 64-bit values, so conversions can
// check ranges exactly.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// ---- BSTR ------------------------------------------------------------------------------------

namespace {
struct BstrHeader {
    std::uint32_t byteLength;
};
BstrHeader* HeaderOf(BSTR s) {
    return reinterpret_cast<BstrHeader*>(reinterpret_cast<char*>(s) - sizeof(BstrHeader));
}
}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    if (platform::InjectedFault("SysAllocString")) return nullptr;
    // Keeps the byte count within the 32-bit header field. With four-byte wchar_t the largest
    // length is 1073741807.
    if (length > (std::numeric_limits<std::uint32_t>::max() / sizeof(wchar_t)) - 16) return nullptr;
    std::size_t bytes = sizeof(BstrHeader) + (static_cast<std::size_t>(length) + 1) * sizeof(wchar_t);
    void* block = std::malloc(bytes);
    if (block == nullptr) return nullptr;
    auto* h = static_cast<BstrHeader*>(block);
    // Counts bytes without the terminator: "abc" with four-byte characters stores 12, which
    // SysStringLen divides back to 3.
    h->byteLength = static_cast<std::uint32_t>(length * sizeof(wchar_t));
    auto* data = reinterpret_cast<wchar_t*>(static_cast<char*>(block) + sizeof(BstrHeader));
    if (text != nullptr)
        std::wmemcpy(data, text, length);
    else
        std::wmemset(data, 0, length);
    data[length] = L'\0';
    return data;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
    // malloc returned the address of the header, so that is what must be freed.
    if (text != nullptr) std::free(HeaderOf(text));
}

UINT SysStringByteLen(BSTR text) {
    return text == nullptr ? 0 : HeaderOf(text)->byteLength;
}
UINT SysStringLen(BSTR text) {
    return SysStringByteLen(text) / static_cast<UINT>(sizeof(wchar_t));
}

// ---- SAFEARRAY -------------------------------------------------------------------------------

namespace {

ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_DATE:
            return 8;
        case VT_BSTR:
            return sizeof(BSTR);
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return sizeof(IUnknown*);  // NOLINT(bugprone-sizeof-expression): the element is the pointer
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return 0;
    }
}

// Strings and interface pointers are set to null before being released, so a Release that reaches
// back to the array finds no dead pointer. Plain scalars own nothing and are skipped.
void ClearElements(SAFEARRAY* psa) {
    ULONG n = psa->rgsabound[0].cElements;
    if (psa->vt == VT_BSTR) {
        auto* items = static_cast<BSTR*>(psa->pvData);
        for (ULONG i = 0; i < n; ++i) SysFreeString(std::exchange(items[i], nullptr));
    } else if (psa->vt == VT_VARIANT) {
        auto* items = static_cast<VARIANT*>(psa->pvData);
        for (ULONG i = 0; i < n; ++i) VariantClear(&items[i]);
    } else if (psa->vt == VT_UNKNOWN || psa->vt == VT_DISPATCH) {
        auto* items = static_cast<IUnknown**>(psa->pvData);
        for (ULONG i = 0; i < n; ++i)
            if (IUnknown* u = std::exchange(items[i], nullptr)) u->Release();
    }
}

// Pointer to the element at `indices[0]`, or nullptr when out of bounds.
void* ElementAt(SAFEARRAY* psa, LONG index) {
    LONG lb = psa->rgsabound[0].lLbound;
    // Widened so the subtraction cannot overflow. With lower bound 1 and 3 elements, index 3 gives
    // offset 2, while 0 and 4 give -1 and 3 and are refused.
    long long offset = static_cast<long long>(index) - lb;
    if (offset < 0 || offset >= static_cast<long long>(psa->rgsabound[0].cElements)) return nullptr;
    return static_cast<char*>(psa->pvData) + offset * psa->cbElements;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
    if (dims != 1 || bounds == nullptr) return nullptr;
    ULONG size = ElementSize(vt);
    if (size == 0) return nullptr;
    if (platform::InjectedFault("SafeArrayCreate")) return nullptr;
    ULONG n = bounds[0].cElements;
    if (n > (256u << 20) / size) return nullptr;  // far above any message or key; refuse absurd sizes
    // Header and elements in one block: the elements follow the header, aligned for any type.
    constexpr std::size_t kHeader = (sizeof(SAFEARRAY) + alignof(std::max_align_t) - 1) /
                                    alignof(std::max_align_t) * alignof(std::max_align_t);
    void* block = std::calloc(1, kHeader + static_cast<std::size_t>(n == 0 ? 1 : n) * size);
    if (block == nullptr) return nullptr;
    auto* psa = new (block) SAFEARRAY{};
    psa->cDims = 1;
    psa->cbElements = size;
    psa->vt = vt;
    psa->rgsabound[0] = bounds[0];
    psa->fFeatures = FADF_HAVEVARTYPE;
    if (vt == VT_BSTR) psa->fFeatures |= FADF_BSTR;
    if (vt == VT_VARIANT) psa->fFeatures |= FADF_VARIANT;
    if (vt == VT_UNKNOWN) psa->fFeatures |= FADF_UNKNOWN;
    psa->pvData = static_cast<char*>(block) + kHeader;
    if (vt == VT_VARIANT) {
        auto* items = static_cast<VARIANT*>(psa->pvData);
        for (ULONG i = 0; i < n; ++i) VariantInit(&items[i]);
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
    SAFEARRAYBOUND b{elements, lowerBound};
    return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (psa == nullptr) return S_OK;
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    ClearElements(psa);
    psa->~SAFEARRAY();
    std::free(psa);  // the elements with it
    return S_OK;
}

// Copies strings and variants one by one, adds a reference to each interface and copies other
// elements as raw bytes. The result has no locks, whatever the source has. A null source succeeds
// with a null result.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (psa == nullptr) return S_OK;
    SAFEARRAY* copy = SafeArrayCreate(psa->vt, 1, psa->rgsabound);
    if (copy == nullptr) return E_OUTOFMEMORY;
    ULONG n = psa->rgsabound[0].cElements;
    if (psa->vt == VT_BSTR) {
        auto* src = static_cast<BSTR*>(psa->pvData);
        auto* dst = static_cast<BSTR*>(copy->pvData);
        for (ULONG i = 0; i < n; ++i)
            if (src[i]) dst[i] = SysAllocStringLen(src[i], SysStringLen(src[i]));
    } else if (psa->vt == VT_VARIANT) {
        auto* src = static_cast<VARIANT*>(psa->pvData);
        auto* dst = static_cast<VARIANT*>(copy->pvData);
        for (ULONG i = 0; i < n; ++i) {
            HRESULT hr = VariantCopy(&dst[i], &src[i]);
            if (FAILED(hr)) {
                // Elements not reached yet are still VT_EMPTY, so the partial copy can be
                // destroyed as usual.
                SafeArrayDestroy(copy);
                return hr;
            }
        }
    } else if (psa->vt == VT_UNKNOWN || psa->vt == VT_DISPATCH) {
        auto* src = static_cast<IUnknown**>(psa->pvData);
        auto* dst = static_cast<IUnknown**>(copy->pvData);
        for (ULONG i = 0; i < n; ++i)
            if ((dst[i] = src[i]) != nullptr) dst[i]->AddRef();
    } else if (n > 0) {
        std::memcpy(copy->pvData, psa->pvData, static_cast<std::size_t>(n) * psa->cbElements);
    }
    *out = copy;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) {
    return psa == nullptr ? 0 : psa->cDims;
}
UINT SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa == nullptr ? 0 : psa->cbElements;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
    if (psa == nullptr || vt == nullptr) return E_INVALIDARG;
    *vt = psa->vt;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* bound) {
    if (psa == nullptr || bound == nullptr) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = psa->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* bound) {
    if (psa == nullptr || bound == nullptr) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = static_cast<LONG>(static_cast<long long>(psa->rgsabound[0].lLbound) +
                               psa->rgsabound[0].cElements - 1);
    return S_OK;
}

// Locks are counted and shared with SafeArrayAccessData; each needs its own unlock before
// SafeArrayDestroy will act.
HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

// On success the caller must call SafeArrayUnaccessData; on failure no lock has been taken.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
    if (psa == nullptr || data == nullptr) return E_INVALIDARG;
    if (auto err = platform::InjectedFault("SafeArrayAccessData")) return static_cast<HRESULT>(*err);
    ++psa->cLocks;
    *data = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

// For strings and interfaces value is the pointer itself, and null empties the slot; for other
// types it points to the value, and null is an error. The array stores its own copy or reference,
// so the caller keeps what it passed.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* value) {
    if (psa == nullptr || indices == nullptr) return E_INVALIDARG;
    if (auto err = platform::InjectedFault("SafeArrayPutElement")) return static_cast<HRESULT>(*err);
    void* slot = ElementAt(psa, indices[0]);
    if (slot == nullptr) return DISP_E_BADINDEX;
    if (psa->vt == VT_BSTR) {
        auto src = static_cast<BSTR>(value);
        // Copied before the old string is freed, so a failed allocation leaves the slot unchanged
        // and the slot's own string can be passed in.
        BSTR copy = src ? SysAllocStringLen(src, SysStringLen(src)) : nullptr;
        if (src && !copy) return E_OUTOFMEMORY;
        auto* dst = static_cast<BSTR*>(slot);
        SysFreeString(*dst);
        *dst = copy;
    } else if (psa->vt == VT_VARIANT) {
        if (value == nullptr) return E_INVALIDARG;
        return VariantCopy(static_cast<VARIANT*>(slot), static_cast<const VARIANT*>(value));
    } else if (psa->vt == VT_UNKNOWN || psa->vt == VT_DISPATCH) {
        auto* u = static_cast<IUnknown*>(value);
        // Taken before the old reference is dropped: if both are the same object, releasing first
        // could destroy it.
        if (u) u->AddRef();
        auto* dst = static_cast<IUnknown**>(slot);
        if (*dst) (*dst)->Release();
        *dst = u;
    } else {
        if (value == nullptr) return E_INVALIDARG;
        std::memcpy(slot, value, psa->cbElements);
    }
    return S_OK;
}

// The caller receives and must release its own copy or reference. value is overwritten without
// being cleared, so anything it owned before has to be released first.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* value) {
    if (psa == nullptr || indices == nullptr || value == nullptr) return E_INVALIDARG;
    if (auto err = platform::InjectedFault("SafeArrayGetElement")) return static_cast<HRESULT>(*err);
    void* slot = ElementAt(psa, indices[0]);
    if (slot == nullptr) return DISP_E_BADINDEX;
    if (psa->vt == VT_BSTR) {
        BSTR src = *static_cast<BSTR*>(slot);
        BSTR copy = src ? SysAllocStringLen(src, SysStringLen(src)) : nullptr;
        if (src && !copy) return E_OUTOFMEMORY;
        *static_cast<BSTR*>(value) = copy;
    } else if (psa->vt == VT_VARIANT) {
        auto* out = static_cast<VARIANT*>(value);
        VariantInit(out);
        return VariantCopy(out, static_cast<const VARIANT*>(slot));
    } else if (psa->vt == VT_UNKNOWN || psa->vt == VT_DISPATCH) {
        IUnknown* u = *static_cast<IUnknown**>(slot);
        if (u) u->AddRef();
        *static_cast<IUnknown**>(value) = u;
    } else {
        std::memcpy(value, slot, psa->cbElements);
    }
    return S_OK;
}

// ---- VARIANT ---------------------------------------------------------------------------------

void VariantInit(VARIANT* v) {
    if (v == nullptr) return;
    std::memset(v, 0, sizeof(VARIANT));
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) return E_INVALIDARG;
    // VT_BYREF data belongs to someone else and is only forgotten.
    if ((v->vt & VT_BYREF) == 0) {
        if ((v->vt & VT_ARRAY) != 0) {
            if (v->parray) {
                HRESULT hr = SafeArrayDestroy(v->parray);
                // A locked array keeps the variant as it was, so the caller can unlock and try
                // again.
                if (FAILED(hr)) return hr;
            }
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
            if (v->punkVal) v->punkVal->Release();
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
    if (dst == nullptr || src == nullptr) return E_INVALIDARG;
    if (dst == src) return S_OK;
    VARIANT tmp;
    VariantInit(&tmp);
    tmp = *src;
    if ((src->vt & VT_BYREF) == 0) {
        if ((src->vt & VT_ARRAY) != 0) {
            HRESULT hr = SafeArrayCopy(src->parray, &tmp.parray);
            if (FAILED(hr)) return hr;
        } else if (src->vt == VT_BSTR) {
            tmp.bstrVal =
                src->bstrVal ? SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal)) : nullptr;
            if (src->bstrVal && !tmp.bstrVal) return E_OUTOFMEMORY;
        } else if (src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) {
            if (tmp.punkVal) tmp.punkVal->AddRef();
        }
    }
    HRESULT hr = VariantClear(dst);
    if (FAILED(hr)) {
        VariantClear(&tmp);
        return hr;
    }
    *dst = tmp;
    return S_OK;
}

namespace {

// A scalar taken out of a variant: an exact integer or a floating value.
struct Number {
    bool isFloat = false;
    Int128 i = 0;
    double f = 0;
};

bool IsIntegerType(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_I8:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            return true;
        default:
            return false;
    }
}

bool ParseNumber(const wchar_t* s, UINT len, Number& out) {
    std::wstring text(s ? s : L"", s ? len : 0);
    std::size_t b = 0, e = text.size();
    while (b < e && std::iswspace(static_cast<wint_t>(text[b]))) ++b;
    while (e > b && std::iswspace(static_cast<wint_t>(text[e - 1]))) --e;
    text = text.substr(b, e - b);
    if (text.empty()) return false;
    std::size_t k = (text[0] == L'-' || text[0] == L'+') ? 1 : 0;
    bool digits = k < text.size();
    for (std::size_t j = k; j < text.size(); ++j)
        digits = digits && std::iswdigit(static_cast<wint_t>(text[j]));
    if (digits && text.size() - k <= 38) {
        Int128 v = 0;
        for (std::size_t j = k; j < text.size(); ++j) v = v * 10 + (text[j] - L'0');
        out.isFloat = false;
        out.i = text[0] == L'-' ? -v : v;
        return true;
    }
    wchar_t* end = nullptr;
    errno = 0;
    double d = std::wcstod(text.c_str(), &end);
    if (end == text.c_str() || *end != L'\0' || !std::isfinite(d)) return false;
    out.isFloat = true;
    out.f = d;
    return true;
}

HRESULT ToNumber(const VARIANT& v, Number& n) {
    switch (v.vt) {
        case VT_EMPTY:
            n.i = 0;
            return S_OK;
        case VT_I1:
            n.i = v.cVal;
            return S_OK;
        case VT_I2:
            n.i = v.iVal;
            return S_OK;
        case VT_I4:
            n.i = v.lVal;
            return S_OK;
        case VT_INT:
            n.i = v.intVal;
            return S_OK;
        case VT_I8:
            n.i = v.llVal;
            return S_OK;
        case VT_UI1:
            n.i = v.bVal;
            return S_OK;
        case VT_UI2:
            n.i = v.uiVal;
            return S_OK;
        case VT_UI4:
            n.i = v.ulVal;
            return S_OK;
        case VT_UINT:
            n.i = v.uintVal;
            return S_OK;
        case VT_UI8:
            n.i = v.ullVal;
            return S_OK;
        case VT_BOOL:
            n.i = v.boolVal ? -1 : 0;
            return S_OK;
        case VT_R4:
            n.isFloat = true, n.f = v.fltVal;
            return S_OK;
        case VT_R8:
            n.isFloat = true, n.f = v.dblVal;
            return S_OK;
        case VT_BSTR:
            return ParseNumber(v.bstrVal, SysStringLen(v.bstrVal), n) ? S_OK : DISP_E_TYPEMISMATCH;
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

HRESULT StoreInteger(VARIANT& out, VARTYPE vt, Int128 x) {
    auto in = [&](long double lo, long double hi) {
        return x >= static_cast<Int128>(lo) && x <= static_cast<Int128>(hi);
    };
    switch (vt) {
        case VT_I1:
            if (!in(-128, 127)) return DISP_E_OVERFLOW;
            out.cVal = static_cast<CHAR>(x);
            break;
        case VT_I2:
            if (!in(-32768, 32767)) return DISP_E_OVERFLOW;
            out.iVal = static_cast<SHORT>(x);
            break;
        case VT_I4:
        case VT_INT:
            if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max())
                return DISP_E_OVERFLOW;
            out.lVal = static_cast<LONG>(x);
            break;
        case VT_I8:
            if (x < std::numeric_limits<long long>::min() || x > std::numeric_limits<long long>::max())
                return DISP_E_OVERFLOW;
            out.llVal = static_cast<long long>(x);
            break;
        case VT_UI1:
            if (x < 0 || x > 255) return DISP_E_OVERFLOW;
            out.bVal = static_cast<BYTE>(x);
            break;
        case VT_UI2:
            if (x < 0 || x > 65535) return DISP_E_OVERFLOW;
            out.uiVal = static_cast<USHORT>(x);
            break;
        case VT_UI4:
        case VT_UINT:
            if (x < 0 || x > std::numeric_limits<std::uint32_t>::max()) return DISP_E_OVERFLOW;
            out.ulVal = static_cast<ULONG>(x);
            break;
        case VT_UI8:
            if (x < 0 || x > static_cast<Int128>(std::numeric_limits<unsigned long long>::max()))
                return DISP_E_OVERFLOW;
            out.ullVal = static_cast<unsigned long long>(x);
            break;
        default:
            return DISP_E_TYPEMISMATCH;
    }
    out.vt = vt;
    return S_OK;
}

bool EqualsWord(const std::wstring& t, const wchar_t* word) {
    std::size_t n = std::wcslen(word);
    if (t.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::towlower(static_cast<wint_t>(t[i])) != static_cast<wint_t>(word[i])) return false;
    return true;
}

std::wstring FormatDouble(double d) {
    char buf[64];
    // Takes the first precision that reads back as the same double, which 17 digits always do for
    // finite values. 0.1 stops at 15 and prints as 0.1; 0.1 + 0.2 needs 17 and prints as
    // 0.30000000000000004.
    for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    return std::wstring(buf, buf + std::strlen(buf));
}

std::wstring FormatInteger(Int128 x) {
    bool neg = x < 0;
    UInt128 m = neg ? static_cast<UInt128>(-x) : static_cast<UInt128>(x);
    std::wstring s;
    // Runs at least once, so 0 gives "0". Digits come out lowest first and are put in front: 120
    // builds "0", "20", "120".
    do {
        s.insert(s.begin(), static_cast<wchar_t>(L'0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m != 0);
    if (neg) s.insert(s.begin(), L'-');
    return s;
}

}  // namespace

HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt) {
    if (dst == nullptr || src == nullptr) return E_INVALIDARG;
    VARIANT out;
    VariantInit(&out);
    if (src->vt == vt) {
        HRESULT hr = VariantCopy(&out, src);
        if (FAILED(hr)) return hr;
    } else if ((src->vt & (VT_ARRAY | VT_BYREF)) != 0 || (vt & (VT_ARRAY | VT_BYREF)) != 0) {
        return DISP_E_TYPEMISMATCH;
    } else if (vt == VT_EMPTY) {
        // out stays empty
    } else if (vt == VT_NULL) {
        out.vt = VT_NULL;
    } else if (src->vt == VT_NULL) {
        return DISP_E_TYPEMISMATCH;
    } else if (vt == VT_BSTR) {
        std::wstring text;
        if (src->vt == VT_BOOL) {
            text = (flags & VARIANT_ALPHABOOL) ? (src->boolVal ? L"True" : L"False")
                                               : (src->boolVal ? L"-1" : L"0");
        } else if (src->vt == VT_EMPTY) {
            text.clear();
        } else {
            Number n;
            HRESULT hr = ToNumber(*src, n);
            if (FAILED(hr)) return hr;
            text = n.isFloat ? FormatDouble(n.f) : FormatInteger(n.i);
        }
        out.vt = VT_BSTR;
        out.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!out.bstrVal) return E_OUTOFMEMORY;
    } else if (vt == VT_BOOL) {
        if (src->vt == VT_BSTR) {
            std::wstring t(src->bstrVal ? src->bstrVal : L"", SysStringLen(src->bstrVal));
            if (EqualsWord(t, L"true")) {
                out.boolVal = VARIANT_TRUE;
            } else if (EqualsWord(t, L"false")) {
                out.boolVal = VARIANT_FALSE;
            } else {
                Number n;
                if (!ParseNumber(src->bstrVal, SysStringLen(src->bstrVal), n)) return DISP_E_TYPEMISMATCH;
                out.boolVal = (n.isFloat ? n.f != 0.0 : n.i != 0) ? VARIANT_TRUE : VARIANT_FALSE;
            }
        } else {
            Number n;
            HRESULT hr = ToNumber(*src, n);
            if (FAILED(hr)) return hr;
            out.boolVal = (n.isFloat ? n.f != 0.0 : n.i != 0) ? VARIANT_TRUE : VARIANT_FALSE;
        }
        out.vt = VT_BOOL;
    } else if (vt == VT_R8 || vt == VT_R4) {
        Number n;
        HRESULT hr = ToNumber(*src, n);
        if (FAILED(hr)) return hr;
        double d = n.isFloat ? n.f : static_cast<double>(n.i);
        if (vt == VT_R4) {
            if (std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
            out.fltVal = static_cast<float>(d);
        } else {
            out.dblVal = d;
        }
        out.vt = vt;
    } else if (IsIntegerType(vt)) {
        Number n;
        HRESULT hr = ToNumber(*src, n);
        if (FAILED(hr)) return hr;
        Int128 x;
        if (n.isFloat) {
            double r = std::nearbyint(n.f);  // round half to even
            if (!(r >= -1.8e19 && r <= 1.9e19)) return DISP_E_OVERFLOW;
            x = static_cast<Int128>(r);
        } else {
            x = n.i;
        }
        hr = StoreInteger(out, vt, x);
        if (FAILED(hr)) return hr;
    } else {
        return DISP_E_BADVARTYPE;
    }
    HRESULT hr = VariantClear(dst);
    if (FAILED(hr)) {
        VariantClear(&out);
        return hr;
    }
    *dst = out;
    return S_OK;
}
