// The bus driver's class that makes the driver store a registry entry for the service: an ACL
// record below its "Devices" key or a peer computer's key below "Computers". Written only.
//
// Payload: the entry's key path (UTF-16LE with a terminating 0), then its values, each one the
// value name (UTF-16LE with terminator), the type (uint32), the data length in bytes (uint32) and
// the data; numbers little-endian, no padding.
#pragma once

#include <cstdint>
#include <string>

#include "persistence/ISerializable.h"
#include "platform/oleauto.h"

class AclDevice;
class RemoteComputerKey;

class VylWmiEndpointInformation : public ISerializable {
public:
    static constexpr wchar_t kWmiClassName[] = L"VylWmiEndpointInformation";
    static constexpr char kSerializerName[] = "WmiSerializer<class VylWmiEndpointInformation>";

    // The record's instance name ("Devices\<id>") and the values "ModelName", "VendorName",
    // "ComputerName" (REG_SZ, no terminator), "ApprovedSecurityLevel" (REG_DWORD) and "Key"
    // (REG_BINARY, the protected key bytes).
    void BuildAclPayload(const AclDevice& record);
    // "Computers\" and the record's instance name, and the value "Key".
    void BuildRemoteComputerKeyPayload(const RemoteComputerKey& record);

    // "InformationLength" (VT_I4), "Information" (a copy of the byte array).
    SerializationMap GetValuesMap() override;
    // "InstanceName" (VT_BSTR).
    SerializationMap GetKeysMap() override;
    SerializationMap GetSerializationMap() override;
    std::wstring GetInstanceName() override { return InstanceName; }
    // Does nothing.
    void LoadFromSerializationMap(const SerializationMap&) override {}

    std::wstring InstanceName;
    std::int32_t InformationLength = 0;
    platform::SafeArrayPtr Information;
};
