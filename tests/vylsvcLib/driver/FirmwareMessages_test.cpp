#include "driver/FirmwareMessages.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/Utils.h"
#include "common/firmware_wire.h"
#include "common/trace_recorder.h"
#include "platform/testing.h"
#include "xlbus/FirmwareCodec.h"

namespace {

namespace xl = sim::xlbus;

// The way the dispatcher gets a message: simulator-encoded wire bytes in a byte array, read by
// SafeArrayToByteArray into host form.
std::vector<BYTE> Received(const xl::Words& payload) {
    auto v = testwire::ByteArrayVariant(xl::Encode(payload));
    return SafeArrayToByteArray(*v);
}

template <class T>
std::shared_ptr<T> Receive(const xl::Words& payload) {
    return GetBufStruct<T>(Received(payload));
}

std::vector<DWORD> Ids(const xl::UniqueId& id) {
    return {id[0], id[1], id[2], id[3]};
}

class FirmwareMessagesTest : public ::testing::Test {
protected:
    void SetUp() override { platform::testing::FreshMachine(); }
};

TEST(LinkToPort, PairsOfLinksShareAPort) {
    EXPECT_EQ(LinkToPort(1), 0u);
    EXPECT_EQ(LinkToPort(2), 0u);
    EXPECT_EQ(LinkToPort(3), 1u);
    EXPECT_EQ(LinkToPort(4), 1u);
    EXPECT_EQ(LinkToPort(7), 3u);
    EXPECT_THROW(LinkToPort(0), std::out_of_range);
}

TEST_F(FirmwareMessagesTest, DriverReadyResponse) {
    xl::DriverReady f;
    f.acceptsUncertified = true;
    f.overrideFirstDepth = true;
    f.romVersion = 4;
    f.ramVersion = 5;
    f.securityLevel = 2;
    auto r = Receive<_DRIVER_READY_RESPONSE>(xl::BuildDriverReadyResponse(f));
    EXPECT_EQ(r->Size(), 12u);
    EXPECT_EQ(r->Code(), DRIVER_READY_RESPONSE_CODE);
    EXPECT_TRUE(r->AcceptsUncertifiedDevices());
    EXPECT_FALSE(r->AllowDockAnyDepth());
    EXPECT_TRUE(r->OverrideFirstDepth());
    EXPECT_EQ(r->FwRomVersion(), 4);
    EXPECT_EQ(r->FwRamVersion(), 5);
    EXPECT_EQ(r->SecurityLevel(), 2);
    // Byte positions as the tables give them: byte 4, 5 and 6 of the host form.
    EXPECT_EQ(r->Byte(4), 4);
    EXPECT_EQ(r->Byte(5), 5);
    EXPECT_EQ(r->Byte(6), 2);
    f = {};
    f.allowDockAnyDepth = true;
    r = Receive<_DRIVER_READY_RESPONSE>(xl::BuildDriverReadyResponse(f));
    EXPECT_FALSE(r->AcceptsUncertifiedDevices());
    EXPECT_TRUE(r->AllowDockAnyDepth());
    EXPECT_FALSE(r->OverrideFirstDepth());
}

TEST_F(FirmwareMessagesTest, DeviceCommandResponses) {
    xl::UniqueId id{0x01020304, 0xA0B0C0D0, 0, 0xFFFFFFFF};
    auto approve = Receive<_APPROVE_PCI_CONNECTION_RESPONSE>(xl::BuildDeviceCommandResponse(4, true, id));
    EXPECT_EQ(approve->Code(), APPROVE_PCI_CONNECTION_RESPONSE_CODE);
    EXPECT_TRUE(approve->Error());
    EXPECT_EQ(approve->UniqueId(), Ids(id));
    auto add = Receive<_ADD_DEVICE_AND_KEY_RESPONSE>(xl::BuildDeviceCommandResponse(6, false, id));
    EXPECT_EQ(add->Code(), ADD_DEVICE_AND_KEY_RESPONSE_CODE);
    EXPECT_FALSE(add->Error());
    EXPECT_EQ(add->UniqueId(), Ids(id));

    // Bytes beyond the minimum are carried along.
    auto longer = xl::BuildDeviceCommandResponse(4, false, id);
    longer.push_back(0x99);
    auto r = Receive<_APPROVE_PCI_CONNECTION_RESPONSE>(longer);
    EXPECT_EQ(r->Size(), 28u);
    EXPECT_EQ(r->Dword(5), 0x99u);
}

TEST_F(FirmwareMessagesTest, ChallengeResponseKeepsTheResponseBytesInHostOrder) {
    xl::ChallengeResponse f;
    f.noKey = true;
    f.device = {1, 2, 3, 4};
    for (size_t i = 0; i < 32; ++i) f.response[i] = static_cast<BYTE>(0xC0 + i);
    auto r = Receive<_CHALLENGE_PCI_CONNECTION_RESPONSE>(xl::BuildChallengeResponse(f));
    EXPECT_EQ(r->Size(), 92u);
    EXPECT_FALSE(r->Error());
    EXPECT_TRUE(r->NoKey());
    EXPECT_EQ(r->UniqueId(), Ids(f.device));
    EXPECT_TRUE(std::equal(f.response.begin(), f.response.end(), r->ChallengeResponse().begin()));
}

TEST_F(FirmwareMessagesTest, ApproveInterDomainResponse) {
    auto r = Receive<_APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE>(xl::BuildApproveInterDomainResponse(true, 3));
    EXPECT_EQ(r->Code(), APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE_CODE);
    EXPECT_TRUE(r->Error());
    EXPECT_EQ(r->Link(), 3u);
    EXPECT_EQ(r->Port(), 1u);
}

TEST_F(FirmwareMessagesTest, DeviceConnectedNotificationFieldsAndNames) {
    xl::DeviceConnected f;
    f.certified = true;
    f.power = 2;
    f.securityLevel = 2;
    f.dock = true;
    f.device = {0x11, 0x22, 0x33, 0x44};
    f.route0 = 0xAB;
    f.route1 = 0xCD;
    f.link = 3;
    f.depth = 2;
    f.rejected = true;
    f.vendor = "Kelvo Corp";  // 10 characters: a record of 12 bytes
    f.model = "Dock X";
    auto n = Receive<_DEVICE_CONNECTED_NOTIFICATION>(xl::BuildDeviceConnected(f));
    EXPECT_EQ(n->Code(), DEVICE_CONNECTED_NOTIFICATION_CODE);
    EXPECT_TRUE(n->Certified());
    EXPECT_EQ(n->DevicePower(), 2u);
    EXPECT_EQ(n->SecurityLevel(), 2u);
    EXPECT_TRUE(n->DockDevice());
    EXPECT_FALSE(n->FirstDepthDevice());
    EXPECT_EQ(n->UniqueId(), Ids(f.device));
    EXPECT_EQ(n->RouteByte0(), 0xAB);
    EXPECT_EQ(n->RouteByte1(), 0xCD);
    EXPECT_EQ(n->Link(), 3u);
    EXPECT_EQ(n->Port(), 1u);
    EXPECT_EQ(n->Depth(), 2u);
    EXPECT_FALSE(n->AlreadyNotified());
    EXPECT_TRUE(n->RejectedByFirmware());
    EXPECT_EQ(n->VendorName(), "Kelvo Corp");
    EXPECT_EQ(n->VendorNameType(), 1);
    // With a vendor record of 12 bytes the model record starts at byte 36.
    EXPECT_EQ(n->Byte(36), 8);
    EXPECT_EQ(n->ModelName(), "Dock X");
    EXPECT_EQ(n->ModelNameType(), 2);

    f.vendor.clear();
    f.model = "M";
    f.vendorType = 2;
    f.modelType = 1;  // wrong types are the endpoint device's to refuse, not the structure's
    n = Receive<_DEVICE_CONNECTED_NOTIFICATION>(xl::BuildDeviceConnected(f));
    EXPECT_EQ(n->VendorName(), "");
    EXPECT_EQ(n->ModelName(), "M");
    EXPECT_EQ(n->VendorNameType(), 2);
}

TEST_F(FirmwareMessagesTest, DisconnectAndInterDomainNotifications) {
    auto d = Receive<_DEVICE_DISCONNECTED_NOTIFICATION>(xl::BuildDeviceDisconnected(2, 5));
    EXPECT_EQ(d->Code(), DEVICE_DISCONNECTED_NOTIFICATION_CODE);
    EXPECT_EQ(d->Link(), 2u);
    EXPECT_EQ(d->Port(), 0u);
    EXPECT_EQ(d->Depth(), 5u);

    xl::InterDomainConnected f;
    f.link = 4;
    f.pathBuilt = true;
    f.depth = 1;
    f.peer = {0xA, 0xB, 0xC, 0xD};
    f.local = {1, 2, 3, 4};
    f.route = {0x0201, 0x80000000};
    f.peerLink = 5;
    auto c = Receive<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(xl::BuildInterDomainConnected(f));
    EXPECT_EQ(c->Size(), 60u);
    EXPECT_EQ(c->Code(), INTER_DOMAIN_CONNECTED_NOTIFICATION_CODE);
    EXPECT_EQ(c->Link(), 4u);
    EXPECT_EQ(c->Port(), 1u);
    EXPECT_TRUE(c->PathAlreadyBuilt());
    EXPECT_EQ(c->Depth(), 1u);
    EXPECT_EQ(c->UniqueId(), Ids(f.peer));
    EXPECT_EQ(c->LocalUniqueId(), Ids(f.local));
    EXPECT_EQ(c->RouteWords(), (std::array<DWORD, 2>{0x0201, 0x80000000}));
    EXPECT_EQ(c->Route(), 0x8000000000000201ull);
    EXPECT_EQ(c->PeerLink(), 5u);
    EXPECT_EQ(c->PeerPort(), 2u);

    auto g = Receive<_INTER_DOMAIN_DISCONNECTED_NOTIFICATION>(xl::BuildInterDomainDisconnected(7));
    EXPECT_EQ(g->Code(), INTER_DOMAIN_DISCONNECTED_NOTIFICATION_CODE);
    EXPECT_EQ(g->Link(), 7u);
    EXPECT_EQ(g->Port(), 3u);
}

TEST_F(FirmwareMessagesTest, ReadConfigurationRegistersResponse) {
    std::uint32_t address = 0x4F | 1u << 13 | 5u << 19 | 1u << 25 | 1u << 27;
    auto r = Receive<_READ_CONFIGURATION_REGISTERS_RESPONSE>(
        xl::BuildReadConfigurationResponse(0, address, 0x12345678));
    EXPECT_EQ(r->Route(), 0u);
    EXPECT_EQ(r->AddressWord(), address);
    EXPECT_EQ(r->RegisterOffset(), 0x4Fu);
    EXPECT_EQ(r->Data(), 0x12345678u);
}

TEST_F(FirmwareMessagesTest, XDomainPackets) {
    xl::XDomainHeader h{0x0000000300000001ull, 2, 0};
    xl::UniqueId src{1, 2, 3, 4}, dst{5, 6, 7, 8};

    auto req = Receive<_XDOMAIN_PROPERTIES_READ_REQUEST>(xl::BuildXdReadRequest(h, src, dst, 45));
    EXPECT_EQ(req->Size(), 72u);
    EXPECT_EQ(req->Route(), h.route);
    EXPECT_EQ(req->LengthField(), 14u);
    EXPECT_EQ(req->SequenceNumber(), 2u);
    EXPECT_EQ(req->ProtocolUuid(), XDOMAIN_PROTOCOL_UUID);
    EXPECT_EQ(req->PacketType(), XDOMAIN_PROPERTIES_READ_REQUEST_TYPE);
    EXPECT_EQ(req->SourceId(), Ids(src));
    EXPECT_EQ(req->DestinationId(), Ids(dst));
    EXPECT_EQ(req->Offset(), 45u);

    xl::Words data = {0xAABBCCDD, 0x11223344, 7};
    auto resp =
        Receive<_XDOMAIN_PROPERTIES_READ_RESPONSE>(xl::BuildXdReadResponse(h, src, dst, 45, 57, 9, data));
    EXPECT_EQ(resp->Size(), 76u + 12u);
    EXPECT_EQ(resp->LengthField(), 18u);
    EXPECT_EQ(resp->PacketType(), XDOMAIN_PROPERTIES_READ_RESPONSE_TYPE);
    EXPECT_EQ(resp->Offset(), 45u);
    EXPECT_EQ(resp->TotalWords(), 57u);
    EXPECT_EQ(resp->Generation(), 9u);
    ASSERT_EQ(resp->DataWords(), 3u);
    ASSERT_EQ(resp->Data().size(), 12u);
    EXPECT_EQ(firmware::ReadDword(resp->Data().data()), 0xAABBCCDDu);
    EXPECT_EQ(firmware::ReadDword(resp->Data().data() + 8), 7u);
    auto empty =
        Receive<_XDOMAIN_PROPERTIES_READ_RESPONSE>(xl::BuildXdReadResponse(h, src, dst, 57, 57, 9, {}));
    EXPECT_EQ(empty->DataWords(), 0u);
    EXPECT_TRUE(empty->Data().empty());

    auto changed = Receive<_XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION>(xl::BuildXdChangedNotification(h, src));
    EXPECT_EQ(changed->Size(), 52u);
    EXPECT_EQ(changed->SourceId(), Ids(src));
    auto changedResp = Receive<_XDOMAIN_PROPERTIES_CHANGED_RESPONSE>(xl::BuildXdChangedResponse(h));
    EXPECT_EQ(changedResp->Size(), 36u);
    EXPECT_EQ(changedResp->SequenceNumber(), 2u);
    auto err = Receive<_XDOMAIN_ERROR_RESPONSE>(xl::BuildXdErrorResponse(h, XDOMAIN_ERROR_NOT_READY));
    EXPECT_EQ(err->Size(), 40u);
    EXPECT_EQ(err->ErrorCode(), XDOMAIN_ERROR_NOT_READY);

    xl::Block32 key{};
    key[0] = 1, key[1] = 2, key[2] = 3, key[3] = 4, key[31] = 0xEE;
    auto auth = Receive<P2PMessages::_XDOMAIN_AUTHENTICATION>(xl::BuildXdAuthentication(h, src, dst, 2, key));
    EXPECT_EQ(auth->Size(), 108u);
    EXPECT_EQ(auth->PacketType(), XDOMAIN_AUTHENTICATION_TYPE);
    EXPECT_EQ(auth->Kind(), XDOMAIN_AUTHENTICATION_CHALLENGE_RESPONSE);
    EXPECT_EQ(auth->SourceId(), Ids(src));
    EXPECT_EQ(auth->DestinationId(), Ids(dst));
    EXPECT_TRUE(std::equal(key.begin(), key.end(), auth->Payload().begin()));
}

// Host-form bytes of `words` (no wire round trip), for the malformed cases the simulator's
// builders cannot produce.
std::vector<BYTE> Host(std::vector<DWORD> words) {
    std::vector<BYTE> out(4 * words.size());
    for (size_t i = 0; i < words.size(); ++i) firmware::WriteDword(out.data() + 4 * i, words[i]);
    return out;
}

std::vector<BYTE> DeviceConnectedBytes(std::vector<BYTE> records, size_t padTo) {
    std::vector<BYTE> m = Host({3, 1, 2, 3, 4, 1u << 16 | 1u << 20});
    m.insert(m.end(), records.begin(), records.end());
    while (m.size() < padTo - 4) m.push_back(0);
    m.insert(m.end(), 4, 0);  // checksum word
    return m;
}

template <class T>
void ExpectRejected(const std::vector<BYTE>& message, const std::string& what) {
    TraceRecorder rec;
    try {
        GetBufStruct<T>(message);
        ADD_FAILURE() << T::kName << " accepted: " << what;
    } catch (const std::invalid_argument& e) {
        std::string text = e.what();
        EXPECT_NE(text.find(T::kName), std::string::npos) << text;
        EXPECT_NE(text.find(std::to_string(message.size()) + " bytes"), std::string::npos) << text;
        EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "Utils", "GetBufStruct", "GetBufStruct failed: " + text))
            << rec.Dump();
    }
}

