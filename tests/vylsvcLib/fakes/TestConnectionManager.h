// The connection-manager base with the operations of other areas (peer-link handlers, driver and
// service start) answered by the fake, and its protected topology helpers opened to tests. The
// driver-event handlers of controllers and endpoint devices are the base's own.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "ConnectionManagerBase.h"
#include "fakes/RecordingCommandSender.h"
#include "fakes/RecordingNotifier.h"

class TestConnectionManager : public ConnectionManagerBase {
public:
    TestConnectionManager(std::shared_ptr<RecordingNotifier> notifierFake = std::make_shared<RecordingNotifier>(),
                          std::shared_ptr<RecordingCommandSender> senderFake = std::make_shared<RecordingCommandSender>())
        : ConnectionManagerBase(notifierFake, senderFake), notifier(std::move(notifierFake)), sender(std::move(senderFake)) {}

    using ConnectionManagerBase::EraseController;
    using ConnectionManagerBase::FindController;
    using ConnectionManagerBase::GetStopServiceCallback;
    using ConnectionManagerBase::StoreController;
    using ConnectionManagerBase::TakeControllers;

    const std::shared_ptr<RecordingNotifier> notifier;
    const std::shared_ptr<RecordingCommandSender> sender;
    std::atomic<int> initAclCalls{0};
    std::atomic<int> driverCommands{0};

    void InitACL() override {
        ++initAclCalls;
        ConnectionManagerBase::InitACL();
    }
    void SendDriverCommand(unsigned command, std::wstring) override {
        ++driverCommands;
        sender->SendDriverCommand(command);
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
    std::string GetLocalHostName() override { return "TestHost"; }
    void Reserved4() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved5() override { throw std::logic_error("The method or operation is not implemented."); }
    void SendVeyralinkIpPropertiesChange() override { Unused(); }
    void QueryDriverInformation() override { Unused(); }

private:
    [[noreturn]] static void Unused() { throw std::logic_error("not handled by TestConnectionManager"); }
};
