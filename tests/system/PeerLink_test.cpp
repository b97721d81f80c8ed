// Peer links end to end: a simulated peer computer on a port of a simulated controller speaks the
// XDomain protocol with the service through the bus driver's WMI classes and events. The
// firmware and the peer check every packet they get; no test may leave a violation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "core/DetachedThreads.h"
#include "topology/P2PDevice.h"
#include "SystemFixture.h"
#include "peer/PeerComputer.h"

namespace {

using namespace systemtest;
namespace sp = sim::peer;

// The host id given to every peer that MakePeer builds; peers differ in their own id and route,
// not in this.
const sx::UniqueId kHostDomain{0x0D0D0001, 0x0D0D0002, 0x0D0D0003, 0x0D0D0004};

class PeerLink : public SystemFixture {
protected:
    // The peers are checked first, while the bus and the manager still exist. Comparing with an
    // empty vector makes a failure print the violations themselves.
    void TearDown() override {
        for (const auto& peer : peers_) EXPECT_EQ(peer->Violations(), std::vector<std::string>{});
        SystemFixture::TearDown();
    }

    // The number sets both the id and the low route word, so peer 1 gets Id(1) and route 0x5A01.
    // Two peers in one test need different numbers, or they would share an identity.
    std::shared_ptr<sp::PeerComputer> MakePeer(std::uint32_t n, std::string name = "PEER-PC") {
        sp::Identity identity;
        identity.id = Id(n);
        identity.hostId = kHostDomain;
        identity.route = {0x00005A00u + n, 0};
        identity.peerLink = 1;
        auto peer = std::make_shared<sp::PeerComputer>(identity, std::move(name));
        peers_.push_back(peer);
        return peer;
    }

    // Null covers a controller not found, a port it does not have, an empty port and a device that
    // is not a P2PDevice, so this can be polled while a connection is still coming up or going
    // away.
    std::shared_ptr<P2PDevice> PeerOn(unsigned port) {
        auto controller = manager->FindController(kCtrl);
        if (!controller || !controller->HasPort(port)) return nullptr;
        auto p = controller->GetPortAt(port);
        return p->HasP2PDevice() ? std::dynamic_pointer_cast<P2PDevice>(p->getP2PDevice()) : nullptr;
    }
    // Gives -1 while no peer is on the port, so ReachesState keeps polling instead of
    // dereferencing null.
    int PeerState(unsigned port) {
        auto peer = PeerOn(port);
        return peer ? peer->GetState() : -1;
    }

    bool Eventually(const std::function<bool()>& done) { return bus->WaitUntil(done); }
    bool ReachesState(unsigned port, int state) {
        return Eventually([&] { return PeerState(port) == state; });
    }

    // Offsets of the read requests the peer got.
    static std::vector<unsigned> RequestedOffsets(const sp::PeerComputer& peer) {
        std::vector<unsigned> offsets;
        // Keeps the order of arrival, which the tests rely on when they look at the first and
        // second offsets.
        for (const auto& r : peer.Received())
            if (r.packet.header.type == 3) offsets.push_back(r.packet.offset);
        return offsets;
    }

    // Holds every peer until TearDown, so one that a test has disconnected still has its
    // violations checked.
    std::vector<std::shared_ptr<sp::PeerComputer>> peers_;
};

TEST_F(PeerLink, LevelZeroPeerIsReadInChunksThenApprovedAndTunneled) {
    sx::Firmware& fw = Start(0);
    auto computer = MakePeer(1, "DESK-9");
    fw.ConnectPeer(2, computer);
    ASSERT_TRUE(ReachesState(2, STATE_TUNNELED));

    auto peer = PeerOn(2);
    EXPECT_EQ(peer->GetSecurityLevel(), 0u);
    EXPECT_EQ(peer->GetComputerName(), L"DESK-9");
    EXPECT_FALSE(peer->GetPeerOS());
    EXPECT_TRUE(fw.IsPeerTunneled(2));
    const auto offsets = RequestedOffsets(*computer);
    ASSERT_GE(offsets.size(), 2u);
    EXPECT_EQ(offsets[0], 0u);
    EXPECT_EQ(offsets[1], 45u);
    EXPECT_GE(computer->ChangedNotificationsReceived(), 1u);
    const auto approvals = bus->PeerApprovals();
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].peerOs, 0);
    const auto changes = manager->notifier->TopologyChanges();
    EXPECT_NE(std::find(changes.begin(), changes.end(), RecordingNotifier::TopologyChange{kCtrl, 4u}),
              changes.end());

    fw.DisconnectPeer(2);
    EXPECT_TRUE(Eventually([&] { return PeerOn(2) == nullptr; }));
}

