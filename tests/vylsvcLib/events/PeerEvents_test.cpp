// The connection manager's handlers of peer computers.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "keys/AclDevice.h"
#include "keys/CryptUtl.h"
#include "topology/IController.h"
#include "topology/IPort.h"
#include "common/trace_recorder.h"
#include "fakes/PeerFixture.h"

namespace {

using namespace peertest;
constexpr const char* kFile = "ConnectionManagerBase";

sx::Block32 Bytes32(std::uint8_t first) {
    sx::Block32 b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

template <class T>
std::shared_ptr<T> Packet(const sx::Words& words) {
    return Message<T>(words);
}

std::shared_ptr<P2PMessages::_XDOMAIN_AUTHENTICATION> Authentication(unsigned port, std::uint32_t kind,
                                                                     const sx::Block32& payload) {
    return Packet<P2PMessages::_XDOMAIN_AUTHENTICATION>(
        sx::BuildXdAuthentication(Header(port, 19), kPeerId, kLocalId, kind, payload));
}

class PeerEvents : public PeerFixture {};

TEST_F(PeerEvents, ConnectCreatesThePeerAtTheControllersLevelWithOneRaisedToTwo) {
    const struct {
        unsigned controllerLevel;
        unsigned peerLevel;
    } cases[] = {{0, 0}, {1, 2}, {2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controllerLevel);
        const std::wstring id = L"ctrl" + std::to_wstring(c.controllerLevel);
        DriverReady(c.controllerLevel, id);
        Connect(Connected(1, 1), id);
        auto peer = Peer(1, id);
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->GetSecurityLevel(), c.peerLevel);
        EXPECT_EQ(peer->GetPortNumber(), 1u);
        EXPECT_EQ(peer->GetState(), STATE_READING_PROPERTIES);  // P2P_CONNECTED started the read
        EXPECT_EQ(manager_->notifier->TopologyChanges().size(), 0u);
    }
}

TEST_F(PeerEvents, ConnectAtLevelThreeOnlyLogs) {
    TraceRecorder trace;
    DriverReady(3);
    Connect(Connected(0));
    EXPECT_FALSE(manager_->FindController(kCtrl)->HasPort(0));
    EXPECT_TRUE(trace.Has(TRACE_LEVEL_INFORMATION, kFile, "ConnectionManagerBase::OnInterDomainConnect",
                          "P2P Device was connected to port 0, while SL3. No action will be taken"));
}

TEST_F(PeerEvents, PathAlreadyBuiltDisconnectsThePortPathsFirstThenMakesThePeer) {
    DriverReady(2);
    auto f = Connected(1);
    f.pathBuilt = true;
    Connect(f);
    const auto calls = manager_->sender->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().operation, "SendDriverCommand");
    EXPECT_EQ(calls.front().values, std::vector<std::uint32_t>{0x11});
    EXPECT_TRUE(Peer(1));
}

TEST_F(PeerEvents, ConnectWithoutTheControllerThrows) {
    try {
        Connect(Connected(0));
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(
            e.what(),
            "Inter domain connected to a controller that doesn't exist in the controllers' map in the "
            "connection manager");
    }
}

TEST_F(PeerEvents, DisconnectRemovesThePeerAndReportsItsPort) {
    DriverReady(2);
    Connect(Connected(1));
    std::weak_ptr<P2PDevice> gone = Peer(1);
    manager_->OnInterDomainDisconnected(kCtrl, *Message<_INTER_DOMAIN_DISCONNECTED_NOTIFICATION>(
                                                   sx::BuildInterDomainDisconnected(LinkOf(1))));
    EXPECT_FALSE(manager_->FindController(kCtrl)->GetPortAt(1)->HasP2PDevice());
    EXPECT_TRUE(gone.expired());
    const auto events = manager_->notifier->TopologyChanges();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].portsBitmap, 2u);

    TraceRecorder trace;
    manager_->OnInterDomainDisconnected(kCtrl, *Message<_INTER_DOMAIN_DISCONNECTED_NOTIFICATION>(
                                                   sx::BuildInterDomainDisconnected(LinkOf(3))));
    manager_->OnInterDomainDisconnected(L"other", *Message<_INTER_DOMAIN_DISCONNECTED_NOTIFICATION>(
                                                      sx::BuildInterDomainDisconnected(LinkOf(1))));
    EXPECT_TRUE(trace.HasText("Inter domain disconnection at a port that doesn't exist"));
    EXPECT_TRUE(trace.HasText("Inter domain disconnection at a controller that doesn't exist"));
    EXPECT_EQ(manager_->notifier->TopologyChanges().size(), 1u);
}

