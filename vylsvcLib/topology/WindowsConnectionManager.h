// The connection manager the factory creates: the base completed with the driver connection, the
// WMI provider, the registry records of the controllers and the settings, the driver information,
// the mailbox commands and the computer's name.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "topology/ConnectionManagerBase.h"

class WindowsConnectionManager : public ConnectionManagerBase {
public:
    WindowsConnectionManager(std::shared_ptr<IApplicationNotifier> notifier,
                             std::shared_ptr<IControllerCommandSender> commandSender);

    // Connects to the bus driver's namespace and subscribes to its events; a standard exception is
    // logged and stops here.
    void InitalizeDriver() override;
    // Registers the service's decoupled provider; failures reach the caller.
    void InitializeServiceProvider() override;
    // The saved controllers into the controllers map, the saved settings into the current ones (or
    // the current ones saved when none are). Failures are logged; what loaded stays.
    void LoadRegistryData() override;
    // The map is emptied, then the base handling; then the driver information, the saved
    // controller record and the settings check.
    void OnDriverReadyResponse(const std::wstring& controllerId,
                               const _DRIVER_READY_RESPONSE& message) override;
    // The computer's NetBIOS name in UTF-8.
    std::string GetLocalHostName() override;
    void Reserved4() override;
    void Reserved5() override;
    // One mailbox command while the driver is ready. A settings command whose write succeeded is
    // followed by a power cycle of the controller (or of the first controller when none has that
    // id) and an instable-topology event. Failures are logged.
    void SendDriverCommand(unsigned command, std::wstring controllerId) override;
    void QueryDriverInformation() override;

    // The registry holds the given controller's record, and only it.
    void saveControllerDataToRegistry(const std::shared_ptr<IController>& controller);
    // Sends the saved settings when the firmware reports others (or admits docks at any depth),
    // unless the firmware reports this right after the power cycle that was to give it those very
    // settings.
    void CheckAndUpdateControllerSettings(std::wstring controllerId);

    static constexpr const wchar_t* kDriverNamespace = L"Root\\Wmi";
    static constexpr const wchar_t* kServiceNamespace = L"root\\Kelvo\\Veyralink";
    static constexpr const wchar_t* kProviderName = L"VeyralinkServiceProvider";

private:
    // The settings command whose power cycle is under way, until the next settings check; 0 when
    // none is (settings commands are never 0).
    std::atomic<unsigned> settingsCycleCommand_{0};
};

// Whether a mailbox command gives the firmware new security settings (0x20 to 0x27).
bool IsSettingsCommand(unsigned command);
