// The bus-driver classes and the command sender's connection against the simulated xlbus driver:
// what the service writes is decoded by the simulator's own code, and endpoint information comes
// back through the registry the way the service reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "keys/AclDevice.h"
#include "persistence/RegistrySerializer.h"
#include "keys/RemoteComputerKey.h"
#include "driver/VylWmiApproveP2P.h"
#include "driver/VylWmiEndpointInformation.h"
#include "driver/VylWmiMailboxCommand.h"
#include "driver/VylWmiMessageToFW.h"
#include "driver/WindowsControllerCommandSender.h"
#include "driver/WmiSerializer.h"
#include "common/trace_recorder.h"
#include "platform/testing.h"
#include "xlbus/BusDriver.h"

namespace {

using platform::ComPtr;

// Returns the what() text of a std::exception, or an empty string when the call completes. One
// comparison against the expected text therefore proves both that it threw and what it threw.
// Anything not derived from std::exception passes through and fails the test by itself.
std::string ThrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// A sink that counts the events of its query.
class CountingSink final : public WmiEventSinkBase {
public:
    CountingSink(std::string query, std::shared_ptr<std::atomic<int>> count)
        : query_(std::move(query)), count_(std::move(count)) {}
    // One call can deliver several objects, so n is added rather than 1. The objects themselves
    // are ignored.
    HRESULT Indicate(LONG n, IWbemClassObject**) override {
        *count_ += n;
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
    std::string GetQuery() override { return query_; }

private:
    std::string query_;
    // Shared with the fixture, so a test can still read the total after the sender and its sinks
    // are gone.
    std::shared_ptr<std::atomic<int>> count_;
};

// The sender, with the driver access its command bodies have.
struct Sender : WindowsControllerCommandSender {
    using WindowsControllerCommandSender::WindowsControllerCommandSender;
    // Passes a callable on to the base class's WithDriverServices, which supplies the
    // IWbemServices pointer that the fixture's Write needs.
    template <class F>
    void WithServices(F&& f) {
        WithDriverServices(std::forward<F>(f));
    }
};

class DriverConnectionTest : public ::testing::Test {
protected:
    // The driver is loaded on a fresh machine before the sender is initialised. The version parts
    // and the offset set here are what QueryInformation is expected to report later.
    void SetUp() override {
        platform::testing::FreshMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        sim::xlbus::DriverInfo info;
        info.majorVersion = 2;
        info.minorVersion = 5;
        info.buildVersion = 7;
        info.fixVersion = 8;
        info.nvmVersionOffset = 0x1234;
        driver = sim::xlbus::BusDriver::Load(info);
        ASSERT_TRUE(driver);
        sender = std::make_unique<Sender>(std::vector<WindowsControllerCommandSender::SinkCreator>{
            [this] { return new CountingSink("SELECT * FROM VylWmiMessageFromFW", messages); },
            [this] { return new CountingSink("SELECT * FROM VylWmiControllerDown", downs); }});
        sender->Init(L"Root\\Wmi");
        trace = std::make_unique<TraceRecorder>();
    }
    // Runs even when an assertion in SetUp failed, hence the null check on the driver. The sender
    // goes first, the driver then finishes its pending work, and the violations are read after
    // that so late ones count too. COM is closed last, once the objects that use it have been
    // released. A test may already have reset the sender; a second reset does nothing.
    void TearDown() override {
        sender.reset();
        if (driver) {
            driver->WaitIdle();
            EXPECT_TRUE(driver->Violations().empty())
                << (driver->Violations().empty() ? "" : driver->Violations()[0]);
        }
        driver.reset();
        CoUninitialize();
    }

    // Runs a driver write through the sender's connection.
    template <class T>
    void Write(T& record) {
        sender->WithServices(
            [&](const ComPtr<IWbemServices>& s) { WmiSerializer<T>::PutInstance(record, s); });
    }

    // Polls for up to 2000 rounds of 5 ms, about ten seconds at least. The predicate is evaluated
    // once more for the result, so it must tolerate repeated calls and have no side effects.
    static bool WaitUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    }

