// The bus driver's class that describes the driver and a controller. Read only: every property is
// a key property.
#pragma once

#include <cstdint>
#include <string>

#include "persistence/ISerializable.h"

class VylWmiQueryInformation : public ISerializable {
public:
    static constexpr wchar_t kWmiClassName[] = L"VylWmiQueryInformation";
    static constexpr char kSerializerName[] = "WmiSerializer<class VylWmiQueryInformation>";

    // Empty.
    SerializationMap GetValuesMap() override { return {}; }
    // "InstanceName" (VT_BSTR), "Active" (VT_BOOL), "DriverMajorVersion", "DriverMinorVersion",
    // "DriverBuildVersion", "DriverFixVersion", "NumPorts", "DmaPort" (VT_UI1), "NvmVersionOffset"
    // (VT_I2).
    SerializationMap GetKeysMap() override;
    SerializationMap GetSerializationMap() override;
    std::wstring GetInstanceName() override { return InstanceName; }
    // Reads all nine: the byte fields from the low 8 bits of their values, NvmVersionOffset from
    // the low 16 bits. Failures as VylWmiMailboxCommand's. The record is unchanged when it fails.
    void LoadFromSerializationMap(const SerializationMap& map) override;

    std::wstring InstanceName;
    bool Active = false;
    std::uint8_t DriverMajorVersion = 0;
    std::uint8_t DriverMinorVersion = 0;
    std::uint8_t DriverBuildVersion = 0;
    std::uint8_t DriverFixVersion = 0;
    std::uint16_t NvmVersionOffset = 0;
    std::uint8_t NumPorts = 0;
    std::uint8_t DmaPort = 0;
};
