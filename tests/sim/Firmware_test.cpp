#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "xlbus/Firmware.h"

namespace {

using namespace sim::xlbus;

// Collects what the firmware sends to the host, decoded to payload words.
struct Host {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, Words>> messages;
    Firmware::HostSink Sink() {
        return [this](const WireMessage& m) {
            DecodedWire d = DecodeWire(m.wire);
            ASSERT_TRUE(d.ok) << d.error;
            std::lock_guard<std::mutex> lock(mutex);
            messages.emplace_back(m.pdf, d.payload);
        };
    }
    std::pair<std::uint32_t, Words> Last() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.back();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
};

Words Command(std::uint8_t code, const UniqueId& id, std::uint16_t route, const Block32* block = nullptr) {
    Words w(block ? 14 : 6, 0);
    w[0] = code;
    for (int i = 0; i < 4; ++i) w[1 + i] = id[i];
    w[5] = route;
    if (block) PutBlock(w, 6, *block);
    return w;
}

std::uint16_t RouteOf(const Words& connected) { return static_cast<std::uint16_t>(connected[5] & 0xFFFF); }

TEST(SimFirmware, ReadyPlugApproveAndTunnel) {
    Host host;
    Firmware fw(L"ctrl0", FirmwareSettings{}, host.Sink());
    fw.Start();
    DeviceSpec dev;
    dev.id = {1, 2, 3, 4};
    ASSERT_EQ(fw.Plug(0, dev), 1u);
    ASSERT_TRUE(fw.WaitIdle());
    ASSERT_EQ(host.Count(), 2u);
    auto [pdf, connected] = host.Last();
    EXPECT_EQ(pdf, kPdfFwToSwNotification);
    EXPECT_EQ(connected[0] & 0xFF, 3u);
    EXPECT_EQ((connected[5] >> 16) & 7, 1u);   // link 1: port 0
    EXPECT_EQ((connected[5] >> 20) & 15, 1u);  // depth 1

    fw.Receive(kPdfSwToFwCommand, Encode(Command(4, dev.id, RouteOf(connected))));
    ASSERT_TRUE(fw.WaitIdle());
    auto [rpdf, response] = host.Last();
    EXPECT_EQ(rpdf, kPdfFwToSwResponse);
    EXPECT_EQ(response[0] & 0x1FF, 4u);  // code 4, no error flag
    EXPECT_EQ(response[1], 1u);
    EXPECT_TRUE(fw.IsTunneled(0, 1));
    EXPECT_TRUE(fw.Violations().empty());
}

TEST(SimFirmware, ChallengeIsAnsweredWithTheStoredKey) {
    Host host;
    Firmware fw(L"ctrl0", FirmwareSettings{}, host.Sink());
    DeviceSpec dev;
    dev.id = {9, 9, 9, 9};
    Block32 key{};
    key.fill(0x5A);
    dev.key = key;
    fw.Plug(1, dev);
    ASSERT_TRUE(fw.WaitIdle());
    std::uint16_t route = RouteOf(host.Last().second);
    Block32 challenge{};
    for (int i = 0; i < 32; ++i) challenge[i] = static_cast<std::uint8_t>(i);
    fw.Receive(kPdfSwToFwCommand, Encode(Command(5, dev.id, route, &challenge)));
    ASSERT_TRUE(fw.WaitIdle());
    Words r = host.Last().second;
    EXPECT_EQ(r[0] & 0x3FF, 5u);  // no error, key present
    Block32 expected{};
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), 32, challenge.data(), 32, expected.data(), &len);
    EXPECT_EQ(GetBlock(r, 14), expected);

    DeviceSpec keyless;
    keyless.id = {7, 7, 7, 7};
    fw.Plug(1, keyless);
    ASSERT_TRUE(fw.WaitIdle());
    fw.Receive(kPdfSwToFwCommand, Encode(Command(5, keyless.id, RouteOf(host.Last().second), &challenge)));
    ASSERT_TRUE(fw.WaitIdle());
    EXPECT_NE(host.Last().second[0] & 0x200, 0u);  // the device holds no key
}

