// The firmware-image update of a controller.
#include <exception>

#include "topology/ConnectionManagerFactory.h"
#include "topology/Controller.h"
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
    IControllerCommandSender* sender = manager->GetCommandSender();
    // The image, its authentication and the power cycle are one mailbox operation.
    auto turn = manager->TakeMailboxTurn();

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
        sender->SendPowerCycleCommand(GetDmaPort());
        Sleep(kPowerCyclePauseMs);
    });
    if (!restarted) result = 1;
    return result;
}
