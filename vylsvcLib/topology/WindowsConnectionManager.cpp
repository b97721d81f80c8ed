#include "topology/WindowsConnectionManager.h"

#include <stdexcept>

#include "WMI/VylControllerDetails.h"
#include "WMI/VylSettings.h"
#include "core/MapUtils.h"
#include "core/ServiceConstants.h"
#include "core/Trace.h"
#include "driver/FirmwareCommands.h"
#include "driver/IControllerCommandSender.h"
#include "persistence/RegistrySerializer.h"
#include "platform/strings.h"
#include "platform/sysinfo.h"
#include "topology/Controller.h"
#include "topology/ControllerDetails.h"
#include "topology/IApplicationNotifier.h"
#include "topology/IController.h"

namespace {

using SettingsRecords = RegistrySerializer<Kelvo_WMI::VylSettings_impl>;
using ControllerRecords = RegistrySerializer<Kelvo_WMI::VylControllerDetails_impl>;

// Instability causes of the instable-topology event.
constexpr std::uint32_t kInstabilityPowerCycle = 1;

}  // namespace

bool IsSettingsCommand(unsigned command) {
    return (command & ~7u) == MAILBOX_APPLY_SECURITY_SETTINGS;
}

WindowsConnectionManager::WindowsConnectionManager(std::shared_ptr<IApplicationNotifier> notifier,
                                                   std::shared_ptr<IControllerCommandSender> commandSender)
    : ConnectionManagerBase(std::move(notifier), std::move(commandSender)) {}

void WindowsConnectionManager::InitalizeDriver() {
    try {
        WppTraceEntryInfo("WindowsConnectionManager", "WindowsConnectionManager::InitalizeDriver", __LINE__,
                          "Registering driver events");
        GetControllerCommandSender()->Init(kDriverNamespace);
        GetControllerCommandSender()->RegisterForDriverEvents();
        WppTraceEntryInfo("WindowsConnectionManager", "WindowsConnectionManager::InitalizeDriver", __LINE__,
                          "registration to driver events done");
    } catch (const std::exception& e) {
        WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::InitalizeDriver", __LINE__,
                           "registration to driver events failed:%s", e.what());
    } catch (...) {
        WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::InitalizeDriver", __LINE__,
                           "Unknown exception occurred in InitalizeDriver");
        throw;
    }
}

void WindowsConnectionManager::LoadRegistryData() {
    try {
        WppTraceEntryInfo("WindowsConnectionManager", "WindowsConnectionManager::LoadRegistryData", __LINE__,
                          "Loading service registry data");
        auto records = ControllerRecords::LoadKeys(kServiceKey, std::wstring());
        for (const auto& [name, record] : *records) {
            auto details = std::make_shared<const ControllerDetails>(
                record->GetFWVersion(), record->GetDriverVersion(), record->GetSecurityLevel());
            StoreController(std::make_shared<Controller>(record->GetInstanceNameValue(), std::move(details)));
        }
        if (SettingsRecords::IsExist(kServiceKey, kSettingsInstanceName)) {
            auto saved = SettingsRecords::Load(kServiceKey, kSettingsInstanceName);
            SetControllerSettings(std::make_unique<ControllerSettings>(
                ControllerSettings{saved->GetCertifiedOnly(), saved->GetOverrideFirstDepth(), false}));
        } else {
            Kelvo_WMI::VylSettings_impl current(GetControllerSettings());
            SettingsRecords::Save(kServiceKey, current);
        }
        WppTraceEntryInfo("WindowsConnectionManager", "WindowsConnectionManager::LoadRegistryData", __LINE__,
                          "Loading service registry data done");
    } catch (const std::exception& e) {
        WppTraceEntryInfo("WindowsConnectionManager", "WindowsConnectionManager::LoadRegistryData", __LINE__,
                          "Loading service registry data failed");
        WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::LoadRegistryData", __LINE__,
                           "%s", e.what());
    } catch (...) {
        WppTraceEntryInfo("WindowsConnectionManager", "WindowsConnectionManager::LoadRegistryData", __LINE__,
                          "Loading service registry data failed");
        WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::LoadRegistryData", __LINE__,
                           "Unknown error");
    }
}