TEST(SimFirmware, MalformedMessagesAreViolations) {
    Host host;
    Firmware fw(L"ctrl0", FirmwareSettings{}, host.Sink());
    Bytes good = Encode(Command(4, {1, 1, 1, 1}, 0));
    Bytes badCrc = good;
    badCrc[good.size() - 1] = static_cast<std::uint8_t>(good[good.size() - 1] ^ 1);
    Bytes hostOrder = good;  // words not turned to big-endian
    for (size_t i = 0; i + 4 <= hostOrder.size() - 4; i += 4) std::swap(hostOrder[i], hostOrder[i + 3]);
    Bytes odd(good.begin(), good.end() - 2);
    fw.Receive(kPdfSwToFwCommand, badCrc);
    fw.Receive(kPdfSwToFwCommand, hostOrder);
    fw.Receive(kPdfSwToFwCommand, odd);
    fw.Receive(3, good);
    EXPECT_EQ(fw.Violations().size(), 4u);
}

TEST(SimFirmware, MailboxReadsAndWritesTheNvm) {
    Host host;
    FirmwareSettings s;
    Firmware fw(L"ctrl0", s, host.Sink());
    auto addressWord = [&](unsigned offset, unsigned words) {
        return offset | (words << 13) | (s.dmaPort << 19) | (1u << 25) | (1u << 27);
    };
    // Write one word at NVM word 8: data register, then the command register.
    fw.Receive(kPdfWriteConfigurationRegisters, Encode({0, 0, addressWord(0x3F, 1), 0xCAFEF00D}));
    fw.Receive(kPdfWriteConfigurationRegisters, Encode({0, 0, addressWord(0x4F, 1), (8u << 2) | 1u}));
    EXPECT_EQ(fw.NvmWord(8), 0xCAFEF00Du);
    // Read it back: command, then the data register.
    fw.Receive(kPdfWriteConfigurationRegisters, Encode({0, 0, addressWord(0x4F, 1), (2u << 28) | (8u << 2) | (1u << 24) | 1u}));
    fw.Receive(kPdfReadConfigurationRegisters, Encode({0, 0, addressWord(0x3F, 1)}));
    ASSERT_TRUE(fw.WaitIdle());
    auto [pdf, words] = host.Last();
    EXPECT_EQ(pdf, kPdfReadConfigurationRegisters);
    EXPECT_EQ(words[2] & 0x1FFF, 0x3Fu);
    EXPECT_EQ(words[3], 0xCAFEF00Du);
    EXPECT_TRUE(fw.Violations().empty());
}

TEST(SimFirmware, ResumeReportsSavedDevicesAsAlreadyNotified) {
    Host host;
    Firmware fw(L"ctrl0", FirmwareSettings{}, host.Sink());
    DeviceSpec a, b;
    a.id = {1, 0, 0, 1};
    b.id = {2, 0, 0, 2};
    fw.Plug(0, a);
    fw.Plug(0, b);
    ASSERT_TRUE(fw.WaitIdle());
    fw.Receive(kPdfSwToFwCommand, Encode(Command(4, a.id, 0x0101)));
    ASSERT_TRUE(fw.WaitIdle());
    fw.Mailbox(5);  // save the approved devices
    fw.Suspend();
    fw.Resume();
    ASSERT_TRUE(fw.WaitIdle());
    std::vector<Words> connected;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        for (size_t i = host.messages.size() - 2; i < host.messages.size(); ++i) connected.push_back(host.messages[i].second);
    }
    EXPECT_NE(connected[0][5] & (1u << 24), 0u);  // a was approved and saved
    EXPECT_EQ(connected[1][5] & (1u << 24), 0u);
    EXPECT_TRUE(fw.IsTunneled(0, 1));
    EXPECT_FALSE(fw.IsTunneled(0, 2));
}

TEST(SimFirmware, PolicyRejectsUncertifiedAndDeepDocks) {
    Host host;
    FirmwareSettings s;
    s.acceptsUncertified = false;
    Firmware fw(L"ctrl0", s, host.Sink());
    DeviceSpec uncertified;
    uncertified.certified = false;
    DeviceSpec dock;
    dock.dock = true;
    fw.Plug(0, DeviceSpec{});
    fw.Plug(0, uncertified);
    fw.Plug(0, dock);
    ASSERT_TRUE(fw.WaitIdle());
    std::lock_guard<std::mutex> lock(host.mutex);
    ASSERT_EQ(host.messages.size(), 3u);
    EXPECT_EQ(host.messages[0].second[5] & (1u << 25), 0u);
    EXPECT_NE(host.messages[1].second[5] & (1u << 25), 0u);
    EXPECT_NE(host.messages[2].second[5] & (1u << 25), 0u);
}

}  // namespace
