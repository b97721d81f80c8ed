#include "WMI/Device.h"

#include <stdexcept>

#include "WMI/ServedClass.h"
#include "core/Trace.h"
#include "core/UniqueID.h"
#include "platform/strings.h"
#include "statemachine/StateMachine.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/IConnectionManager.h"
#include "topology/IController.h"
#include "topology/IEPDevice.h"
#include "topology/IP2PDevice.h"
#include "topology/IPort.h"

using kelvo::wmi::reflection::MethodTable;
using kelvo::wmi::reflection::ObjectList;
using kelvo::wmi::reflection::PropertyTable;
using kelvo::wmi::reflection::ValueMap;
using served::Property;

namespace {

// 0 not approved, 1 approved for this connection, 2 approved permanently (in the ACL or on its way
// there through the key exchange).
std::uint32_t ApprovalOf(int state, const UniqueID& id, bool endpoint) {
    switch (state) {
        case STATE_APPROVED:
        case STATE_TUNNELED:
            return ConnectionManagerFactory::GetInstance()->IsInACL(id) ? 2 : 1;
        case STATE_PREV_NOT_TUNNELED_APPROVED:
            if (!endpoint) return 0;
            return ConnectionManagerFactory::GetInstance()->IsInACL(id) ? 2 : 1;
        case STATE_PREV_NOT_TUNNELED_IN_ACL:
        case STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS:
            return endpoint ? 2 : 0;
        case STATE_CHALLENGE_SENT:
        case STATE_KEY_SENT:
            return 2;
        case STATE_PREV_NOT_TUNNELED_APPROVED_ONCE:
            return endpoint ? 1 : 0;
        default:
            return 0;
    }
}

template <class Visit>
void ForEachDevice(const Visit& visit) {
    for (const auto& [controllerId, controller] : ConnectionManagerFactory::GetInstance()->GetControllers()) {
        for (const auto& [portNumber, port] : controller->GetPorts()) {
            for (const auto& [depth, device] : port->GetDevices())
                if (device && visit(std::shared_ptr<IDevice>(device),
                                    static_cast<const IEPDevice*>(device.get()), nullptr))
                    return;
            if (port->HasP2PDevice())
                if (std::shared_ptr<IP2PDevice> peer = port->getP2PDevice())
                    if (visit(std::shared_ptr<IDevice>(peer), nullptr, peer.get())) return;
        }
    }
}

}  // namespace

