// The application's side of the service's WMI namespace root\Kelvo\Veyralink: the served classes
// read into plain records, the user's decisions, ACL removal, settings, firmware and events.
// Every call runs under the calling thread's identity; failures throw AppError with a text that
// says what went wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/wmi.h"

namespace veyralink {

class AppError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Decision : std::uint32_t { Reject = 0, Once = 1, Always = 2 };
std::optional<Decision> ParseDecision(std::string_view text);
const char* DecisionName(Decision d);

// A device or computer id as the service writes it: words of at most 8 hexadecimal digits
// joined by ':'. Returns the lower-case, zero-padded form; nullopt when malformed.
std::optional<std::string> NormalizeId(std::string_view text);

struct DeviceInfo {
    std::string id;
    std::string controller;
    std::string vendor;
    std::string model;
    std::string computerName;
    std::uint32_t port = 0;
    std::uint32_t depth = 0;
    std::uint32_t approval = 0;  // 0 not approved, 1 approved once, 2 approved always
    std::uint32_t power = 0;
    std::uint32_t type = 0;  // 0 device, 1 computer
    std::uint32_t errors = 0;
    std::uint32_t warnings = 0;
    std::uint32_t userNotified = 0;
    bool tunneled = false;
    std::uint32_t securityLevel = 1;  // the controller's: at 0 the firmware alone decides

    bool IsComputer() const { return type == 1; }
    std::string Name() const;
    // Under a controller that asks the user: not tunneled, not approved, and no decision of the
    // user recorded yet (bit 0).
    bool WaitsForDecision() const {
        return securityLevel != 0 && !tunneled && approval == 0 && (userNotified & 1u) == 0;
    }
};

struct AclInfo {
    std::string id;
    std::string vendor;
    std::string model;
    std::string computerName;
    std::uint32_t securityLevel = 0;
    std::string Name() const;
};

struct ControllerInfo {
    std::string id;
    std::string firmwareVersion;
    std::string driverVersion;
    std::uint32_t securityLevel = 0;
};

struct SettingsInfo {
    bool certifiedOnly = false;
    bool overrideFirstDepth = false;
};

struct EventInfo {
    enum class Kind { TopologyChange, InstableTopology, ControllersDown } kind;
    std::string controller;   // topology change
    std::uint32_t ports = 0;  // topology change: bit n is port n
    std::uint32_t cause = 0;  // instable topology: 0 woke up, 1 power cycle
};
std::string Describe(const EventInfo& e);

// Why a device that waits for no decision takes none, and what to do instead.
std::string WhyNoDecision(const DeviceInfo& d);

// The user-notified bit the application sets once it told the user about a device.
inline constexpr std::uint32_t kToldUser = 2;

class VeyralinkClient {
public:
    // Connects to root\Kelvo\Veyralink as the calling thread's user.
    VeyralinkClient();
    ~VeyralinkClient();
    VeyralinkClient(const VeyralinkClient&) = delete;
    VeyralinkClient& operator=(const VeyralinkClient&) = delete;

    std::vector<DeviceInfo> Devices();
    // Only the devices that wait for the user's decision.
    std::vector<DeviceInfo> WaitingDevices();
    // The connected device with `id` (any letter case), fetched by its key; nullopt when none is.
    std::optional<DeviceInfo> FindDevice(const std::string& id);
    // Throws, sending nothing, when `id` is malformed, names no connected device, or names one
    // that waits for no decision.
    void Decide(const std::string& id, Decision decision);
    void SetUserNotified(const std::string& id, std::uint32_t bitmap);

    std::vector<AclInfo> Acl();
    // Throws when `id` is malformed or has no entry.
    void RemoveAcl(const std::string& id);

    std::vector<ControllerInfo> Controllers();
    SettingsInfo Settings();
    // Writes the settings with the given flags changed; the others keep their current value.
    SettingsInfo ChangeSettings(std::optional<bool> certifiedOnly, std::optional<bool> overrideFirstDepth);

    // The controller to act on: `id` when given (it must be known), else the only/first one.
    std::string PickController(const std::string& id);
    std::uint32_t FirmwareVersion(const std::string& controller);
    std::vector<std::uint8_t> ReadFirmware(const std::string& controller, std::uint32_t offset,
                                           std::uint32_t count);
    // Blocks until the service finished the update.
    void UpdateFirmware(const std::string& controller, const std::vector<std::uint8_t>& image);

    // The service's events as they come, on WMI's delivery threads, until the subscription goes.
    class Subscription {
    public:
        virtual ~Subscription() = default;
    };
    std::unique_ptr<Subscription> Watch(std::function<void(const EventInfo&)> onEvent);

private:
    std::vector<platform::ComPtr<IWbemClassObject>> Query(const std::wstring& wql);
    std::vector<DeviceInfo> DevicesOf(const std::vector<platform::ComPtr<IWbemClassObject>>& objects);
    // The instance at `path`; empty when there is none.
    platform::ComPtr<IWbemClassObject> ObjectAt(const std::wstring& path, const std::string& what);
    platform::ComPtr<IWbemClassObject> CallMethod(const std::wstring& cls, const std::wstring& path,
                                                  const wchar_t* method,
                                                  const std::function<void(IWbemClassObject*)>& fill);

    platform::ComPtr<IWbemServices> services_;
};

// A text for a failed WMI call on the service's namespace.
std::string CallError(const std::string& what, HRESULT hr);

}  // namespace veyralink
