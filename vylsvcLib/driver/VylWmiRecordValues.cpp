#include "driver/VylWmiRecordValues.h"

#include <stdexcept>

#include "platform/comdef.h"
#include "core/Utils.h"

std::wstring RecordText(const VARIANT& value) {
    platform::Variant text;
    _com_util::CheckError(VariantChangeType(text.get(), &value, 0, VT_BSTR));
    BSTR s = text->bstrVal;
    return s ? std::wstring(s, SysStringLen(s)) : std::wstring();
}

long long RecordInteger(const VARIANT& value) {
    platform::Variant number;
    _com_util::CheckError(VariantChangeType(number.get(), &value, 0, VT_I8));
    return number->llVal;
}

bool RecordBool(const VARIANT& value) {
    platform::Variant flag;
    _com_util::CheckError(VariantChangeType(flag.get(), &value, 0, VT_BOOL));
    return flag->boolVal != VARIANT_FALSE;
}

platform::SafeArrayPtr CopyByteArray(const VARIANT& value) {
    VARTYPE element = VT_EMPTY;
    if (value.vt != (VT_ARRAY | VT_UI1) || value.parray == nullptr || SafeArrayGetDim(value.parray) != 1 ||
        FAILED(SafeArrayGetVartype(value.parray, &element)) || element != VT_UI1) {
        throw std::invalid_argument("The value is not an array of unsigned bytes");
    }
    SAFEARRAY* copy = nullptr;
    _com_util::CheckError(SafeArrayCopy(value.parray, &copy));
    return platform::SafeArrayPtr(copy);
}

platform::Variant ByteArrayValue(SAFEARRAY* array) {
    if (array == nullptr) return platform::Variant(InitSafeArray(0));
    SAFEARRAY* copy = nullptr;
    _com_util::CheckError(SafeArrayCopy(array, &copy));
    return platform::Variant(platform::SafeArrayPtr(copy));
}
