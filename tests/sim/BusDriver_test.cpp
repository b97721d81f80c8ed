#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/devices.h"
#include "platform/strings.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "peer/PeerComputer.h"
#include "xlbus/BusDriver.h"
#include "common/wmi_client.h"

namespace {

using namespace sim::xlbus;
using platform::Bstr;
using platform::ComPtr;
using platform::Variant;

// Collects delivered events.
class EventSink final : public platform::ComObject<IWbemObjectSink> {
public:
    // WMI delivers events through this call while a test may be waiting, so the append happens
    // under the lock and every waiter is woken to recheck its count.
    HRESULT Indicate(LONG count, IWbemClassObject** objects) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (LONG i = 0; i < count; ++i) events_.emplace_back(objects[i]);
        cv_.notify_all();
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
    // Returns the nth event since the subscription, counted from one, not the next unread one:
    // WaitFor(4) after WaitFor(3) yields the fourth. The predicate looks at the stored count, so
    // events that came before the call count too. After ten seconds without enough events the
    // result is null, which callers must assert on. n must be at least 1 because the index is n -
    // 1.
    ComPtr<IWbemClassObject> WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
        return events_.size() >= n ? events_[n - 1] : nullptr;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Grows only and is never drained, which keeps each event's position fixed for WaitFor.
    std::vector<ComPtr<IWbemClassObject>> events_;
};

// Yields an empty string when the property is missing or is not a string, so a failed read shows
// up as a mismatch in the caller's comparison.
std::wstring Text(IWbemClassObject* o, const wchar_t* name) {
    Variant v;
    o->Get(name, 0, v.get(), nullptr, nullptr);
    return v.vt() == VT_BSTR ? std::wstring(v->bstrVal) : L"";
}

Bytes ArrayOf(IWbemClassObject* o, const wchar_t* name) {
    Variant v;
    o->Get(name, 0, v.get(), nullptr, nullptr);
    Bytes out;
    if (v.vt() != (VT_ARRAY | VT_UI1)) return out;
    // The upper bound is inclusive: 15 means 16 bytes, and -1 means an empty array, which gives
    // size 0. Starting from -1 also leaves the result empty if the bound cannot be read. The lower
    // bound is taken to be zero, as in the arrays ByteVariant builds.
    LONG ub = -1;
    SafeArrayGetUBound(v->parray, 1, &ub);
    out.resize(static_cast<size_t>(ub + 1));
    void* data = nullptr;
    SafeArrayAccessData(v->parray, &data);
    if (!out.empty()) std::memcpy(out.data(), data, out.size());
    SafeArrayUnaccessData(v->parray);
    return out;
}

// Counterpart of ArrayOf: copies the bytes into a new zero-based VT_UI1 array and hands its
// ownership to the variant. The array has to be unlocked before the move, since a locked SAFEARRAY
// cannot be destroyed.
Variant ByteVariant(const Bytes& b) {
    platform::SafeArrayPtr a(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(b.size())));
    void* data = nullptr;
    SafeArrayAccessData(a.get(), &data);
    if (!b.empty()) std::memcpy(data, b.data(), b.size());
    SafeArrayUnaccessData(a.get());
    return Variant(std::move(a));
}

// Writes UTF-16LE text followed by a two-byte terminator, so "M" becomes 4D 00 00 00. The endpoint
// parser depends on that terminator to find the end of a name.
void AppendText(Bytes& b, const std::wstring& s) {
    for (auto byte : platform::WideToUtf16LE(s)) b.push_back(byte);
    b.push_back(0);
    b.push_back(0);
}
// Low byte first: 0x01020304 is appended as 04 03 02 01.
void AppendU32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

class BusDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        driver_ = BusDriver::Load();
        ASSERT_TRUE(driver_);
        services_ = testwmi::Connect(L"ROOT\\WMI");
        ASSERT_TRUE(services_);
    }
    void TearDown() override {
        if (driver_) {
            EXPECT_TRUE(driver_->Violations().empty());
        }
        events_.Reset();
        services_.Reset();
        driver_.reset();
        CoUninitialize();
    }

    ComPtr<EventSink> Subscribe(const wchar_t* query) {
        ComPtr<EventSink> sink = ComPtr<EventSink>::Adopt(new EventSink);
        Bstr wql(L"WQL"), q(query);
        EXPECT_EQ(services_->ExecNotificationQueryAsync(wql.get(), q.get(), 0, nullptr, sink.Get()),
                  WBEM_S_NO_ERROR);
        return sink;
    }

    ComPtr<IWbemClassObject> First(const wchar_t* className) {
        Bstr wql(L"WQL");
        Bstr q(std::wstring(L"SELECT * FROM ") + className);
        ComPtr<IEnumWbemClassObject> e;
        EXPECT_EQ(
            services_->ExecQuery(wql.get(), q.get(), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY,
                                 nullptr, e.GetAddressOf()),
            WBEM_S_NO_ERROR);
        ComPtr<IWbemClassObject> o;
        ULONG got = 0;
        if (e) e->Next(WBEM_INFINITE, 1, o.GetAddressOf(), &got);
        return got == 1 ? o : nullptr;
    }

    HRESULT Write(IWbemClassObject* o) {
        return services_->PutInstance(o, WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr);
    }

    std::unique_ptr<BusDriver> driver_;
    ComPtr<IWbemServices> services_;
    ComPtr<EventSink> events_;
};

TEST_F(BusDriverTest, ControllersHaveInstancesEventsAndAnInterface) {
    auto messages = Subscribe(L"SELECT * FROM VylWmiMessageFromFW");
    auto downs = Subscribe(L"SELECT * FROM VylWmiControllerDown");
    EXPECT_EQ(First(L"VylWmiQueryInformation"), nullptr);  // no controller yet

    FirmwareSettings s;
    // Only ctrl-a gets this port, so reading 3 back from DmaPort below shows that the settings
    // belong to the instance returned.
    s.dmaPort = 3;
    driver_->StartController(L"ctrl-a", s);
    driver_->StartController(L"ctrl-b");
    EXPECT_EQ(platform::devices::PresentInterfaces(kBusInterfaceClass).size(), 2u);

    auto info = First(L"VylWmiQueryInformation");
    ASSERT_TRUE(info);
    EXPECT_EQ(Text(info.Get(), L"InstanceName"), L"ctrl-a");
    Variant dma, offset;
    info->Get(L"DmaPort", 0, dma.get(), nullptr, nullptr);
    info->Get(L"NvmVersionOffset", 0, offset.get(), nullptr, nullptr);
    EXPECT_EQ(dma.vt(), VT_UI1);
    EXPECT_EQ(dma->bVal, 3);
    EXPECT_EQ(offset->lVal, 9);

    // Each controller's firmware announces itself with a driver-ready response.
    auto ready = messages->WaitFor(2);
    ASSERT_TRUE(ready);
    Variant pdf;
    ready->Get(L"PDF", 0, pdf.get(), nullptr, nullptr);
    EXPECT_EQ(pdf->lVal, 12);
    DecodedWire wire = DecodeWire(ArrayOf(ready.Get(), L"Message"));
    ASSERT_TRUE(wire.ok);
    EXPECT_EQ(wire.payload[0] & 0xFF, 3u);

    driver_->StopController(L"ctrl-b");
    auto down = downs->WaitFor(1);
    ASSERT_TRUE(down);
    EXPECT_EQ(Text(down.Get(), L"InstanceName"), L"ctrl-b");
    EXPECT_EQ(platform::devices::PresentInterfaces(kBusInterfaceClass).size(), 1u);
}

