/*
 * Moves values between three forms: the VARIANTs and SAFEARRAYs that WMI uses, boost::any, and the
 * property and method tables of served objects. VariantToAny and AnyToVariant sit at the centre.
 * Writing an object out runs its getters into a ValueMap, spawns an instance of the WMI class and
 * puts the values one by one, while reading one property goes from the instance through
 * VariantToAny to the setter. Method calls collect their inputs through a reader, then run a
 * static function or one bound to an object found by key. A value that cannot be represented
 * mostly surfaces as InvalidValueType, and failed COM calls become exceptions.
 */
#include "reflection/ValueConversion.h"

#include <boost/lexical_cast.hpp>
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/comdef.h"
#include "provider/WmiException.h"

namespace kelvo::wmi {
namespace {

using platform::Bstr;
using platform::ComPtr;
using platform::Variant;
using reflection::InvalidValueType;

// Element is the type SafeArrayGetElement writes and T the type the vector keeps, so Element must
// match the array's own element type. An empty array has an upper bound one below its lower bound
// (0 and -1), so the loop does not run and the result is an empty vector.
template <class T, class Element>
std::vector<T> ReadArray(SAFEARRAY* array) {
    LONG lower = 0, upper = -1;
    _com_util::CheckError(SafeArrayGetLBound(array, 1, &lower));
    _com_util::CheckError(SafeArrayGetUBound(array, 1, &upper));
    std::vector<T> out;
    // Counted in 64 bits: an upper bound of INT_MAX is the last index, not a step past it.
    for (long long index = lower; index <= upper; ++index) {
        LONG i = static_cast<LONG>(index);
        Element e{};
        _com_util::CheckError(SafeArrayGetElement(array, &i, &e));
        if constexpr (std::is_same_v<Element, BSTR>) {
            // SafeArrayGetElement hands out a copy of the string that the caller has to free;
            // adopting it at once covers the case where push_back throws.
            Bstr owned = Bstr::Adopt(e);
            out.push_back(owned.str());
        } else if constexpr (std::is_same_v<T, bool>) {
            out.push_back(e != 0);
        } else {
            out.push_back(static_cast<T>(e));
        }
    }
    return out;
}

}  // namespace

// T must have exactly the element size that vt names, because the values are copied straight into
// the array's raw storage. The caller owns the returned VARIANT and has to clear it.
template <class T>
VARIANT ArrayToVariant(VARTYPE vt, const T* values, std::size_t count) {
    // A SAFEARRAY counts its elements in 32 bits; a longer vector is refused, not cut.
    if (count > std::numeric_limits<ULONG>::max()) throw InvalidValueType();
    SAFEARRAY* array = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(count));
    if (array == nullptr) _com_issue_error(E_OUTOFMEMORY);
    platform::SafeArrayPtr owned(array);
    // An empty vector may give a null data pointer, so nothing is locked or copied for it; the
    // result is still a valid array of zero elements.
    if (count != 0) {
        void* data = nullptr;
        _com_util::CheckError(SafeArrayAccessData(array, &data));
        std::copy(values, values + count, static_cast<T*>(data));
        _com_util::CheckError(SafeArrayUnaccessData(array));
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    // From here the VARIANT owns the array; until this release, a throw on the way frees it
    // through the holder.
    v.parray = owned.release();
    return v;
}

// The template body is visible in this source file only, so other sources can link against just
// these five element types; a new one needs its own line here.
template VARIANT ArrayToVariant<SHORT>(VARTYPE, const SHORT*, std::size_t);
template VARIANT ArrayToVariant<LONG>(VARTYPE, const LONG*, std::size_t);
template VARIANT ArrayToVariant<BYTE>(VARTYPE, const BYTE*, std::size_t);
template VARIANT ArrayToVariant<ULONG>(VARTYPE, const ULONG*, std::size_t);
template VARIANT ArrayToVariant<ULONGLONG>(VARTYPE, const ULONGLONG*, std::size_t);

namespace {

template <class T>
VARIANT MakeArray(VARTYPE vt, const std::vector<T>& values) {
    return ArrayToVariant<T>(vt, values.data(), values.size());
}

// A Windows long holds 32 bits; a value it could not hold is refused rather than cut.
LONG AsWindowsLong(long value) {
    // This matters where long has 64 bits: 2147483648 is refused there, while 2147483647 passes.
    if (value < INT_MIN || value > INT_MAX) throw InvalidValueType();
    return static_cast<LONG>(value);
}

void ThrowIfFailed(HRESULT hr, const std::wstring& message) {
    if (FAILED(hr)) ThrowOnFailure(hr, message);
}

}  // namespace

// VT_NULL becomes an empty any, whereas VT_EMPTY has no case and is refused. The any holds exactly
// the C++ type of the matching branch, and any_cast accepts no other, so changing a type here
// affects the callers that cast.
boost::any VariantToAny(const VARIANT& value) {
    if (value.vt & VT_ARRAY) {
        if (value.parray == nullptr) throw InvalidValueType();
        // ReadArray walks the first dimension only.
        if (SafeArrayGetDim(value.parray) != 1) throw InvalidValueType();
        switch (value.vt & VT_TYPEMASK) {
            case VT_NULL:
                return {};
            case VT_I4:
                return ReadArray<int, LONG>(value.parray);
            case VT_BSTR:
                return ReadArray<std::wstring, BSTR>(value.parray);
            case VT_BOOL:
                return ReadArray<bool, VARIANT_BOOL>(value.parray);
            case VT_UI1:
                return ReadArray<unsigned char, BYTE>(value.parray);
            case VT_UI4:
                return ReadArray<unsigned int, ULONG>(value.parray);
            case VT_UI8:
                return ReadArray<unsigned long long, ULONGLONG>(value.parray);
            default:
                throw InvalidValueType();
        }
    }
    switch (value.vt) {
        case VT_NULL:
            return {};
        case VT_I4:
            return static_cast<int>(value.lVal);
        case VT_BSTR:
            // A null BSTR counts as the empty string. The length comes from SysStringLen, so
            // embedded null characters survive.
            return value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : std::wstring();
        case VT_BOOL:
            return value.boolVal != 0;
        case VT_UI1:
            return static_cast<unsigned char>(value.bVal);
        case VT_UI4:
            return static_cast<unsigned long>(value.ulVal);
        case VT_UI8:
            return static_cast<unsigned long long>(value.ullVal);
        default:
            throw InvalidValueType();
    }
}

// Branches are chosen by exact type, with no conversion between related ones. The caller owns the
// result and must clear it, since strings and arrays are allocated here.
VARIANT AnyToVariant(const boost::any& value) {
    VARIANT v;
    VariantInit(&v);
    // VariantInit has set VT_EMPTY, so an empty any comes out as VT_EMPTY, not VT_NULL.
    if (value.empty()) return v;
    const std::type_info& t = value.type();
    if (t == typeid(bool)) {
        v.vt = VT_BOOL;
        v.boolVal = boost::any_cast<bool>(value) ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (t == typeid(int)) {
        v.vt = VT_I4;
        v.lVal = boost::any_cast<int>(value);
    } else if (t == typeid(long)) {
        v.lVal = AsWindowsLong(boost::any_cast<long>(value));
        v.vt = VT_I4;
    } else if (t == typeid(unsigned char)) {
        v.vt = VT_UI1;
        v.bVal = boost::any_cast<unsigned char>(value);
    } else if (t == typeid(unsigned int)) {
        v.vt = VT_I4;
        // WMI carries a uint32 as VT_I4, so the 32 bits are kept and only the sign reading
        // changes: 4294967295 travels as -1. ReadInstanceProperty and CallMethodEntry turn it
        // back.
        v.lVal = static_cast<LONG>(boost::any_cast<unsigned int>(value));
    } else if (t == typeid(unsigned long long)) {
        // WMI passes 64-bit integers as decimal text in a BSTR.
        std::wstring text = boost::lexical_cast<std::wstring>(boost::any_cast<unsigned long long>(value));
        v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (v.bstrVal == nullptr) _com_issue_error(E_OUTOFMEMORY);
        v.vt = VT_BSTR;
    } else if (t == typeid(std::wstring)) {
        const auto& text = boost::any_cast<const std::wstring&>(value);
        v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (v.bstrVal == nullptr) _com_issue_error(E_OUTOFMEMORY);
        v.vt = VT_BSTR;
    } else if (t == typeid(long long)) {
        // A signed long long is taken as a Unix time in seconds, unlike the unsigned one above: 0
        // gives the date 1 January 1970, not the text "0".
        return UnixTimeToCimDateTime(boost::any_cast<long long>(value));
    } else if (t == typeid(std::vector<bool>)) {
        const auto& bits = boost::any_cast<const std::vector<bool>&>(value);
        // vector<bool> packs its bits and has no element storage to copy from, so each bit is
        // widened first, true to -1 and false to 0.
        std::vector<SHORT> shorts;
        for (bool b : bits) shorts.push_back(b ? SHORT(-1) : SHORT(0));
        return MakeArray<SHORT>(VT_I2, shorts);
    } else if (t == typeid(std::vector<int>)) {
        return MakeArray<LONG>(VT_I4, boost::any_cast<const std::vector<int>&>(value));
    } else if (t == typeid(std::vector<long>)) {
        std::vector<LONG> longs;
        for (long l : boost::any_cast<const std::vector<long>&>(value)) longs.push_back(AsWindowsLong(l));
        return MakeArray<LONG>(VT_I4, longs);
    } else if (t == typeid(std::vector<unsigned char>)) {
        return MakeArray<BYTE>(VT_UI1, boost::any_cast<const std::vector<unsigned char>&>(value));
    } else if (t == typeid(std::vector<unsigned int>)) {
        return MakeArray<ULONG>(VT_UI4, boost::any_cast<const std::vector<unsigned int>&>(value));
    } else if (t == typeid(std::vector<unsigned long long>)) {
        return MakeArray<ULONGLONG>(VT_UI8, boost::any_cast<const std::vector<unsigned long long>&>(value));
    }
    return v;
}

VARIANT UnixTimeToCimDateTime(long long seconds) {
    const std::wstring failure = L"Error converting datetime";
    long long shifted = 0, fileTime = 0;
    // Shifts the epoch from 1970 to 1601 and scales seconds to 100-nanosecond ticks: 0 becomes
    // 116444736000000000. The earliest accepted input is -11644473600, which gives 0; the latest
    // is 910692730085, beyond which the product overflows. The multiplication is reached only when
    // the addition did not overflow.
    if (__builtin_add_overflow(seconds, 11644473600LL, &shifted) ||
        __builtin_mul_overflow(shifted, 10000000LL, &fileTime) || fileTime < 0)
        ThrowOnFailure(WBEM_E_VALUE_OUT_OF_RANGE, failure);
    ComPtr<ISWbemDateTime> dateTime;
    HRESULT hr = CoCreateInstance(CLSID_SWbemDateTime, nullptr, CLSCTX_INPROC_SERVER, IID_ISWbemDateTime,
                                  reinterpret_cast<void**>(dateTime.GetAddressOf()));
    ThrowIfFailed(hr, failure);
    if (!dateTime) ThrowOnFailure(E_POINTER, failure);
    Bstr text(std::to_wstring(fileTime));
    // SetFileTime takes the tick count as text, and VARIANT_FALSE marks it as UTC rather than
    // local time.
    ThrowIfFailed(dateTime->SetFileTime(text.get(), VARIANT_FALSE), failure);
    BSTR dmtf = nullptr;
    ThrowIfFailed(dateTime->get_Value(&dmtf), failure);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // get_Value allocated the string for the caller, and that ownership passes on with the
    // VARIANT.
    v.bstrVal = dmtf;
    return v;
}

boost::any GetPropertyAsAny(IWbemClassObject* instance, const std::wstring& name) {
    Variant value;
    ThrowIfFailed(instance->Get(name.c_str(), 0, value.ReleaseAndGet(), nullptr, nullptr), L"");
    return VariantToAny(*value);
}

ComPtr<IWbemClassObject> GetClassObject(IWbemServices* services, IWbemContext* context,
                                        const std::wstring& className) {
    ComPtr<IWbemClassObject> cls;
    Bstr name(className);
    HRESULT hr = services->GetObject(name.get(), 0, context, cls.GetAddressOf(), nullptr);
    ThrowIfFailed(hr, L"Failed to init WMI class");
    return cls;
}

ComPtr<IWbemClassObject> SpawnAndFill(IWbemClassObject* classObject, const ValueMap& values) {
    ComPtr<IWbemClassObject> instance;
    ThrowIfFailed(classObject->SpawnInstance(0, instance.GetAddressOf()), L"Failed to instantiate WMI class");
    // A value that cannot be put ends the fill with an exception, and the half-filled instance is
    // released by its ComPtr.
    for (const auto& [name, value] : values) PutPropertyValue(instance.Get(), name, value);
    return instance;
}

void PutPropertyValue(IWbemClassObject* instance, const std::wstring& name, const boost::any& value) {
    Variant v;
    *v.ReleaseAndGet() = AnyToVariant(value);
    HRESULT hr = instance->Put(name.c_str(), 0, v.get(), 0);
    // A class object that does not accept ReturnValue is tolerated; for any other name the failure
    // is reported. The comparison is case-sensitive.
    if (FAILED(hr) && name != L"ReturnValue") throw WMIFailure(L"Failed to put " + name + L" property");
}

// Each getter runs once, in name order because the table is a std::map, and one that throws ends
// the whole read.
ValueMap ObjectToValueMap(reflection::object& obj) {
    obj.EnsureTables();
    ValueMap values;
    for (const auto& [name, accessor] : obj.DeclareProperties()) values[name] = accessor.getter();
    return values;
}

ComPtr<IWbemClassObject> ObjectToInstance(IWbemServices* services, IWbemContext* context,
                                          const std::wstring& className, reflection::object& obj) {
    // The getters run before WMI is asked for the class, so a failing getter costs no call to the
    // service.
    ValueMap values = ObjectToValueMap(obj);
    ComPtr<IWbemClassObject> cls = GetClassObject(services, context, className);
    return SpawnAndFill(cls.Get(), values);
}

void ReadInstanceProperty(IWbemClassObject* instance, const std::wstring& name,
                          const reflection::PropertyAccessor& accessor) {
    boost::any value = GetPropertyAsAny(instance, name);
    // A VT_I4 scalar reaches the setter as unsigned int whatever its sign, so a setter has to cast
    // to that type: -1 arrives as 4294967295. A null property arrives as an empty any.
    if (value.type() == typeid(int)) value = static_cast<unsigned int>(boost::any_cast<int>(value));
    accessor.setter(value);
}

ValueMap CallMethodEntry(const reflection::MethodEntry& entry, const InputReader& reader) {
    ValueMap inputs;
    for (const auto& [name, direction, type] : std::get<1>(entry)) {
        if (direction != reflection::param_in && direction != reflection::param_inout) continue;
        boost::any value = reader(name);
        // A null input is left out of the map instead of being stored empty, so a method that
        // fetches it with at() gets std::out_of_range, which is reported below as invalid
        // parameters. The same happens to any out_of_range that escapes the method body.
        if (value.empty()) continue;
        // Here the declared type decides, so a type_int parameter keeps its sign. The cast demands
        // that the reader delivered an int.
        if (type == reflection::type_uint) value = static_cast<unsigned int>(boost::any_cast<int>(value));
        inputs[name] = std::move(value);
    }
    try {
        ValueMap copy = inputs;
        return std::get<0>(entry)(copy);
    } catch (const std::out_of_range&) {
        throw Exception(kInvalidMethodParameters, L"");
    }
}

// A path without a key name addresses the class and picks a static method; one with a key
// addresses a single object.
ValueMap InvokeMethod(const ObjectPath& path, const std::wstring& methodName, const InputReader& reader,
                      const reflection::Provider& registry) {
    if (path.keyName.empty()) {
        // The table is a local copy, so it must outlive the call made through the iterator.
        reflection::MethodTable methods = registry.GetStaticMethods(path.className).staticMethods();
        auto it = methods.find(methodName);
        if (it == methods.end()) throw reflection::TypeNotFoundException();
        return CallMethodEntry(it->second, reader);
    }
    // Method functions are bound to their object, and this pointer keeps it alive until the call
    // returns.
    std::shared_ptr<reflection::object> obj = registry.GetObjectByKey(path.className, path.keyValue);
    if (!obj) throw DataNotFoundException();
    obj->EnsureTables();
    return CallMethodEntry(obj->GetMethod(methodName), reader);
}

boost::any ReadInputParameter::operator()(const std::wstring& name) const {
    // Checked on reading, not on construction, so a method without input parameters can be called
    // with no input object.
    if (!input_) throw WMIFailure(L"No input parameters to read");
    return GetPropertyAsAny(input_.Get(), name);
}

}  // namespace kelvo::wmi
