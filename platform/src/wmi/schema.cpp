/*
 * Holds the rules for CIM classes and values: case-insensitive name lookup, conversion between
 * VARIANTs and CimValue, and the merging of a class with its base. FromVariant and CoerceLiteral
 * both pass integers through StoreInteger as sign and magnitude, so that one place decides what
 * fits a type. ToVariant goes the other way and picks the VARIANT types that FromVariant can read
 * back. FinishClass needs a finished base class, copies its members, lays the class's own over
 * them and builds the method signatures. Lookups in classes with more than 32 properties go
 * through propertyIndex, so BuildIndex must run after properties are added.
 */
#include "schema.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "../wql/dmtf.h"
#include "object.h"

namespace platform::wmi {

// Folds only A to Z, as SameName does. The two must agree, or a property found by the scan in a
// small class would be missed through the index in a large one.
std::wstring FoldName(std::wstring_view name) {
    std::wstring out(name);
    for (auto& c : out)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    return out;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
    // Folding never changes the length, so names of different length cannot match.
    if (a.size() != b.size()) return false;
    if (a == b) return true;  // names are mostly asked for as declared
    for (std::size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x + 32);
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

const Qualifier* FindQualifier(const Qualifiers& qualifiers, std::wstring_view name) {
    for (const auto& q : qualifiers)
        if (SameName(q.name, name)) return &q;
    return nullptr;
}

// A boolean qualifier set to false counts as absent. A qualifier with a value of another kind, or
// with a null value, counts as present.
bool HasQualifier(const Qualifiers& qualifiers, std::wstring_view name) {
    const Qualifier* q = FindQualifier(qualifiers, name);
    if (!q) return false;
    if (q->value.shape == CimValue::Shape::Single) {
        if (const bool* b = std::get_if<bool>(&q->value.scalar)) return *b;
    }
    return true;
}

// Returns a pointer into `properties`, which is valid only until that vector changes. When nothing
// matches, `index` is left as it was.
const PropertyDef* ClassDef::FindProperty(std::wstring_view n, std::size_t* index) const {
    if (properties.size() <= 32) {
        // Small classes: a scan is cheaper than folding the name. Names are mostly asked for as
        // declared, so an exact pass comes first.
        for (std::size_t i = 0; i < properties.size(); ++i) {
            const std::wstring& declared = properties[i].name;
            // The length and first character are compared first to reject most candidates cheaply;
            // the test for an empty name keeps n[0] within bounds.
            if (declared.size() == n.size() && !n.empty() && declared[0] == n[0] && declared == n) {
                if (index) *index = i;
                return &properties[i];
            }
        }
        for (std::size_t i = 0; i < properties.size(); ++i) {
            if (SameName(properties[i].name, n)) {
                if (index) *index = i;
                return &properties[i];
            }
        }
        return nullptr;
    }
    // The index holds folded names, so the name asked for has to be folded too.
    auto it = propertyIndex.find(FoldName(n));
    if (it == propertyIndex.end()) return nullptr;
    if (index) *index = it->second;
    return &properties[it->second];
}

const MethodDef* ClassDef::FindMethod(std::wstring_view n) const {
    for (const auto& m : methods)
        if (SameName(m.name, n)) return &m;
    return nullptr;
}

// A class counts as derived from itself. `derivation` lists the whole chain of ancestors, so no
// base class has to be looked up.
bool ClassDef::DerivesFrom(std::wstring_view ancestor) const {
    if (SameName(name, ancestor)) return true;
    for (const auto& a : derivation)
        if (SameName(a, ancestor)) return true;
    return false;
}

bool ClassDef::HasKeys() const {
    for (const auto& p : properties)
        if (p.key) return true;
    return false;
}

// Stores positions, not pointers. Replacing a property in place under the same name keeps the
// index valid, but adding, removing or reordering properties calls for a rebuild.
void ClassDef::BuildIndex() {
    propertyIndex.clear();
    for (std::size_t i = 0; i < properties.size(); ++i) propertyIndex[FoldName(properties[i].name)] = i;
}

namespace {

bool IsIntegerType(CIMTYPE t) {
    switch (t) {
        case CIM_SINT8:
        case CIM_UINT8:
        case CIM_SINT16:
        case CIM_UINT16:
        case CIM_SINT32:
        case CIM_UINT32:
        case CIM_SINT64:
        case CIM_UINT64:
        case CIM_CHAR16:
            return true;
        default:
            return false;
    }
}

bool IsSignedType(CIMTYPE t) {
    return t == CIM_SINT8 || t == CIM_SINT16 || t == CIM_SINT32 || t == CIM_SINT64;
}

// Range of an integer type as (min magnitude for negatives, max positive).
void IntegerRange(CIMTYPE t, std::uint64_t& maxNegative, std::uint64_t& maxPositive) {
    switch (t) {
        case CIM_SINT8:
            maxNegative = 128;
            maxPositive = 127;
            break;
        case CIM_UINT8:
            maxNegative = 0;
            maxPositive = 0xFF;
            break;
        case CIM_SINT16:
            maxNegative = 32768;
            maxPositive = 32767;
            break;
        case CIM_UINT16:
        case CIM_CHAR16:
            maxNegative = 0;
            maxPositive = 0xFFFF;
            break;
        case CIM_SINT32:
            maxNegative = 0x80000000ull;
            maxPositive = 0x7FFFFFFF;
            break;
        case CIM_UINT32:
            maxNegative = 0;
            maxPositive = 0xFFFFFFFFull;
            break;
        case CIM_SINT64:
            maxNegative = 0x8000000000000000ull;
            maxPositive = 0x7FFFFFFFFFFFFFFFull;
            break;
        // Among the integer types only uint64 gets here; callers check IsIntegerType first.
        default:
            maxNegative = 0;
            maxPositive = 0xFFFFFFFFFFFFFFFFull;
            break;
    }
}

// An integer as sign and magnitude.
struct Integer {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

Integer FromSigned(std::int64_t v) {
    Integer i;
    i.negative = v < 0;
    // Negates in unsigned arithmetic, because the smallest int64 has no positive counterpart: -5
    // gives 5, and the minimum gives 0x8000000000000000 without signed overflow.
    i.magnitude = i.negative ? 0ull - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    return i;
}

// Stores an integer into an integer type, or fails with WBEM_E_TYPE_MISMATCH when it does not fit.
// `bitsOfSource` > 0: a negative value of a signed VARIANT as wide as the type is taken by its bits
// (uint32 is read as VT_I4, so -1 puts back 4294967295).
HRESULT StoreInteger(CIMTYPE t, Integer v, int bitsOfSource, Scalar& out) {
    std::uint64_t maxNeg = 0, maxPos = 0;
    IntegerRange(t, maxNeg, maxPos);
    // Callers pass 0 for unsigned VARIANTs, text and literals, so a negative number from those is
    // refused for an unsigned type, never wrapped.
    if (v.negative && !IsSignedType(t) && bitsOfSource > 0) {
        int bitsOfType = t == CIM_UINT8                         ? 8
                         : (t == CIM_UINT16 || t == CIM_CHAR16) ? 16
                         : t == CIM_UINT32                      ? 32
                                                                : 64;
        // The widths must be equal. A VT_I4 of -1 for a uint16 skips this branch and fails below,
        // where the largest allowed negative magnitude is 0.
        if (bitsOfType == bitsOfSource) {
            // Shifting a 64-bit value by 64 is undefined, so the full mask is written out. For a
            // VT_I2 of -2 going into uint16, 0 - 2 masked with 0xFFFF gives 65534.
            std::uint64_t mask = bitsOfType == 64 ? ~0ull : ((1ull << bitsOfType) - 1);
            out = static_cast<std::uint64_t>((0ull - v.magnitude) & mask);
            return S_OK;
        }
    }
    if (v.negative) {
        if (v.magnitude > maxNeg) return WBEM_E_TYPE_MISMATCH;
        // The magnitude 2^63 does not fit an int64 before it is negated, so the minimum is chosen
        // directly.
        out = v.magnitude == 0x8000000000000000ull ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(v.magnitude);
        return S_OK;
    }
    if (v.magnitude > maxPos) return WBEM_E_TYPE_MISMATCH;
    // Signed types are held as int64 and unsigned ones as uint64. ScalarToVariant relies on this
    // to print a uint64 above the int64 maximum without a minus sign.
    if (IsSignedType(t))
        out = static_cast<std::int64_t>(v.magnitude);
    else
        out = v.magnitude;
    return S_OK;
}

// Accepts an optional sign followed by decimal digits only: no spaces, hex or fraction. Text
// longer than 24 characters is refused even if the extra characters are leading zeros. On failure
// `out` may already carry the sign, so its content must not be used.
bool ParseDecimal(std::wstring_view s, Integer& out) {
    if (s.empty() || s.size() > 24) return false;
    std::size_t i = 0;
    if (s[0] == L'-' || s[0] == L'+') {
        out.negative = s[0] == L'-';
        i = 1;
    }
    // A lone sign is not a number.
    if (i == s.size()) return false;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < L'0' || s[i] > L'9') return false;
        unsigned d = static_cast<unsigned>(s[i] - L'0');
        // Checks before multiplying, so v never wraps. With v at 1844674407370955161, a next digit
        // of 5 passes and gives the uint64 maximum, while 6 is refused.
        if (v > (~0ull - d) / 10) return false;
        v = v * 10 + d;
    }
    out.magnitude = v;
    // Without this, "-0" would take the negative path in StoreInteger and leave an int64 in an
    // unsigned type.
    if (v == 0) out.negative = false;
    return true;
}

// Integer value of an integer VARIANT and the width of its type in bits (0: not an integer).
int VariantInteger(const VARIANT& v, Integer& out) {
    switch (v.vt) {
        case VT_I1:
            out = FromSigned(v.cVal);
            return 8;
        case VT_I2:
            out = FromSigned(v.iVal);
            return 16;
        case VT_I4:
            out = FromSigned(v.lVal);
            return 32;
        case VT_INT:
            out = FromSigned(v.intVal);
            return 32;
        case VT_I8:
            out = FromSigned(v.llVal);
            return 64;
        case VT_UI1:
            out = {false, v.bVal};
            return 8;
        case VT_UI2:
            out = {false, v.uiVal};
            return 16;
        case VT_UI4:
            out = {false, v.ulVal};
            return 32;
        case VT_UINT:
            out = {false, v.uintVal};
            return 32;
        case VT_UI8:
            out = {false, v.ullVal};
            return 64;
        // Booleans and floating-point values end here, so they are never turned into integers for
        // an integer property.
        default:
            return 0;
    }
}

// Converts one element; `t` must come without the array flag. VT_NULL and VT_EMPTY match no branch
// and are refused, so FromVariant handles a null value before calling, and an array cannot contain
// null elements.
HRESULT ScalarFromVariant(CIMTYPE t, const VARIANT& v, Scalar& out) {
    if (IsIntegerType(t)) {
        Integer i;
        int bits = VariantInteger(v, i);
        if (bits > 0) {
            // Only a signed source is read by its bits.
            bool signedSource =
                v.vt == VT_I1 || v.vt == VT_I2 || v.vt == VT_I4 || v.vt == VT_INT || v.vt == VT_I8;
            return StoreInteger(t, i, signedSource ? bits : 0, out);
        }
        if (v.vt == VT_BSTR) {
            // Takes the length from the BSTR itself, so an embedded null character is seen and
            // refused instead of ending the number early.
            if (!v.bstrVal || !ParseDecimal(std::wstring_view(v.bstrVal, SysStringLen(v.bstrVal)), i))
                return WBEM_E_TYPE_MISMATCH;
            // Text is how ScalarToVariant hands out 64-bit integers. Its sign is explicit, so "-1"
            // for a uint64 is a mismatch, not 18446744073709551615.
            return StoreInteger(t, i, 0, out);
        }
        return WBEM_E_TYPE_MISMATCH;
    }
    switch (t) {
        case CIM_BOOLEAN: {
            if (v.vt == VT_BOOL) {
                // VARIANT_TRUE is -1, so the test is for non-zero, not for 1.
                out = v.boolVal != 0;
                return S_OK;
            }
            Integer i;
            if (VariantInteger(v, i) > 0) {
                out = i.magnitude != 0;
                return S_OK;
            }
            return WBEM_E_TYPE_MISMATCH;
        }
        case CIM_REAL32:
        case CIM_REAL64: {
            double d = 0;
            Integer i;
            if (v.vt == VT_R8)
                d = v.dblVal;
            else if (v.vt == VT_R4)
                d = v.fltVal;
            else if (VariantInteger(v, i) > 0)
                d = i.negative ? -static_cast<double>(i.magnitude) : static_cast<double>(i.magnitude);
            else
                return WBEM_E_TYPE_MISMATCH;
            // A finite value such as 1e39 is refused for real32, because it would not survive the
            // cast to float. Infinities and NaN pass.
            if (t == CIM_REAL32 && std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
                return WBEM_E_TYPE_MISMATCH;
            // Rounds real32 on the way in, so the stored double equals what a later read as VT_R4
            // returns.
            out = t == CIM_REAL32 ? static_cast<double>(static_cast<float>(d)) : d;
            return S_OK;
        }
        case CIM_STRING:
        case CIM_REFERENCE:
        case CIM_DATETIME: {
            if (v.vt != VT_BSTR) return WBEM_E_TYPE_MISMATCH;
            // A null BSTR is by convention an empty string. The datetime check below runs on the
            // resulting text.
            std::wstring s = v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
            if (t == CIM_DATETIME && !dmtf::IsValid(s)) return WBEM_E_TYPE_MISMATCH;
            out = std::move(s);
            return S_OK;
        }
        case CIM_OBJECT: {
            if (v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH) return WBEM_E_TYPE_MISMATCH;
            // punkVal also serves VT_DISPATCH: both pointers share one slot of the union, and
            // IDispatch derives from IUnknown. An object that yields no snapshot is a type
            // mismatch.
            auto snap = SnapshotOf(v.punkVal);
            if (!snap) return WBEM_E_TYPE_MISMATCH;
            out = ObjectSnapshot(std::move(snap));
            return S_OK;
        }
        default:
            return WBEM_E_TYPE_MISMATCH;
    }
}

// Moves the elements of a uint8 array (already range-checked) into `bytes`.
void PackBytes(CimValue& v) {
    v.bytes.reserve(v.array.size());
    // Each element must hold an integer, because std::get throws on any other alternative.
    // StoreInteger has already limited the values to 0 to 255, so the cast loses nothing.
    for (const Scalar& e : v.array)
        v.bytes.push_back(
            static_cast<std::uint8_t>(std::holds_alternative<std::uint64_t>(e)
                                          ? std::get<std::uint64_t>(e)
                                          : static_cast<std::uint64_t>(std::get<std::int64_t>(e))));
    v.array.clear();
}

// Reads element i of a one-dimensional array into a VARIANT of the element type.
HRESULT ArrayElement(SAFEARRAY* sa, VARTYPE et, LONG index, platform::Variant& out) {
    VARIANT* v = out.ReleaseAndGet();
    // Elements that are VARIANTs themselves are copied whole and bring their own type.
    if (et == VT_VARIANT) return SafeArrayGetElement(sa, &index, v);
    switch (et) {
        case VT_BSTR: {
            BSTR b = nullptr;
            HRESULT hr = SafeArrayGetElement(sa, &index, &b);
            if (FAILED(hr)) return hr;
            // The type is set only after the call succeeded, so `out` never claims a string it
            // does not have. From here on it owns the copy that SafeArrayGetElement made; the
            // interface case below works the same way.
            v->vt = VT_BSTR;
            v->bstrVal = b;
            return S_OK;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown* u = nullptr;
            HRESULT hr = SafeArrayGetElement(sa, &index, &u);
            if (FAILED(hr)) return hr;
            v->vt = et;
            v->punkVal = u;
            return S_OK;
        }
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_I8:
        case VT_UI8:
        case VT_R4:
        case VT_R8:
        case VT_BOOL: {
            v->vt = et;
            // All members of the union start at the same address, so the widest one can receive an
            // element of any of these sizes.
            return SafeArrayGetElement(sa, &index, &v->llVal);
        }
        default:
            return WBEM_E_TYPE_MISMATCH;
    }
}

// Must name the same type that ScalarToVariant produces for `t`, since ToVariant creates the array
// with this type and then fills it with those results.
VARTYPE ElementVariantType(CIMTYPE t) {
    switch (t) {
        case CIM_SINT8:
        case CIM_SINT16:
        case CIM_CHAR16:
            return VT_I2;
        case CIM_UINT8:
            return VT_UI1;
        case CIM_UINT16:
        case CIM_SINT32:
        case CIM_UINT32:
            return VT_I4;
        case CIM_SINT64:
        case CIM_UINT64:
        case CIM_STRING:
        case CIM_DATETIME:
        case CIM_REFERENCE:
            return VT_BSTR;
        case CIM_REAL32:
            return VT_R4;
        case CIM_REAL64:
            return VT_R8;
        case CIM_BOOLEAN:
            return VT_BOOL;
        case CIM_OBJECT:
            return VT_UNKNOWN;
        default:
            return VT_EMPTY;
    }
}

std::int64_t AsSigned(const Scalar& s) {
    if (const auto* i = std::get_if<std::int64_t>(&s)) return *i;
    // Keeps the bits of a large uint64, which then turns negative. The callers either cut the
    // result down to a narrower type or have dealt with uint64 beforehand.
    if (const auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<std::int64_t>(*u);
    return 0;
}

// Writes one element as the VARIANT type that scripts and callers of WMI expect, which is often
// not the type of the same name. A scalar of the wrong kind gives zero, false, an empty string or
// VT_NULL instead of an error.
HRESULT ScalarToVariant(CIMTYPE t, const Scalar& s, VARIANT* v) {
    VariantInit(v);
    switch (t) {
        case CIM_SINT8:
        case CIM_SINT16:
        case CIM_CHAR16:
            v->vt = VT_I2;
            // A char16 of 65535 becomes -1 here. Putting it back works because VT_I2 and char16
            // are both 16 bits wide, so StoreInteger takes it by its bits.
            v->iVal = static_cast<SHORT>(AsSigned(s));
            return S_OK;
        case CIM_UINT8:
            v->vt = VT_UI1;
            v->bVal = static_cast<BYTE>(AsSigned(s));
            return S_OK;
        case CIM_UINT16:
        case CIM_SINT32:
        case CIM_UINT32:
            v->vt = VT_I4;
            // A uint16 of 65535 stays 65535, while a uint32 of 4294967295 turns into -1.
            v->lVal = static_cast<LONG>(static_cast<std::uint32_t>(AsSigned(s)));
            return S_OK;
        case CIM_SINT64:
        case CIM_UINT64: {
            // 64-bit integers travel as decimal text. The uint64 case is printed on its own,
            // because AsSigned would show values above the int64 maximum as negative.
            std::wstring text = std::holds_alternative<std::uint64_t>(s)
                                    ? std::to_wstring(std::get<std::uint64_t>(s))
                                    : std::to_wstring(AsSigned(s));
            v->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
            // vt is still VT_EMPTY at this point, so a caller may clear the VARIANT after a
            // failure.
            if (!v->bstrVal) return WBEM_E_OUT_OF_MEMORY;
            v->vt = VT_BSTR;
            return S_OK;
        }
        case CIM_REAL32:
            v->vt = VT_R4;
            v->fltVal = static_cast<float>(std::get_if<double>(&s) ? std::get<double>(s) : 0.0);
            return S_OK;
        case CIM_REAL64:
            v->vt = VT_R8;
            v->dblVal = std::get_if<double>(&s) ? std::get<double>(s) : 0.0;
            return S_OK;
        case CIM_BOOLEAN:
            v->vt = VT_BOOL;
            v->boolVal = (std::get_if<bool>(&s) && std::get<bool>(s)) ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        case CIM_STRING:
        case CIM_DATETIME:
        case CIM_REFERENCE: {
            const std::wstring* text = std::get_if<std::wstring>(&s);
            v->bstrVal =
                text ? SysAllocStringLen(text->data(), static_cast<UINT>(text->size())) : SysAllocString(L"");
            if (!v->bstrVal) return WBEM_E_OUT_OF_MEMORY;
            v->vt = VT_BSTR;
            return S_OK;
        }
        case CIM_OBJECT: {
            const ObjectSnapshot* o = std::get_if<ObjectSnapshot>(&s);
            if (!o || !*o) {
                v->vt = VT_NULL;
                return S_OK;
            }
            v->vt = VT_UNKNOWN;
            // Builds the new object on a copy of the ObjectData, so it does not share the instance
            // that the snapshot points to.
            v->punkVal = NewClassObject(std::make_shared<ObjectData>(**o));
            return S_OK;
        }
        default:
            return WBEM_E_TYPE_MISMATCH;
    }
}

}  // namespace

// Turns a VARIANT into a value of the CIM type, or fails. `out` is assigned only on success, so a
// failed put leaves the previous value in place. Null and empty VARIANTs are accepted for every
// type and give a null value.
HRESULT FromVariant(CIMTYPE type, const VARIANT& value, CimValue& out) {
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) {
        out = CimValue{};
        return S_OK;
    }
    bool wantArray = (type & CIM_FLAG_ARRAY) != 0;
    CIMTYPE base = type & ~CIM_FLAG_ARRAY;
    bool isArray = (value.vt & VT_ARRAY) != 0;
    // No scalar is wrapped into an array or taken out of one, and by-reference VARIANTs are
    // refused before their payload is read.
    if (wantArray != isArray || (value.vt & VT_BYREF)) return WBEM_E_TYPE_MISMATCH;
    if (!isArray) {
        Scalar s;
        HRESULT hr = ScalarFromVariant(base, value, s);
        if (FAILED(hr)) return hr;
        out = CimValue::Of(std::move(s));
        return S_OK;
    }
    SAFEARRAY* sa = value.parray;
    // An array type with no array behind it counts as null, which differs from an array with zero
    // elements.
    if (sa == nullptr) {
        out = CimValue{};
        return S_OK;
    }
    if (SafeArrayGetDim(sa) != 1) return WBEM_E_TYPE_MISMATCH;
    VARTYPE et = static_cast<VARTYPE>(value.vt & VT_TYPEMASK);
    // The lower bound need not be 0. For an empty array the upper bound is one less than the
    // lower, so the loop below does not run.
    LONG lo = 0, hi = -1;
    if (FAILED(SafeArrayGetLBound(sa, 1, &lo)) || FAILED(SafeArrayGetUBound(sa, 1, &hi)))
        return WBEM_E_TYPE_MISMATCH;
    CimValue result;
    result.shape = CimValue::Shape::Array;
    // Byte arrays are copied in one block straight into `bytes`, since every VT_UI1 value fits a
    // uint8. Other element types take the slower loop with its range checks.
    if (base == CIM_UINT8 && et == VT_UI1) {
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(sa, &data))) return WBEM_E_OUT_OF_MEMORY;
        const auto* first = static_cast<const std::uint8_t*>(data);
        result.bytes.assign(first, first + sa->rgsabound[0].cElements);
        SafeArrayUnaccessData(sa);
        out = std::move(result);
        return S_OK;
    }
    // Counts in 64 bits, so the step past an upper bound equal to the largest LONG does not
    // overflow.
    for (long long i = lo; i <= hi; ++i) {
        // Declared inside the loop, so the string or interface of each element is released before
        // the next one is read.
        platform::Variant element;
        HRESULT hr = ArrayElement(sa, et, static_cast<LONG>(i), element);
        if (FAILED(hr)) return WBEM_E_TYPE_MISMATCH;
        if (element.vt() & VT_ARRAY) return WBEM_E_TYPE_MISMATCH;
        Scalar s;
        hr = ScalarFromVariant(base, *element, s);
        if (FAILED(hr)) return hr;
        result.array.push_back(std::move(s));
    }
    // uint8 arrays live in `bytes`, not in `array`, and ToVariant reads them only from there.
    if (base == CIM_UINT8) PackBytes(result);
    out = std::move(result);
    return S_OK;
}

