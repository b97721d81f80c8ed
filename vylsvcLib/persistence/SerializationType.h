// The value form of a serializable record: a map from property name to a VARIANT.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/oleauto.h"

// Type codes of the values a record may hold.
enum SerializationTypeCode : int {
    kSerializedText = 0,       // VT_BSTR
    kSerializedByteArray = 1,  // VT_ARRAY | VT_UI1, one dimension, lower bound 0
    kSerializedInt32 = 2,      // VT_I4
    kSerializedInt16 = 3,      // VT_I2
    kSerializedByte = 4,       // VT_UI1
    kSerializedBool = 5,       // VT_BOOL
};

class SerializationType : public platform::Variant {
public:
    using platform::Variant::Variant;
    SerializationType() = default;
    SerializationType(const platform::Variant& v) : platform::Variant(v) {}
    SerializationType(platform::Variant&& v) : platform::Variant(std::move(v)) {}

    // The type code; any other variant type is logged and thrown ("SerializationType contains
    // unknown type").
    int GetType() const;
    // The code, or nullopt for a type without one (no log line).
    std::optional<int> TypeCode() const;
    // The value as text, by type code (GetType's failure for other types).
    std::wstring ToWstring() const;

    // A byte-array value holding `bytes` (InitSafeArray and ByteArrayToSafeArray).
    static SerializationType FromBytes(const BYTE* bytes, size_t count);
    static SerializationType FromBytes(const std::vector<BYTE>& bytes) {
        return FromBytes(bytes.data(), bytes.size());
    }
    // The bytes of a byte-array value, read element by element from index 0 to the upper bound;
    // std::invalid_argument when the value is not a byte array.
    std::vector<BYTE> ToBytes() const;
};

using SerializationMap = std::map<std::wstring, SerializationType>;

// `keys` with every entry of `values` added whose name it does not hold (a key entry wins).
SerializationMap JoinKeysAndValues(const SerializationMap& keys, const SerializationMap& values);

// Copies `count` bytes into the byte array from `position` on; returns position + count. Out of
// the array's bounds: "Out of bound"; a data access failure: "Failed accessing the safe array's
// data"; a failed copy: "Failed inserting the buffer into the safe array" (each logged and thrown).
LONG ByteArrayToSafeArray(SAFEARRAY* array, const BYTE* bytes, size_t count, LONG position);