TEST_F(PeerEvents, ApproveResponseTunnelsThePeerUnlessItCarriesTheErrorFlag) {
    auto peer = PeerIn(STATE_APPROVED);
    TraceRecorder trace;
    manager_->OnApproveInterDomainConnectionResponse(
        kCtrl, *Message<_APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE>(
                   sx::BuildApproveInterDomainResponse(true, LinkOf(0))));
    EXPECT_EQ(peer->GetState(), STATE_APPROVED);
    EXPECT_TRUE(trace.HasText("Response returned with an error flag"));

    manager_->OnApproveInterDomainConnectionResponse(
        kCtrl, *Message<_APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE>(
                   sx::BuildApproveInterDomainResponse(false, LinkOf(0))));
    EXPECT_EQ(peer->GetState(), STATE_TUNNELED);

    // No row for TUNNELED in that state: logged, not thrown.
    EXPECT_NO_THROW(manager_->OnApproveInterDomainConnectionResponse(
        kCtrl, *Message<_APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE>(
                   sx::BuildApproveInterDomainResponse(false, LinkOf(0)))));
    EXPECT_TRUE(trace.HasText("Exception: invalid map<K, T> key"));
}

TEST_F(PeerEvents, ChangedNotificationIsAnsweredWithItsSequenceThenRestartsTheRead) {
    auto peer = PeerIn(STATE_PEER_NOT_SUPPORTED);
    manager_->OnPropertiesChangeNotification(kCtrl,
                                             *Packet<_XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION>(
                                                 sx::BuildXdChangedNotification(Header(0, 5, 2), kPeerId)));
    const auto messages = manager_->sender->Messages();
    const auto answer =
        std::find_if(messages.begin(), messages.end(), [](const auto& m) { return m.size() == 9; });
    ASSERT_NE(answer, messages.end());
    EXPECT_EQ((*answer)[7], 6u);               // changed response
    EXPECT_EQ(((*answer)[2] >> 27) & 3u, 2u);  // the notification's sequence
    EXPECT_EQ(peer->GetState(), STATE_READING_PROPERTIES);
}

TEST_F(PeerEvents, ReadRequestIsAnsweredAndWakesOnlyAPeerThatWasNotReady) {
    const struct {
        int state;
        int after;
    } cases[] = {{STATE_PEER_NOT_READY, STATE_READING_PROPERTIES},
                 {STATE_WAITING_FOR_USER, STATE_WAITING_FOR_USER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        auto peer = PeerIn(c.state);
        manager_->OnPropertiesReadRequest(
            kCtrl, *Packet<_XDOMAIN_PROPERTIES_READ_REQUEST>(
                       sx::BuildXdReadRequest(Header(0, 3, 1), kPeerId, kLocalId, 45)));
        EXPECT_EQ(peer->GetState(), c.after);
        const auto calls = manager_->sender->Calls();
        const auto answer = std::find_if(calls.rbegin(), calls.rend(), [](const auto& call) {
            return call.operation == "SendReadPropertiesResponse";
        });
        ASSERT_NE(answer, calls.rend());
        EXPECT_EQ(answer->values, (std::vector<std::uint32_t>{45, 1}));
    }
}

TEST_F(PeerEvents, ReadResponseFromAnotherSenderIsIgnored) {
    auto peer = PeerIn(STATE_PEER_NOT_READY);
    TraceRecorder trace;
    const sx::UniqueId stranger{9, 9, 9, 9};
    manager_->OnPropertiesReadResponse(
        kCtrl, *Packet<_XDOMAIN_PROPERTIES_READ_RESPONSE>(
                   sx::BuildXdReadResponse(Header(0, 4), stranger, kLocalId, 0, 4, 1, {1, 2, 3, 4})));
    EXPECT_EQ(peer->GetState(), STATE_PEER_NOT_READY);
    EXPECT_TRUE(trace.HasText("Ignoring message, message is address to other uuid"));

    manager_->OnPropertiesReadResponse(
        kCtrl, *Packet<_XDOMAIN_PROPERTIES_READ_RESPONSE>(
                   sx::BuildXdReadResponse(Header(0, 4), kPeerId, kLocalId, 0, 4, 1, {1, 2, 3, 4})));
    EXPECT_EQ(peer->GetState(), STATE_READING_PROPERTIES);
}

TEST_F(PeerEvents, KeyFromThePeerIsStoredForItsIdAndWipedFromTheMessage) {
    auto peer = PeerIn(STATE_WAITING_FOR_USER);
    const auto message = Authentication(0, 0, Bytes32(1));
    manager_->OnInterDomainAuthenticationRequest(kCtrl, *message);
    const auto calls = manager_->sender->Calls();
    ASSERT_EQ(calls.back().operation, "SaveRemoteComputerKey");
    EXPECT_EQ(calls.back().device, peer->GetUniqueID());
    // Stored protected: it unprotects to the 32 bytes the peer sent.
    const DeviceKey stored = manager_->sender->LastRemoteComputerKey();
    const sx::Block32 sent = Bytes32(1);
    EXPECT_FALSE(std::equal(sent.begin(), sent.end(), stored.GetProtectedKey().begin(),
                            stored.GetProtectedKey().end()));
    SecureBuffer raw;
    stored.getDecryptedKey(raw);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), sent.begin(), sent.end()));
    const auto payload = message->Payload();
    EXPECT_TRUE(std::all_of(payload.begin(), payload.end(), [](BYTE b) { return b == 0; }));
}