// Overwrites `out` without releasing what it held, so the caller must pass a VARIANT that owns
// nothing. On success the caller owns the result and has to clear it.
HRESULT ToVariant(CIMTYPE type, const CimValue& value, VARIANT* out) {
    VariantInit(out);
    if (value.IsNull()) {
        out->vt = VT_NULL;
        return S_OK;
    }
    CIMTYPE base = type & ~CIM_FLAG_ARRAY;
    if (value.shape == CimValue::Shape::Single) return ScalarToVariant(base, value.scalar, out);
    VARTYPE et = ElementVariantType(base);
    if (base == CIM_UINT8) {
        SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(value.bytes.size()));
        if (!sa) return WBEM_E_OUT_OF_MEMORY;
        // An empty array is still returned as an array, not as VT_NULL; only the copying is
        // skipped.
        if (!value.bytes.empty()) {
            void* data = nullptr;
            if (FAILED(SafeArrayAccessData(sa, &data))) {
                SafeArrayDestroy(sa);
                return WBEM_E_OUT_OF_MEMORY;
            }
            std::memcpy(data, value.bytes.data(), value.bytes.size());
            SafeArrayUnaccessData(sa);
        }
        out->vt = static_cast<VARTYPE>(VT_ARRAY | VT_UI1);
        out->parray = sa;
        return S_OK;
    }
    SAFEARRAY* sa = SafeArrayCreateVector(et, 0, static_cast<ULONG>(value.array.size()));
    if (!sa) return WBEM_E_OUT_OF_MEMORY;
    for (std::size_t i = 0; i < value.array.size(); ++i) {
        VARIANT e;
        HRESULT hr = ScalarToVariant(base, value.array[i], &e);
        if (FAILED(hr)) {
            SafeArrayDestroy(sa);
            return hr;
        }
        LONG index = static_cast<LONG>(i);
        // SafeArrayPutElement takes strings and interfaces as the pointer itself, but other types
        // by address. A null object is not put at all: its slot keeps the null pointer the new
        // array started with.
        if (e.vt == VT_BSTR)
            hr = SafeArrayPutElement(sa, &index, e.bstrVal);
        else if (e.vt == VT_UNKNOWN)
            hr = SafeArrayPutElement(sa, &index, e.punkVal);
        else if (e.vt == VT_NULL)
            hr = S_OK;
        else
            hr = SafeArrayPutElement(sa, &index, &e.llVal);
        // The array has made its own copy or added its own reference, so the temporary is released
        // in each round, also when the put failed.
        VariantClear(&e);
        if (FAILED(hr)) {
            // Destroying the array also releases the elements already put into it.
            SafeArrayDestroy(sa);
            return hr;
        }
    }
    out->vt = static_cast<VARTYPE>(VT_ARRAY | et);
    out->parray = sa;
    return S_OK;
}

