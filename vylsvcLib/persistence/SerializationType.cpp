#include "persistence/SerializationType.h"

#include <cstring>
#include <stdexcept>

#include "core/Trace.h"
#include "core/Utils.h"

std::optional<int> SerializationType::TypeCode() const {
    switch (vt()) {
        case VT_BSTR:
            return kSerializedText;
        case VT_ARRAY | VT_UI1:
            return kSerializedByteArray;
        case VT_I4:
            return kSerializedInt32;
        case VT_I2:
            return kSerializedInt16;
        case VT_UI1:
            return kSerializedByte;
        case VT_BOOL:
            return kSerializedBool;
        default:
            return std::nullopt;
    }
}

int SerializationType::GetType() const {
    if (auto code = TypeCode()) return *code;
    WppTraceEntryError("SerializationType", "SerializationType::GetType", __LINE__,
                       "SerializationType contains unknown type");
    throw std::runtime_error("SerializationType contains unknown type");
}

std::wstring SerializationType::ToWstring() const {
    const VARIANT& v = **this;
    switch (GetType()) {
        case kSerializedText:
            return v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
        case kSerializedByteArray:
            return L"Safe array wstring";
        case kSerializedInt32:
            return std::to_wstring(static_cast<std::uint32_t>(v.lVal));
        case kSerializedInt16:
            return std::to_wstring(static_cast<std::uint16_t>(v.iVal));
        case kSerializedByte:
            return std::to_wstring(static_cast<unsigned>(v.bVal));
        default:
            return v.boolVal == VARIANT_TRUE ? L"True" : L"False";
    }
}

SerializationType SerializationType::FromBytes(const BYTE* bytes, size_t count) {
    platform::SafeArrayPtr array = InitSafeArray(static_cast<ULONG>(count));
    ByteArrayToSafeArray(array.get(), bytes, count, 0);
    return SerializationType(platform::Variant(std::move(array)));
}

std::vector<BYTE> SerializationType::ToBytes() const {
    const VARIANT& v = **this;
    if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr || SafeArrayGetDim(v.parray) != 1)
        throw std::invalid_argument("The value is not a byte array");
    LONG lower = 0, upper = -1;
    if (FAILED(SafeArrayGetLBound(v.parray, 1, &lower)) || FAILED(SafeArrayGetUBound(v.parray, 1, &upper)) ||
        lower != 0)
        throw std::invalid_argument("The value is not a byte array");
    std::vector<BYTE> out;
    out.reserve(static_cast<size_t>(upper + 1));
    for (LONG i = 0; i <= upper; ++i) {
        BYTE b = 0;
        if (FAILED(SafeArrayGetElement(v.parray, &i, &b)))
            throw std::invalid_argument("The value is not a byte array");
        out.push_back(b);
    }
    return out;
}

SerializationMap JoinKeysAndValues(const SerializationMap& keys, const SerializationMap& values) {
    SerializationMap joined = keys;
    for (const auto& [name, value] : values) joined.emplace(name, value);
    return joined;
}

LONG ByteArrayToSafeArray(SAFEARRAY* array, const BYTE* bytes, size_t count, LONG position) {
    LONG lower = 0, upper = -1;
    if (array == nullptr || FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(SafeArrayGetUBound(array, 1, &upper)) || position < lower ||
        static_cast<long long>(position) + static_cast<long long>(count) - 1 > upper) {
        WppTraceEntryError("Utils", "ByteArrayToSafeArray", __LINE__, "Out of bound");
        throw std::runtime_error("Out of bound");
    }
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
        WppTraceEntryError("Utils", "ByteArrayToSafeArray", __LINE__,
                           "Failed accessing the safe array's data");
        throw std::runtime_error("Failed accessing the safe array's data");
    }
    size_t room = static_cast<size_t>(upper - position + 1);
    bool copied = SafeArrayGetElemsize(array) == 1 && count <= room && (count == 0 || bytes != nullptr);
    if (copied && count > 0) std::memcpy(static_cast<BYTE*>(data) + (position - lower), bytes, count);
    SafeArrayUnaccessData(array);
    if (!copied) {
        WppTraceEntryError("Utils", "ByteArrayToSafeArray", __LINE__,
                           "Failed inserting the buffer into the safe array");
        throw std::runtime_error("Failed inserting the buffer into the safe array");
    }
    return position + static_cast<LONG>(count);
}
