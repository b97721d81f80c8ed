// The three event classes the service fires to the application.
#pragma once

#include <cstdint>
#include <string>

#include "reflection/Object.h"
#include "reflection/Provider.h"

namespace Kelvo_WMI {

class VylTopologyChange : public kelvo::wmi::reflection::object,
                          public kelvo::wmi::reflection::enumerable,
                          public kelvo::wmi::reflection::eventType {
public:
    static const std::wstring& ClassName();
    static kelvo::wmi::reflection::ObjectList GetAll();
};

class VylInstableTopology : public kelvo::wmi::reflection::object,
                            public kelvo::wmi::reflection::enumerable,
                            public kelvo::wmi::reflection::eventType {
public:
    static const std::wstring& ClassName();
    static kelvo::wmi::reflection::ObjectList GetAll();
};

// All controllers are down; no properties.
class VylControllersDown : public kelvo::wmi::reflection::object,
                           public kelvo::wmi::reflection::enumerable,
                           public kelvo::wmi::reflection::eventType {
public:
    static const std::wstring& ClassName();
    static kelvo::wmi::reflection::ObjectList GetAll();

    kelvo::wmi::reflection::PropertyTable DeclareProperties() override { return {}; }
    kelvo::wmi::reflection::MethodTable DeclareMethods() override { return NoMethods(); }
};

}  // namespace Kelvo_WMI

// The ports (bit n: port n) of a controller changed. The property is named ContollderId.
class VylTopologyChange_impl : public Kelvo_WMI::VylTopologyChange {
public:
    VylTopologyChange_impl() = default;
    VylTopologyChange_impl(std::wstring controllerId, std::uint32_t portsBitmap)
        : controllerId_(std::move(controllerId)), portsBitmap_(portsBitmap) {}

    kelvo::wmi::reflection::PropertyTable DeclareProperties() override;
    kelvo::wmi::reflection::MethodTable DeclareMethods() override { return NoMethods(); }

    virtual void SetKeyText(std::wstring value) { controllerId_ = std::move(value); }
    virtual std::wstring GetKeyText() const { return controllerId_; }
    virtual void SetPortsBitmap(std::uint32_t value) { portsBitmap_ = value; }
    virtual std::uint32_t GetPortsBitmap() const { return portsBitmap_; }

private:
    std::wstring controllerId_;
    std::uint32_t portsBitmap_ = 0;
};

// 0: the system woke up; 1: a controller is power-cycled for new settings.
class VylInstableTopology_impl : public Kelvo_WMI::VylInstableTopology {
public:
    kelvo::wmi::reflection::PropertyTable DeclareProperties() override;
    kelvo::wmi::reflection::MethodTable DeclareMethods() override { return NoMethods(); }

    virtual void SetInstabilityCause(std::uint32_t value) { cause_ = value; }
    virtual std::uint32_t GetInstabilityCause() const { return cause_; }

private:
    std::uint32_t cause_ = 0;
};

bool RegisterVylTopologyChange();
bool RegisterVylInstableTopology();
bool RegisterVylControllersDown();

namespace {
[[maybe_unused]] const bool kVylTopologyChangeRegistered = RegisterVylTopologyChange();
[[maybe_unused]] const bool kVylInstableTopologyRegistered = RegisterVylInstableTopology();
[[maybe_unused]] const bool kVylControllersDownRegistered = RegisterVylControllersDown();
}  // namespace