// Does not undo ToVariant: VT_I2 gives sint16 although sint8 and char16 are also read as VT_I2,
// and VT_BSTR gives string even for a datetime or a 64-bit number. Where the declared type is
// known, use that instead.
CIMTYPE CimTypeOfVariant(VARTYPE vt) {
    CIMTYPE array = (vt & VT_ARRAY) ? CIM_FLAG_ARRAY : 0;
    switch (vt & VT_TYPEMASK) {
        case VT_I1:
            return CIM_SINT8 | array;
        case VT_UI1:
            return CIM_UINT8 | array;
        case VT_I2:
            return CIM_SINT16 | array;
        case VT_UI2:
            return CIM_UINT16 | array;
        case VT_I4:
        case VT_INT:
            return CIM_SINT32 | array;
        case VT_UI4:
        case VT_UINT:
            return CIM_UINT32 | array;
        case VT_I8:
            return CIM_SINT64 | array;
        case VT_UI8:
            return CIM_UINT64 | array;
        case VT_R4:
            return CIM_REAL32 | array;
        case VT_R8:
            return CIM_REAL64 | array;
        case VT_BOOL:
            return CIM_BOOLEAN | array;
        case VT_BSTR:
            return CIM_STRING | array;
        case VT_UNKNOWN:
            return CIM_OBJECT | array;
        default:
            return CIM_ILLEGAL;
    }
}

