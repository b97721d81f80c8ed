// The served class VylControllerDetails: a controller's security level, firmware version and
// bus-driver version, and the registry record in which the service keeps its controller.
#pragma once

#include <cstdint>
#include <string>

#include "persistence/ISerializable.h"

class ControllerDetails;

namespace Kelvo_WMI {

class VylControllerDetails_impl : public ISerializable {
public:
    VylControllerDetails_impl() = default;
    VylControllerDetails_impl(std::wstring instanceName, const ControllerDetails& details);

    SerializationMap GetValuesMap() override;
    SerializationMap GetKeysMap() override;
    SerializationMap GetSerializationMap() override;
    std::wstring GetInstanceName() override;
    void LoadFromSerializationMap(const SerializationMap& map) override;

    void SetInstanceName(std::wstring name) { InstanceName = std::move(name); }
    std::wstring GetInstanceNameValue() const { return InstanceName; }
    // The class has no put: the other setters change nothing.
    void SetFWVersion(std::wstring) {}
    std::wstring GetFWVersion() const { return FWVersion; }
    void SetDriverVersion(std::wstring) {}
    std::wstring GetDriverVersion() const { return DriverVersion; }
    void SetSecurityLevel(std::uint32_t) {}
    std::uint32_t GetSecurityLevel() const { return SecurityLevel; }

private:
    std::wstring InstanceName;
    std::wstring FWVersion;
    std::wstring DriverVersion;
    std::uint32_t SecurityLevel = 0;
};

}  // namespace Kelvo_WMI
