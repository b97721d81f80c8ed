// Reading and writing the property values of the bus driver's class records. WMI hands a property
// back in the variant type of its CIM type (uint8 as VT_UI1, uint16 and uint32 as VT_I4, ...), so
// the loaders convert rather than expect the type they wrote.
#pragma once

#include <cstdint>
#include <string>

#include "platform/oleauto.h"

// The text of a value (VT_BSTR, or converted to text); _com_error when it has none (VT_NULL).
std::wstring RecordText(const VARIANT& value);
// The integer value, as a 64-bit number; _com_error when it has none or is out of range.
long long RecordInteger(const VARIANT& value);
// The boolean value; _com_error when it has none.
bool RecordBool(const VARIANT& value);

// A copy of a byte array value (VT_ARRAY | VT_UI1); std::invalid_argument for any other value.
platform::SafeArrayPtr CopyByteArray(const VARIANT& value);
// A variant holding a copy of `array`; a null array gives an empty byte array.
platform::Variant ByteArrayValue(SAFEARRAY* array);