TEST_F(BusDriverTest, MessagesAndMailboxCommandsReachTheFirmware) {
    Firmware& fw = driver_->StartController(L"ctrl-a");
    auto msg = First(L"VylWmiMessageToFW");
    ASSERT_TRUE(msg);
    Words command(6, 0);
    command[0] = 4;
    // Encode adds a checksum word, so six words become 6 * 4 + 4 = 28 bytes. MessageLength has to
    // cover the checksum as well.
    Bytes wire = Encode(command);
    msg->Put(L"PDF", 0, Variant(std::int32_t(11)).get(), 0);
    msg->Put(L"MessageLength", 0, Variant(static_cast<std::int32_t>(wire.size())).get(), 0);
    msg->Put(L"Message", 0, ByteVariant(wire).get(), 0);
    ASSERT_EQ(Write(msg.Get()), WBEM_S_NO_ERROR);
    ASSERT_EQ(fw.Commands().size(), 1u);
    EXPECT_EQ(fw.Commands()[0].command.code, 4);

    auto mailbox = First(L"VylWmiMailboxCommand");
    mailbox->Put(L"Command", 0, Variant(std::int32_t(5)).get(), 0);
    ASSERT_EQ(Write(mailbox.Get()), WBEM_S_NO_ERROR);
    EXPECT_EQ(fw.MailboxCommands(), std::vector<std::uint32_t>{5});

    // Arms a single failure for this class. The command count staying at 1 shows that a failed
    // write does not reach the firmware.
    driver_->FailPuts(WBEM_E_FAILED, 1, L"VylWmiMailboxCommand");
    EXPECT_EQ(Write(mailbox.Get()), WBEM_E_FAILED);
    EXPECT_EQ(fw.MailboxCommands().size(), 1u);
}

TEST_F(BusDriverTest, WrongMessageLengthIsAViolation) {
    driver_->StartController(L"ctrl-a");
    auto msg = First(L"VylWmiMessageToFW");
    Bytes wire = Encode(Words{4, 0, 0, 0, 0, 0});
    msg->Put(L"PDF", 0, Variant(std::int32_t(11)).get(), 0);
    // The array holds 28 bytes but the length claims 8. The write still reports success, so the
    // mismatch is visible only in the driver's violation list.
    msg->Put(L"MessageLength", 0, Variant(std::int32_t(8)).get(), 0);
    msg->Put(L"Message", 0, ByteVariant(wire).get(), 0);
    EXPECT_EQ(Write(msg.Get()), WBEM_S_NO_ERROR);
    EXPECT_EQ(driver_->Violations().size(), 1u);
    driver_.reset();  // the violation was the point
}

TEST_F(BusDriverTest, EndpointInformationIsStoredBelowParameters) {
    driver_->StartController(L"ctrl-a");
    Bytes payload;
    AppendText(payload, L"Devices\\00000001:00000002:00000003:00000004");
    AppendText(payload, L"ModelName");
    AppendU32(payload, REG_SZ);
    AppendU32(payload, 2);
    payload.push_back('M');
    payload.push_back(0);
    AppendText(payload, L"ApprovedSecurityLevel");
    AppendU32(payload, REG_DWORD);
    AppendU32(payload, 4);
    AppendU32(payload, 2);
    auto ep = First(L"VylWmiEndpointInformation");
    ep->Put(L"InformationLength", 0, Variant(static_cast<std::int32_t>(payload.size())).get(), 0);
    ep->Put(L"Information", 0, ByteVariant(payload).get(), 0);
    ASSERT_EQ(Write(ep.Get()), WBEM_S_NO_ERROR);

    std::wstring key = std::wstring(kParametersKey) + L"\\Devices\\00000001:00000002:00000003:00000004";
    wchar_t model[8] = {};
    DWORD size = sizeof(model);
    EXPECT_EQ(
        RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ModelName", RRF_RT_REG_SZ, nullptr, model, &size),
        ERROR_SUCCESS);
    EXPECT_STREQ(model, L"M");
    DWORD level = 0;
    size = sizeof(level);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ApprovedSecurityLevel", RRF_RT_REG_DWORD,
                           nullptr, &level, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(level, 2u);
}

