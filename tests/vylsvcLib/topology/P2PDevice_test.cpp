// The peer device: what it is built with, its approval's wait for the peer, its ACL record, and the
// events its directory read raises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/DetachedThreads.h"
#include "keys/AclDevice.h"
#include "keys/CryptUtl.h"
#include "keys/DeviceKey.h"
#include "XDomainProperties/XDomainProperties.h"
#include "XDomainProperties/XDomainPropertiesManager.h"
#include "common/trace_recorder.h"
#include "fakes/PeerFixture.h"
#include "platform/machine.h"

namespace {

using namespace peertest;

// The fixture supplies the manager, the message builders and the helpers that connect peers or
// answer for them.
class P2PDeviceTest : public PeerFixture {};

TEST_F(P2PDeviceTest, IsBuiltFromTheConnectedNotification) {
    // The link must be changed before the message is built, because the peer sees only the
    // finished message. Peer link 5 gives peer port (5 - 1) / 2 = 2.
    auto f = Connected(1, 1);
    f.peerLink = 5;
    const auto message = Message<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(sx::BuildInterDomainConnected(f));
    P2PDevice peer(kCtrl, 2, *message, "HOST-7");

    // A placeholder name: the real one is known only after the peer's directory has been read.
    EXPECT_EQ(peer.GetComputerName(), L"Computer");
    EXPECT_FALSE(peer.GetPeerOS());
    EXPECT_EQ(peer.GetState(), STATE_INITIAL);
    EXPECT_EQ(peer.GetDepth(), 1u);
    EXPECT_EQ(peer.GetPositionInChain(), 2u);
    EXPECT_EQ(peer.GetPortNumber(), 1u);
    EXPECT_EQ(peer.GetPeerPort(), 2u);
    EXPECT_EQ(peer.GetRoute(), RouteOf(1));
    EXPECT_EQ(peer.GetUniqueID(), UniqueID({0xA1, 0xA2, 0xA3, 0xA4}));
    // The peer is identified by the remote side's id; the local id is kept separately.
    EXPECT_EQ(peer.GetRemoteUniqueID(), peer.GetUniqueID());
    EXPECT_EQ(peer.GetLocalUniqueID(), UniqueID({0xB1, 0xB2, 0xB3, 0xB4}));

    const XDomainProperties::Properties defaults;
    auto& local = peer.GetLocalProperties();
    // Entering the host name in the local directory raises its generation by one over a default
    // directory.
    EXPECT_EQ(local.GetGeneration(), defaults.GetGeneration() + 1);
    EXPECT_EQ(XDomainProperties::Properties::GetText(local.FindEntry("deviceid")), "HOST-7");
    EXPECT_EQ(XDomainProperties::Properties::GetInt(local.FindEntry("deviceid")), 1u);
}

TEST_F(P2PDeviceTest, ApprovalWaitsForThePeersAnswerThenApprovesTheLink) {
    const auto message =
        Message<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(sx::BuildInterDomainConnected(Connected(0)));
    auto peer = std::make_shared<P2PDevice>(kCtrl, 2, *message, "HOST");
    // Counts over everything sent since the test began, so the numbers expected in the second
    // block include the first.
    const auto count = [this](const std::string& op) {
        const auto ops = manager_->sender->Operations();
        return std::count(ops.begin(), ops.end(), op);
    };

    {
        TraceRecorder trace;
        PeerAnswersChangedNotifications();
        peer->Apprrove();
        // An answer to the first notification ends the asking, and approving the link is the last
        // thing done.
        EXPECT_EQ(count("SendPropertiesChangeNotification"), 1);
        EXPECT_EQ(manager_->sender->Operations().back(), "SendVylWmiApproveP2P");
        EXPECT_EQ(trace.Count(TRACE_LEVEL_INFORMATION, "P2PDevice", "P2PDevice::Apprrove",
                              "Got a response from other peer..."),
                  1u);
    }
    {
        // An answer that came before the approval does not count for it.
        manager_->sender->onPropertiesChangeNotification = nullptr;
        // Delivers an answer before the approval starts. If it were still remembered, the approval
        // would stop after one notification and not run through all its attempts.
        peer->notifyPropertiesChangeResponse();
        // Shortens the waits, since the attempts below all go unanswered and would otherwise run
        // at full length.
        platform::CurrentMachine().clock().SetDurationScale(0.0005);
        TraceRecorder trace;
        peer->Apprrove();
        // One notification from the first block and 60 unanswered ones from this.
        EXPECT_EQ(count("SendPropertiesChangeNotification"), 1 + 60);
        // The link is approved even though the peer never answered; the silence only leaves a
        // warning.
        EXPECT_EQ(count("SendVylWmiApproveP2P"), 2);
        EXPECT_TRUE(trace.Has(TRACE_LEVEL_WARNING, "P2PDevice", "P2PDevice::Apprrove",
                              "Didn't get response from other peer for the properties changed notification"));
        // Attempts are numbered from 0, so 59 is the last of the 60.
        EXPECT_TRUE(trace.Has(TRACE_LEVEL_INFORMATION, "P2PDevice", "P2PDevice::Apprrove",
                              "Sending properties changed notification to other peer. Attempt 59"));
    }
}

TEST_F(P2PDeviceTest, EveryApprovalWaitsForAnAnswerOfItsOwn) {
    const auto message =
        Message<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(sx::BuildInterDomainConnected(Connected(0)));
    auto peer = std::make_shared<P2PDevice>(kCtrl, 2, *message, "HOST");
    platform::CurrentMachine().clock().SetDurationScale(0.0002);
    // Unanswered first, then answered: the second approval still waits and sees its answer.
    peer->Apprrove();
    // The peer starts to answer only between the two approvals, so the first one has used up all
    // its attempts by now.
    PeerAnswersChangedNotifications();
    TraceRecorder trace;
    // The same peer object waits a second time, so its waiting state has to be usable again after
    // a run that ended without an answer.
    ASSERT_NO_THROW(peer->Apprrove());
    EXPECT_EQ(trace.Count(TRACE_LEVEL_INFORMATION, "P2PDevice", "P2PDevice::Apprrove",
                          "Got a response from other peer..."),
              1u);
    const auto ops = manager_->sender->Operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "SendVylWmiApproveP2P"), 2);
    // 60 from the unanswered approval and one from the answered.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "SendPropertiesChangeNotification"), 60 + 1);
}

