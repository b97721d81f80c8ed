// The served class AclEntry: one instance per record of the ACL; deleting one withdraws the
// device's approval.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/any.hpp>

#include "core/UniqueID.h"
#include "reflection/Object.h"
#include "reflection/Provider.h"

class AclDevice;

namespace Kelvo_WMI {

class AclEntry : public kelvo::wmi::reflection::object,
                 public kelvo::wmi::reflection::enumerable,
                 public kelvo::wmi::reflection::keyable,
                 public kelvo::wmi::reflection::puttable {
public:
    static const std::wstring& ClassName();
    static kelvo::wmi::reflection::ObjectList GetAll();
    static std::shared_ptr<kelvo::wmi::reflection::object> GetObject(boost::any key);
    // Nothing is created: a put request ends as not found.
    static std::shared_ptr<kelvo::wmi::reflection::object> CreateEmptyInstance();
    static void PutObject(std::shared_ptr<kelvo::wmi::reflection::object> object);
    // Removes the record and its registry subkey, then tells a connected device with that id. A
    // record whose subkey cannot be removed stays, and the request fails.
    static void DeleteObject(boost::any key);
};

}  // namespace Kelvo_WMI

class AclEntry_Impl : public Kelvo_WMI::AclEntry {
public:
    AclEntry_Impl() = default;
    explicit AclEntry_Impl(const AclDevice& record);

    kelvo::wmi::reflection::PropertyTable DeclareProperties() override;
    kelvo::wmi::reflection::MethodTable DeclareMethods() override { return NoMethods(); }

    // Throws on a text that is no unique id.
    virtual void SetUUID(std::wstring text) { UUID = UniqueID(text); }
    virtual std::wstring GetUUID() const { return UUID.ToString(); }
    virtual void SetVendor(std::wstring value) { Vendor = std::move(value); }
    virtual std::wstring GetVendor() const { return Vendor; }
    virtual void SetModel(std::wstring value) { Model = std::move(value); }
    virtual std::wstring GetModel() const { return Model; }
    virtual void SetComputerName(std::wstring value) { ComputerName = std::move(value); }
    virtual std::wstring GetComputerName() const { return ComputerName; }
    virtual void SetSecurityLevel(std::uint32_t value) { SecurityLevel = value; }
    virtual std::uint32_t GetSecurityLevel() const { return SecurityLevel; }

private:
    UniqueID UUID;
    std::wstring Vendor;
    std::wstring Model;
    std::wstring ComputerName;
    std::uint32_t SecurityLevel = 0;
};

bool RegisterAclEntry();

namespace {
[[maybe_unused]] const bool kAclEntryRegistered = RegisterAclEntry();
}
