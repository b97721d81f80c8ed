// The bus driver's class that carries one mailbox command to the firmware.
#pragma once

#include <cstdint>
#include <string>

#include "persistence/ISerializable.h"

class VylWmiMailboxCommand : public ISerializable {
public:
    static constexpr wchar_t kWmiClassName[] = L"VylWmiMailboxCommand";
    static constexpr char kSerializerName[] = "WmiSerializer<class VylWmiMailboxCommand>";

    VylWmiMailboxCommand() = default;
    explicit VylWmiMailboxCommand(std::uint32_t command) : Command(command) {}

    // "Command" (VT_I4).
    SerializationMap GetValuesMap() override;
    // "InstanceName" (VT_BSTR).
    SerializationMap GetKeysMap() override;
    SerializationMap GetSerializationMap() override;
    std::wstring GetInstanceName() override { return InstanceName; }
    // Reads "InstanceName" and the low 8 bits of "Command". A missing property is logged and its
    // std::out_of_range passed on; any other failure is logged ("Unknown error") and passed on.
    void LoadFromSerializationMap(const SerializationMap& map) override;

    std::wstring InstanceName;
    std::uint32_t Command = 0;
};
