// The connection manager the host tool and the system tests run until the Windows connection
// manager exists: the service's own connection-manager base (driver events, topology, ACL, state
// machines, response lock) over the real command sender. Of the Windows layer it adds only what
// the driver-event paths reach: the driver commands, sent while the driver is ready.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "topology/ConnectionManagerBase.h"
#include "topology/IApplicationNotifier.h"
#include "driver/IControllerCommandSender.h"

class HostConnectionManager : public ConnectionManagerBase {
public:
    HostConnectionManager(std::shared_ptr<IApplicationNotifier> notifier,
                          std::shared_ptr<IControllerCommandSender> sender)
        : ConnectionManagerBase(std::move(notifier), std::move(sender)) {}

    using ConnectionManagerBase::FindController;
    using ConnectionManagerBase::IsPowerCyclePending;
    using ConnectionManagerBase::SetPowerCyclePending;

    void SendDriverCommand(unsigned command, std::wstring) override {
        if (IsDriverReady()) GetCommandSender()->SendDriverCommand(command);
    }

    void InitalizeDriver() override { Unused(); }
    void InitializeServiceProvider() override { Unused(); }
    void LoadRegistryData() override { Unused(); }
    std::string GetLocalHostName() override { return "VYL-PC"; }
    void Reserved4() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved5() override { throw std::logic_error("The method or operation is not implemented."); }
    void QueryDriverInformation() override { Unused(); }

private:
    // The Windows start-up is not part of this stand-in.
    [[noreturn]] static void Unused() {
        throw std::logic_error("The method or operation is not implemented.");
    }
};
