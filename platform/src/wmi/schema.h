// The class repository model: CIM values, qualifiers, properties, methods and classes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/oleauto.h"
#include "platform/wmi_codes.h"

namespace platform::wmi {

struct ObjectData;
using ObjectSnapshot = std::shared_ptr<const ObjectData>;

// One value as stored: integers widened to 64 bits (signed CIM types as int64, unsigned ones and
// char16 as uint64), reals as double, text types as wstring, objects as an immutable snapshot.
using Scalar = std::variant<std::int64_t, std::uint64_t, double, bool, std::wstring, ObjectSnapshot>;

// An array of uint8 keeps its elements in `bytes` (and `array` stays empty), so byte arrays are
// copied in one piece.
struct CimValue {
    enum class Shape { Null, Single, Array };
    Shape shape = Shape::Null;
    Scalar scalar;
    std::vector<Scalar> array;
    std::vector<std::uint8_t> bytes;

    bool IsNull() const { return shape == Shape::Null; }
    static CimValue Of(Scalar s) {
        CimValue v;
        v.shape = Shape::Single;
        v.scalar = std::move(s);
        return v;
    }
};

// Case-insensitive name comparison and the folded form used as a map key.
std::wstring FoldName(std::wstring_view name);
bool SameName(std::wstring_view a, std::wstring_view b);

struct Qualifier {
    std::wstring name;
    CimValue value;  // bool, int64, double, wstring or arrays of them
};
using Qualifiers = std::vector<Qualifier>;

const Qualifier* FindQualifier(const Qualifiers& qualifiers, std::wstring_view name);
// A qualifier that is present and not FALSE.
bool HasQualifier(const Qualifiers& qualifiers, std::wstring_view name);

struct PropertyDef {
    std::wstring name;
    CIMTYPE type = CIM_STRING;  // with CIM_FLAG_ARRAY for arrays
    std::wstring refClass;      // class of a reference or embedded object, if named
    Qualifiers qualifiers;
    CimValue defaultValue;
    std::wstring origin;  // the class that declared it
    bool key = false;
};

struct ParameterDef {
    std::wstring name;
    CIMTYPE type = CIM_STRING;
    std::wstring refClass;
    Qualifiers qualifiers;
    bool in = false;
    bool out = false;
    int id = -1;
};

struct ClassDef;
using ClassPtr = std::shared_ptr<const ClassDef>;

struct MethodDef {
    std::wstring name;
    CIMTYPE returnType = CIM_EMPTY;  // CIM_EMPTY: void
    std::vector<ParameterDef> parameters;
    Qualifiers qualifiers;
    std::wstring origin;
    bool isStatic = false;
    ClassPtr inSignature;   // __PARAMETERS with the [in] parameters; null when there are none
    ClassPtr outSignature;  // __PARAMETERS with the [out] parameters and ReturnValue; null when none
};

// A class as compiled. Immutable once built; inherited members come first.
struct ClassDef {
    std::wstring name;
    std::wstring superclass;
    std::vector<std::wstring> derivation;  // ancestors, nearest first
    std::wstring nspace;                   // e.g. root\wmi
    Qualifiers qualifiers;
    std::vector<PropertyDef> properties;
    std::vector<MethodDef> methods;
    std::unordered_map<std::wstring, std::size_t> propertyIndex;  // folded name -> index
    std::wstring provider;                                        // [dynamic, provider("...")]
    bool dynamic = false;
    bool singleton = false;
    bool abstract = false;
    bool isEvent = false;     // derives from __Event
    bool projection = false;  // cut down to a query's select list: instances have no path

    const PropertyDef* FindProperty(std::wstring_view name, std::size_t* index = nullptr) const;
    const MethodDef* FindMethod(std::wstring_view name) const;
    bool DerivesFrom(std::wstring_view ancestor) const;  // true for the class itself too
    bool HasKeys() const;
    void BuildIndex();
};

// Values of MOF literals and qualifiers: converts a literal to the storage form of `type`.
// Fails with WBEM_E_TYPE_MISMATCH (wrong kind) or WBEM_E_VALUE_OUT_OF_RANGE.
HRESULT CoerceLiteral(CIMTYPE type, const CimValue& literal, CimValue& out);

// VARIANT rules of IWbemClassObject.
// Get: uint32/uint16/sint32 read as VT_I4, sint16/sint8/char16 as VT_I2, uint8 as VT_UI1,
// sint64/uint64/datetime/string/reference as VT_BSTR, real32 VT_R4, real64 VT_R8, boolean VT_BOOL,
// object VT_UNKNOWN; arrays as VT_ARRAY of those; an unset value as VT_NULL.
HRESULT ToVariant(CIMTYPE type, const CimValue& value, VARIANT* out);
// Put: the Get form, any integer VARIANT (or decimal text) that fits the integer type, VT_BOOL or
// an integer for booleans, integers and reals for reals, a BSTR for text types (a DMTF text for
// datetime), an object for objects, arrays element by element; VT_NULL and VT_EMPTY unset.
// Anything else WBEM_E_TYPE_MISMATCH.
HRESULT FromVariant(CIMTYPE type, const VARIANT& value, CimValue& out);

// The CIM type a VARIANT has when put into a property of unknown type (qualifier values).
CIMTYPE CimTypeOfVariant(VARTYPE vt);

// Text of a CIM type as MOF writes it ("uint32", "string", ...).
std::wstring CimTypeName(CIMTYPE type);

}  // namespace platform::wmi

namespace platform::wmi {

// Completes a class whose own members are filled in: inherits the base's members (an own member
// of the same name overrides; its type must match), the derivation list, the event, provider and
// singleton traits, and builds the method signatures. Fails with a message on a conflict.
HRESULT FinishClass(ClassDef& cls, const ClassDef* base, std::string& error);

}  // namespace platform::wmi