// Fits a parsed literal to a declared type, more strictly than FromVariant: text is not read as a
// number, and integers do not become booleans. A value of the right kind that does not fit gives
// WBEM_E_VALUE_OUT_OF_RANGE, one of the wrong kind WBEM_E_TYPE_MISMATCH. `out` changes only on
// success.
HRESULT CoerceLiteral(CIMTYPE type, const CimValue& literal, CimValue& out) {
    if (literal.IsNull()) {
        out = CimValue{};
        return S_OK;
    }
    bool wantArray = (type & CIM_FLAG_ARRAY) != 0;
    if (wantArray != (literal.shape == CimValue::Shape::Array)) return WBEM_E_TYPE_MISMATCH;
    CIMTYPE base = type & ~CIM_FLAG_ARRAY;
    // Converts one element, so a single value and each array element follow the same rules.
    auto one = [&](const Scalar& in, Scalar& result) -> HRESULT {
        if (IsIntegerType(base)) {
            Integer i;
            if (const auto* s = std::get_if<std::int64_t>(&in))
                i = FromSigned(*s);
            else if (const auto* u = std::get_if<std::uint64_t>(&in))
                i = {false, *u};
            else if (base == CIM_CHAR16 && std::holds_alternative<std::wstring>(in) &&
                     std::get<std::wstring>(in).size() == 1)
                i = {false,
                     static_cast<std::uint64_t>(static_cast<std::uint32_t>(std::get<std::wstring>(in)[0]))};
            else
                return WBEM_E_TYPE_MISMATCH;
            // The source width is 0, so -1 for a uint32 is out of range and does not become
            // 4294967295. The error is translated because the kind was already found right above.
            HRESULT hr = StoreInteger(base, i, 0, result);
            return hr == WBEM_E_TYPE_MISMATCH ? WBEM_E_VALUE_OUT_OF_RANGE : hr;
        }
        switch (base) {
            case CIM_BOOLEAN:
                if (!std::holds_alternative<bool>(in)) return WBEM_E_TYPE_MISMATCH;
                result = in;
                return S_OK;
            case CIM_REAL32:
            case CIM_REAL64:
                // Whole numbers are accepted for real types, so a default of 1 works as well as
                // 1.0.
                if (const auto* d = std::get_if<double>(&in))
                    result = *d;
                else if (const auto* s = std::get_if<std::int64_t>(&in))
                    result = static_cast<double>(*s);
                else if (const auto* u = std::get_if<std::uint64_t>(&in))
                    result = static_cast<double>(*u);
                else
                    return WBEM_E_TYPE_MISMATCH;
                return S_OK;
            case CIM_STRING:
            case CIM_REFERENCE:
            case CIM_DATETIME:
                if (!std::holds_alternative<std::wstring>(in)) return WBEM_E_TYPE_MISMATCH;
                if (base == CIM_DATETIME && !dmtf::IsValid(std::get<std::wstring>(in)))
                    return WBEM_E_VALUE_OUT_OF_RANGE;
                result = in;
                return S_OK;
            // Object types have no literal form here, so only a null literal is accepted for them.
            default:
                return WBEM_E_TYPE_MISMATCH;
        }
    };
    CimValue r;
    r.shape = literal.shape;
    if (literal.shape == CimValue::Shape::Single) {
        HRESULT hr = one(literal.scalar, r.scalar);
        if (FAILED(hr)) return hr;
    } else {
        for (const auto& e : literal.array) {
            Scalar s;
            HRESULT hr = one(e, s);
            if (FAILED(hr)) return hr;
            r.array.push_back(std::move(s));
        }
        // Brings the result into the form FromVariant gives, with uint8 arrays in `bytes`.
        if (base == CIM_UINT8) PackBytes(r);
    }
    out = std::move(r);
    return S_OK;
}