TEST_F(PeerEvents, ChallengeFromAPeerWithoutAStoredKeyGetsThirtyTwoZeroBytes) {
    PeerIn(STATE_TUNNELED);
    TraceRecorder trace;
    manager_->OnInterDomainAuthenticationRequest(kCtrl, *Authentication(0, 1, Bytes32(7)));
    EXPECT_EQ(manager_->sender->Operations().back(), "SendChallengeResponseToInterDomain");
    EXPECT_EQ(manager_->sender->LastChallengeResponse(), std::vector<std::uint8_t>(32, 0));
    EXPECT_TRUE(trace.HasContaining(TRACE_LEVEL_INFORMATION, ". Sending empty challenge response"));
}

TEST_F(PeerEvents, ChallengeResponseDecidesByTheRecordsKey) {
    PeerAnswersChangedNotifications();
    const struct {
        const char* name;
        bool record;
        bool rightKey;
        int after;
    } cases[] = {
        {"right key", true, true, STATE_APPROVED},
        {"wrong key", true, false, STATE_WAITING_FOR_USER},
        {"record gone", false, false, STATE_WAITING_FOR_USER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = PeerIn(STATE_CHALLENGE_SENT);
        const sx::Block32 drawn = Bytes32(40);
        const std::vector<BYTE> challenge(drawn.begin(), drawn.end());
        peer->SetChallenge(challenge);
        DeviceKey key(GenerateDeviceKey());
        if (c.record) {
            manager_->SetAclEntry(
                std::make_shared<AclDevice>(peer->GetUniqueID(), L"", L"", L"Computer", 2, key));
        } else {
            manager_->Forget(peer->GetUniqueID());
        }
        const DeviceKey answerKey = c.rightKey ? key : DeviceKey(GenerateDeviceKey());
        const auto response =
            CryptUtl::CalculateChallengeResponse(answerKey.GetProtectedKey(), challenge, 32);
        sx::Block32 payload{};
        std::copy(response.begin(), response.end(), payload.begin());
        manager_->OnInterDomainAuthenticationResponse(kCtrl, *Authentication(0, 2, payload));
        EXPECT_EQ(peer->GetState(), c.after);
    }
    const auto ops = manager_->sender->Operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "SendVylWmiApproveP2P"), 1);
}

TEST_F(PeerEvents, ChangedResponseReleasesTheWaitingApproval) {
    auto peer = PeerIn(STATE_WAITING_FOR_USER);
    std::thread answer;
    manager_->sender->onPropertiesChangeNotification = [&](IP2PDevice&) {
        if (answer.joinable()) return;
        answer = std::thread([this] {
            manager_->OnPropertiesChangeResponse(kCtrl, *Packet<_XDOMAIN_PROPERTIES_CHANGED_RESPONSE>(
                                                            sx::BuildXdChangedResponse(Header(0, 6))));
        });
    };
    peer->OnEventArrive(USER_APPROVED_ONCE);
    answer.join();
    const auto ops = manager_->sender->Operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "SendPropertiesChangeNotification"), 1);
    EXPECT_EQ(ops.back(), "SendVylWmiApproveP2P");
    EXPECT_EQ(peer->GetState(), STATE_APPROVED);
}

TEST_F(PeerEvents, PreShutdownNotifiesEveryPeerAndRethrowsAFailure) {
    DriverReady(2, L"a");
    DriverReady(2, L"b");
    Connect(Connected(2), L"b");
    Connect(Connected(0), L"a");
    Connect(Connected(1), L"a");
    for (const auto& id : {L"a", L"b"})
        for (auto& [n, port] : manager_->FindController(id)->GetPorts())
            if (port->HasP2PDevice()) port->getP2PDevice()->GetPropertiesManager().CancelRequest();
    std::vector<unsigned> order;
    manager_->sender->onPropertiesChangeNotification = [&](IP2PDevice& peer) {
        order.push_back(peer.GetPortNumber() + (peer.GetControllerId() == L"b" ? 10 : 0));
    };
    manager_->SendVeyralinkIpPropertiesChange();
    EXPECT_EQ(order, (std::vector<unsigned>{0, 1, 12}));

    TraceRecorder trace;
    manager_->sender->onPropertiesChangeNotification = [](IP2PDevice&) {
        throw std::runtime_error("link gone");
    };
    EXPECT_THROW(manager_->SendVeyralinkIpPropertiesChange(), std::runtime_error);
    EXPECT_TRUE(trace.HasText("Failed sending properties change notification link gone"));
}

}  // namespace