TEST_F(P2PDeviceTest, StopEndsAWaitingApprovalWithoutApprovingTheLink) {
    const auto message =
        Message<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(sx::BuildInterDomainConnected(Connected(0)));
    auto peer = std::make_shared<P2PDevice>(kCtrl, 2, *message, "HOST");
    // The stop comes while the peer has been asked once; an hour of waiting would follow otherwise.
    platform::CurrentMachine().clock().SetDurationScale(60.0);
    // Runs while the notification is being sent. The cancel goes to a thread of its own so that
    // the approval can move on to its wait; whether it arrives before the wait or during it, the
    // wait has to end.
    manager_->sender->onPropertiesChangeNotification = [](IP2PDevice&) {
        std::thread(DetachedThreads::CancelWaits).detach();
    };
    TraceRecorder trace;
    peer->Apprrove();
    const auto ops = manager_->sender->Operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "SendPropertiesChangeNotification"), 1);
    // A stop differs from a peer that stays silent: silence ends in approval, a stop doesn't.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "SendVylWmiApproveP2P"), 0);
    EXPECT_TRUE(trace.Has(TRACE_LEVEL_WARNING, "P2PDevice", "P2PDevice::Apprrove",
                          "The service is stopping: the link is not approved"));
    // Once stopped, an approval does not wait at all.
    peer->Apprrove();
    // Nothing was added, not even a first notification.
    EXPECT_EQ(manager_->sender->Operations().size(), ops.size());
    // The cancellation applies to the whole process, so it has to be lifted or approvals in later
    // tests would end without waiting.
    DetachedThreads::ResumeWaits();
}

TEST_F(P2PDeviceTest, AclRecordCarriesTheComputerNameAndAKeyOnlyAtLevelTwo) {
    const auto message =
        Message<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(sx::BuildInterDomainConnected(Connected(0)));
    // A key is expected in one combination only: level 2 with a peer that isn't marked as peer OS.
    const struct {
        unsigned level;
        bool peerOS;
        bool key;
    } cases[] = {{0, false, false},
                 {2, false, true},
                 {0, true, false},
                 // A peer that cannot answer a challenge is never given a key: its record has none.
                 {2, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " peer OS " << c.peerOS);
        P2PDevice peer(kCtrl, c.level, *message, "HOST");
        // Both values are set after construction, so the record has to be made from the peer's
        // present state.
        peer.SetPeerOS(c.peerOS);
        peer.SetComputerName(L"Other-PC");
        auto record = peer.CreateAclDevice();
        EXPECT_EQ(record->GetUniqueID(), peer.GetUniqueID());
        EXPECT_EQ(record->GetVendorName(), L"");
        EXPECT_EQ(record->GetModelName(), L"");
        EXPECT_EQ(record->GetComputerName(), L"Other-PC");
        EXPECT_EQ(record->GetApprovedSecurityLevel(), c.level);
        if (c.key) {
            SecureBuffer raw;
            // Decrypting the key shows that the record holds a usable one of 32 bytes and not
            // merely a non-empty field.
            record->GetKey().getDecryptedKey(raw);
            EXPECT_EQ(raw.size(), 32u);
        } else {
            EXPECT_TRUE(record->GetKey().empty());
        }
    }
}

// The peer's whole directory, in one read response.
std::shared_ptr<_XDOMAIN_PROPERTIES_READ_RESPONSE> WholeBlock(
    const XDomainProperties::Properties& properties) {
    // The message carries 4-byte words, so the directory is copied into words byte for byte. Its
    // length must be a multiple of 4, as the number of words is the length divided by 4.
    const auto bytes = properties.WriteToBuffer();
    sx::Words words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return Message<_XDOMAIN_PROPERTIES_READ_RESPONSE>(sx::BuildXdReadResponse(
        Header(0, 4), kPeerId, kLocalId, 0, static_cast<unsigned>(words.size()), 1, words));
}

