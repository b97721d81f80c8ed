// The bus driver's class that carries one firmware message to the firmware.
#pragma once

#include <string>

#include "persistence/ISerializable.h"
#include "platform/oleauto.h"
#include "platform/types.h"

class VylWmiMessageToFW : public ISerializable {
public:
    static constexpr wchar_t kWmiClassName[] = L"VylWmiMessageToFW";
    static constexpr char kSerializerName[] = "WmiSerializer<class VylWmiMessageToFW>";

    VylWmiMessageToFW() = default;
    ~VylWmiMessageToFW() override;
    VylWmiMessageToFW(VylWmiMessageToFW&& other) noexcept;
    VylWmiMessageToFW& operator=(VylWmiMessageToFW&& other) noexcept;
    VylWmiMessageToFW(const VylWmiMessageToFW&) = delete;
    VylWmiMessageToFW& operator=(const VylWmiMessageToFW&) = delete;

    // Fills MessageLength and Message with the wire form of a host-form message of `length` bytes
    // whose last word is reserved for the checksum. The length must be at least 8 and a multiple
    // of 4; the record is left as it was when it is not, or when anything fails. The caller's
    // buffer is only read.
    void SetMessage(const BYTE* buffer, int length);

    // "PDF" and "MessageLength" (VT_I4), "Message" (a copy of the byte array).
    SerializationMap GetValuesMap() override;
    // "InstanceName" (VT_BSTR).
    SerializationMap GetKeysMap() override;
    SerializationMap GetSerializationMap() override;
    std::wstring GetInstanceName() override { return InstanceName; }
    // Reads "InstanceName", "PDF", "MessageLength" and its own copy of "Message" (a null or empty
    // value is an empty array). A missing property: "Unable to load from serialization map!"; any
    // other failure: "Unknown error - Unable to load from serialization map!" (std::runtime_error,
    // logged). The record is unchanged when it fails.
    void LoadFromSerializationMap(const SerializationMap& map) override;

    std::wstring InstanceName;
    LONG PDF = 0;
    LONG MessageLength = 0;
    // Wire form; wiped before it is released or replaced.
    platform::SafeArrayPtr Message;
};
