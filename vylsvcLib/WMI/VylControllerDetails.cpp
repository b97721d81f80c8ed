#include "WMI/VylControllerDetails.h"

#include "core/MapUtils.h"
#include "topology/ControllerDetails.h"

namespace Kelvo_WMI {

VylControllerDetails_impl::VylControllerDetails_impl(std::wstring instanceName,
                                                     const ControllerDetails& details)
    : InstanceName(std::move(instanceName)),
      FWVersion(details.GetFwVersion()),
      DriverVersion(details.GetDriverVersion()),
      SecurityLevel(details.GetSecurityLevel()) {}

SerializationMap VylControllerDetails_impl::GetValuesMap() {
    return {};
}

SerializationMap VylControllerDetails_impl::GetKeysMap() {
    SerializationMap map;
    map.emplace(L"DriverVersion", SerializationType(std::wstring_view(DriverVersion)));
    map.emplace(L"FWVersion", SerializationType(std::wstring_view(FWVersion)));
    map.emplace(L"SecurityLevel", SerializationType(static_cast<std::int32_t>(SecurityLevel)));
    map.emplace(L"InstanceName", SerializationType(std::wstring_view(InstanceName)));
    return map;
}

SerializationMap VylControllerDetails_impl::GetSerializationMap() {
    return JoinKeysAndValues(GetKeysMap(), GetValuesMap());
}

std::wstring VylControllerDetails_impl::GetInstanceName() {
    return InstanceName;
}

void VylControllerDetails_impl::LoadFromSerializationMap(const SerializationMap& map) {
    DriverVersion = AtOrThrow(map, std::wstring(L"DriverVersion")).ToWstring();
    FWVersion = AtOrThrow(map, std::wstring(L"FWVersion")).ToWstring();
    SecurityLevel = static_cast<std::uint32_t>(AtOrThrow(map, std::wstring(L"SecurityLevel"))->lVal);
    InstanceName = AtOrThrow(map, std::wstring(L"InstanceName")).ToWstring();
}

}  // namespace Kelvo_WMI
