// The connection manager the host tool and the system tests run until the Windows connection
// manager exists: the service's own connection-manager base (driver events, topology, ACL, state
// machines, response lock) over the real command sender. Of the Windows layer it adds only what
// the driver-event paths reach: the driver commands, sent while the driver is ready.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "ConnectionManagerBase.h"
#include "IApplicationNotifier.h"
#include "IControllerCommandSender.h"

class HostConnectionManager : public ConnectionManagerBase {
public:
    HostConnectionManager(std::shared_ptr<IApplicationNotifier> notifier, std::shared_ptr<IControllerCommandSender> sender)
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
    void OnInterDomainConnect(const std::wstring&, const _INTER_DOMAIN_CONNECTED_NOTIFICATION&) override { Unused(); }
    void OnInterDomainDisconnected(const std::wstring&, const _INTER_DOMAIN_DISCONNECTED_NOTIFICATION&) override {
        Unused();
    }
    void OnPropertiesChangeNotification(const std::wstring&, const _XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION&) override {
        Unused();
    }
    void OnPropertiesReadRequest(const std::wstring&, const _XDOMAIN_PROPERTIES_READ_REQUEST&) override { Unused(); }
    void OnPropertiesReadResponse(const std::wstring&, const _XDOMAIN_PROPERTIES_READ_RESPONSE&) override { Unused(); }
    void OnInterDomainAuthenticationRequest(const std::wstring&, const P2PMessages::_XDOMAIN_AUTHENTICATION&) override {
        Unused();
    }
    void OnInterDomainAuthenticationResponse(const std::wstring&, const P2PMessages::_XDOMAIN_AUTHENTICATION&) override {
        Unused();
    }
    void OnPropertiesChangeResponse(const std::wstring&, const _XDOMAIN_PROPERTIES_CHANGED_RESPONSE&) override {
        Unused();
    }
    void OnApproveInterDomainConnectionResponse(const std::wstring&,
                                                const _APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE&) override {
        Unused();
    }
    std::string GetLocalHostName() override { return "VYL-PC"; }
    void Reserved4() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved5() override { throw std::logic_error("The method or operation is not implemented."); }
    void SendVeyralinkIpPropertiesChange() override { Unused(); }
    void QueryDriverInformation() override { Unused(); }

private:
    // Peer links and the Windows start-up are not part of this stand-in.
    [[noreturn]] static void Unused() { throw std::logic_error("The method or operation is not implemented."); }
};
