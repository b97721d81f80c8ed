// One ACL record: an approved endpoint device or peer computer. Its registry key is the subkey of
// the bus driver's "Devices" key named by the unique id's text; the id itself is not a value.
#pragma once

#include <memory>
#include <string>

#include "keys/DeviceKey.h"
#include "persistence/ISerializable.h"
#include "core/UniqueID.h"

class AclDevice : public ISerializable {
public:
    // All texts empty, level 0, empty id and key: filled by LoadFromSerializationMap.
    AclDevice() = default;
    AclDevice(UniqueID id, std::wstring vendorName, std::wstring modelName, std::wstring computerName,
              std::uint32_t approvedSecurityLevel, DeviceKey key);

    // The record of a device approved now: a freshly generated protected key at level 2, none at
    // other levels.
    static std::shared_ptr<AclDevice> ForApproval(UniqueID id, std::wstring vendorName,
                                                  std::wstring modelName, std::wstring computerName,
                                                  std::uint32_t securityLevel);

    SerializationMap GetValuesMap() override { return {}; }
    SerializationMap GetKeysMap() override { return {}; }
    // "ModelName", "VendorName", "ComputerName" (VT_BSTR), "ApprovedSecurityLevel" (VT_I4), "Key"
    // (byte array).
    SerializationMap GetSerializationMap() override;
    // "Devices\" and the id's text.
    std::wstring GetInstanceName() override;
    // Reads the five values; a missing one is std::out_of_range("invalid map<K, T> key").
    void LoadFromSerializationMap(const SerializationMap& map) override;

    const UniqueID& GetUniqueID() const { return id_; }
    void SetUniqueID(const UniqueID& id) { id_ = id; }
    const std::wstring& GetVendorName() const { return vendorName_; }
    const std::wstring& GetModelName() const { return modelName_; }
    const std::wstring& GetComputerName() const { return computerName_; }
    std::uint32_t GetApprovedSecurityLevel() const { return approvedSecurityLevel_; }
    const DeviceKey& GetKey() const { return key_; }

private:
    UniqueID id_;
    std::wstring vendorName_;
    std::wstring modelName_;
    std::wstring computerName_;
    std::uint32_t approvedSecurityLevel_ = 0;
    DeviceKey key_;
};