void WindowsConnectionManager::OnDriverReadyResponse(const std::wstring& controllerId,
                                                     const _DRIVER_READY_RESPONSE& message) {
    try {
        // The controllers the map held go without events to their devices, after the turn: their
        // devices' threads may be waiting for it.
        ControllersMap released;
        {
            auto turn = TakeTopologyTurn();
            released = TakeControllers();
            ConnectionManagerBase::OnDriverReadyResponse(controllerId, message);
        }
        released.clear();
        QueryDriverInformation();
        saveControllerDataToRegistry(FindController(controllerId));
        CheckAndUpdateControllerSettings(controllerId);
    } catch (const std::exception& e) {
        WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::OnDriverReadyResponse",
                           __LINE__, "OnDriverReadyResponse failed: %s", e.what());
        throw;
    } catch (...) {
        WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::OnDriverReadyResponse",
                           __LINE__, "OnDriverReadyResponse unknown exception");
        throw;
    }
}

void WindowsConnectionManager::QueryDriverInformation() {
    try {
        std::wstring driverVersion;
        std::wstring instanceName;
        std::uint8_t dmaPort = 0;
        std::uint32_t nvmVersionOffset = 0;
        GetControllerCommandSender()->QueryInformation(driverVersion, instanceName, dmaPort,
                                                       nvmVersionOffset);
        const ControllersMap controllers = GetControllers();
        std::shared_ptr<IController> controller = AtOrThrow(controllers, instanceName);
        std::shared_ptr<const ControllerDetails> details = controller->GetDetails();
        controller->SetDetails(std::make_shared<const ControllerDetails>(
            details ? details->GetFwVersion() : std::wstring(), driverVersion,
            details ? details->GetSecurityLevel() : 0u));
        controller->SetDmaPort(dmaPort);
        controller->SetNvmVersionOffset(nvmVersionOffset);
    } catch (const std::exception& e) {
        WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::QueryDriverInformation",
                           __LINE__, "WindowsConnectionManager::QueryDriverInformation failed! Error : %s",
                           e.what());
    } catch (...) {
        WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::QueryDriverInformation",
                           __LINE__,
                           "WindowsConnectionManager::QueryDriverInformation failed! Error : Unknown error");
    }
}

void WindowsConnectionManager::saveControllerDataToRegistry(const std::shared_ptr<IController>& controller) {
    try {
        if (ControllerRecords::IsExist(kServiceKey, std::wstring()))
            ControllerRecords::DeleteKey(ControllerRecords::getKeyPath(kServiceKey, std::wstring()));
    } catch (const std::exception&) {
        WppTraceEntryError("WindowsConnectionManager",
                           "WindowsConnectionManager::saveControllerDataToRegistry", __LINE__,
                           "failed to remove the old controllers from the registry");
    }
    try {
        if (!controller) throw std::invalid_argument("no controller");
        std::shared_ptr<const ControllerDetails> details = controller->GetDetails();
        if (!details) throw std::invalid_argument("no controller details");
        Kelvo_WMI::VylControllerDetails_impl record(controller->GetControllerId(), *details);
        ControllerRecords::Save(kServiceKey, record);
    } catch (const std::exception&) {
        WppTraceEntryError("WindowsConnectionManager",
                           "WindowsConnectionManager::saveControllerDataToRegistry", __LINE__,
                           "failed to save the controller to the registry");
    }
}

