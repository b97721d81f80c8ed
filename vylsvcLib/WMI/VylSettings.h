// The served class VylSettings: the controllers' security settings the user may change, and the
// registry record in which the service keeps them (instance "Default").
#pragma once

#include <memory>
#include <string>

#include <boost/any.hpp>

#include "persistence/ISerializable.h"
#include "reflection/Object.h"
#include "reflection/Provider.h"
#include "topology/ControllerSettings.h"

namespace Kelvo_WMI {

class VylSettings : public kelvo::wmi::reflection::object,
                    public kelvo::wmi::reflection::enumerable,
                    public kelvo::wmi::reflection::keyable,
                    public kelvo::wmi::reflection::puttable {
public:
    static const std::wstring& ClassName();
    // One instance, "Default", from the connection manager's current settings.
    static kelvo::wmi::reflection::ObjectList GetAll();
    static std::shared_ptr<kelvo::wmi::reflection::object> GetObject(boost::any key);
    static std::shared_ptr<kelvo::wmi::reflection::object> CreateEmptyInstance();
    // New settings from the application: they become the connection manager's settings, and when
    // they differ from the saved ones they go to the firmware and are saved. Only the instance
    // "Default" is taken; puts run one at a time.
    static void PutObject(std::shared_ptr<kelvo::wmi::reflection::object> object);
    static void DeleteObject(boost::any key);
};

class VylSettings_impl : public VylSettings, public ISerializable {
public:
    VylSettings_impl();
    explicit VylSettings_impl(const ControllerSettings& settings);
    VylSettings_impl(const VylSettings_impl&) = default;

    kelvo::wmi::reflection::PropertyTable DeclareProperties() override;
    kelvo::wmi::reflection::MethodTable DeclareMethods() override { return NoMethods(); }

    SerializationMap GetValuesMap() override;
    SerializationMap GetKeysMap() override;
    SerializationMap GetSerializationMap() override;
    std::wstring GetInstanceName() override;
    void LoadFromSerializationMap(const SerializationMap& map) override;

    virtual void SetInstanceName(std::wstring name) { InstanceName = std::move(name); }
    virtual std::wstring GetInstanceNameValue() const { return InstanceName; }
    virtual void SetCertifiedOnly(bool value) { CertifiedOnly = value; }
    virtual bool GetCertifiedOnly() const { return CertifiedOnly; }
    virtual void SetOverrideFirstDepth(bool value) { OverrideFirstDepth = value; }
    virtual bool GetOverrideFirstDepth() const { return OverrideFirstDepth; }

    // The mailbox command that gives the firmware these settings: 0x20, OR 4 when a first-depth
    // device is admitted at any depth, OR 1 when uncertified devices are admitted.
    unsigned SettingsCommand() const;

private:
    std::wstring InstanceName;
    bool CertifiedOnly = false;
    bool OverrideFirstDepth = false;
};

}  // namespace Kelvo_WMI

bool RegisterVylSettings();

namespace {
[[maybe_unused]] const bool kVylSettingsRegistered = RegisterVylSettings();
}
