// The connection-manager base (driver events, topology, ACL, state machines, response lock) made
// concrete for unit tests: of the Windows layer it has only the driver commands, sent while the
// driver is ready, and a fixed host name; the start-up operations are refused.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "topology/ConnectionManagerBase.h"
#include "topology/IApplicationNotifier.h"
#include "driver/IControllerCommandSender.h"

class BaseConnectionManager : public ConnectionManagerBase {
public:
    BaseConnectionManager(std::shared_ptr<IApplicationNotifier> notifier,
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
    // The Windows start-up is not part of the unit tests.
    [[noreturn]] static void Unused() {
        throw std::logic_error("The method or operation is not implemented.");
    }
};