// Three connections of the same computer: the user adds it, its stored key lets it back in, then a
// wrong key is refused. Firmware level 1 shows up on the peer as level 2, which is why the first
// connection waits for the user.
TEST_F(PeerLink, LevelTwoPeerIsAddedByTheUserThenPassesTheChallengeOnItsNextConnection) {
    sx::Firmware& fw = Start(1);
    auto computer = MakePeer(1);
    fw.ConnectPeer(0, computer);
    ASSERT_TRUE(ReachesState(0, STATE_WAITING_FOR_USER));
    auto peer = PeerOn(0);
    EXPECT_EQ(peer->GetSecurityLevel(), 2u);

    // The decision goes straight to the device and the tunnel comes up later, so the state is
    // polled rather than read once.
    peer->OnEventArrive(USER_APPROVED_ALWAYS);
    ASSERT_TRUE(ReachesState(0, STATE_TUNNELED));
    auto record = manager->GetAclEntry(peer->GetUniqueID());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->GetComputerName(), L"PEER-PC");
    SecureBuffer key;
    record->GetKey().getDecryptedKey(key);
    const auto given = computer->KeyFromHost();
    ASSERT_TRUE(given);
    // The four-iterator form also fails when the lengths differ, so a shortened key cannot pass as
    // a match.
    EXPECT_TRUE(std::equal(key.begin(), key.end(), given->begin(), given->end()));

    // Back again: the record's key answers the challenge, the user is not asked.
    fw.DisconnectPeer(0);
    // The old device has to be gone before the peer returns; otherwise the next wait could be met
    // by the state left from the earlier connection.
    ASSERT_TRUE(Eventually([&] { return PeerOn(0) == nullptr; }));
    fw.ConnectPeer(0, computer);
    ASSERT_TRUE(ReachesState(0, STATE_TUNNELED));
    // The count runs over the whole test: one approval from the user's decision and one from this
    // reconnection. It must still be 2 after the impostor, which shows that no approval was sent
    // for it.
    EXPECT_EQ(bus->PeerApprovals().size(), 2u);
    EXPECT_TRUE(trace().HasText("Challenge response received from inter domain"));

    // An impostor with the same identity but another key is left for the user.
    fw.DisconnectPeer(0);
    ASSERT_TRUE(Eventually([&] { return PeerOn(0) == nullptr; }));
    sp::AuthKnobs impostor;
    impostor.wrongKey = true;
    computer->SetAuthKnobs(impostor);
    fw.ConnectPeer(0, computer);
    ASSERT_TRUE(ReachesState(0, STATE_WAITING_FOR_USER));
    EXPECT_EQ(bus->PeerApprovals().size(), 2u);
}

TEST_F(PeerLink, PeerWithoutAuthenticationIsStoredWithoutAKeyThenApprovedWithoutAChallenge) {
    sx::Firmware& fw = Start(2);
    auto computer = MakePeer(3);
    computer->DropAuthsup();
    fw.ConnectPeer(1, computer);
    ASSERT_TRUE(ReachesState(1, STATE_WAITING_FOR_USER));
    PeerOn(1)->OnEventArrive(USER_APPROVED_ALWAYS);
    ASSERT_TRUE(ReachesState(1, STATE_TUNNELED));
    auto record = manager->GetAclEntry(ServiceId(3));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->GetKey().empty());
    EXPECT_FALSE(computer->KeyFromHost().has_value());

    // Back again: nothing to challenge it with, and none is made.
    fw.DisconnectPeer(1);
    ASSERT_TRUE(Eventually([&] { return PeerOn(1) == nullptr; }));
    fw.ConnectPeer(1, computer);
    ASSERT_TRUE(ReachesState(1, STATE_TUNNELED));
    EXPECT_TRUE(PeerOn(1)->GetPeerOS());
    const auto approvals = bus->PeerApprovals();
    ASSERT_EQ(approvals.size(), 2u);
    EXPECT_EQ(approvals[1].peerOs, 1);
    for (const auto& r : computer->Received())
        EXPECT_NE(r.packet.header.type, 19u) << "no authentication packet";
}