    std::unique_ptr<sim::xlbus::BusDriver> driver;
    std::unique_ptr<TraceRecorder> trace;
    std::shared_ptr<std::atomic<int>> messages = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> downs = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<Sender> sender;
};

TEST_F(DriverConnectionTest, QueryInformationReadsTheFirstControllerThatStarted) {
    EXPECT_EQ(ThrownBy([&] {
                  std::wstring v, n;
                  std::uint8_t d;
                  std::uint32_t o;
                  sender->QueryInformation(v, n, d, o);
              }),
              "Failed to get next instance of class");
    sim::xlbus::FirmwareSettings first, second;
    // Different ports, 3 and 6, show which controller answered, independently of the name.
    first.dmaPort = 3;
    second.dmaPort = 6;
    driver->StartController(L"ctl-a", first);
    driver->StartController(L"ctl-b", second);
    std::wstring version, name;
    std::uint8_t dma = 0;
    std::uint32_t offset = 0;
    sender->QueryInformation(version, name, dma, offset);
    // Joined from the major, minor, build and fix numbers given in SetUp: 2, 5, 7 and 8.
    EXPECT_EQ(version, L"2.5.7.8");
    EXPECT_EQ(name, L"ctl-a");
    EXPECT_EQ(dma, 3);
    EXPECT_EQ(offset, 0x1234u);
}

TEST_F(DriverConnectionTest, SubscribedSinksHearTheDriverUntilTheSenderGoes) {
    // Init alone does not subscribe the sinks; RegisterForDriverEvents does.
    EXPECT_FALSE(sender->IsDriverRegistrationReady());
    sender->RegisterForDriverEvents();
    EXPECT_TRUE(sender->IsDriverRegistrationReady());
    EXPECT_TRUE(driver->HasEventSink());
    driver->StartController(L"ctl-a");  // its firmware sends a driver-ready response
    ASSERT_TRUE(WaitUntil([&] { return messages->load() == 1; }));
    driver->StopController(L"ctl-a");
    ASSERT_TRUE(WaitUntil([&] { return downs->load() == 1; }));

    // Destroying the sender must unregister both sinks, and each leaves one success trace, hence
    // the count of 2.
    sender.reset();
    EXPECT_EQ(
        trace->Count(TRACE_LEVEL_INFORMATION, "WmiEventSinkWrapper",
                     "WmiEventSinkWrapper::~WmiEventSinkWrapper", "Event was unregistered successfully"),
        2u);
    driver->StartController(L"ctl-b");
    // A start makes the firmware send a message, so a sink still subscribed would raise the count
    // to 2. Waiting for the driver to go idle gives such a late event time to arrive before the
    // check.
    driver->WaitIdle();
    EXPECT_EQ(messages->load(), 1);
}

TEST_F(DriverConnectionTest, MessagesAndMailboxCommandsReachTheFirstControllerOnly) {
    sender->RegisterForDriverEvents();
    sim::xlbus::Firmware& a = driver->StartController(L"ctl-a");
    sim::xlbus::Firmware& b = driver->StartController(L"ctl-b");
    // Both driver-ready messages must be counted before the command is sent. Otherwise one of them
    // could be taken for the refusal, which is awaited below as the third message.
    ASSERT_TRUE(WaitUntil([&] { return messages->load() == 2; }));

    // An approve command for a device the firmware does not know: decoded, recorded, refused.
    std::vector<BYTE> host(28, 0);
    // The 28-byte message holds the command code at offset 0, the device id at offsets 4 to 19 and
    // the route at 20 and 21. The remaining bytes stay zero.
    host[0] = 4;
    const std::vector<BYTE> id = {0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::copy(id.begin(), id.end(), host.begin() + 4);
    host[20] = 0x01;
    host[21] = 0x02;
    VylWmiMessageToFW message;
    message.PDF = 11;
    message.SetMessage(host.data(), 28);
    Write(message);
    ASSERT_EQ(a.Commands().size(), 1u);
    EXPECT_EQ(a.Commands()[0].command.code, 4);
    // Multi-byte values are little-endian: id bytes 11 22 33 44 read as 0x44332211, and route
    // bytes 01 02 as 0x0201.
    EXPECT_EQ(a.Commands()[0].command.device[0], 0x44332211u);
    EXPECT_EQ(a.Commands()[0].command.route, 0x0201);
    EXPECT_TRUE(b.Commands().empty());
    ASSERT_TRUE(WaitUntil([&] { return messages->load() == 3; }));  // the refusal

    VylWmiMailboxCommand command(0x25);
    Write(command);
    EXPECT_EQ(a.MailboxCommands(), std::vector<std::uint32_t>{0x25});
    EXPECT_TRUE(b.MailboxCommands().empty());

    // A write the driver refuses fails, and the firmware sees nothing.
    driver->FailPuts(WBEM_E_FAILED, 1, L"VylWmiMailboxCommand");
    EXPECT_EQ(ThrownBy([&] { Write(command); }), "Failed to put an instance into wmi");
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_ERROR, "WmiSerializer",
                           "WmiSerializer<class VylWmiMailboxCommand>::PutInstance",
                           "Failed to put an instance into wmi"));
    // Still the one command from the successful write.
    EXPECT_EQ(a.MailboxCommands().size(), 1u);
}