TEST_F(FirmwareMessagesTest, ShortMessagesAreRejectedWithTheirNameAndLength) {
    ExpectRejected<_DRIVER_READY_RESPONSE>(std::vector<BYTE>(8, 3), "8 bytes");
    ExpectRejected<_APPROVE_PCI_CONNECTION_RESPONSE>(std::vector<BYTE>(20, 4), "20 bytes");
    ExpectRejected<_ADD_DEVICE_AND_KEY_RESPONSE>(std::vector<BYTE>(20, 6), "20 bytes");
    ExpectRejected<_CHALLENGE_PCI_CONNECTION_RESPONSE>(std::vector<BYTE>(88, 5), "88 bytes");
    ExpectRejected<_APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE>(std::vector<BYTE>(8, 0x10), "8 bytes");
    ExpectRejected<_DEVICE_CONNECTED_NOTIFICATION>(std::vector<BYTE>(28, 3), "28 bytes");
    ExpectRejected<_DEVICE_DISCONNECTED_NOTIFICATION>(std::vector<BYTE>(8, 4), "8 bytes");
    ExpectRejected<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(std::vector<BYTE>(56, 6), "56 bytes");
    ExpectRejected<_INTER_DOMAIN_DISCONNECTED_NOTIFICATION>(std::vector<BYTE>(8, 7), "8 bytes");
    ExpectRejected<_READ_CONFIGURATION_REGISTERS_RESPONSE>(std::vector<BYTE>(16), "16 bytes");
    ExpectRejected<_XDOMAIN_PROPERTIES_READ_REQUEST>(std::vector<BYTE>(68), "68 bytes");
    ExpectRejected<_XDOMAIN_PROPERTIES_READ_RESPONSE>(std::vector<BYTE>(72), "72 bytes");
    ExpectRejected<_XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION>(std::vector<BYTE>(48), "48 bytes");
    ExpectRejected<_XDOMAIN_PROPERTIES_CHANGED_RESPONSE>(std::vector<BYTE>(32), "32 bytes");
    ExpectRejected<_XDOMAIN_ERROR_RESPONSE>(std::vector<BYTE>(36), "36 bytes");
    ExpectRejected<P2PMessages::_XDOMAIN_AUTHENTICATION>(std::vector<BYTE>(104), "104 bytes");
    ExpectRejected<_DRIVER_READY_RESPONSE>({}, "empty");
}