TEST_F(PeerLink, ImpostorWithoutAuthenticationIsChallengedForTheKeyOfTheIdentityItClaims) {
    sx::Firmware& fw = Start(2);
    auto impostor = MakePeer(3);
    impostor->DropAuthsup();
    manager->SetAclEntry(
        std::make_shared<AclDevice>(ServiceId(3), L"", L"", L"Computer", 2, DeviceKey(GenerateDeviceKey())));
    fw.ConnectPeer(1, impostor);
    ASSERT_TRUE(ReachesState(1, STATE_WAITING_FOR_USER));
    EXPECT_TRUE(PeerOn(1)->GetPeerOS());
    EXPECT_TRUE(bus->PeerApprovals().empty());
    EXPECT_TRUE(trace().HasText("Challenge response received from inter domain"));
    unsigned challenges = 0;
    for (const auto& r : impostor->Received())
        challenges += r.packet.header.type == 19u && r.packet.kind == 1 ? 1 : 0;
    EXPECT_EQ(challenges, 1u);
}

TEST_F(PeerLink, FloodOfReadResponsesWhileTheApprovalWaitsKeepsTheThreadsBounded) {
    sx::Firmware& fw = Start(0);
    auto computer = MakePeer(12);
    sp::ChangedKnobs silent;
    silent.neverAnswer = true;
    computer->SetChangedKnobs(silent);
    fw.ConnectPeer(0, computer);
    // The last chunk's thread is in the approval, waiting for an answer that does not come.
    ASSERT_TRUE(Eventually([&] { return computer->ChangedNotificationsReceived() >= 1; }));

    constexpr unsigned kFlood = 40;
    computer->FloodReadResponses(kFlood);
    ASSERT_TRUE(Eventually([&] {
        return trace().Count(TRACE_LEVEL_WARNING, "WmiMessageFromFwEvent",
                             "WmiMessageFromFwEvent::HandleInterDomainResponse",
                             "XDomain packet of type 4 dropped: 4 of its kind already wait for the peer") ==
               kFlood - 4;
    }));
    EXPECT_EQ(DetachedThreads::Queued(), 4u);
    EXPECT_LE(DetachedThreads::Running(), 2u);

    // The stop ends the approval; what was queued then finds the peer past its read.
    DetachedThreads::CancelWaits();
    EXPECT_TRUE(DetachedThreads::Drain(std::chrono::seconds(10)));
    DetachedThreads::ResumeWaits();
    EXPECT_EQ(DetachedThreads::Queued(), 0u);
    EXPECT_TRUE(bus->PeerApprovals().empty());
}

// Three answers with error 4 and a generation change in the middle of the read must still end in a
// tunnel, whereas a single error 5 in the next test stops the read.
TEST_F(PeerLink, ReadSurvivesAChangedDirectoryAndANotReadyPeer) {
    sx::Firmware& fw = Start(0);
    auto computer = MakePeer(4);
    sp::ReadKnobs knobs;
    knobs.bumpGenerationAfterFirstChunk = true;
    knobs.errorCode = 4;
    knobs.errorAnswers = 3;
    computer->SetReadKnobs(knobs);
    fw.ConnectPeer(0, computer);
    ASSERT_TRUE(ReachesState(0, STATE_TUNNELED));
    const auto offsets = RequestedOffsets(*computer);
    EXPECT_GE(std::count(offsets.begin(), offsets.end(), 0u), 2) << "the read starts again after the change";
}

