// The served class SdkVylController: one instance per controller, with the methods that update and
// read its firmware.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "reflection/Object.h"
#include "reflection/Provider.h"

struct IController;

namespace Kelvo_WMI {

class SdkVylController : public kelvo::wmi::reflection::object,
                         public kelvo::wmi::reflection::enumerable,
                         public kelvo::wmi::reflection::keyable {
public:
    static const std::wstring& ClassName();
    // One instance per known controller, in controller-id order.
    static kelvo::wmi::reflection::ObjectList GetAll();
    // The controller with that id; empty when no controller has it.
    static std::shared_ptr<kelvo::wmi::reflection::object> GetObject(boost::any key);
};

}  // namespace Kelvo_WMI

class SdkVylController_impl : public Kelvo_WMI::SdkVylController {
public:
    SdkVylController_impl() = default;
    explicit SdkVylController_impl(std::wstring controllerId) : ControllerId(std::move(controllerId)) {}

    kelvo::wmi::reflection::PropertyTable DeclareProperties() override;
    kelvo::wmi::reflection::MethodTable DeclareMethods() override;

    virtual void SetKeyText(std::wstring value) { ControllerId = std::move(value); }
    virtual std::wstring GetKeyText() const { return ControllerId; }

    // 0 success; 1 the driver is not up, another update runs, an answer did not come or the
    // firmware failed; 2 the image was refused.
    virtual std::int32_t UpdateFirmware(std::uint32_t imageSize, std::vector<unsigned char> image);
    // 0 with the version byte in the low byte of `version`; 1 (and 0) otherwise.
    virtual std::int32_t GetCurrentNvmVersion(std::uint32_t& version);
    // 0 with the 4 bytes of the NVM word holding the byte at `offset`; 1 otherwise.
    virtual std::int32_t ReadFirmware(std::uint32_t offset, std::uint32_t length,
                                      std::vector<unsigned char>& data);

private:
    kelvo::wmi::reflection::ValueMap CallUpdateFirmware(kelvo::wmi::reflection::ValueMap& in);
    kelvo::wmi::reflection::ValueMap CallGetCurrentNvmVersion(kelvo::wmi::reflection::ValueMap& in);
    kelvo::wmi::reflection::ValueMap CallReadFirmware(kelvo::wmi::reflection::ValueMap& in);
    // The live controller this instance names; throws when it is gone.
    std::shared_ptr<IController> NamedController() const;

    std::wstring ControllerId;
};

bool RegisterSdkVylController();

namespace {
[[maybe_unused]] const bool kSdkVylControllerRegistered = RegisterSdkVylController();
}
