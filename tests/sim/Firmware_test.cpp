/*
 * Plays the host against the simulated controller firmware and checks what it sends back, what
 * state it keeps and which protocol errors it records. The firmware hands its messages to the sink
 * of a Host, which decodes each one and appends its PDF and payload words to a list. Tests send
 * encoded commands, register writes or peer packets through Receive, or call the simulator's own
 * controls such as Plug and ConnectPeer. WaitIdle has to return before the list is read, because
 * answers may still be on their way when a call returns. Each Host is declared ahead of its
 * Firmware, so the sink's target outlives the object that calls it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "peer/PeerComputer.h"
#include "xlbus/Firmware.h"

namespace {

using namespace sim::xlbus;

// Collects what the firmware sends to the host, decoded to payload words.
struct Host {
    // Guards the message list, since the sink may run on another thread than the test. It is not
    // recursive: a test that holds it must read the list directly, because Last or Count would
    // lock it again.
    std::mutex mutex;
    // PDF and payload words in order of arrival. Entries are only appended, so a Count taken
    // earlier marks where the later messages begin.
    std::vector<std::pair<std::uint32_t, Words>> messages;
    Firmware::HostSink Sink() {
        // The lambda keeps a pointer to this Host. The ASSERT inside leaves only the lambda, so a
        // message that fails to decode marks the test as failed and is not stored.
        return [this](const WireMessage& m) {
            DecodedWire d = DecodeWire(m.wire);
            ASSERT_TRUE(d.ok) << d.error;
            std::lock_guard<std::mutex> lock(mutex);
            messages.emplace_back(m.pdf, d.payload);
        };
    }
    // Returns a copy, so the caller can keep it while more messages arrive. At least one message
    // must have come in, because back() on an empty vector is undefined.
    std::pair<std::uint32_t, Words> Last() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.back();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
};

// Builds a command's payload: the code in word 0, the device id in words 1 to 4, the route in word
// 5 and, when a block is given, its 32 bytes in words 6 to 13. Code 4 for device {1, 2, 3, 4} on
// route 0x101 becomes the six words {4, 1, 2, 3, 4, 0x101}.
Words Command(std::uint8_t code, const UniqueId& id, std::uint16_t route, const Block32* block = nullptr) {
    Words w(block ? 14 : 6, 0);
    w[0] = code;
    for (int i = 0; i < 4; ++i) w[1 + i] = id[i];
    w[5] = route;
    if (block) PutBlock(w, 6, *block);
    return w;
}

// The address word of one register of the controller's mailbox, at `offset` of its DMA port.
std::uint32_t RegisterAddress(const FirmwareSettings& s, unsigned offset) {
    // The offset has the low 13 bits to itself. It must stay below 0x2000, or it would run into
    // the field that starts at bit 13.
    return offset | (1u << 13) | (s.dmaPort << 19) | (1u << 25) | (1u << 27);
}

void WriteRegister(Firmware& fw, const FirmwareSettings& s, unsigned offset, std::uint32_t value) {
    fw.Receive(kPdfWriteConfigurationRegisters, Encode({0, 0, RegisterAddress(s, offset), value}));
}

// The low half of word 5 is the route that later commands must repeat. The upper half holds the
// link, the depth and flags, so it has to be cut off before the route is used.
std::uint16_t RouteOf(const Words& connected) {
    return static_cast<std::uint16_t>(connected[5] & 0xFFFF);
}

// The tag goes into both identities and the low route word, so peers with different tags can be
// told apart: Peer(7) has id {7, 2, 3, 4}, a host id that ends in 7 and the low route word 0x107.
// The firmware later adds the port's link to the high word 0x4200.
std::shared_ptr<sim::peer::PeerComputer> Peer(std::uint32_t tag) {
    sim::peer::Identity i;
    i.id = {tag, 2, 3, 4};
    i.hostId = {0xB0, 0xB1, 0xB2, tag};
    i.route = {0x100 + tag, 0x4200};
    i.peerLink = 5;
    return std::make_shared<sim::peer::PeerComputer>(i);
}

TEST(SimFirmware, ReadyPlugApproveAndTunnel) {
    Host host;
    Firmware fw(L"ctrl0", FirmwareSettings{}, host.Sink());
    fw.Start();
    DeviceSpec dev;
    dev.id = {1, 2, 3, 4};
    ASSERT_EQ(fw.Plug(0, dev), 1u);
    ASSERT_TRUE(fw.WaitIdle());
    // One message answers Start and the other reports the plugged device.
    ASSERT_EQ(host.Count(), 2u);
    auto [pdf, connected] = host.Last();
    EXPECT_EQ(pdf, kPdfFwToSwNotification);
    // Code 3 is also the code of the driver-ready response, so the PDF checked above is what makes
    // this a device notification.
    EXPECT_EQ(connected[0] & 0xFF, 3u);
    EXPECT_EQ((connected[5] >> 16) & 7, 1u);   // link 1: port 0
    EXPECT_EQ((connected[5] >> 20) & 15, 1u);  // depth 1

    fw.Receive(kPdfSwToFwCommand, Encode(Command(4, dev.id, RouteOf(connected))));
    ASSERT_TRUE(fw.WaitIdle());
    auto [rpdf, response] = host.Last();
    EXPECT_EQ(rpdf, kPdfFwToSwResponse);
    // The mask keeps the code byte and bit 8, the error flag: a refused approval would read 0x104
    // here.
    EXPECT_EQ(response[0] & 0x1FF, 4u);  // code 4, no error flag
    EXPECT_EQ(response[1], 1u);
    EXPECT_TRUE(fw.IsTunneled(0, 1));
    EXPECT_TRUE(fw.Violations().empty());
}

// A command's route must be the device's place: one that names another place of the device, or
// the place of another device, is a violation; a place that is empty is not.
TEST(SimFirmware, CommandsWhoseRouteIsNotTheDevicesAreViolations) {
    // Both devices go on port 0, where the low byte of the route follows the depth: the first sits
    // at 0x101, the second at 0x102, and nothing is at 0x103. The id {9, 9, 9, 9} is never
    // plugged, so the last two cases differ only in whether the place is taken.
    struct Case {
        const char* name;
        UniqueId device;
        std::uint16_t route;
        bool violation;
    } cases[] = {
        {"the device's place", {1, 1, 1, 1}, 0x101, false},
        {"another place of the device", {1, 1, 1, 1}, 0x102, true},
        {"the place of another device", {9, 9, 9, 9}, 0x102, true},
        {"an empty place", {9, 9, 9, 9}, 0x103, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        // A new controller for each case keeps one case's violations out of the next one's count.
        Firmware fw(L"ctrl0", FirmwareSettings{}, host.Sink());
        fw.Start();
        // The order matters: the device plugged first gets depth 1, which the routes in the table
        // rely on.
        for (std::uint32_t n : {1u, 2u}) {
            DeviceSpec dev;
            dev.id = {n, n, n, n};
            fw.Plug(0, dev);
        }
        fw.Receive(kPdfSwToFwCommand, Encode(Command(4, c.device, c.route)));
        ASSERT_TRUE(fw.WaitIdle());
        EXPECT_EQ(fw.Violations().size(), c.violation ? 1u : 0u);
    }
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
    // Must be read before the challenge is sent, while the device's notification is still the last
    // message.
    std::uint16_t route = RouteOf(host.Last().second);
    Block32 challenge{};
    for (int i = 0; i < 32; ++i) challenge[i] = static_cast<std::uint8_t>(i);
    fw.Receive(kPdfSwToFwCommand, Encode(Command(5, dev.id, route, &challenge)));
    ASSERT_TRUE(fw.WaitIdle());
    Words r = host.Last().second;
    // The mask covers the code, the error flag in bit 8 and the missing-key flag in bit 9. With
    // bit 9 set the value would be 0x205.
    EXPECT_EQ(r[0] & 0x3FF, 5u);  // no error, key present
    Block32 expected{};
    unsigned len = 0;
    // Works out the expected answer independently with OpenSSL. SHA-256 yields 32 bytes, which
    // fill the block exactly.
    HMAC(EVP_sha256(), key.data(), 32, challenge.data(), 32, expected.data(), &len);
    // The response carries its digest from word 14 on, not from word 6 where the command carries
    // the challenge.
    EXPECT_EQ(GetBlock(r, 14), expected);

    DeviceSpec keyless;
    keyless.id = {7, 7, 7, 7};
    // Plugged behind the first device on the same port, so it has a route of its own, taken from
    // its own notification below.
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
    // Flips one bit in the last byte, which belongs to the checksum, and leaves the payload
    // intact.
    badCrc[good.size() - 1] = static_cast<std::uint8_t>(good[good.size() - 1] ^ 1);
    Bytes hostOrder = good;  // words not turned to big-endian
    // Swapping the outer bytes reverses these words completely because their middle bytes are
    // zero: 00 00 00 04 becomes 04 00 00 00. The loop stops before the last four bytes, so the
    // checksum stays as it was.
    for (size_t i = 0; i + 4 <= hostOrder.size() - 4; i += 4) std::swap(hostOrder[i], hostOrder[i + 3]);
    // Cutting two bytes leaves a length that is not a whole number of words.
    Bytes odd(good.begin(), good.end() - 2);
    fw.Receive(kPdfSwToFwCommand, badCrc);
    fw.Receive(kPdfSwToFwCommand, hostOrder);
    fw.Receive(kPdfSwToFwCommand, odd);
    // The bytes are valid this time; only the PDF they arrive under is wrong.
    fw.Receive(3, good);
    EXPECT_EQ(fw.Violations().size(), 4u);
}

TEST(SimFirmware, MailboxReadsAndWritesTheNvm) {
    Host host;
    FirmwareSettings s;
    Firmware fw(L"ctrl0", s, host.Sink());
    // Write one word at NVM word 8: data register, then the command register.
    WriteRegister(fw, s, 0x3F, 0xCAFEF00D);
    // The word address is shifted left by two and bit 0 is set, so word 8 gives 0x21. The data
    // register has to be filled first, because this command stores what it holds.
    WriteRegister(fw, s, 0x4F, (8u << 2) | 1u);
    // There is no WaitIdle here: the test relies on register writes having taken effect when
    // Receive returns.
    EXPECT_EQ(fw.NvmWord(8), 0xCAFEF00Du);
    // Read it back: command, then the data register.
    WriteRegister(fw, s, 0x4F, (2u << 28) | (8u << 2) | (1u << 24) | 1u);
    // A read request ends with the address word. The reply repeats that word and puts the value
    // after it, in word 3.
    fw.Receive(kPdfReadConfigurationRegisters, Encode({0, 0, RegisterAddress(s, 0x3F)}));
    ASSERT_TRUE(fw.WaitIdle());
    auto [pdf, words] = host.Last();
    EXPECT_EQ(pdf, kPdfReadConfigurationRegisters);
    EXPECT_EQ(words[2] & 0x1FFF, 0x3Fu);
    EXPECT_EQ(words[3], 0xCAFEF00Du);
    EXPECT_TRUE(fw.Violations().empty());
}

// Two devices on port 0, the first approved (its tunnel open); their identities.
std::pair<UniqueId, UniqueId> PlugTwoAndApproveTheFirst(Firmware& fw) {
    DeviceSpec a, b;
    a.id = {1, 0, 0, 1};
    b.id = {2, 0, 0, 2};
    // a is plugged first and so lands at depth 1, the place 0x0101 that the approval below names.
    fw.Plug(0, a);
    fw.Plug(0, b);
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(fw.WaitIdle());
    fw.Receive(kPdfSwToFwCommand, Encode(Command(4, a.id, 0x0101)));
    EXPECT_TRUE(fw.WaitIdle());
    return {a.id, b.id};
}

// Copies the messages from index `first` on, under the lock. An index equal to the size gives an
// empty list; a larger one is not allowed.
std::vector<std::pair<std::uint32_t, Words>> MessagesSince(Host& host, size_t first) {
    std::lock_guard<std::mutex> lock(host.mutex);
    return {host.messages.begin() + static_cast<std::ptrdiff_t>(first), host.messages.end()};
}

TEST(SimFirmware, ResumeReportsSavedDevicesAsAlreadyNotified) {
    Host host;
    Firmware fw(L"ctrl0", FirmwareSettings{}, host.Sink());
    PlugTwoAndApproveTheFirst(fw);
    fw.Mailbox(5);  // save the approved devices
    fw.Suspend();
    fw.Resume();
    ASSERT_TRUE(fw.WaitIdle());
    // The reports of the two devices are the last messages, a before b. Count has released the
    // mutex by the time MessagesSince locks it.
    auto connected = MessagesSince(host, host.Count() - 2);
    // Bit 24 marks a device as already notified. b was plugged but not approved, so the save left
    // it out and its bit stays clear.
    EXPECT_NE(connected[0].second[5] & (1u << 24), 0u);  // a was approved and saved
    EXPECT_EQ(connected[1].second[5] & (1u << 24), 0u);
    EXPECT_TRUE(fw.IsTunneled(0, 1));
    EXPECT_FALSE(fw.IsTunneled(0, 2));
}

// The host that subscribes anew (a restarted service) hears of everything already plugged.
TEST(SimFirmware, DriverReadyIsFollowedByEveryDeviceAndPeerLink) {
    Host host;
    Firmware fw(L"ctrl0", FirmwareSettings{}, host.Sink());
    // Connected before Start, to show that the later subscription reports peer links as well as
    // devices.
    fw.ConnectPeer(1, Peer(7));
    const auto [a, b] = PlugTwoAndApproveTheFirst(fw);
    const size_t before = host.Count();
    fw.Start();
    ASSERT_TRUE(fw.WaitIdle());
    const auto after = MessagesSince(host, before);
    // One driver-ready response, two devices and one peer link.
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].first, kPdfFwToSwResponse);
    EXPECT_EQ(after[0].second[0] & 0xFF, 3u);  // driver ready first
    struct Expected {
        UniqueId id;
        std::uint32_t depth;
        bool alreadyNotified;
    };
    // a carries the flag because it is approved. Unlike the resume test, no save command is
    // needed, since the controller did not go down.
    const Expected devices[] = {{a, 1, true}, {b, 2, false}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Words& n = after[1 + i].second;
        EXPECT_EQ(n[0] & 0xFF, 3u);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((UniqueId{n[1], n[2], n[3], n[4]}), devices[i].id);
        EXPECT_EQ((n[5] >> 20) & 15, devices[i].depth);
        EXPECT_EQ((n[5] >> 24) & 1, devices[i].alreadyNotified ? 1u : 0u);
    }
    EXPECT_EQ(after[3].second[0] & 0xFF, 6u);  // the peer link
    // Port 1 has link 3, just as port 0 has link 1.
    EXPECT_EQ((after[3].second[1] >> 16) & 7, 3u);
    EXPECT_TRUE(fw.IsTunneled(0, 1));
    EXPECT_FALSE(fw.IsTunneled(0, 2));
    EXPECT_TRUE(fw.Violations().empty());
}

// After its power cycle the controller runs, and reports, the image it authenticated.
TEST(SimFirmware, PowerCycleReportsTheAuthenticatedImagesVersion) {
    struct Case {
        const char* name;
        bool authenticate;
        bool writtenAfter;  // a block written after the authentication
        std::uint8_t reported;
    };
    const Case cases[] = {
        {"authenticated", true, false, 0x2A},
        {"not authenticated", false, false, 1},
        {"written to after its authentication", true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        FirmwareSettings s;
        // No boot delay, so the power cycle does not slow the test down.
        s.bootTime = std::chrono::milliseconds(0);
        Firmware fw(L"ctrl0", s, host.Sink());
        // NVM word 2 holds bytes 8-11: the version at byte 9.
        WriteRegister(fw, s, 0x3F, 0x2Au << 8);
        // Stores the register's 0x2A00 in word 2. Bits 8 to 15 of that word are byte 9 of the NVM,
        // so the image's version becomes 0x2A.
        WriteRegister(fw, s, 0x4F, (2u << 2) | 1u);
        if (c.authenticate) WriteRegister(fw, s, 0x4F, 0x10000001);
        // Repeats the write command without loading new data. Even so, a write after the
        // authentication voids it, and version 1 is reported.
        if (c.writtenAfter) WriteRegister(fw, s, 0x4F, (2u << 2) | 1u);
        WriteRegister(fw, s, 0x4F, 0x40000001);  // power cycle
        ASSERT_TRUE(fw.WaitIdle());
        std::lock_guard<std::mutex> lock(host.mutex);
        // Searches from the end for the newest driver-ready response, which the controller sends
        // by itself after the power cycle. Both the PDF and the code are compared, because a
        // device notification has code 3 too.
        auto ready = std::find_if(host.messages.rbegin(), host.messages.rend(), [](const auto& m) {
            return m.first == kPdfFwToSwResponse && (m.second[0] & 0xFF) == 3;
        });
        ASSERT_NE(ready, host.messages.rend());
        EXPECT_EQ((ready->second[1] >> 8) & 0xFF, c.reported);
        EXPECT_EQ(ready->second[1] & 0xFF, 1u);  // the ROM stays
    }
}

// A command for a device of the enumeration before a power cycle, sent while the controller
// restarts, is lost: it is not answered after the controller's new report.
TEST(SimFirmware, CommandsDuringARestartAreLost) {
    Host host;
    FirmwareSettings s;
    // Long enough for the command below to arrive while the controller is still down. With no
    // delay it could be answered, and the test would fail.
    s.bootTime = std::chrono::milliseconds(300);
    Firmware fw(L"ctrl0", s, host.Sink());
    DeviceSpec dev;
    dev.id = {3, 0, 0, 3};
    fw.Plug(0, dev);
    ASSERT_TRUE(fw.WaitIdle());
    WriteRegister(fw, s, 0x4F, 0x40000001);  // power cycle
    fw.Receive(kPdfSwToFwCommand, Encode(Command(4, dev.id, 0x0101)));
    // Also waits out the restart, so an answer that was merely delayed would be in the list by
    // now.
    ASSERT_TRUE(fw.WaitIdle());
    EXPECT_FALSE(fw.IsTunneled(0, 1));
    std::lock_guard<std::mutex> lock(host.mutex);
    for (const auto& [pdf, words] : host.messages)
        EXPECT_FALSE(pdf == kPdfFwToSwResponse && (words[0] & 0xFF) == 4) << "an approval was answered";
}

// Bit 0 of the command accepts uncertified devices, bit 2 overrides the first depth, and bit 1
// must be clear. So 0x20, 0x21, 0x24 and 0x25 are valid, with 0x25 turning both settings on, while
// 0x22, 0x23, 0x26 and 0x27 are violations.
TEST(SimFirmware, SettingsCommandsKeepBitOneClear) {
    for (std::uint32_t command = 0x20; command <= 0x27; ++command) {
        SCOPED_TRACE(command);
        Host host;
        Firmware fw(L"ctrl0", FirmwareSettings{}, host.Sink());
        fw.Mailbox(command);
        const bool valid = (command & 2) == 0;
        EXPECT_EQ(fw.Violations().empty(), valid);
        if (!valid) continue;
        EXPECT_EQ(fw.Settings().acceptsUncertified, (command & 1) != 0);
        EXPECT_EQ(fw.Settings().overrideFirstDepth, (command & 4) != 0);
    }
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
    // The third device on the port, so the dock sits at depth 3.
    fw.Plug(0, dock);
    ASSERT_TRUE(fw.WaitIdle());
    std::lock_guard<std::mutex> lock(host.mutex);
    // A rejected device is still reported, with bit 25 set. Start was not called, so no
    // driver-ready response shifts the indices.
    ASSERT_EQ(host.messages.size(), 3u);
    EXPECT_EQ(host.messages[0].second[5] & (1u << 25), 0u);
    EXPECT_NE(host.messages[1].second[5] & (1u << 25), 0u);
    EXPECT_NE(host.messages[2].second[5] & (1u << 25), 0u);
}

// ---- peer links ------------------------------------------------------------------------------

XDomainPacket XDomain(const Words& payload) {
    std::string error;
    auto p = DecodeXDomainPacket(payload, error);
    EXPECT_TRUE(p) << error;
    // A packet that fails to decode becomes an empty one, so the caller's checks fail instead of
    // reading an empty optional.
    return p ? *p : XDomainPacket{};
}

TEST(SimFirmware, PeerLinksAreReportedUpAndDown) {
    Host host;
    Firmware fw(L"ctrl0", FirmwareSettings{}, host.Sink());
    auto peer = Peer(7);
    fw.ConnectPeer(1, peer, PeerLinkOptions{.depth = 2, .pathBuilt = true});
    ASSERT_TRUE(fw.WaitIdle());
    auto [pdf, n] = host.Last();
    EXPECT_EQ(pdf, kPdfFwToSwNotification);
    ASSERT_EQ(n.size(), 14u);
    EXPECT_EQ(n[0] & 0xFF, 6u);
    EXPECT_EQ((n[1] >> 16) & 7, 3u);  // link of port 1
    EXPECT_EQ((n[1] >> 19) & 1, 1u);  // path already built
    EXPECT_EQ((n[1] >> 20) & 15, 2u);
    EXPECT_EQ((UniqueId{n[2], n[3], n[4], n[5]}), (UniqueId{7, 2, 3, 4}));
    EXPECT_EQ((UniqueId{n[6], n[7], n[8], n[9]}), (UniqueId{0xB0, 0xB1, 0xB2, 7}));
    EXPECT_EQ(n[10], 0x107u);
    EXPECT_EQ(n[11], 0x4203u);  // the port's link in bits 0-5
    EXPECT_EQ(n[13], 5u);
    // The peer is told the finished route: the port's link 3 is merged into its high word, 0x4200,
    // and the low word is unchanged.
    EXPECT_EQ(peer->Route(), 0x4203ull << 32 | 0x107);
    EXPECT_TRUE(fw.HasPeer(1));

    fw.DisconnectPeer(1);
    ASSERT_TRUE(fw.WaitIdle());
    EXPECT_EQ(host.Last().second, BuildInterDomainDisconnected(3));
    EXPECT_FALSE(fw.HasPeer(1));

    // Disconnecting a port's paths takes its peer link down; a port without one reports nothing.
    fw.ConnectPeer(0, peer);
    fw.Mailbox(0x10);
    fw.Mailbox(0x11);
    ASSERT_TRUE(fw.WaitIdle());
    // Up and down on port 1, then up and down on port 0. The command 0x11 for the empty port 1
    // adds nothing.
    EXPECT_EQ(host.Count(), 4u);
    EXPECT_EQ(host.Last().second, BuildInterDomainDisconnected(1));
    EXPECT_FALSE(fw.HasPeer(0));

    // A controller that comes back reports its peer links again.
    fw.ConnectPeer(1, peer);
    fw.Suspend();
    fw.Resume();
    ASSERT_TRUE(fw.WaitIdle());
    auto again = host.Last().second;
    EXPECT_EQ(again[0] & 0xFF, 6u);
    // The mask takes the three link bits together with bit 19, so the value 3 proves both the link
    // and that the path is not built.
    EXPECT_EQ((again[1] >> 16) & 15, 3u);  // link of port 1, path not built
    EXPECT_TRUE(fw.Violations().empty());
}

TEST(SimFirmware, XDomainPacketsTravelByRoute) {
    Host host;
    Firmware fw(L"ctrl0", FirmwareSettings{}, host.Sink());
    auto a = Peer(1), b = Peer(2);
    fw.ConnectPeer(0, a);
    fw.ConnectPeer(1, b);
    ASSERT_TRUE(fw.WaitIdle());
    XDomainHeader h;
    // The route alone decides which peer gets the packet; a must see nothing of it.
    h.route = b->Route();
    fw.Receive(kPdfInterDomainRequest,
               Encode(BuildXdReadRequest(h, b->GetIdentity().hostId, b->GetIdentity().id, 0)));
    ASSERT_TRUE(fw.WaitIdle());
    auto [pdf, answer] = host.Last();
    EXPECT_EQ(pdf, kPdfInterDomainResponse);
    XDomainPacket p = XDomain(answer);
    EXPECT_EQ(p.header.type, kXdPropertiesReadResponse);
    EXPECT_EQ(p.header.route, b->Route());
    EXPECT_EQ(p.source, b->GetIdentity().id);
    EXPECT_TRUE(a->Received().empty());
    EXPECT_EQ(b->Received().size(), 1u);

    // What a peer starts reaches the host too.
    a->NotifyPropertiesChanged();
    ASSERT_TRUE(fw.WaitIdle());
    EXPECT_EQ(XDomain(host.Last().second).source, a->GetIdentity().id);

    // A packet on no peer's route is not delivered: the host sent it to no one.
    h.route = 0x99;
    fw.Receive(kPdfInterDomainRequest, Encode(BuildXdChangedNotification(h, {1, 1, 1, 1})));
    ASSERT_TRUE(fw.WaitIdle());
    EXPECT_EQ(fw.UnroutedPackets().size(), 1u);
    // The text prints the route in decimal: 0x99 is 153.
    EXPECT_EQ(fw.Violations(),
              (std::vector<std::string>{"xdomain packet of type 5 on route 153 with no peer"}));

    // Once the link is down the peer's packets are lost.
    fw.DisconnectPeer(0);
    ASSERT_TRUE(fw.WaitIdle());
    size_t before = host.Count();
    a->NotifyPropertiesChanged();
    ASSERT_TRUE(fw.WaitIdle());
    EXPECT_EQ(host.Count(), before);
    // Still the one from the unrouted packet: a peer that sends on a link that is down breaks no
    // rule of the host.
    EXPECT_EQ(fw.Violations().size(), 1u);
    EXPECT_TRUE(a->Violations().empty());
    EXPECT_TRUE(b->Violations().empty());
}

TEST(SimFirmware, PeerApprovalIsAnsweredWithTheLinkOfItsPort) {
    for (bool error : {false, true}) {
        Host host;
        Firmware fw(L"ctrl0", FirmwareSettings{}, host.Sink());
        AnswerKnobs knobs;
        knobs.approvePeerError = error;
        fw.SetKnobs(knobs);
        auto peer = Peer(3);
        fw.ConnectPeer(1, peer);
        // With no peer on the route, the call returns false and records no violation, as the check
        // at the end of the loop shows.
        EXPECT_FALSE(fw.ApprovePeer(0x1234, peer->GetIdentity().hostId, peer->GetIdentity().id));
        // True means only that a peer was found and an answer will follow. The forced error
        // returns true as well and shows up in the response.
        ASSERT_TRUE(fw.ApprovePeer(peer->Route(), peer->GetIdentity().hostId, peer->GetIdentity().id));
        ASSERT_TRUE(fw.WaitIdle());
        auto [pdf, r] = host.Last();
        EXPECT_EQ(pdf, kPdfFwToSwResponse);
        EXPECT_EQ(r, BuildApproveInterDomainResponse(error, 3));
        EXPECT_EQ(fw.IsPeerTunneled(1), !error);
        EXPECT_TRUE(fw.Violations().empty());
    }
    // An approval that names other identities is refused and is a violation.
    Host host;
    Firmware fw(L"ctrl0", FirmwareSettings{}, host.Sink());
    auto peer = Peer(4);
    fw.ConnectPeer(0, peer);
    // The two identities are swapped while the route is right, so the call still returns true and
    // the refusal comes in the response.
    ASSERT_TRUE(fw.ApprovePeer(peer->Route(), peer->GetIdentity().id, peer->GetIdentity().hostId));
    ASSERT_TRUE(fw.WaitIdle());
    EXPECT_EQ(host.Last().second, BuildApproveInterDomainResponse(true, 1));
    EXPECT_FALSE(fw.IsPeerTunneled(0));
    EXPECT_EQ(fw.Violations().size(), 2u);
}

}  // namespace
