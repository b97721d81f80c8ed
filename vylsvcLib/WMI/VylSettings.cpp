#include "WMI/VylSettings.h"

#include "core/MapUtils.h"
#include "core/ServiceConstants.h"
#include "driver/FirmwareCommands.h"

namespace Kelvo_WMI {

namespace {

bool ToBool(const SerializationType& value) {
    if (value->vt == VT_BOOL) return value->boolVal != 0;
    platform::Variant converted;
    HRESULT hr = VariantChangeType(converted.get(), value.get(), 0, VT_BOOL);
    if (FAILED(hr)) throw std::invalid_argument("The value is not a boolean");
    return converted->boolVal != 0;
}

}  // namespace

VylSettings_impl::VylSettings_impl() : InstanceName(kSettingsInstanceName) {}

VylSettings_impl::VylSettings_impl(const ControllerSettings& settings)
    : InstanceName(kSettingsInstanceName),
      CertifiedOnly(settings.CertifiedOnly),
      OverrideFirstDepth(settings.OverrideFirstDepth) {}

SerializationMap VylSettings_impl::GetValuesMap() {
    SerializationMap map;
    map.emplace(L"OverrideFirstDepth", SerializationType(OverrideFirstDepth));
    map.emplace(L"CertifiedOnly", SerializationType(CertifiedOnly));
    return map;
}

SerializationMap VylSettings_impl::GetKeysMap() {
    return {};
}

SerializationMap VylSettings_impl::GetSerializationMap() {
    return JoinKeysAndValues(GetKeysMap(), GetValuesMap());
}

std::wstring VylSettings_impl::GetInstanceName() {
    return InstanceName;
}

void VylSettings_impl::LoadFromSerializationMap(const SerializationMap& map) {
    OverrideFirstDepth = ToBool(AtOrThrow(map, std::wstring(L"OverrideFirstDepth")));
    CertifiedOnly = ToBool(AtOrThrow(map, std::wstring(L"CertifiedOnly")));
}

unsigned VylSettings_impl::SettingsCommand() const {
    return SecuritySettingsCommand(CertifiedOnly, OverrideFirstDepth);
}

}  // namespace Kelvo_WMI
