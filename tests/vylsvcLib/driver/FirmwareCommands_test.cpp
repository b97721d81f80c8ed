// The firmware commands and the driver-class writes of the command sender, decoded on the driver's
// side by the simulator's own codec.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "keys/AclDevice.h"
#include "keys/CryptUtl.h"
#include "keys/DeviceKey.h"
#include "driver/FirmwareCommands.h"
#include "driver/WindowsControllerCommandSender.h"
#include "common/firmware_wire.h"
#include "common/trace_recorder.h"
#include "driver/DriverWmiFixture.h"
#include "fakes/FakeDevices.h"
#include "xlbus/FirmwareCodec.h"

namespace {

namespace sx = sim::xlbus;
using drivertest::Put;
using platform::Variant;

const UniqueID kDevice{0x11111111, 0x22222222, 0x33333333, 0x44444444};

// An endpoint device whose route bytes the firmware gave as 0x05 (byte 20) and 0x03 (byte 21).
class RoutedDevice : public FakeEPDevice {
public:
    explicit RoutedDevice(const UniqueID& id = kDevice) : FakeEPDevice(id, 5) {}
    std::uint8_t GetByte20() const override { return 0x05; }
    std::uint8_t GetByte21() const override { return 0x03; }
};

// A peer at depth 2 whose route the firmware gave as 0x0000000900000201.
std::unique_ptr<FakeP2PDevice> RoutedPeer(const UniqueID& id, const UniqueID& local, bool peerOS) {
    auto peer = std::make_unique<FakeP2PDevice>(id, local, 0x0000000900000201ULL, 2);
    peer->SetPeerOS(peerOS);
    return peer;
}

sx::Bytes Bytes(IWbemClassObject* object, const wchar_t* property) {
    Variant v;
    EXPECT_EQ(object->Get(property, 0, v.get(), nullptr, nullptr), WBEM_S_NO_ERROR);
    if (v.vt() != (VT_ARRAY | VT_UI1)) return {};
    return testwire::ByteArrayContents(v->parray);
}

LONG Number(IWbemClassObject* object, const wchar_t* property) {
    Variant v;
    EXPECT_EQ(object->Get(property, 0, v.get(), nullptr, nullptr), WBEM_S_NO_ERROR);
    return v.vt() == VT_I4 ? v->lVal : -1;
}

// ---- the command words ----------------------------------------------------------------------

TEST(FirmwareCommandWords, ApproveCarriesCodeIdAndRoute) {
    RoutedDevice device;
    EXPECT_EQ(_APPROVE_PCI_CONNECTION_COMMAND::Build(device),
              (std::vector<std::uint32_t>{4, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x0305, 0}));
    FakeEPDevice shortId(UniqueID{1, 2, 3}, 1);
    EXPECT_THROW(_APPROVE_PCI_CONNECTION_COMMAND::Build(shortId), std::invalid_argument);
}

TEST(FirmwareCommandWords, KeyMustBeExactly32BytesAndIsWipedFromTheWords) {
    RoutedDevice device;
    for (size_t size : {0u, 31u, 33u}) {
        std::vector<BYTE> key(size, 0xAB);
        EXPECT_THROW(_ADD_DEVICE_AND_KEY_COMMAND::Build(device, key), std::invalid_argument) << size;
    }
    std::vector<BYTE> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(i + 1);
    auto command = _ADD_DEVICE_AND_KEY_COMMAND::Build(device, key);
    ASSERT_EQ(command.size(), 15u);
    EXPECT_EQ(command[6], 0x04030201u);
    EXPECT_EQ(command[13], 0x201F1E1Du);
    _ADD_DEVICE_AND_KEY_COMMAND::WipeKeyWords(command);
    for (size_t i = 6; i <= 13; ++i) EXPECT_EQ(command[i], 0u);
    EXPECT_EQ(command[0], 6u);
    EXPECT_EQ(command[5], 0x0305u);
}

TEST(FirmwareCommandWords, MailboxValues) {
    EXPECT_EQ(DisconnectPortPathsCommand(0), std::optional<std::uint32_t>(0x10));
    EXPECT_EQ(DisconnectPortPathsCommand(15), std::optional<std::uint32_t>(0x1F));
    EXPECT_EQ(DisconnectPortPathsCommand(16), std::nullopt);  // would be the settings command 0x20
    EXPECT_EQ(SecuritySettingsCommand(true, false), 0x20u);
    EXPECT_EQ(SecuritySettingsCommand(false, true), 0x25u);
}

// ---- the sender against the driver ----------------------------------------------------------

class CommandWrites : public drivertest::DriverWmiTest {
protected:
    void SetUp() override {
        DriverWmiTest::SetUp();
        // Two controllers: every write goes to the driver's first instance.
        for (const wchar_t* cls : {L"VylWmiMessageToFW", L"VylWmiMailboxCommand", L"VylWmiApproveP2P",
                                   L"VylWmiEndpointInformation"}) {
            driver->AddInstance(cls, L"ctrl0");
            driver->AddInstance(cls, L"ctrl1");
        }
        sender = std::make_unique<WindowsControllerCommandSender>(
            std::vector<WindowsControllerCommandSender::SinkCreator>{});
        sender->Init(L"Root\\Wmi");
        recorder = std::make_unique<TraceRecorder>();  // after the machine of this test
    }
    void TearDown() override {
        sender.reset();
        recorder.reset();
        DriverWmiTest::TearDown();
    }