TEST_F(DriverConnectionTest, WritesWithoutAControllerFindNoInstance) {
    VylWmiMailboxCommand command(5);
    EXPECT_EQ(ThrownBy([&] { Write(command); }), "Failed to get next instance of class");
    VylWmiApproveP2P approve(1, {1, 2, 3, 4}, {5, 6, 7, 8}, 1, 1);
    EXPECT_EQ(ThrownBy([&] { Write(approve); }), "Failed to get next instance of class");
    // The trace names the class, which the exception text leaves out.
    EXPECT_TRUE(trace->Has(
        TRACE_LEVEL_ERROR, "WmiSerializer", "WmiSerializer<class VylWmiApproveP2P>::GetWbemClassInstance",
        "In WmiSerializer::Save() - Failed to get next instance of class VylWmiApproveP2P"));
}

TEST_F(DriverConnectionTest, PeerApprovalCarriesItsBytesAsWritten) {
    driver->StartController(L"ctl-a");
    driver->StartController(L"ctl-b");
    // The words are chosen so that their little-endian bytes are easy to follow: 0x04030201
    // arrives as 1, 2, 3, 4, and route 0x0000000B0000A201 as 01 A2 00 00 0B 00 00 00. The last two
    // arguments differ, so swapping peer OS (1) and local depth (2) would show.
    VylWmiApproveP2P approve(0x0000000B'0000A201ull, {0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D},
                             {0xAABBCCDD, 1, 2, 3}, 1, 2);
    Write(approve);
    auto approvals = driver->PeerApprovals();
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].instanceName, L"ctl-a");
    EXPECT_EQ(approvals[0].localRoute, (sim::xlbus::Bytes{1, 0xA2, 0, 0, 11, 0, 0, 0}));
    EXPECT_EQ(approvals[0].localUniqueId,
              (sim::xlbus::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(approvals[0].remoteUniqueId,
              (sim::xlbus::Bytes{0xDD, 0xCC, 0xBB, 0xAA, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(approvals[0].localDepth, 2);
    EXPECT_EQ(approvals[0].peerOs, 1);
}

// Rendered in key names as four lowercase groups of eight hex digits. The third word, 1, proves
// the zero padding: 00000001.
const UniqueID kDevice{0x12345678, 0x9ABCDEF0, 0x00000001, 0xFFFFFFFF};
const std::wstring kParameters = L"SYSTEM\\CurrentControlSet\\Services\\xlbus\\Parameters";

TEST_F(DriverConnectionTest, AclEntryComesBackThroughTheRegistry) {
    driver->StartController(L"ctl-a");
    std::vector<BYTE> key(230);
    // The step of 3 wraps modulo 256 without repeating within 230 bytes, so a shifted, reordered
    // or truncated key cannot compare equal.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(i * 3 + 1);
    AclDevice record(kDevice, L"Vendor \u00e9", L"Model X", L"", 2, DeviceKey(key));
    VylWmiEndpointInformation information;
    information.BuildAclPayload(record);
    // 88 + 30 + 230 + 164 = 512 bytes. The 44 matches the key path "Devices\..." of 43 characters
    // plus a terminator, at two bytes each. The vendor, model and computer names count 8, 7 and 0
    // characters without terminators, and the protected key takes 230.
    EXPECT_EQ(information.InformationLength, 2 * 44 + 2 * (8 + 7 + 0) + 230 + 164);
    Write(information);

    auto writes = driver->EndpointWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].key, L"Devices\\12345678:9abcdef0:00000001:ffffffff");
    ASSERT_EQ(writes[0].entries.size(), 5u);

    // The service's own reader finds the record below the driver's key.
    auto loaded = RegistrySerializer<AclDevice>::Load(kParameters, record.GetInstanceName());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->GetModelName(), L"Model X");
    EXPECT_EQ(loaded->GetVendorName(), L"Vendor \u00e9");
    EXPECT_EQ(loaded->GetComputerName(), L"");
    EXPECT_EQ(loaded->GetApprovedSecurityLevel(), 2u);
    EXPECT_EQ(loaded->GetKey().GetProtectedKey(), key);
}

TEST_F(DriverConnectionTest, PeerKeyComesBackThroughTheRegistry) {
    driver->StartController(L"ctl-a");
    std::vector<BYTE> key(230, 0x5A);
    // A first byte unlike the rest makes a reversed or shifted key detectable.
    key[0] = 1;
    RemoteComputerKey record(kDevice, key);
    VylWmiEndpointInformation information;
    information.BuildRemoteComputerKeyPayload(record);
    // "Computers\..." is two characters longer than the "Devices\..." path, so 46 instead of 44:
    // 92 + 230 + 16 = 338 bytes.
    EXPECT_EQ(information.InformationLength, 2 * 46 + 230 + 16);
    Write(information);

    auto writes = driver->EndpointWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].key, L"Computers\\12345678:9abcdef0:00000001:ffffffff");
    // Here the caller appends the Computers subkey to the path, whereas the AclDevice load is
    // given the Parameters key alone.
    auto loaded =
        RegistrySerializer<RemoteComputerKey>::Load(kParameters + L"\\Computers", record.GetInstanceName());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->GetKey(), key);
}

}  // namespace
