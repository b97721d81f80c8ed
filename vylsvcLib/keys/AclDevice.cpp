#include "keys/AclDevice.h"

#include "keys/CryptUtl.h"
#include "core/MapUtils.h"
#include "core/ServiceConstants.h"

AclDevice::AclDevice(UniqueID id, std::wstring vendorName, std::wstring modelName, std::wstring computerName,
                     std::uint32_t approvedSecurityLevel, DeviceKey key)
    : id_(std::move(id)),
      vendorName_(std::move(vendorName)),
      modelName_(std::move(modelName)),
      computerName_(std::move(computerName)),
      approvedSecurityLevel_(approvedSecurityLevel),
      key_(std::move(key)) {}

std::shared_ptr<AclDevice> AclDevice::ForApproval(UniqueID id, std::wstring vendorName,
                                                  std::wstring modelName, std::wstring computerName,
                                                  std::uint32_t securityLevel) {
    return std::make_shared<AclDevice>(std::move(id), std::move(vendorName), std::move(modelName),
                                       std::move(computerName), securityLevel,
                                       securityLevel == 2 ? DeviceKey(GenerateDeviceKey()) : DeviceKey());
}

SerializationMap AclDevice::GetSerializationMap() {
    SerializationMap map;
    map.emplace(kModelNameProperty, SerializationType(std::wstring_view(modelName_)));
    map.emplace(kVendorNameProperty, SerializationType(std::wstring_view(vendorName_)));
    map.emplace(kComputerNameProperty, SerializationType(std::wstring_view(computerName_)));
    map.emplace(kApprovedSecurityLevelProperty,
                SerializationType(static_cast<std::int32_t>(approvedSecurityLevel_)));
    map.emplace(kKeyProperty, SerializationType::FromBytes(key_.GetProtectedKey()));
    return map;
}

std::wstring AclDevice::GetInstanceName() {
    return L"Devices\\" + id_.ToString();
}

void AclDevice::LoadFromSerializationMap(const SerializationMap& map) {
    modelName_ = AtOrThrow(map, std::wstring(kModelNameProperty)).ToWstring();
    vendorName_ = AtOrThrow(map, std::wstring(kVendorNameProperty)).ToWstring();
    computerName_ = AtOrThrow(map, std::wstring(kComputerNameProperty)).ToWstring();
    approvedSecurityLevel_ =
        static_cast<std::uint32_t>(AtOrThrow(map, std::wstring(kApprovedSecurityLevelProperty))->lVal);
    key_ = DeviceKey(AtOrThrow(map, std::wstring(kKeyProperty)).ToBytes());
}