TEST_F(FirmwareMessagesTest, NameRecordsMustBeValidAndInsideTheMessage) {
    // Accepted: the smallest valid records, ending right before the checksum word.
    EXPECT_NO_THROW(GetBufStruct<_DEVICE_CONNECTED_NOTIFICATION>(DeviceConnectedBytes({2, 1, 2, 2}, 32)));
    EXPECT_NO_THROW(
        GetBufStruct<_DEVICE_CONNECTED_NOTIFICATION>(DeviceConnectedBytes({3, 1, 'a', 3, 2, 'b'}, 36)));
    struct Case {
        std::vector<BYTE> records;
        size_t length;
        const char* what;
    } cases[] = {
        {{1, 1, 2, 2}, 32, "vendor length 1"},
        {{0, 1, 2, 2}, 32, "vendor length 0"},
        {{200, 1}, 232, "vendor length 200"},
        {{128, 1}, 160, "vendor length 128"},
        {{6, 1, 'a', 'b', 'c', 'd'}, 32, "model header in the checksum word"},
        {{2, 1, 6, 2, 'x', 'y'}, 32, "model record ends inside the checksum word"},
        {{2, 1, 1, 2}, 32, "model length 1"},
        {{2, 1, 0, 2}, 32, "model length 0"},
        {{2, 1, 130, 2}, 200, "model length 130"},
    };
    for (const auto& c : cases)
        ExpectRejected<_DEVICE_CONNECTED_NOTIFICATION>(DeviceConnectedBytes(c.records, c.length), c.what);
}

