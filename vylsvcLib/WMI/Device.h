// The served class Device: one instance per endpoint device and per peer computer the connection
// manager knows, with the methods that hand in the user's answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/any.hpp>

#include "reflection/Object.h"
#include "reflection/Provider.h"

struct IDevice;
struct IEPDevice;
struct IP2PDevice;

namespace Kelvo_WMI {

class Device : public kelvo::wmi::reflection::object,
               public kelvo::wmi::reflection::enumerable,
               public kelvo::wmi::reflection::keyable {
public:
    static const std::wstring& ClassName();
    // Every device, controllers in map order, ports ascending, endpoints by depth, then the peer.
    static kelvo::wmi::reflection::ObjectList GetAll();
    // The device with that unique-id text; empty when none has it or the text is no unique id.
    static std::shared_ptr<kelvo::wmi::reflection::object> GetObject(boost::any key);
};

}  // namespace Kelvo_WMI

// A snapshot of one device: copies of its values, no link to it. The methods find the live device
// again by the snapshot's controller id and unique id.
class Device_impl : public Kelvo_WMI::Device {
public:
    static constexpr std::uint32_t kEndpoint = 0;
    static constexpr std::uint32_t kPeer = 1;

    Device_impl() = default;
    explicit Device_impl(const IEPDevice& device);
    explicit Device_impl(const IP2PDevice& device);

    kelvo::wmi::reflection::PropertyTable DeclareProperties() override;
    kelvo::wmi::reflection::MethodTable DeclareMethods() override;

    virtual void SetKeyText(std::wstring value) { UUID = std::move(value); }
    virtual std::wstring GetKeyText() const { return UUID; }
    virtual void SetControllerId(std::wstring value) { ControllerId = std::move(value); }
    virtual std::wstring GetControllerId() const { return ControllerId; }
    virtual void SetPortNum(std::uint32_t value) { PortNum = value; }
    virtual std::uint32_t GetPortNum() const { return PortNum; }
    virtual void SetPositionInChain(std::uint32_t value) { PositionInChain = value; }
    virtual std::uint32_t GetPositionInChain() const { return PositionInChain; }
    virtual void SetWarnings(std::uint8_t value) { Warnings = value; }
    virtual std::uint8_t GetWarnings() const { return Warnings; }
    virtual void SetErrors(std::uint8_t value) { Errors = value; }
    virtual std::uint8_t GetErrors() const { return Errors; }
    virtual void SetDeviceState(std::uint32_t value) { DeviceState = value; }
    virtual std::uint32_t GetDeviceState() const { return DeviceState; }
    virtual void SetIsTunneled(bool value) { IsTunneled = value; }
    virtual bool GetIsTunneled() const { return IsTunneled; }
    virtual void SetDevicePower(std::uint32_t value) { DevicePower = value; }
    virtual std::uint32_t GetDevicePower() const { return DevicePower; }
    virtual void SetDeviceType(std::uint32_t value) { DeviceType = value; }
    virtual std::uint32_t GetDeviceType() const { return DeviceType; }
    virtual void SetVendor(std::wstring value) { Vendor = std::move(value); }
    virtual std::wstring GetVendor() const { return Vendor; }
    virtual void SetModel(std::wstring value) { Model = std::move(value); }
    virtual std::wstring GetModel() const { return Model; }
    virtual void SetComputerName(std::wstring value) { ComputerName = std::move(value); }
    virtual std::wstring GetComputerName() const { return ComputerName; }
    virtual void SetUserNotifiedValue(std::uint8_t value) { UserNotified = value; }
    virtual std::uint8_t GetUserNotified() const { return UserNotified; }

    // The user's decision (0 reject, 1 connect once, 2 connect always) for the live device; bit 0
    // of its user-notified bitmap is set whatever the decision. Always 0.
    virtual std::int32_t UserDecision(std::uint32_t decision);
    // Replaces the live device's user-notified bitmap by the low 8 bits. Failures leave as exceptions.
    virtual std::int32_t SetUserNotified(std::uint32_t bitmap);

private:
    kelvo::wmi::reflection::ValueMap CallUserDecision(kelvo::wmi::reflection::ValueMap& in);
    kelvo::wmi::reflection::ValueMap CallSetUserNotified(kelvo::wmi::reflection::ValueMap& in);
    // The device this snapshot was made from, if it is still connected; throws when it is not.
    std::shared_ptr<IDevice> FindLiveDevice() const;
    void CopyCommon(const IDevice& device, std::uint32_t position, bool endpoint);

    std::wstring UUID;
    std::wstring ControllerId;
    std::wstring Vendor;
    std::wstring Model;
    std::wstring ComputerName;
    std::uint32_t PortNum = 0;
    std::uint32_t PositionInChain = 0;
    std::uint32_t DeviceState = 0;
    std::uint32_t DevicePower = 0;
    std::uint32_t DeviceType = kEndpoint;
    std::uint8_t Errors = 0;
    std::uint8_t Warnings = 0;
    std::uint8_t UserNotified = 0;
    bool IsTunneled = false;
};

bool RegisterDevice();

namespace {
[[maybe_unused]] const bool kDeviceRegistered = RegisterDevice();
}