TEST_F(P2PDeviceTest, ReadingThePeersDirectoryRaisesTheEventOfItsLevelAndRecord) {
    // What the access list holds for the peer before its directory arrives: no record, one with a
    // key, or one with an empty key.
    enum Record { kNone, kKeyed, kKeyless };
    PeerAnswersChangedNotifications();
    const struct {
        const char* name;
        unsigned level;
        bool authsup;
        Record record;
        int after;
    } cases[] = {
        {"level 0", 0, true, kNone, STATE_APPROVED},
        {"level 2, no record", 2, true, kNone, STATE_WAITING_FOR_USER},
        {"level 2, record, a computer", 2, true, kKeyed, STATE_CHALLENGE_SENT},
        {"level 2, record without a key, no authentication", 2, false, kKeyless, STATE_APPROVED},
        // Leaving authentication out does not spare a peer whose record holds a key its challenge.
        {"level 2, record with a key, no authentication", 2, false, kKeyed, STATE_CHALLENGE_SENT},
        {"level 2, record without a key, a computer", 2, true, kKeyless, STATE_CHALLENGE_SENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own manager. The old peers go first, and the answering hook has to be
        // installed again because it belongs to the sender of the manager just replaced.
        DropPeers();
        ConnectionManagerFactory::Reset();
        manager_ = std::make_shared<EventsTestManager>();
        ConnectionManagerFactory::SetInstance(manager_);
        PeerAnswersChangedNotifications();
        // The security level comes with the driver-ready message, so this must happen before the
        // peer connects.
        DriverReady(c.level);
        Connect(Connected(0));
        auto peer = Peer(0);
        // Connecting alone has started the read. The response sent further down is taken as the
        // answer to it.
        ASSERT_EQ(peer->GetState(), STATE_READING_PROPERTIES);
        // The record must be there before the response, because the response is what selects the
        // next event from it.
        if (c.record == kKeyed) manager_->Approve(peer->GetUniqueID(), 2);
        if (c.record == kKeyless)
            manager_->SetAclEntry(
                std::make_shared<AclDevice>(peer->GetUniqueID(), L"", L"", L"", 2, DeviceKey()));

        // A directory small enough for one chunk: the name, the protocol, and authsup when it has it.
        using XDomainProperties::Properties;
        Properties theirs(std::vector<std::uint8_t>{1, 0x44, 0x58, 0x55, 0, 0, 0, 0});
        Properties::SetText(theirs.GetEntry("deviceid"), "THEIR-PC");
        // A peer without authentication leaves the entry out altogether; it doesn't send a zero.
        if (c.authsup) Properties::SetInt(theirs.GetEntry("authsup"), 1);
        // Taken after the other entries, so nothing more is added to the top level while this
        // reference is in use.
        auto& network = theirs.GetEntry("network");
        Properties::SetDirectory(network, XDomainProperties::PropertyDirectory{});
        for (const char* key : {"prtcid", "prtcvers", "prtcrevs"})
            Properties::SetInt(Properties::GetDirectoryEntry(network, key), 1);
        manager_->OnPropertiesReadResponse(kCtrl, *WholeBlock(theirs));

        // Only a missing or keyless record can spare a level 2 peer the challenge: without a
        // record the user is asked, and a keyless one leads to approval only if the peer leaves
        // authsup out.
        EXPECT_EQ(peer->GetState(), c.after);
        EXPECT_EQ(peer->GetComputerName(), L"THEIR-PC");
        // The missing authsup entry is what marks the peer as one that can't answer a challenge.
        EXPECT_EQ(peer->GetPeerOS(), !c.authsup);
    }
}

TEST_F(P2PDeviceTest, PeerWithoutAuthenticationApprovedAlwaysGetsNoKey) {
    PeerAnswersChangedNotifications();
    // The user's approval can arrive in any of these states, and the rule has to hold in each.
    for (int state : {STATE_WAITING_FOR_USER, STATE_APPROVED, STATE_TUNNELED}) {
        SCOPED_TRACE(state);
        DropPeers();
        auto peer = PeerIn(state);
        peer->SetPeerOS(true);
        peer->OnEventArrive(USER_APPROVED_ALWAYS);
        auto record = manager_->GetAclEntry(peer->GetUniqueID());
        // Approving always must still leave a record; it is only the key that is missing. The
        // check also guards the access below.
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->GetKey().empty());
        const auto ops = manager_->sender->Operations();
        // No key may go over the link either, or the peer would be sent one that the record
        // doesn't hold.
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "SendKeyToInterDomain"), 0);
        // Removes the record so that the next state has to create its own and can't pass on this
        // one.
        manager_->Forget(peer->GetUniqueID());
    }
}

}  // namespace
