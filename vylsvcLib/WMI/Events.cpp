#include "WMI/Events.h"

#include <memory>

#include "WMI/ServedClass.h"

using kelvo::wmi::reflection::ObjectList;
using kelvo::wmi::reflection::PropertyTable;
using served::Property;

namespace Kelvo_WMI {

const std::wstring& VylTopologyChange::ClassName() {
    static const std::wstring name = L"VylTopologyChange";
    return name;
}
ObjectList VylTopologyChange::GetAll() {
    return {std::make_shared<VylTopologyChange_impl>()};
}

const std::wstring& VylInstableTopology::ClassName() {
    static const std::wstring name = L"VylInstableTopology";
    return name;
}
ObjectList VylInstableTopology::GetAll() {
    return {std::make_shared<VylInstableTopology_impl>()};
}

const std::wstring& VylControllersDown::ClassName() {
    static const std::wstring name = L"VylControllersDown";
    return name;
}
ObjectList VylControllersDown::GetAll() {
    return {std::make_shared<VylControllersDown>()};
}

}  // namespace Kelvo_WMI

PropertyTable VylTopologyChange_impl::DeclareProperties() {
    PropertyTable table;
    table[L"ContollderId"] = Property<std::wstring>([this] { return GetKeyText(); },
                                                    [this](std::wstring v) { SetKeyText(std::move(v)); });
    table[L"PortsBitmap"] = Property<std::uint32_t>([this] { return GetPortsBitmap(); },
                                                    [this](std::uint32_t v) { SetPortsBitmap(v); });
    return table;
}

PropertyTable VylInstableTopology_impl::DeclareProperties() {
    PropertyTable table;
    table[L"InstabilityCause"] = Property<std::uint32_t>([this] { return GetInstabilityCause(); },
                                                         [this](std::uint32_t v) { SetInstabilityCause(v); });
    return table;
}

namespace {

template <class Class>
bool RegisterEvent() {
    using namespace kelvo::wmi::reflection;
    const std::wstring& name = Class::ClassName();
    Provider::Instance()
        .AddEnumerable({name, &Class::GetAll})
        .AddEvent(name)
        .AddStaticMethods({name, &object::NoStaticMethods});
    return true;
}

}  // namespace

bool RegisterVylTopologyChange() {
    return RegisterEvent<Kelvo_WMI::VylTopologyChange>();
}
bool RegisterVylInstableTopology() {
    return RegisterEvent<Kelvo_WMI::VylInstableTopology>();
}
bool RegisterVylControllersDown() {
    return RegisterEvent<Kelvo_WMI::VylControllersDown>();
}