TEST_F(FirmwareMessagesTest, LinkZeroAndDepthZeroAreRejected) {
    xl::DeviceConnected dc;
    dc.vendor = "v";
    dc.model = "m";
    dc.link = 0;
    ExpectRejected<_DEVICE_CONNECTED_NOTIFICATION>(Received(xl::BuildDeviceConnected(dc)), "link 0");
    dc.link = 1;
    dc.depth = 0;
    ExpectRejected<_DEVICE_CONNECTED_NOTIFICATION>(Received(xl::BuildDeviceConnected(dc)), "depth 0");
    ExpectRejected<_DEVICE_DISCONNECTED_NOTIFICATION>(Received(xl::BuildDeviceDisconnected(0, 1)), "link 0");
    ExpectRejected<_DEVICE_DISCONNECTED_NOTIFICATION>(Received(xl::BuildDeviceDisconnected(1, 0)), "depth 0");
    ExpectRejected<_APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE>(
        Received(xl::BuildApproveInterDomainResponse(false, 0)), "link 0");
    ExpectRejected<_INTER_DOMAIN_DISCONNECTED_NOTIFICATION>(Received(xl::BuildInterDomainDisconnected(0)),
                                                            "link 0");
    xl::InterDomainConnected ic;
    ic.link = 0;
    ExpectRejected<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(Received(xl::BuildInterDomainConnected(ic)),
                                                         "link 0");
    ic.link = 1;
    ic.peerLink = 0;
    ExpectRejected<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(Received(xl::BuildInterDomainConnected(ic)),
                                                         "peer link 0");
    // An inter-domain peer at depth 0 is not refused: only device notifications carry a device depth.
    ic.peerLink = 1;
    ic.depth = 0;
    EXPECT_NO_THROW(
        GetBufStruct<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(Received(xl::BuildInterDomainConnected(ic))));
}