TEST_F(PeerLink, PeerThatFailsOrDoesNotSpeakTheProtocolIsReadAgainWhenItChanges) {
    sx::Firmware& fw = Start(0);
    auto failing = MakePeer(5);
    sp::ReadKnobs knobs;
    knobs.errorCode = 5;
    knobs.errorAnswers = 1;
    failing->SetReadKnobs(knobs);
    fw.ConnectPeer(0, failing);
    ASSERT_TRUE(ReachesState(0, STATE_PEER_NOT_READY));
    EXPECT_TRUE(trace().HasText("XDomainProperties: SendReadPropertiesRequest failed"));
    // The peer reads our directory: that wakes the read of its own.
    failing->ReadHostDirectory();
    ASSERT_TRUE(ReachesState(0, STATE_TUNNELED));

    auto other = MakePeer(6);
    other->SetNetworkRevision(2);
    fw.ConnectPeer(1, other);
    ASSERT_TRUE(ReachesState(1, STATE_PEER_NOT_SUPPORTED));
    // The new revision is set before the notification, because the notification is what makes the
    // service read the directory again.
    other->SetNetworkRevision(1);
    other->NotifyPropertiesChanged();
    ASSERT_TRUE(ReachesState(1, STATE_TUNNELED));
    EXPECT_GE(other->ChangedResponsesReceived(), 1u);
}

TEST_F(PeerLink, PeerReadsTheLocalDirectory) {
    sx::Firmware& fw = Start(0);
    auto computer = MakePeer(7);
    fw.ConnectPeer(0, computer);
    ASSERT_TRUE(ReachesState(0, STATE_TUNNELED));
    computer->ReadHostDirectory();
    ASSERT_TRUE(Eventually([&] { return computer->HostDirectory().has_value(); }));
    // A lookup with at() throws when an entry is missing, so an absent entry fails the test just
    // as a wrong value does.
    const auto directory = *computer->HostDirectory();
    EXPECT_EQ(directory.texts.at("deviceid"), manager->GetLocalHostName());
    EXPECT_EQ(directory.ints.at("authsup"), 1u);
    EXPECT_EQ(directory.ints.at("network/prtcid"), 1u);
    EXPECT_EQ(directory.errors, std::vector<std::string>{});
}

TEST_F(PeerLink, PeerKeyAnswersThePeersChallengeAndNoKeyAnswersZeros) {
    sx::Firmware& fw = Start(1);
    auto computer = MakePeer(8);
    fw.ConnectPeer(0, computer);
    ASSERT_TRUE(ReachesState(0, STATE_WAITING_FOR_USER));

    computer->ChallengeHost();
    // The answer is an optional that stays empty until the host replies; waiting for a value first
    // keeps "no answer yet" apart from "wrong answer".
    ASSERT_TRUE(Eventually([&] { return computer->HostAnswerValid().has_value(); }));
    EXPECT_FALSE(*computer->HostAnswerValid());
    EXPECT_TRUE(trace().HasContaining(TRACE_LEVEL_INFORMATION, "Sending empty challenge response"));

    computer->GiveKey(Key(9));
    ASSERT_TRUE(Eventually([&] {
        // The lookup may throw while no key is stored for this peer, which counts as not there
        // yet, so the polling goes on.
        try {
            return !manager->GetRemoteComputerKey(ServiceId(8)).empty();
        } catch (const std::exception&) {
            return false;
        }
    }));
    computer->ChallengeHost();
    // Waits for true and not just for a value, since the optional may still hold false from the
    // first challenge.
    ASSERT_TRUE(Eventually([&] { return computer->HostAnswerValid() == std::optional<bool>(true); }));
}

TEST_F(PeerLink, PreShutdownNotifiesEveryConnectedPeer) {
    sx::Firmware& fw = Start(0);
    auto first = MakePeer(10);
    auto second = MakePeer(11);
    fw.ConnectPeer(0, first);
    fw.ConnectPeer(1, second);
    ASSERT_TRUE(ReachesState(0, STATE_TUNNELED));
    ASSERT_TRUE(ReachesState(1, STATE_TUNNELED));
    // Taken once both tunnels are up, because connecting already brings change notifications; only
    // the two sent from here on should be counted.
    const unsigned before = first->ChangedNotificationsReceived() + second->ChangedNotificationsReceived();
    manager->SendVeyralinkIpPropertiesChange();
    EXPECT_TRUE(Eventually([&] {
        return first->ChangedNotificationsReceived() + second->ChangedNotificationsReceived() == before + 2;
    }));
}

}  // namespace