namespace Kelvo_WMI {

const std::wstring& Device::ClassName() {
    static const std::wstring name = L"Device";
    return name;
}

ObjectList Device::GetAll() {
    WppTraceEntryInfo("Device", "Kelvo_WMI::Device::GetAll", __LINE__, "GetAll");
    ObjectList all;
    ForEachDevice([&all](const std::shared_ptr<IDevice>&, const IEPDevice* endpoint, const IP2PDevice* peer) {
        if (endpoint != nullptr)
            all.push_back(std::make_shared<Device_impl>(*endpoint));
        else
            all.push_back(std::make_shared<Device_impl>(*peer));
        return false;
    });
    return all;
}

std::shared_ptr<kelvo::wmi::reflection::object> Device::GetObject(boost::any key) {
    try {
        const UniqueID id(served::KeyText(key));
        std::shared_ptr<kelvo::wmi::reflection::object> found;
        ForEachDevice(
            [&](const std::shared_ptr<IDevice>& device, const IEPDevice* endpoint, const IP2PDevice* peer) {
                if (!(device->GetUniqueID() == id)) return false;
                if (endpoint != nullptr)
                    found = std::make_shared<Device_impl>(*endpoint);
                else
                    found = std::make_shared<Device_impl>(*peer);
                return true;
            });
        return found;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace Kelvo_WMI

void Device_impl::CopyCommon(const IDevice& device, std::uint32_t position, bool endpoint) {
    const UniqueID id = device.GetUniqueID();
    UUID = id.ToString();
    ControllerId = device.GetControllerId();
    PortNum = device.GetPortNumber();
    PositionInChain = position;
    Warnings = device.GetWarnings();
    Errors = device.GetErrors();
    UserNotified = device.GetUserNotified();
    // One read of the state gives both values.
    const int state = device.GetState();
    DeviceState = ApprovalOf(state, id, endpoint);
    IsTunneled = state == STATE_TUNNELED;
}

Device_impl::Device_impl(const IEPDevice& device) {
    CopyCommon(device, device.GetDepth(), true);
    DevicePower = device.GetDevicePower();
    DeviceType = kEndpoint;
    Vendor = device.GetVendorName();
    Model = device.GetModelName();
}

Device_impl::Device_impl(const IP2PDevice& device) {
    CopyCommon(device, device.GetDepth() + 1, false);
    DevicePower = 0;
    DeviceType = kPeer;
    ComputerName = device.GetComputerName();
}

PropertyTable Device_impl::DeclareProperties() {
    PropertyTable table;
    table[L"UUID"] = Property<std::wstring>([this] { return GetKeyText(); },
                                            [this](std::wstring v) { SetKeyText(std::move(v)); });
    table[L"ControllerId"] = Property<std::wstring>(
        [this] { return GetControllerId(); }, [this](std::wstring v) { SetControllerId(std::move(v)); });
    table[L"PortNum"] =
        Property<std::uint32_t>([this] { return GetPortNum(); }, [this](std::uint32_t v) { SetPortNum(v); });
    table[L"PositionInChain"] = Property<std::uint32_t>([this] { return GetPositionInChain(); },
                                                        [this](std::uint32_t v) { SetPositionInChain(v); });
    table[L"Warnings"] =
        Property<std::uint8_t>([this] { return GetWarnings(); }, [this](std::uint8_t v) { SetWarnings(v); });
    table[L"Errors"] =
        Property<std::uint8_t>([this] { return GetErrors(); }, [this](std::uint8_t v) { SetErrors(v); });
    table[L"DeviceState"] = Property<std::uint32_t>([this] { return GetDeviceState(); },
                                                    [this](std::uint32_t v) { SetDeviceState(v); });
    table[L"IsTunneled"] =
        Property<bool>([this] { return GetIsTunneled(); }, [this](bool v) { SetIsTunneled(v); });
    table[L"DevicePower"] = Property<std::uint32_t>([this] { return GetDevicePower(); },
                                                    [this](std::uint32_t v) { SetDevicePower(v); });
    table[L"DeviceType"] = Property<std::uint32_t>([this] { return GetDeviceType(); },
                                                   [this](std::uint32_t v) { SetDeviceType(v); });
    table[L"Vendor"] = Property<std::wstring>([this] { return GetVendor(); },
                                              [this](std::wstring v) { SetVendor(std::move(v)); });
    table[L"Model"] = Property<std::wstring>([this] { return GetModel(); },
                                             [this](std::wstring v) { SetModel(std::move(v)); });
    table[L"ComputerName"] = Property<std::wstring>(
        [this] { return GetComputerName(); }, [this](std::wstring v) { SetComputerName(std::move(v)); });
    table[L"UserNotified"] = Property<std::uint8_t>([this] { return GetUserNotified(); },
                                                    [this](std::uint8_t v) { SetUserNotifiedValue(v); });
    return table;
}

MethodTable Device_impl::DeclareMethods() {
    using namespace kelvo::wmi::reflection;
    MethodTable table;
    table[L"UserDecision"] =
        MethodEntry([this](ValueMap& in) { return CallUserDecision(in); },
                    std::vector<MethodParameter>{MethodParameter(L"UserDecision", param_in, type_uint)});
    table[L"SetUserNotified"] = MethodEntry(
        [this](ValueMap& in) { return CallSetUserNotified(in); },
        std::vector<MethodParameter>{MethodParameter(L"UserNotifiedBitmap", param_in, type_uint)});
    return table;
}

ValueMap Device_impl::CallUserDecision(ValueMap& in) {
    const auto decision = boost::any_cast<unsigned int>(in.at(L"UserDecision"));
    return ValueMap{{L"ReturnValue", boost::any(static_cast<int>(UserDecision(decision)))}};
}

ValueMap Device_impl::CallSetUserNotified(ValueMap& in) {
    const auto bitmap = boost::any_cast<unsigned int>(in.at(L"UserNotifiedBitmap"));
    return ValueMap{{L"ReturnValue", boost::any(static_cast<int>(SetUserNotified(bitmap)))}};
}

std::shared_ptr<IDevice> Device_impl::FindLiveDevice() const {
    const UniqueID id(UUID);
    const auto controllers = ConnectionManagerFactory::GetInstance()->GetControllers();
    auto it = controllers.find(ControllerId);
    if (it == controllers.end()) throw std::runtime_error("The device's controller is gone");
    for (const auto& [portNumber, port] : it->second->GetPorts()) {
        if (DeviceType == kPeer) {
            std::shared_ptr<IP2PDevice> peer = port->HasP2PDevice() ? port->getP2PDevice() : nullptr;
            if (peer && peer->GetUniqueID() == id) return peer;
        } else {
            for (const auto& [depth, device] : port->GetDevices())
                if (device && device->GetUniqueID() == id) return device;
        }
    }
    throw std::runtime_error("The device is not connected any more");
}

std::int32_t Device_impl::UserDecision(std::uint32_t decision) {
    try {
        std::shared_ptr<IDevice> device = FindLiveDevice();
        device->AddUserNotified(1);
        int event = -1;
        switch (decision) {
            case 0:
                event = USER_REJECTED;
                break;
            case 1:
                WppTraceEntryInfo("Device", "Device_impl::UserDecision", __LINE__, "User chose connect once");
                event = USER_APPROVED_ONCE;
                break;
            case 2:
                WppTraceEntryInfo("Device", "Device_impl::UserDecision", __LINE__,
                                  "User chose connect always");
                event = USER_APPROVED_ALWAYS;
                break;
            default:
                break;
        }
        if (event >= 0) device->OnEventArrive(event);
    } catch (const std::exception& e) {
        WppTraceEntryError("Device", "Device_impl::UserDecision", __LINE__, "Exception occurred : %s",
                           e.what());
    } catch (...) {
        WppTraceEntryError("Device", "Device_impl::UserDecision", __LINE__, "Unknown error occurred");
    }
    return 0;
}

std::int32_t Device_impl::SetUserNotified(std::uint32_t bitmap) {
    WppTraceEntryInfo("Device", "Device_impl::SetUserNotified", __LINE__,
                      "Setting user notified = %u for device in port %u in depth %u", bitmap, PortNum,
                      PositionInChain);
    FindLiveDevice()->SetUserNotified(static_cast<std::uint8_t>(bitmap & 0xFFu));
    return 0;
}

bool RegisterDevice() {
    using namespace kelvo::wmi::reflection;
    const std::wstring& name = Kelvo_WMI::Device::ClassName();
    Provider::Instance()
        .AddEnumerable({name, &Kelvo_WMI::Device::GetAll})
        .AddKeyable({name, type_wstring, &Kelvo_WMI::Device::GetObject})
        .AddStaticMethods({name, &object::NoStaticMethods});
    return true;
}
