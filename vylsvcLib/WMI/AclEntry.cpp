#include "WMI/AclEntry.h"

#include "WMI/ServedClass.h"
#include "core/Trace.h"
#include "keys/AclDevice.h"
#include "platform/strings.h"
#include "platform/wmi_codes.h"
#include "statemachine/StateMachine.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/IConnectionManager.h"
#include "topology/IDevice.h"

using kelvo::wmi::reflection::ObjectList;
using kelvo::wmi::reflection::PropertyTable;
using served::Property;

namespace Kelvo_WMI {

const std::wstring& AclEntry::ClassName() {
    static const std::wstring name = L"AclEntry";
    return name;
}

ObjectList AclEntry::GetAll() {
    WppTraceEntryInfo("AclEntry", "Kelvo_WMI::AclEntry::GetAll", __LINE__, "GetAll");
    ObjectList all;
    for (const auto& [id, record] : ConnectionManagerFactory::GetInstance()->GetACL())
        if (record) all.push_back(std::make_shared<AclEntry_Impl>(*record));
    return all;
}

std::shared_ptr<kelvo::wmi::reflection::object> AclEntry::GetObject(boost::any key) {
    const UniqueID id(served::KeyText(key));
    std::shared_ptr<AclDevice> record = ConnectionManagerFactory::GetInstance()->GetAclEntry(id);
    if (!record) return nullptr;
    return std::make_shared<AclEntry_Impl>(*record);
}

std::shared_ptr<kelvo::wmi::reflection::object> AclEntry::CreateEmptyInstance() {
    return nullptr;
}

void AclEntry::PutObject(std::shared_ptr<kelvo::wmi::reflection::object>) {}

void AclEntry::DeleteObject(boost::any key) {
    const UniqueID id(served::KeyText(key));
    std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    if (!manager->RemoveDeviceFromACL(id)) {
        // The approval stays (and the driver would still admit the device): the request fails.
        WppTraceEntryError("AclEntry", "Kelvo_WMI::AclEntry::DeleteObject", __LINE__,
                           "The ACL entry %s could not be removed",
                           platform::WideToUtf8(id.ToString()).c_str());
        throw kelvo::wmi::Exception(WBEM_E_FAILED, L"The ACL entry could not be removed");
    }
    try {
        manager->GetDevice(id)->OnEventArrive(REMOVED_FROM_ACL);
    } catch (const std::exception&) {
        // No such connected device: the deletion is done.
    }
}

}  // namespace Kelvo_WMI

AclEntry_Impl::AclEntry_Impl(const AclDevice& record)
    : UUID(record.GetUniqueID()),
      Vendor(record.GetVendorName()),
      Model(record.GetModelName()),
      ComputerName(record.GetComputerName()),
      SecurityLevel(record.GetApprovedSecurityLevel()) {}

PropertyTable AclEntry_Impl::DeclareProperties() {
    PropertyTable table;
    table[L"UUID"] = Property<std::wstring>([this] { return GetUUID(); },
                                            [this](std::wstring v) { SetUUID(std::move(v)); });
    table[L"Vendor"] = Property<std::wstring>([this] { return GetVendor(); },
                                              [this](std::wstring v) { SetVendor(std::move(v)); });
    table[L"Model"] = Property<std::wstring>([this] { return GetModel(); },
                                             [this](std::wstring v) { SetModel(std::move(v)); });
    table[L"ComputerName"] = Property<std::wstring>(
        [this] { return GetComputerName(); }, [this](std::wstring v) { SetComputerName(std::move(v)); });
    table[L"SecurityLevel"] = Property<std::uint32_t>([this] { return GetSecurityLevel(); },
                                                      [this](std::uint32_t v) { SetSecurityLevel(v); });
    return table;
}

bool RegisterAclEntry() {
    using namespace kelvo::wmi::reflection;
    const std::wstring& name = Kelvo_WMI::AclEntry::ClassName();
    Provider::Instance()
        .AddEnumerable({name, &Kelvo_WMI::AclEntry::GetAll})
        .AddKeyable({name, type_wstring, &Kelvo_WMI::AclEntry::GetObject})
        .AddStaticMethods({name, &object::NoStaticMethods})
        .AddPuttable({name, &Kelvo_WMI::AclEntry::CreateEmptyInstance, &Kelvo_WMI::AclEntry::PutObject})
        .AddDeletable({name, &Kelvo_WMI::AclEntry::DeleteObject});
    return true;
}