void WindowsConnectionManager::CheckAndUpdateControllerSettings(std::wstring controllerId) {
    const unsigned cycleCommand = settingsCycleCommand_.exchange(0);
    try {
        if (!SettingsRecords::IsExist(kServiceKey, kSettingsInstanceName)) return;
        auto saved = SettingsRecords::Load(kServiceKey, kSettingsInstanceName);
        const ControllerSettings current = GetControllerSettings();
        if (saved->GetCertifiedOnly() == current.CertifiedOnly &&
            saved->GetOverrideFirstDepth() == current.OverrideFirstDepth && !current.AllowDockAnyDepth) {
            WppTraceEntryInfo("WindowsConnectionManager",
                              "WindowsConnectionManager::CheckAndUpdateControllerSettings", __LINE__,
                              "Settings hasn't changed and FW doesn't allow dock device at any depth");
            return;
        }
        const unsigned command = saved->SettingsCommand();
        if (command == cycleCommand) {
            // The firmware came back from the power cycle that gave it these settings without
            // them: sending them again would cycle the controller for ever. Settings saved since
            // that command are sent.
            WppTraceEntryError("WindowsConnectionManager",
                               "WindowsConnectionManager::CheckAndUpdateControllerSettings", __LINE__,
                               "The FW of controller %s did not adopt the saved settings after the power "
                               "cycle; they are not sent again",
                               platform::WideToUtf8(controllerId).c_str());
            return;
        }
        SendDriverCommand(command, controllerId);
    } catch (const std::exception& e) {
        WppTraceEntryError(
            "WindowsConnectionManager", "WindowsConnectionManager::CheckAndUpdateControllerSettings",
            __LINE__, "No pending requests for controller: %s", platform::WideToUtf8(controllerId).c_str());
        WppTraceEntryError("WindowsConnectionManager",
                           "WindowsConnectionManager::CheckAndUpdateControllerSettings", __LINE__, "%s",
                           e.what());
    } catch (...) {
        WppTraceEntryError("WindowsConnectionManager",
                           "WindowsConnectionManager::CheckAndUpdateControllerSettings", __LINE__,
                           "Unknown error");
        throw;
    }
}

void WindowsConnectionManager::SendDriverCommand(unsigned command, std::wstring controllerId) {
    try {
        if (!IsDriverReady()) {
            WppTraceEntryWarning("WindowsConnectionManager", "WindowsConnectionManager::SendDriverCommand",
                                 __LINE__, "Driver is not up");
            return;
        }
        const bool written = GetControllerCommandSender()->SendDriverCommand(command);
        if (!IsSettingsCommand(command)) return;
        if (!written) {
            WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::SendDriverCommand",
                               __LINE__, "The settings command 0x%x was not written; no power cycle",
                               command);
            return;
        }
        std::shared_ptr<IController> controller = FindController(controllerId);
        if (!controller) {
            ControllersMap controllers = GetControllers();
            if (controllers.empty()) {
                WppTraceEntryWarning("WindowsConnectionManager",
                                     "WindowsConnectionManager::SendDriverCommand", __LINE__,
                                     "No controller to power-cycle");
                return;
            }
            controller = controllers.begin()->second;
        }
        // Set first: the controller going down for the cycle must not stop the service.
        SetPowerCyclePending(true);
        const unsigned previous = settingsCycleCommand_.exchange(command);
        try {
            GetControllerCommandSender()->SendPowerCycleCommand(controller->GetDmaPort());
        } catch (...) {
            SetPowerCyclePending(false);
            settingsCycleCommand_.store(previous);
            throw;
        }
        GetApplicationNotifier()->SendInstableTopologyEvent(kInstabilityPowerCycle);
    } catch (const std::exception& e) {
        WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::SendDriverCommand",
                           __LINE__, "Fail sending command to FW: %s", e.what());
    } catch (...) {
        WppTraceEntryError("WindowsConnectionManager", "WindowsConnectionManager::SendDriverCommand",
                           __LINE__, "Unknown error");
    }
}

std::string WindowsConnectionManager::GetLocalHostName() {
    wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(buffer, &size)) throw std::runtime_error("Failed getting local host name");
    return platform::WideToUtf8(std::wstring_view(buffer, size));
}

void WindowsConnectionManager::Reserved4() {
    throw std::logic_error("The method or operation is not implemented.");
}

void WindowsConnectionManager::Reserved5() {
    throw std::logic_error("The method or operation is not implemented.");
}
