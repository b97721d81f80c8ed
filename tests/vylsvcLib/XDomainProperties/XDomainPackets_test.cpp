#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "keys/CryptUtl.h"
#include "keys/DeviceKey.h"
#include "driver/FirmwareMessages.h"
#include "driver/WindowsControllerCommandSender.h"
#include "XDomainProperties/XDomainPackets.h"
#include "XDomainProperties/XDomainProperties.h"
#include "common/trace_recorder.h"
#include "platform/testing.h"
#include "fakes/FakeDevices.h"

namespace {

// The command sender with its firmware writes captured instead of sent.
class CapturingSender : public WindowsControllerCommandSender {
public:
    CapturingSender() : WindowsControllerCommandSender(std::vector<SinkCreator>{}) {}

    struct Sent {
        std::vector<std::uint32_t> words;
        std::uint32_t length = 0, pdf = 0;
    };
    void SendMessageToFW(const std::vector<std::uint32_t>& message, std::uint32_t length,
                         std::uint32_t pdf) override {
        sent.push_back({message, length, pdf});
        if (fail) throw std::runtime_error("driver write refused");
    }

    std::vector<Sent> sent;
    bool fail = false;
};

const UniqueID kRemote{0xA1, 0xA2, 0xA3, 0xA4};
const UniqueID kLocal{0xB1, 0xB2, 0xB3, 0xB4};
constexpr std::uint64_t kRoute = 0x1122334455667788ull;

class XDomainPacketsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        trace = std::make_unique<TraceRecorder>();
    }
    void TearDown() override { trace.reset(); }

    void ExpectHeader(const std::vector<std::uint32_t>& w, std::size_t words, std::uint32_t length,
                      std::uint32_t type) {
        ASSERT_EQ(w.size(), words);
        // Word 0 the low half of the route (notification dword 10), word 1 the high half.
        EXPECT_EQ(w[0], 0x55667788u);
        EXPECT_EQ(w[1], 0x11223344u);
        EXPECT_EQ(w[2], length);
        EXPECT_EQ(std::vector<std::uint32_t>(w.begin() + 3, w.begin() + 7),
                  std::vector<std::uint32_t>(std::begin(XDomainPackets::kProtocolUuid),
                                             std::end(XDomainPackets::kProtocolUuid)));
        EXPECT_EQ(w[7], type);
        EXPECT_EQ(w.back(), 0u);  // the checksum slot
    }
    static UniqueID Slice(const std::vector<std::uint32_t>& w, std::size_t first, std::size_t n) {
        return UniqueID(std::vector<std::uint32_t>(w.begin() + static_cast<std::ptrdiff_t>(first),
                                                   w.begin() + static_cast<std::ptrdiff_t>(first + n)));
    }

    FakeP2PDevice peer{kRemote, kLocal, kRoute};
    CapturingSender sender;
    std::unique_ptr<TraceRecorder> trace;
};

TEST_F(XDomainPacketsTest, RequestNotificationAndResponseLayouts) {
    const auto request = BuildPropertiesReadRequest(peer);
    ExpectHeader(request, 18, 14, 3);
    EXPECT_EQ(Slice(request, 8, 4), kLocal);
    EXPECT_EQ(Slice(request, 12, 4), kRemote);
    EXPECT_EQ(request[16], 0u);

    const auto notification = BuildPropertiesChangedNotification(peer);
    ExpectHeader(notification, 13, 9, 5);
    EXPECT_EQ(Slice(notification, 8, 4), kLocal);

    auto response = BuildPropertiesChangedResponse(peer);
    ExpectHeader(response, 9, 5, 6);
    SetXDomainSequenceNumber(response, 2);
    EXPECT_EQ(response[2], 5u | 2u << 27);

    sender.SendPropertiesChangeNotification(peer);
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].length, 52u);
    EXPECT_EQ(sender.sent[0].pdf, 6u);
    EXPECT_TRUE(trace->HasText("Sending properties change notification to other peer"));
}

TEST_F(XDomainPacketsTest, ReadResponseChunks) {
    peer.GetLocalProperties().GetEntryForUpdate("deviceid");  // generation 1
    const std::vector<std::uint8_t> block = peer.GetLocalProperties().WriteToBuffer();
    ASSERT_EQ(block.size(), 228u);
    struct Case {
        std::uint32_t offset;
        std::size_t dataBytes;
        unsigned lengthField;
    };
    for (const Case& c : {Case{0, 180, 60}, Case{45, 48, 27}, Case{57, 0, 15}, Case{0xFFFF, 0, 15}}) {
        SCOPED_TRACE(c.offset);
        const std::vector<std::uint8_t> bytes = sender.BuildReadPropertiesResponse(peer, c.offset, 3);
        ASSERT_EQ(bytes.size(), 76 + c.dataBytes);
        auto parsed = GetBufStruct<_XDOMAIN_PROPERTIES_READ_RESPONSE>(bytes);
        EXPECT_EQ(parsed->LengthField(), c.lengthField);
        EXPECT_EQ(parsed->SequenceNumber(), 3u);
        EXPECT_EQ(parsed->PacketType(), 4u);
        EXPECT_EQ(parsed->Dword(16), 57u << 16 | c.offset);
        EXPECT_EQ(parsed->Generation(), 1u);
        EXPECT_EQ(UniqueID(parsed->SourceId()), kLocal);
        EXPECT_EQ(UniqueID(parsed->DestinationId()), kRemote);
        const auto data = parsed->Data();
        ASSERT_EQ(data.size(), c.dataBytes);
        if (!data.empty()) {
            EXPECT_EQ(std::memcmp(data.data(), block.data() + 4 * c.offset, data.size()), 0);
        }
        EXPECT_EQ(parsed->Dword(bytes.size() / 4 - 1), 0u);
    }

    sender.SendReadPropertiesResponse(peer, 45, 1);
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].length, 124u);
    EXPECT_EQ(sender.sent[0].words.size(), 31u);
    EXPECT_EQ(sender.sent[0].pdf, 7u);
    EXPECT_TRUE(trace->HasText("XDomainProperties: Sending Response with offset 45"));
}