TEST(EndpointInformationParser, RefusesMalformedPayloads) {
    auto withKey = [](const std::wstring& key) {
        Bytes b;
        AppendText(b, key);
        return b;
    };
    Bytes goodKey = withKey(L"Computers\\abc");
    Bytes truncatedEntry = goodKey;
    AppendText(truncatedEntry, L"Key");
    AppendU32(truncatedEntry, REG_BINARY);
    AppendU32(truncatedEntry, 100);  // more than follows
    truncatedEntry.push_back(1);
    Bytes unterminated = {'D', 0, 'e', 0};
    struct Case {
        const char* what;
        Bytes payload;
    } cases[] = {
        {"unterminated name", unterminated},       {"path escape", withKey(L"Devices\\..\\..\\..\\Control")},
        {"nested key", withKey(L"Devices\\a\\b")}, {"other folder", withKey(L"Enum\\a")},
        {"empty id", withKey(L"Devices\\")},       {"data past the end", truncatedEntry},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseEndpointInformation(c.payload, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    std::string error;
    auto ok = ParseEndpointInformation(goodKey, error);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(ok->key, L"Computers\\abc");
    EXPECT_TRUE(ok->entries.empty());
}

TEST_F(BusDriverTest, PeerApprovalIsAnsweredByThePeersController) {
    auto messages = Subscribe(L"SELECT * FROM VylWmiMessageFromFW");
    driver_->StartController(L"ctrl-a");
    Firmware& b = driver_->StartController(L"ctrl-b");
    sim::peer::Identity identity;
    identity.id = {0xA1, 0xA2, 0xA3, 0xA4};
    identity.hostId = {0xB1, 0xB2, 0xB3, 0xB4};
    identity.route = {0x0201, 0};
    auto peer = std::make_shared<sim::peer::PeerComputer>(identity);
    b.ConnectPeer(1, peer);
    ASSERT_TRUE(messages->WaitFor(3));  // two driver-ready responses and the connected notification

    auto le = [](std::initializer_list<std::uint32_t> words) {
        Bytes out;
        for (auto w : words) AppendU32(out, w);
        return out;
    };
    const std::uint64_t route = peer->Route();
    auto approve = First(L"VylWmiApproveP2P");  // the first controller's instance, as the service writes it
    ASSERT_TRUE(approve);
    auto write = [&](std::uint64_t r) {
        approve->Put(
            L"LocalRouteString", 0,
            ByteVariant(le({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(r >> 32)})).get(), 0);
        approve->Put(L"LocalUniqueID", 0, ByteVariant(le({0xB1, 0xB2, 0xB3, 0xB4})).get(), 0);
        approve->Put(L"RemoteUniqueID", 0, ByteVariant(le({0xA1, 0xA2, 0xA3, 0xA4})).get(), 0);
        approve->Put(L"LocalDepth", 0, Variant(std::uint8_t(1)).get(), 0);
        approve->Put(L"PeerOS", 0, Variant(std::int32_t(0)).get(), 0);
        return Write(approve.Get());
    };
    ASSERT_EQ(write(route), WBEM_S_NO_ERROR);
    auto response = messages->WaitFor(4);
    ASSERT_TRUE(response);
    EXPECT_EQ(Text(response.Get(), L"InstanceName"), L"ctrl-b");
    DecodedWire wire = DecodeWire(ArrayOf(response.Get(), L"Message"));
    ASSERT_TRUE(wire.ok);
    EXPECT_EQ(wire.payload, BuildApproveInterDomainResponse(false, 3));
    EXPECT_TRUE(b.IsPeerTunneled(1));
    EXPECT_TRUE(driver_->Violations().empty());

    // Once the driver has peer links, an approval for none of them is the service's mistake.
    ASSERT_EQ(write(route + 1), WBEM_S_NO_ERROR);
    EXPECT_EQ(driver_->PeerApprovals().size(), 2u);
    EXPECT_EQ(driver_->Violations().size(), 1u);
    driver_.reset();  // the violation was the point
}

}  // namespace