TEST_F(FirmwareMessagesTest, ReadResponseLengthFieldMustCoverItsData) {
    xl::XDomainHeader h{};
    xl::UniqueId id{};
    auto good = Received(xl::BuildXdReadResponse(h, id, id, 0, 3, 1, {1, 2, 3}));
    EXPECT_NO_THROW(GetBufStruct<_XDOMAIN_PROPERTIES_READ_RESPONSE>(good));

    auto withLength = [&](unsigned lengthField) {
        auto m = good;
        DWORD w2 = firmware::ReadDword(m.data() + 8);
        firmware::WriteDword(m.data() + 8, (w2 & ~0x3Fu) | lengthField);
        return m;
    };
    ExpectRejected<_XDOMAIN_PROPERTIES_READ_RESPONSE>(withLength(14), "length field 14");
    ExpectRejected<_XDOMAIN_PROPERTIES_READ_RESPONSE>(withLength(0), "length field 0");
    ExpectRejected<_XDOMAIN_PROPERTIES_READ_RESPONSE>(withLength(19), "announces one word too many");
    ExpectRejected<_XDOMAIN_PROPERTIES_READ_RESPONSE>(withLength(63), "announces 48 words");
    // Announcing fewer words than the message holds is fine; the rest is padding.
    auto fewer = GetBufStruct<_XDOMAIN_PROPERTIES_READ_RESPONSE>(withLength(16));
    EXPECT_EQ(fewer->DataWords(), 1u);
}

TEST_F(FirmwareMessagesTest, StructureOwnsACopyAndIsReadOnlyShared) {
    auto message = Received(xl::BuildDeviceDisconnected(3, 2));
    auto s = GetBufStruct<_DEVICE_DISCONNECTED_NOTIFICATION>(message);
    std::fill(message.begin(), message.end(), 0);
    EXPECT_EQ(s->Link(), 3u);
    EXPECT_EQ(s->Size(), 12u);
    EXPECT_THROW(s->Dword(3), std::out_of_range);
    EXPECT_THROW(s->Byte(12), std::out_of_range);
    static_assert(!std::is_copy_constructible_v<_DEVICE_DISCONNECTED_NOTIFICATION>);
}

}  // namespace
