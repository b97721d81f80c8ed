// The served class VylControllerDetails: a controller's security level, firmware version and
// bus-driver version, and the registry record in which the service keeps its controller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/any.hpp>

#include "persistence/ISerializable.h"
#include "reflection/Object.h"
#include "reflection/Provider.h"

class ControllerDetails;

namespace Kelvo_WMI {

class VylControllerDetails : public kelvo::wmi::reflection::object,
                             public kelvo::wmi::reflection::enumerable,
                             public kelvo::wmi::reflection::keyable {
public:
    static const std::wstring& ClassName();
    // One instance per known controller, in controller-id order.
    static kelvo::wmi::reflection::ObjectList GetAll();
    // The controller with that id; empty when no controller has it.
    static std::shared_ptr<kelvo::wmi::reflection::object> GetObject(boost::any key);
};

class VylControllerDetails_impl : public VylControllerDetails, public ISerializable {
public:
    VylControllerDetails_impl() = default;
    VylControllerDetails_impl(std::wstring instanceName, const ControllerDetails& details);

    kelvo::wmi::reflection::PropertyTable DeclareProperties() override;
    kelvo::wmi::reflection::MethodTable DeclareMethods() override { return NoMethods(); }

    SerializationMap GetValuesMap() override;
    SerializationMap GetKeysMap() override;
    SerializationMap GetSerializationMap() override;
    std::wstring GetInstanceName() override;
    void LoadFromSerializationMap(const SerializationMap& map) override;

    virtual void SetInstanceName(std::wstring name) { InstanceName = std::move(name); }
    virtual std::wstring GetInstanceNameValue() const { return InstanceName; }
    // The class has no put: the other setters change nothing.
    virtual void SetFWVersion(std::wstring) {}
    virtual std::wstring GetFWVersion() const { return FWVersion; }
    virtual void SetDriverVersion(std::wstring) {}
    virtual std::wstring GetDriverVersion() const { return DriverVersion; }
    virtual void SetSecurityLevel(std::uint32_t) {}
    virtual std::uint32_t GetSecurityLevel() const { return SecurityLevel; }

private:
    std::wstring InstanceName;
    std::wstring FWVersion;
    std::wstring DriverVersion;
    std::uint32_t SecurityLevel = 0;
};

}  // namespace Kelvo_WMI

bool RegisterVylControllerDetails();

namespace {
[[maybe_unused]] const bool kVylControllerDetailsRegistered = RegisterVylControllerDetails();
}
