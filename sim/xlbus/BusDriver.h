// The simulated xlbus bus driver: a provider of Root\Wmi that serves one instance of each driver
// class per controller, hands what the service writes to that controller's firmware, raises the
// firmware's messages and controller-down as WMI events, stores the endpoint information the service
// sends in its Parameters key, and presents one device interface per controller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/types.h"
#include "xlbus/Firmware.h"

struct IWbemDecoupledRegistrar;

namespace sim::xlbus {

// The driver's device interface class.
inline constexpr GUID kBusInterfaceClass{
    0xB5799E8B, 0x579D, 0x44A4, {0x9B, 0x3B, 0x79, 0xCC, 0x9F, 0xEB, 0x44, 0xD0}};
inline constexpr const wchar_t* kParametersKey = L"SYSTEM\\CurrentControlSet\\Services\\xlbus\\Parameters";
// The System-log entry the driver writes when it finds a controller (its instance name as string).
inline constexpr const wchar_t* kHardwareEventProvider = L"xlbus";
inline constexpr DWORD kHardwareDetectedEventId = 1;

struct DriverInfo {
    std::uint8_t majorVersion = 17;
    std::uint8_t minorVersion = 4;
    std::uint8_t buildVersion = 77;
    std::uint8_t fixVersion = 1;
    std::uint16_t nvmVersionOffset = 0x9;
};

// A peer-link approval the service wrote.
struct PeerApproval {
    std::wstring instanceName;
    Bytes localRoute;
    Bytes localUniqueId;
    Bytes remoteUniqueId;
    std::uint8_t localDepth = 0;
    std::int32_t peerOs = 0;
};

// An endpoint-information payload, parsed.
struct EndpointEntry {
    std::wstring name;
    std::uint32_t type = 0;
    Bytes data;
};
struct EndpointInformation {
    std::wstring key;  // "Devices\<id>" or "Computers\<id>"
    std::vector<EndpointEntry> entries;
};
// Checks and parses the payload (untrusted bytes); nullopt with `error` set when it is malformed.
std::optional<EndpointInformation> ParseEndpointInformation(const Bytes& payload, std::string& error);

class BusDriver {
public:
    struct State;

    // Loads the driver on the current machine: compiles its classes into root\wmi, creates its
    // Parameters key and registers its provider. COM must be initialised on the calling thread.
    static std::unique_ptr<BusDriver> Load(DriverInfo info = {});
    ~BusDriver();
    BusDriver(const BusDriver&) = delete;
    BusDriver& operator=(const BusDriver&) = delete;

    // A controller appears: its instances, its device interface, and its firmware's driver-ready
    // response. Instance names are kept in the order controllers start (the first is the one the
    // service writes to). The firmware's version offset is the driver's.
    Firmware& StartController(const std::wstring& instanceName, FirmwareSettings settings = {});
    // The controller goes away: its firmware stops, the driver raises VylWmiControllerDown.
    void StopController(const std::wstring& instanceName);
    Firmware* Controller(const std::wstring& instanceName);

    // The next `count` writes of `className` (every class when empty) fail with `hr`.
    void FailPuts(HRESULT hr, int count = 1, std::wstring className = {});

    // Waits until every firmware has delivered its queued messages and the WMI core is idle.
    void WaitIdle();
    // The service also works on threads of its own (a peer's property read, an approval waiting for
    // the peer): waits, with the simulator idle at each look, until `done` holds; false when it
    // still does not after `timeout`.
    bool WaitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Everything the driver and the firmware found wrong in what the service sent.
    std::vector<std::string> Violations() const;
    std::vector<PeerApproval> PeerApprovals() const;
    std::vector<EndpointInformation> EndpointWrites() const;
    // Whether WMI has handed the driver its event sink (the first subscription to a driver event
    // does); it stays set after the subscriptions end, as WMI keeps the sink.
    bool HasEventSink() const;

private:
    explicit BusDriver(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    platform::ComPtr<IWbemDecoupledRegistrar> registrar_;
};

}  // namespace sim::xlbus