// The array flag is ignored, so an array of uint8 is also "uint8" and the caller has to show the
// array part itself. CIM_EMPTY, the type of a method that returns nothing, falls to "void".
std::wstring CimTypeName(CIMTYPE type) {
    std::wstring n;
    switch (type & ~CIM_FLAG_ARRAY) {
        case CIM_SINT8:
            n = L"sint8";
            break;
        case CIM_UINT8:
            n = L"uint8";
            break;
        case CIM_SINT16:
            n = L"sint16";
            break;
        case CIM_UINT16:
            n = L"uint16";
            break;
        case CIM_SINT32:
            n = L"sint32";
            break;
        case CIM_UINT32:
            n = L"uint32";
            break;
        case CIM_SINT64:
            n = L"sint64";
            break;
        case CIM_UINT64:
            n = L"uint64";
            break;
        case CIM_REAL32:
            n = L"real32";
            break;
        case CIM_REAL64:
            n = L"real64";
            break;
        case CIM_BOOLEAN:
            n = L"boolean";
            break;
        case CIM_STRING:
            n = L"string";
            break;
        case CIM_DATETIME:
            n = L"datetime";
            break;
        case CIM_REFERENCE:
            n = L"ref";
            break;
        case CIM_CHAR16:
            n = L"char16";
            break;
        case CIM_OBJECT:
            n = L"object";
            break;
        default:
            n = L"void";
            break;
    }
    return n;
}

}  // namespace platform::wmi

