// Automation types: BSTR, VARIANT and one-dimensional SAFEARRAYs, with RAII holders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/com.h"
#include "platform/types.h"

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using BSTR = wchar_t*;
using OLECHAR = wchar_t;
using LPOLESTR = wchar_t*;
using LPCOLESTR = const wchar_t*;
using SCODE = std::int32_t;
using DATE = double;

// All bits set, not 1, so a C++ true stored directly does not compare equal to it. Testing against
// VARIANT_FALSE works for either.
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    // Flags combined with an element type: an array of VT_UI1 is 0x2000 | 0x11 = 0x2011, and
    // VT_TYPEMASK gets 0x11 back.
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// A count and a first index, not two bounds: 4 elements from index 0 have the upper bound 3.
struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_VARIANT = 0x0800;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;

// There is room for exactly one bound, because vt follows it directly; a second dimension would
// overlap the element type.
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
    VARTYPE vt;  // element type (kept beside the header, as FADF_HAVEVARTYPE arrays do)
};
using LPSAFEARRAY = SAFEARRAY*;

// vt tells which union member is valid. A plain struct copy duplicates the pointer in bstrVal,
// punkVal or parray but not its ownership, so only one of the two copies may be cleared.
struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        SAFEARRAY* parray;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        void* byref;
    };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

// The accessors take a pointer to a VARIANT and do not check vt, so test or set the type
// separately.
#define V_VT(v) ((v)->vt)
#define V_I2(v) ((v)->iVal)
#define V_I4(v) ((v)->lVal)
#define V_I8(v) ((v)->llVal)
#define V_UI1(v) ((v)->bVal)
#define V_UI4(v) ((v)->ulVal)
#define V_UI8(v) ((v)->ullVal)
#define V_R8(v) ((v)->dblVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_ARRAY(v) ((v)->parray)
#define V_UNKNOWN(v) ((v)->punkVal)

// BSTR: length-prefixed, NUL-terminated wide text. SysStringByteLen counts sizeof(wchar_t) per unit.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
// For "abc" SysStringLen gives 3, while this gives 6 or 12 depending on whether wchar_t has two or
// four bytes.
UINT SysStringByteLen(BSTR text);

// Overwrites the type without releasing anything: meant for raw storage, while VariantClear and
// the target of VariantCopy need an initialised VARIANT.
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x1;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x2;
// Converts between the scalar types, BOOL and BSTR (decimal text; VARIANT_ALPHABOOL gives
// "True"/"False"). Out of range: DISP_E_OVERFLOW; not convertible: DISP_E_TYPEMISMATCH.
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt);

// One-dimensional arrays of VT_I1/I2/I4/I8/UI1/UI2/UI4/UI8/R4/R8/BOOL/BSTR/VARIANT/UNKNOWN.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
// Dimensions count from 1, so a one-dimensional array is asked with dim 1.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* bound);
// The bound is inclusive: the element count is upper - lower + 1, and an empty array from 0 has
// the upper bound -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* bound);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
// Also locks the array; pair it with SafeArrayUnaccessData and do not use the pointer after that.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// Copies in / out: a BSTR element is duplicated, a VARIANT copied, an IUnknown AddRef'd.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* value);
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* value);

