#include "WMI/VylControllerDetails.h"

#include "WMI/ServedClass.h"
#include "core/MapUtils.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/ControllerDetails.h"
#include "topology/IConnectionManager.h"
#include "topology/IController.h"

using kelvo::wmi::reflection::ObjectList;
using kelvo::wmi::reflection::PropertyTable;
using served::Property;

namespace Kelvo_WMI {

namespace {

std::shared_ptr<VylControllerDetails_impl> Snapshot(const IController& controller) {
    std::shared_ptr<const ControllerDetails> details = controller.GetDetails();
    if (!details)
        details = std::make_shared<const ControllerDetails>(L"", L"", controller.GetSecurityLevel());
    return std::make_shared<VylControllerDetails_impl>(controller.GetControllerId(), *details);
}

}  // namespace

const std::wstring& VylControllerDetails::ClassName() {
    static const std::wstring name = L"VylControllerDetails";
    return name;
}

ObjectList VylControllerDetails::GetAll() {
    ObjectList all;
    for (const auto& [id, controller] : ConnectionManagerFactory::GetInstance()->GetControllers())
        if (controller) all.push_back(Snapshot(*controller));
    return all;
}

std::shared_ptr<kelvo::wmi::reflection::object> VylControllerDetails::GetObject(boost::any key) {
    const std::wstring id = served::KeyText(key);
    const auto controllers = ConnectionManagerFactory::GetInstance()->GetControllers();
    auto it = controllers.find(id);
    if (it == controllers.end() || !it->second) return nullptr;
    return Snapshot(*it->second);
}

PropertyTable VylControllerDetails_impl::DeclareProperties() {
    PropertyTable table;
    table[L"InstanceName"] = Property<std::wstring>(
        [this] { return GetInstanceNameValue(); }, [this](std::wstring v) { SetInstanceName(std::move(v)); });
    table[L"FWVersion"] = Property<std::wstring>([this] { return GetFWVersion(); },
                                                 [this](std::wstring v) { SetFWVersion(v); });
    table[L"DriverVersion"] = Property<std::wstring>([this] { return GetDriverVersion(); },
                                                     [this](std::wstring v) { SetDriverVersion(v); });
    table[L"SecurityLevel"] = Property<std::uint32_t>([this] { return GetSecurityLevel(); },
                                                      [this](std::uint32_t v) { SetSecurityLevel(v); });
    return table;
}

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

bool RegisterVylControllerDetails() {
    using namespace kelvo::wmi::reflection;
    using Kelvo_WMI::VylControllerDetails;
    const std::wstring& name = VylControllerDetails::ClassName();
    Provider::Instance()
        .AddEnumerable({name, &VylControllerDetails::GetAll})
        .AddKeyable({name, type_wstring, &VylControllerDetails::GetObject})
        .AddStaticMethods({name, &object::NoStaticMethods});
    return true;
}