    // The last write, which must have gone to the first instance of `cls`.
    Put Last(const wchar_t* cls) {
        auto puts = driver->Puts();
        EXPECT_FALSE(puts.empty());
        if (puts.empty()) return {};
        Put put = puts.back();
        EXPECT_EQ(put.className, cls);
        EXPECT_EQ(drivertest::Text(put.instance.Get(), L"InstanceName"), L"ctrl0");
        return put;
    }
    // The last firmware message, decoded as the firmware decodes it.
    sx::FirmwareCommand LastCommand(std::uint32_t length) {
        Put put = Last(L"VylWmiMessageToFW");
        if (!put.instance) return {};
        EXPECT_EQ(Number(put.instance.Get(), L"PDF"), 11);
        EXPECT_EQ(Number(put.instance.Get(), L"MessageLength"), static_cast<LONG>(length));
        lastWire = Bytes(put.instance.Get(), L"Message");
        sx::DecodedWire wire = sx::DecodeWire(lastWire);
        EXPECT_TRUE(wire.ok) << wire.error;
        std::string error;
        auto command = sx::DecodeFirmwareCommand(wire.payload, error);
        EXPECT_TRUE(command) << error;
        return command.value_or(sx::FirmwareCommand{});
    }

    std::unique_ptr<WindowsControllerCommandSender> sender;
    sx::Bytes lastWire;
    std::unique_ptr<TraceRecorder> recorder;
    TraceRecorder& trace() { return *recorder; }
};

TEST_F(CommandWrites, Approve) {
    RoutedDevice device;
    sender->SendApprovePCIConnection(device);
    sx::FirmwareCommand command = LastCommand(28);
    EXPECT_EQ(command.code, 4);
    EXPECT_EQ(command.device, (sx::UniqueId{0x11111111, 0x22222222, 0x33333333, 0x44444444}));
    EXPECT_EQ(command.route, 0x0305);
    EXPECT_TRUE(trace().Has(TRACE_LEVEL_INFORMATION, "WindowsControllerCommandSender",
                            "WindowsControllerCommandSender::SendApprovePCIConnection",
                            "Sending Approve PCI connection"));
}

TEST_F(CommandWrites, ChallengeIsStoredOnTheDeviceAndNewEachTime) {
    RoutedDevice device;
    sender->SendChallengePCIConnection(device);
    sx::FirmwareCommand first = LastCommand(60);
    EXPECT_EQ(first.code, 5);
    ASSERT_TRUE(first.block);
    EXPECT_EQ(device.GetChallenge(), std::vector<std::uint8_t>(first.block->begin(), first.block->end()));
    // Memory order in the words: the first four challenge bytes travel reversed in bytes 24-27.
    ASSERT_GE(lastWire.size(), 28u);
    EXPECT_EQ(lastWire[24], device.GetChallenge()[3]);
    EXPECT_EQ(lastWire[27], device.GetChallenge()[0]);

    sender->SendChallengePCIConnection(device);
    sx::FirmwareCommand second = LastCommand(60);
    ASSERT_TRUE(second.block);
    EXPECT_NE(*second.block, *first.block);
    EXPECT_EQ(device.GetChallenge(), std::vector<std::uint8_t>(second.block->begin(), second.block->end()));

    // A write the driver refuses: the challenge drawn for it stays on the device, the failure is
    // logged and thrown.
    driver->putResult = WBEM_E_FAILED;
    EXPECT_THROW(sender->SendChallengePCIConnection(device), std::runtime_error);
    EXPECT_EQ(device.GetChallenge().size(), 32u);
    EXPECT_NE(device.GetChallenge(), std::vector<std::uint8_t>(second.block->begin(), second.block->end()));
    EXPECT_TRUE(trace().HasContaining(TRACE_LEVEL_ERROR, "Exception : ")) << trace().Dump();
}

TEST_F(CommandWrites, AddDeviceAndKeyCarriesTheUnprotectedKey) {
    RoutedDevice device;
    DeviceKey key(GenerateDeviceKey());
    sender->SendAddDeviceAndKeyCommand(device, key);
    sx::FirmwareCommand command = LastCommand(60);
    EXPECT_EQ(command.code, 6);
    ASSERT_TRUE(command.block);
    SecureBuffer raw;
    key.getDecryptedKey(raw);
    EXPECT_EQ(std::vector<BYTE>(raw.begin(), raw.end()),
              std::vector<BYTE>(command.block->begin(), command.block->end()));
    // The key never appears in a log line.
    for (const auto& line : trace().Lines())
        EXPECT_EQ(line.text.find(std::string(raw.begin(), raw.begin() + 8)), std::string::npos);

    // A key that is no protected key, or not 32 bytes once unprotected, is not sent.
    const size_t writes = driver->Puts().size();
    EXPECT_THROW(sender->SendAddDeviceAndKeyCommand(device, DeviceKey(std::vector<BYTE>(32, 1))),
                 std::runtime_error);
    SecureBuffer shortKey(16, 7);
    EXPECT_THROW(sender->SendAddDeviceAndKeyCommand(device, DeviceKey(shortKey)), std::invalid_argument);
    EXPECT_EQ(driver->Puts().size(), writes);
}

TEST_F(CommandWrites, MailboxCommands) {
    sender->SaveApprovedDevices();
    EXPECT_EQ(Number(Last(L"VylWmiMailboxCommand").instance.Get(), L"Command"), 5);
    EXPECT_TRUE(sender->SendDriverCommand(0x25));
    EXPECT_EQ(Number(Last(L"VylWmiMailboxCommand").instance.Get(), L"Command"), 0x25);
    EXPECT_TRUE(trace().Has(TRACE_LEVEL_INFORMATION, "WindowsControllerCommandSender",
                            "WindowsControllerCommandSender::SendDriverCommand",
                            "In WindowsControllerCommandSender::SendDriverCommand"));

    driver->putResult = WBEM_E_FAILED;
    EXPECT_FALSE(sender->SendDriverCommand(0x20));  // logged, not thrown
    EXPECT_TRUE(trace().HasContaining(
        TRACE_LEVEL_ERROR,
        "Fail to apply new settings to FW, another attempt will be made on next driver up: "));
    EXPECT_THROW(sender->SaveApprovedDevices(), std::runtime_error);
}

TEST_F(CommandWrites, PeerApproval) {
    for (bool peerOS : {false, true}) {
        auto peer = RoutedPeer(UniqueID{1, 2, 3, 4}, UniqueID{5, 6, 7, 8}, peerOS);
        sender->SendVylWmiApproveP2P(*peer);
        Put put = Last(L"VylWmiApproveP2P");
        EXPECT_EQ(Number(put.instance.Get(), L"PeerOS"), peerOS ? 1 : 0);
        EXPECT_EQ(Bytes(put.instance.Get(), L"LocalRouteString"), (sx::Bytes{1, 2, 0, 0, 9, 0, 0, 0}));
        EXPECT_EQ(Bytes(put.instance.Get(), L"RemoteUniqueID"),
                  (sx::Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}));
        EXPECT_EQ(Bytes(put.instance.Get(), L"LocalUniqueID")[0], 5);
    }
    const size_t writes = driver->Puts().size();
    EXPECT_THROW(sender->SendVylWmiApproveP2P(*RoutedPeer(UniqueID{1, 2, 3, 4}, UniqueID{5, 6, 7}, false)),
                 std::invalid_argument);
    EXPECT_THROW(
        sender->SendVylWmiApproveP2P(*RoutedPeer(UniqueID{1, 2, 3, 4, 5}, UniqueID{5, 6, 7, 8}, false)),
        std::invalid_argument);
    EXPECT_EQ(driver->Puts().size(), writes);
}

TEST_F(CommandWrites, RegistryEntries) {
    AclDevice record(kDevice, L"V", L"M", L"", 2, DeviceKey(std::vector<BYTE>(40, 3)));
    sender->SaveAcl(record);
    EXPECT_FALSE(Bytes(Last(L"VylWmiEndpointInformation").instance.Get(), L"Information").empty());
    sender->SaveRemoteComputerKey(kDevice, DeviceKey(std::vector<BYTE>(40, 3)));
    EXPECT_FALSE(Bytes(Last(L"VylWmiEndpointInformation").instance.Get(), L"Information").empty());

    driver->putResult = WBEM_E_FAILED;
    EXPECT_THROW(sender->SaveAcl(record), std::runtime_error);
    EXPECT_THROW(sender->SaveRemoteComputerKey(kDevice, DeviceKey(std::vector<BYTE>(40, 3))),
                 std::runtime_error);
    EXPECT_TRUE(trace().Has(TRACE_LEVEL_ERROR, "WindowsControllerCommandSender",
                            "WindowsControllerCommandSender::SaveRemoteComputerKey",
                            "Failed to save the remote computer's key from the registry"));
}

}  // namespace
