#include "WMI/VylSettings.h"

#include <mutex>
#include <thread>

#include "WMI/ServedClass.h"
#include "core/MapUtils.h"
#include "core/ServiceConstants.h"
#include "core/Trace.h"
#include "driver/FirmwareCommands.h"
#include "persistence/RegistrySerializer.h"
#include "platform/wmi_codes.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/IConnectionManager.h"

using kelvo::wmi::reflection::ObjectList;
using kelvo::wmi::reflection::PropertyTable;
using served::Property;

namespace Kelvo_WMI {

namespace {

bool ToBool(const SerializationType& value) {
    if (value->vt == VT_BOOL) return value->boolVal != 0;
    platform::Variant converted;
    if (FAILED(VariantChangeType(converted.get(), value.get(), 0, VT_BOOL)))
        throw std::invalid_argument("The value is not a boolean");
    return converted->boolVal != 0;
}

const char* Text(bool value) {
    return value ? "true" : "false";
}

// Puts compare with and write the same saved record and settings: one at a time.
std::mutex& PutMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

const std::wstring& VylSettings::ClassName() {
    static const std::wstring name = L"VylSettings";
    return name;
}

ObjectList VylSettings::GetAll() {
    return {
        std::make_shared<VylSettings_impl>(ConnectionManagerFactory::GetInstance()->GetControllerSettings())};
}

std::shared_ptr<kelvo::wmi::reflection::object> VylSettings::GetObject(boost::any) {
    return std::make_shared<VylSettings_impl>(
        ConnectionManagerFactory::GetInstance()->GetControllerSettings());
}

std::shared_ptr<kelvo::wmi::reflection::object> VylSettings::CreateEmptyInstance() {
    WppTraceEntryInfo("VylSettings", "Kelvo_WMI::VylSettings::CreateEmptyInstance", __LINE__,
                      "Creating empty instance of VylSettings");
    return std::make_shared<VylSettings_impl>();
}

void VylSettings::PutObject(std::shared_ptr<kelvo::wmi::reflection::object> object) {
    auto settings = std::dynamic_pointer_cast<VylSettings_impl>(object);
    if (!settings) {
        WppTraceEntryError("VylSettings", "Kelvo_WMI::VylSettings::PutObject", __LINE__,
                           "Failed getting VylSettings_impl instance from the given argument");
        return;
    }
    const bool certifiedOnly = settings->GetCertifiedOnly();
    const bool overrideFirstDepth = settings->GetOverrideFirstDepth();
    const std::wstring name = settings->GetInstanceNameValue();
    // The one settings record is "Default"; no other name reaches the registry.
    if (name != kSettingsInstanceName)
        throw kelvo::wmi::Exception(WBEM_E_INVALID_PARAMETER, L"The settings instance is \"Default\"");
    const unsigned command = settings->SettingsCommand();

    std::lock_guard<std::mutex> turn(PutMutex());
    // Loaded first: a record that cannot be read leaves the current settings as they are.
    const auto old = RegistrySerializer<VylSettings_impl>::Load(kServiceKey, name);
    std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    manager->SetControllerSettings(
        std::make_unique<ControllerSettings>(ControllerSettings{certifiedOnly, overrideFirstDepth, false}));
    if (certifiedOnly == old->GetCertifiedOnly() && overrideFirstDepth == old->GetOverrideFirstDepth()) {
        WppTraceEntryInfo(
            "VylSettings", "Kelvo_WMI::VylSettings::PutObject", __LINE__,
            "The new settings are equal to the FW settings. No update request is send to the FW");
        return;
    }
    std::thread sender([command, name] {
        try {
            ConnectionManagerFactory::GetInstance()->SendDriverCommand(command, name);
        } catch (const std::exception& e) {
            WppTraceEntryError("VylSettings", "Kelvo_WMI::VylSettings::PutObject", __LINE__, "%s", e.what());
        } catch (...) {
            WppTraceEntryError("VylSettings", "Kelvo_WMI::VylSettings::PutObject", __LINE__,
                               "Unknown error sending the settings");
        }
    });
    sender.join();
    WppTraceEntryInfo("VylSettings", "Kelvo_WMI::VylSettings::PutObject", __LINE__,
                      "The new settings are different from the FW settings. They were sent to the FW");
    RegistrySerializer<VylSettings_impl>::Save(kServiceKey, *settings);
    WppTraceEntryInfo(
        "VylSettings", "Kelvo_WMI::VylSettings::PutObject", __LINE__,
        "New settings were backed up in the registry! certified only: %s (old: %s), override first "
        "depth: %s (old: %s)",
        Text(certifiedOnly), Text(old->GetCertifiedOnly()), Text(overrideFirstDepth),
        Text(old->GetOverrideFirstDepth()));
}

void VylSettings::DeleteObject(boost::any) {}

VylSettings_impl::VylSettings_impl() : InstanceName(kSettingsInstanceName) {}

VylSettings_impl::VylSettings_impl(const ControllerSettings& settings)
    : InstanceName(kSettingsInstanceName),
      CertifiedOnly(settings.CertifiedOnly),
      OverrideFirstDepth(settings.OverrideFirstDepth) {}

PropertyTable VylSettings_impl::DeclareProperties() {
    PropertyTable table;
    table[L"InstanceName"] = Property<std::wstring>(
        [this] { return GetInstanceNameValue(); }, [this](std::wstring v) { SetInstanceName(std::move(v)); });
    table[L"CertifiedOnly"] =
        Property<bool>([this] { return GetCertifiedOnly(); }, [this](bool v) { SetCertifiedOnly(v); });
    table[L"OverrideFirstDepth"] = Property<bool>([this] { return GetOverrideFirstDepth(); },
                                                  [this](bool v) { SetOverrideFirstDepth(v); });
    return table;
}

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

bool RegisterVylSettings() {
    using namespace kelvo::wmi::reflection;
    using Kelvo_WMI::VylSettings;
    const std::wstring& name = VylSettings::ClassName();
    Provider::Instance()
        .AddEnumerable({name, &VylSettings::GetAll})
        .AddKeyable({name, type_wstring, &VylSettings::GetObject})
        .AddStaticMethods({name, &object::NoStaticMethods})
        .AddPuttable({name, &VylSettings::CreateEmptyInstance, &VylSettings::PutObject})
        .AddDeletable({name, &VylSettings::DeleteObject});
    return true;
}