namespace platform::wmi {
namespace {

// Builds the class that describes the input or output parameters of a method, with one property
// per parameter. Returns null when there is nothing to describe, so users of inSignature and
// outSignature must check for it.
ClassPtr BuildSignature(const ClassDef& owner, const MethodDef& m, bool in) {
    auto sig = std::make_shared<ClassDef>();
    sig->name = L"__PARAMETERS";
    sig->nspace = owner.nspace;
    // The return value belongs to the output side only and comes before the parameters.
    if (!in && m.returnType != CIM_EMPTY) {
        PropertyDef rv;
        rv.name = L"ReturnValue";
        rv.type = m.returnType;
        rv.origin = sig->name;
        rv.qualifiers.push_back({L"out", CimValue::Of(true)});
        sig->properties.push_back(std::move(rv));
    }
    std::vector<const ParameterDef*> params;
    // A parameter marked both in and out appears in both signatures. The pointers refer to
    // m.parameters, which must not change while they are in use.
    for (const auto& p : m.parameters)
        if (in ? p.in : p.out) params.push_back(&p);
    for (const ParameterDef* p : params) {
        PropertyDef d;
        d.name = p->name;
        d.type = p->type;
        d.refClass = p->refClass;
        d.qualifiers = p->qualifiers;
        d.origin = sig->name;
        sig->properties.push_back(std::move(d));
    }
    if (sig->properties.empty()) return nullptr;
    sig->BuildIndex();
    return sig;
}

}  // namespace

// Completes a class from its own declarations and its base, which must itself be finished, because
// its members and derivation are copied as they stand. Inherited members keep their positions and
// new ones follow. On an error `cls` is left half merged and must not be used.
HRESULT FinishClass(ClassDef& cls, const ClassDef* base, std::string& error) {
    std::vector<PropertyDef> own = std::move(cls.properties);
    std::vector<MethodDef> ownMethods = std::move(cls.methods);
    // A vector that was moved from has no guaranteed content, so it is cleared before being
    // refilled.
    cls.properties.clear();
    cls.methods.clear();
    cls.derivation.clear();
    if (base) {
        cls.superclass = base->name;
        // Nearest ancestor first: if the base is B and its derivation is {A}, this class gets {B,
        // A}.
        cls.derivation.push_back(base->name);
        cls.derivation.insert(cls.derivation.end(), base->derivation.begin(), base->derivation.end());
        cls.properties = base->properties;
        cls.methods = base->methods;
        cls.isEvent = base->isEvent;
        // The provider settings are inherited as a pair, and only if the class declares neither
        // qualifier itself.
        if (!FindQualifier(cls.qualifiers, L"provider") && !FindQualifier(cls.qualifiers, L"dynamic")) {
            cls.provider = base->provider;
            cls.dynamic = base->dynamic;
        }
        // A derived class can become a singleton but cannot stop being one.
        if (base->singleton) cls.singleton = true;
    }
    if (SameName(cls.name, L"__Event")) cls.isEvent = true;
    // The loop below searches the inherited properties, and FindProperty needs the index once
    // there are more than 32.
    cls.BuildIndex();
    for (auto& p : own) {
        p.origin = cls.name;
        std::size_t index = 0;
        if (const PropertyDef* inherited = cls.FindProperty(p.name, &index)) {
            if (inherited->type != p.type) {
                error = "property overrides an inherited one of another type";
                return WBEM_E_TYPE_MISMATCH;
            }
            // An override still belongs to the class that first declared the property. All reads
            // through `inherited` must come before the assignment below, which overwrites the very
            // element it points to.
            p.origin = inherited->origin;
            // A key stays a key even if the override does not repeat the qualifier; otherwise the
            // derived class would lose part of its identity.
            p.key = p.key || inherited->key;
            if (p.defaultValue.IsNull()) p.defaultValue = inherited->defaultValue;
            cls.properties[index] = std::move(p);
        } else {
            cls.properties.push_back(std::move(p));
            // Rebuilt at once, so that a later property of the same name is matched with this one
            // instead of being added twice.
            cls.BuildIndex();
        }
    }
    for (auto& m : ownMethods) {
        m.origin = cls.name;
        bool replaced = false;
        for (auto& existing : cls.methods) {
            if (SameName(existing.name, m.name)) {
                // Unlike a property, an overriding method takes the overriding class as its
                // origin. It keeps the position of the inherited one.
                existing = m;
                replaced = true;
            }
        }
        if (!replaced) cls.methods.push_back(m);
    }
    // Inherited methods get new signatures as well, because a signature carries the namespace of
    // the class it is built for.
    for (auto& m : cls.methods) {
        m.inSignature = BuildSignature(cls, m, true);
        m.outSignature = BuildSignature(cls, m, false);
    }
    cls.BuildIndex();
    return S_OK;
}

}  // namespace platform::wmi
