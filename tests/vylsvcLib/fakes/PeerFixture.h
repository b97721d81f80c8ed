// The connection manager's peer handlers over the real topology, peer devices and state machine,
// with a recording sender and notifier.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "topology/ConnectionManagerFactory.h"
#include "driver/FirmwareMessages.h"
#include "topology/IController.h"
#include "topology/IPort.h"
#include "topology/IP2PDevice.h"
#include "topology/P2PDevice.h"
#include "statemachine/StateMachine.h"
#include "events/EventsTestManager.h"
#include "platform/testing.h"

namespace peertest {

namespace sx = sim::xlbus;
using eventstest::Message;

inline constexpr const wchar_t* kCtrl = L"ctrl0";

inline const sx::UniqueId kPeerId{0xA1, 0xA2, 0xA3, 0xA4};
inline const sx::UniqueId kLocalId{0xB1, 0xB2, 0xB3, 0xB4};

inline unsigned LinkOf(unsigned port) {
    return port * 2 + 1;
}
// The route of the peer on `port`: its link in the low bits of the second word.
inline std::uint64_t RouteOf(unsigned port) {
    return std::uint64_t{LinkOf(port)} << 32 | 0x0000CAFEu;
}

inline sx::InterDomainConnected Connected(unsigned port, unsigned depth = 1) {
    sx::InterDomainConnected f;
    f.link = LinkOf(port);
    f.depth = depth;
    f.peer = kPeerId;
    f.local = kLocalId;
    const std::uint64_t route = RouteOf(port);
    f.route = {static_cast<std::uint32_t>(route), static_cast<std::uint32_t>(route >> 32)};
    f.peerLink = 3;
    return f;
}

inline sx::XDomainHeader Header(unsigned port, std::uint32_t type, unsigned sequence = 0) {
    sx::XDomainHeader h;
    h.route = RouteOf(port);
    h.type = type;
    h.sequence = sequence;
    return h;
}

class PeerFixture : public ::testing::Test {
protected:
    PeerFixture() {
        platform::testing::FreshMachine();
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager_);
    }
    ~PeerFixture() override {
        manager_->sender->onPropertiesChangeNotification = nullptr;
        DropPeers();
        ConnectionManagerFactory::Reset();
    }

    // Takes every peer off its port here, so that its request thread is joined on this thread
    // while the connection manager is still there (a request thread that held the manager's last
    // reference would have to leave itself running).
    void DropPeers() {
        for (const auto& [id, controller] : manager_->GetControllers())
            for (const auto& [number, port] : controller->GetPorts()) port->RemoveP2PDevice();
    }

    void DriverReady(unsigned level, const std::wstring& id = kCtrl) {
        sx::DriverReady f;
        f.securityLevel = static_cast<std::uint8_t>(level);
        f.romVersion = 3;
        f.ramVersion = 26;
        manager_->OnDriverReadyResponse(id,
                                        *Message<_DRIVER_READY_RESPONSE>(sx::BuildDriverReadyResponse(f)));
    }

    void Connect(const sx::InterDomainConnected& f, const std::wstring& id = kCtrl) {
        manager_->OnInterDomainConnect(
            id, *Message<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(sx::BuildInterDomainConnected(f)));
    }

    std::shared_ptr<P2PDevice> Peer(unsigned port = 0, const std::wstring& id = kCtrl) {
        return std::dynamic_pointer_cast<P2PDevice>(manager_->GetP2PDevice(id, port));
    }

    // A connected peer at `level`, moved to `state` as if its state machine had got there.
    std::shared_ptr<P2PDevice> PeerIn(int state, unsigned level = 2, unsigned port = 0) {
        DriverReady(level);
        Connect(Connected(port));
        auto peer = Peer(port);
        peer->GetPropertiesManager().CancelRequest();
        peer->StoreState(state);
        return peer;
    }

    // The peer answers every properties-changed notification at once.
    void PeerAnswersChangedNotifications() {
        manager_->sender->onPropertiesChangeNotification = [](IP2PDevice& peer) {
            peer.notifyPropertiesChangeResponse();
        };
    }

    std::shared_ptr<EventsTestManager> manager_ = std::make_shared<EventsTestManager>();
};

}  // namespace peertest