namespace platform {

// Owning BSTR.
class Bstr {
public:
    Bstr() = default;
    // Copies by length, so embedded NULs survive; the pointer constructor below stops at the first
    // NUL and keeps null as null.
    Bstr(std::wstring_view text) : s_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    Bstr(const wchar_t* text) : s_(text ? SysAllocString(text) : nullptr) {}
    Bstr(const Bstr& o) : s_(o.s_ ? SysAllocStringLen(o.s_, SysStringLen(o.s_)) : nullptr) {}
    Bstr(Bstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    ~Bstr() { SysFreeString(s_); }
    // Taking the argument by value serves both copy and move; the swap leaves the old string in
    // `o`, which frees it on return.
    Bstr& operator=(Bstr o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    // Takes over `s` without copying, so nobody else may free it; the constructors duplicate their
    // text instead.
    static Bstr Adopt(BSTR s) {
        Bstr b;
        b.s_ = s;
        return b;
    }
    BSTR get() const { return s_; }
    // For out parameters: the old string is freed first, since the callee overwrites the pointer.
    BSTR* ReleaseAndGetAddressOf() {
        SysFreeString(std::exchange(s_, nullptr));
        return &s_;
    }
    BSTR Detach() { return std::exchange(s_, nullptr); }
    UINT length() const { return SysStringLen(s_); }
    std::wstring str() const { return s_ ? std::wstring(s_, SysStringLen(s_)) : std::wstring(); }
    // Tests for null, not for length: an allocated empty string is true.
    explicit operator bool() const { return s_ != nullptr; }

private:
    BSTR s_ = nullptr;
};

// Owning one-dimensional SAFEARRAY.
class SafeArrayPtr {
public:
    SafeArrayPtr() = default;
    explicit SafeArrayPtr(SAFEARRAY* p) : p_(p) {}
    SafeArrayPtr(SafeArrayPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    // The source gives up its pointer before reset destroys the old array, so the two holders
    // never own the same one.
    SafeArrayPtr& operator=(SafeArrayPtr&& o) noexcept {
        if (this != &o) reset(std::exchange(o.p_, nullptr));
        return *this;
    }
    SafeArrayPtr(const SafeArrayPtr&) = delete;
    SafeArrayPtr& operator=(const SafeArrayPtr&) = delete;
    ~SafeArrayPtr() { reset(); }
    // `p` must not be the array already held, which is destroyed before `p` is stored.
    void reset(SAFEARRAY* p = nullptr) {
        if (p_) SafeArrayDestroy(p_);
        p_ = p;
    }
    SAFEARRAY* get() const { return p_; }
    // Gives the array up without destroying it; the caller must do that.
    SAFEARRAY* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    SAFEARRAY* p_ = nullptr;
};

// Owning VARIANT: copies deep, clears on destruction.
class Variant {
public:
    Variant() { VariantInit(&v_); }
    // VariantCopy clears its target first, so v_ has to be initialised before it.
    Variant(const VARIANT& v) {
        VariantInit(&v_);
        VariantCopy(&v_, &v);
    }
    Variant(const Variant& o) : Variant(o.v_) {}
    // The bits now belong to this object. The source is re-initialised rather than cleared, as
    // clearing would free the string or array just taken.
    Variant(Variant&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }
    Variant& operator=(const Variant& o) {
        if (this != &o) VariantCopy(&v_, &o.v_);
        return *this;
    }
    Variant& operator=(Variant&& o) noexcept {
        if (this != &o) {
            VariantClear(&v_);
            v_ = o.v_;
            VariantInit(&o.v_);
        }
        return *this;
    }
    ~Variant() { VariantClear(&v_); }

    // The argument's type picks the VARTYPE: Variant(5) is VT_I4, Variant(5u) is VT_UI4.
    explicit Variant(std::int32_t x) : Variant() { v_.vt = VT_I4, v_.lVal = x; }
    explicit Variant(std::uint32_t x) : Variant() { v_.vt = VT_UI4, v_.ulVal = x; }
    explicit Variant(std::int16_t x) : Variant() { v_.vt = VT_I2, v_.iVal = x; }
    explicit Variant(std::uint8_t x) : Variant() { v_.vt = VT_UI1, v_.bVal = x; }
    explicit Variant(long long x) : Variant() { v_.vt = VT_I8, v_.llVal = x; }
    explicit Variant(unsigned long long x) : Variant() { v_.vt = VT_UI8, v_.ullVal = x; }
    explicit Variant(double x) : Variant() { v_.vt = VT_R8, v_.dblVal = x; }
    explicit Variant(bool x) : Variant() { v_.vt = VT_BOOL, v_.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; }
    explicit Variant(std::wstring_view s) : Variant() {
        v_.vt = VT_BSTR;
        v_.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    }
    // Without this overload a text pointer would convert to bool and pick that constructor. Null
    // gives an empty string, not VT_NULL.
    explicit Variant(const wchar_t* s) : Variant(std::wstring_view(s ? s : L"")) {}
    // Takes ownership of the array; the variant's type is VT_ARRAY | the array's element type.
    explicit Variant(SafeArrayPtr array) : Variant() {
        VARTYPE et = VT_EMPTY;
        // The type must be read before release() below empties the holder. A VT_I4 array ends up
        // as 0x2003.
        SafeArrayGetVartype(array.get(), &et);
        v_.vt = static_cast<VARTYPE>(VT_ARRAY | et);
        v_.parray = array.release();
    }
    static Variant Null() {
        Variant v;
        v.v_.vt = VT_NULL;
        return v;
    }

    VARIANT* get() { return &v_; }
    const VARIANT* get() const { return &v_; }
    const VARIANT& operator*() const { return v_; }
    const VARIANT* operator->() const { return &v_; }
    // Clears the value and returns the VARIANT for an out parameter.
    VARIANT* ReleaseAndGet() {
        VariantClear(&v_);
        return &v_;
    }
    // The caller must VariantClear the result; this object is left VT_EMPTY.
    VARIANT Detach() {
        VARIANT out = v_;
        VariantInit(&v_);
        return out;
    }
    VARTYPE vt() const { return v_.vt; }
    // Looks at the type only, so a VT_BSTR with empty text does not count.
    bool IsNullOrEmpty() const { return v_.vt == VT_NULL || v_.vt == VT_EMPTY; }

private:
    VARIANT v_;
};

}  // namespace platform
