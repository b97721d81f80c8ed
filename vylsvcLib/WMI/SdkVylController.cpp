#include "WMI/SdkVylController.h"

#include <stdexcept>

#include "WMI/ServedClass.h"
#include "driver/IControllerCommandSender.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/IConnectionManager.h"
#include "topology/IController.h"

using kelvo::wmi::reflection::MethodTable;
using kelvo::wmi::reflection::ObjectList;
using kelvo::wmi::reflection::PropertyTable;
using kelvo::wmi::reflection::ValueMap;
using served::Property;

namespace Kelvo_WMI {

const std::wstring& SdkVylController::ClassName() {
    static const std::wstring name = L"SdkVylController";
    return name;
}

ObjectList SdkVylController::GetAll() {
    ObjectList all;
    for (const auto& [id, controller] : ConnectionManagerFactory::GetInstance()->GetControllers())
        all.push_back(std::make_shared<SdkVylController_impl>(id));
    return all;
}

std::shared_ptr<kelvo::wmi::reflection::object> SdkVylController::GetObject(boost::any key) {
    try {
        const std::wstring id = served::KeyText(key);
        const auto controllers = ConnectionManagerFactory::GetInstance()->GetControllers();
        if (controllers.find(id) == controllers.end()) return nullptr;
        return std::make_shared<SdkVylController_impl>(id);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace Kelvo_WMI

PropertyTable SdkVylController_impl::DeclareProperties() {
    PropertyTable table;
    table[L"ControllerId"] = Property<std::wstring>([this] { return GetKeyText(); },
                                                    [this](std::wstring v) { SetKeyText(std::move(v)); });
    return table;
}

MethodTable SdkVylController_impl::DeclareMethods() {
    using namespace kelvo::wmi::reflection;
    MethodTable table;
    table[L"UpdateFirmware"] =
        MethodEntry([this](ValueMap& in) { return CallUpdateFirmware(in); },
                    std::vector<MethodParameter>{MethodParameter(L"Buffer", param_in, type_byte_array),
                                                 MethodParameter(L"BufferSize", param_in, type_uint)});
    table[L"GetCurrentNvmVersion"] =
        MethodEntry([this](ValueMap& in) { return CallGetCurrentNvmVersion(in); },
                    std::vector<MethodParameter>{MethodParameter(L"NvmVersion", param_out, type_uint)});
    table[L"ReadFirmware"] =
        MethodEntry([this](ValueMap& in) { return CallReadFirmware(in); },
                    std::vector<MethodParameter>{MethodParameter(L"offset", param_in, type_uint),
                                                 MethodParameter(L"length", param_in, type_uint),
                                                 MethodParameter(L"data", param_out, type_byte_array)});
    return table;
}

ValueMap SdkVylController_impl::CallUpdateFirmware(ValueMap& in) {
    const auto size = boost::any_cast<unsigned int>(in.at(L"BufferSize"));
    auto image = boost::any_cast<std::vector<unsigned char>>(in.at(L"Buffer"));
    return ValueMap{{L"ReturnValue", boost::any(static_cast<int>(UpdateFirmware(size, std::move(image))))}};
}

ValueMap SdkVylController_impl::CallGetCurrentNvmVersion(ValueMap&) {
    std::uint32_t version = 0;
    const std::int32_t result = GetCurrentNvmVersion(version);
    return ValueMap{{L"ReturnValue", boost::any(static_cast<int>(result))},
                    {L"NvmVersion", boost::any(static_cast<unsigned int>(version))}};
}

ValueMap SdkVylController_impl::CallReadFirmware(ValueMap& in) {
    const auto offset = boost::any_cast<unsigned int>(in.at(L"offset"));
    const auto length = boost::any_cast<unsigned int>(in.at(L"length"));
    std::vector<unsigned char> data;
    const std::int32_t result = ReadFirmware(offset, length, data);
    return ValueMap{{L"ReturnValue", boost::any(static_cast<int>(result))}, {L"data", boost::any(data)}};
}

std::shared_ptr<IController> SdkVylController_impl::NamedController() const {
    const auto controllers = ConnectionManagerFactory::GetInstance()->GetControllers();
    auto it = controllers.find(ControllerId);
    if (it == controllers.end() || !it->second) throw std::runtime_error("The controller is gone");
    return it->second;
}

std::int32_t SdkVylController_impl::UpdateFirmware(std::uint32_t imageSize,
                                                   std::vector<unsigned char> image) {
    return NamedController()->FwUpdatePerformUpdate(imageSize, image);
}

std::int32_t SdkVylController_impl::GetCurrentNvmVersion(std::uint32_t& version) {
    version = 0;
    try {
        std::uint8_t byte = 0;
        const int status = NamedController()->GetNvmVersion(byte);
        if (status != 0) return 1;
        version = byte;
        return 0;
    } catch (...) {
        version = 0;
        return 1;
    }
}

std::int32_t SdkVylController_impl::ReadFirmware(std::uint32_t offset, std::uint32_t /*length*/,
                                                 std::vector<unsigned char>& data) {
    NamedController();
    return ConnectionManagerFactory::GetInstance()->GetCommandSender()->ReadNVM(ControllerId, data, offset,
                                                                                1);
}

bool RegisterSdkVylController() {
    using namespace kelvo::wmi::reflection;
    const std::wstring& name = Kelvo_WMI::SdkVylController::ClassName();
    Provider::Instance()
        .AddEnumerable({name, &Kelvo_WMI::SdkVylController::GetAll})
        .AddKeyable({name, type_wstring, &Kelvo_WMI::SdkVylController::GetObject})
        .AddStaticMethods({name, &object::NoStaticMethods});
    return true;
}
