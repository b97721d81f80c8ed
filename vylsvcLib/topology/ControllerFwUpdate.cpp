// The firmware-image update of a controller.
#include <exception>

#include "topology/ConnectionManagerFactory.h"
#include "topology/Controller.h"
#include "driver/ControllerCommandSenderBase.h"
#include "driver/FirmwareCommands.h"
#include "topology/IConnectionManager.h"
#include "driver/IControllerCommandSender.h"
#include "topology/IPort.h"
#include "core/Trace.h"
#include "platform/sync.h"

namespace {
constexpr DWORD kPowerCyclePauseMs = 5000;

// Runs one stage of the update; an exception is logged and makes the stage fail.
template <class Stage>
bool RunUpdateStage(Stage&& stage) {
    try {
        stage();
        return true;
    } catch (const std::exception& e) {
        WppTraceEntryError("Controller", "Controller::FwUpdatePerformUpdate", __LINE__,
                           "FW update failed with exception: %s", e.what());
    } catch (...) {
        WppTraceEntryError("Controller", "Controller::FwUpdatePerformUpdate", __LINE__,
                           "FW update failed, unknown error");
    }
    return false;
}
}  // namespace

int Controller::FwUpdatePerformUpdate(std::uint32_t imageSize, const std::vector<std::uint8_t>& image) {
    std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    if (!manager->IsDriverReady()) return 1;
    // A wrong image never reaches the controller: its tunnels stay and it is not power-cycled.
    if (const int refused = ControllerCommandSenderBase::CheckNVMImage(imageSize, image)) return refused;
    if (!manager->TryBeginFwUpdate()) {
        WppTraceEntryError("Controller", "Controller::FwUpdatePerformUpdate", __LINE__,
                           "FwUpdate: Another FW update is in progress");
        return 1;
    }
    struct UpdateEnd {
        IConnectionManager& manager;
        ~UpdateEnd() { manager.EndFwUpdate(); }
    } updateEnd{*manager};
    IControllerCommandSender* sender = manager->GetCommandSender();

    manager->SetFwUpdateInProgress(true);
    int result = 1;
    bool written = RunUpdateStage([&] {
        WppTraceEntryInfo("Controller", "Controller::FwUpdatePerformUpdate", __LINE__,
                          "FwUpdate: Disconnecting PCI-E paths");
        manager->SendDriverCommand(MAILBOX_DISCONNECT_ALL_PATHS, controllerId_);
        for (const auto& [number, port] : GetPorts()) {
            if (!port->HasP2PDevice()) continue;
            if (auto command = DisconnectPortPathsCommand(number)) {
                manager->SendDriverCommand(*command, controllerId_);
            } else {
                WppTraceEntryWarning("Controller", "Controller::FwUpdatePerformUpdate", __LINE__,
                                     "No disconnect command for port %u", number);
            }
            port->RemoveP2PDevice();
        }
        WppTraceEntryInfo("Controller", "Controller::FwUpdatePerformUpdate", __LINE__,
                          "Starting flash image to FW");
        result = sender->WriteNVMImage(controllerId_, imageSize, image);
        if (result == 0) {
            WppTraceEntryInfo("Controller", "Controller::FwUpdatePerformUpdate", __LINE__,
                              "Starting flash authentication");
            result = sender->AuthenticateNVM(controllerId_);
        }
    });
    if (!written) result = 1;

    bool restarted = RunUpdateStage([&] {
        manager->SetFwUpdateInProgress(false);
        // The controller going down for its restart does not stop the service.
        manager->SetPowerCyclePending(true);
        try {
            sender->SendPowerCycleCommand(GetDmaPort());
        } catch (...) {
            manager->SetPowerCyclePending(false);
            throw;
        }
        Sleep(kPowerCyclePauseMs);
    });
    if (!restarted) result = 1;
    return result;
}