TEST_F(XDomainPacketsTest, ReadResponseRefusesABlockWhoseTotalDoesNotFitSixteenBits) {
    // Every entry fits its 16-bit length; the block as a whole fits the total only up to 0xFFFF.
    auto& local = peer.GetLocalProperties();
    const std::uint32_t base = XDomainProperties::Properties::CountWords(local.GetRoot()) + 2;
    const std::uint32_t fill = 0xFFFFu - base - 4;  // one 'd' entry: 4 words and its data
    XDomainProperties::Properties::SetData(local.GetEntry("pad"), std::vector<std::uint32_t>(fill, 1));
    const auto bytes = sender.BuildReadPropertiesResponse(peer, 0, 0);
    EXPECT_EQ(GetBufStruct<_XDOMAIN_PROPERTIES_READ_RESPONSE>(bytes)->Dword(16), 0xFFFFu << 16);
    XDomainProperties::Properties::SetData(local.GetEntry("pad"), std::vector<std::uint32_t>(fill + 1, 1));
    EXPECT_THROW(sender.BuildReadPropertiesResponse(peer, 0, 0), std::length_error);
}

TEST_F(XDomainPacketsTest, AuthenticationPackets) {
    SecureBuffer raw(32);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<BYTE>(0xC0 + i);
    const DeviceKey key(raw);

    sender.SendKeyToInterDomain(peer, key);
    sender.SendChallengeRequestToInterDomain(peer);
    std::vector<std::uint8_t> answer(32, 0x5A);
    answer[0] = 1;
    sender.SendChallengeResponseToInterDomain(peer, answer);
    ASSERT_EQ(sender.sent.size(), 3u);

    const std::uint32_t kinds[] = {0, 1, 2}, pdfs[] = {6, 6, 7};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ExpectHeader(sender.sent[i].words, 27, 23, 19);
        EXPECT_EQ(sender.sent[i].length, 108u);
        EXPECT_EQ(sender.sent[i].pdf, pdfs[i]);
        EXPECT_EQ(Slice(sender.sent[i].words, 8, 4), kLocal);
        EXPECT_EQ(Slice(sender.sent[i].words, 12, 4), kRemote);
        EXPECT_EQ(sender.sent[i].words[16], kinds[i]);
    }
    // Bytes in memory order: word 18 + k holds bytes 4k..4k+3, little-endian.
    EXPECT_EQ(sender.sent[0].words[18], 0xC3C2C1C0u);
    EXPECT_EQ(sender.sent[0].words[25], 0xDFDEDDDCu);
    const std::vector<std::uint8_t> challenge = peer.GetChallenge();
    ASSERT_EQ(challenge.size(), 32u);
    EXPECT_EQ(sender.sent[1].words[18], firmware::ReadDword(challenge.data()));
    EXPECT_EQ(sender.sent[1].words[25], firmware::ReadDword(challenge.data() + 28));
    EXPECT_EQ(sender.sent[2].words[18], 0x5A5A5A01u);
    for (const char* text : {"Sending key to inter domain", "Sending challenge to inter domain",
                             "Sending challenge response to inter domain"})
        EXPECT_TRUE(trace->HasText(text)) << text;

    // The payload helper wipes exactly the 32 bytes.
    std::vector<std::uint32_t> packet = sender.sent[0].words;
    WipeAuthenticationPayload(packet);
    EXPECT_EQ(Slice(packet, 18, 8), UniqueID(std::vector<std::uint32_t>(8, 0)));
    EXPECT_EQ(packet[16], 0u);
    EXPECT_EQ(packet[7], 19u);

    try {
        BuildAuthenticationPacket(peer, 3, answer);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Unknown message code");
    }
    EXPECT_THROW(sender.SendChallengeResponseToInterDomain(peer, std::vector<std::uint8_t>(31)),
                 std::invalid_argument);
}

TEST_F(XDomainPacketsTest, FailedSendsAreLoggedAndRethrown) {
    sender.fail = true;
    SecureBuffer raw(32, 0x77);
    const DeviceKey key(raw);
    EXPECT_THROW(sender.SendKeyToInterDomain(peer, key), std::runtime_error);
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_ERROR, "WindowsControllerCommandSender",
                           "WindowsControllerCommandSender::SendKeyToInterDomain",
                           "Exception : driver write refused"))
        << trace->Dump();
    EXPECT_THROW(sender.SendPropertiesChangeNotification(peer), std::runtime_error);
    EXPECT_TRUE(trace->HasText("Exception: driver write refused"));
    EXPECT_THROW(sender.SendReadPropertiesResponse(peer, 0, 0), std::runtime_error);
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_ERROR, "WindowsControllerCommandSender",
                           "WindowsControllerCommandSender::SendReadPropertiesResponse",
                           "driver write refused"));
    // A key that cannot be unprotected is never sent.
    sender.sent.clear();
    EXPECT_THROW(sender.SendKeyToInterDomain(peer, DeviceKey(std::vector<BYTE>(40, 1))), std::exception);
    EXPECT_TRUE(sender.sent.empty());
    // No log line carries key bytes.
    for (const auto& line : trace->Lines()) EXPECT_EQ(line.text.find("wwww"), std::string::npos);
}

}  // namespace
