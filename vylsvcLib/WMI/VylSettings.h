// The served class VylSettings: the controllers' security settings the user may change, and the
// registry record in which the service keeps them (instance "Default").
#pragma once

#include <string>

#include "persistence/ISerializable.h"
#include "topology/ControllerSettings.h"

namespace Kelvo_WMI {

class VylSettings_impl : public ISerializable {
public:
    VylSettings_impl();
    explicit VylSettings_impl(const ControllerSettings& settings);
    VylSettings_impl(const VylSettings_impl&) = default;

    SerializationMap GetValuesMap() override;
    SerializationMap GetKeysMap() override;
    SerializationMap GetSerializationMap() override;
    std::wstring GetInstanceName() override;
    void LoadFromSerializationMap(const SerializationMap& map) override;

    void SetInstanceName(std::wstring name) { InstanceName = std::move(name); }
    std::wstring GetInstanceNameValue() const { return InstanceName; }
    void SetCertifiedOnly(bool value) { CertifiedOnly = value; }
    bool GetCertifiedOnly() const { return CertifiedOnly; }
    void SetOverrideFirstDepth(bool value) { OverrideFirstDepth = value; }
    bool GetOverrideFirstDepth() const { return OverrideFirstDepth; }

    // The mailbox command that gives the firmware these settings: 0x20, OR 4 when a first-depth
    // device is admitted at any depth, OR 1 when uncertified devices are admitted.
    unsigned SettingsCommand() const;

private:
    std::wstring InstanceName;
    bool CertifiedOnly = false;
    bool OverrideFirstDepth = false;
};

}  // namespace Kelvo_WMI
