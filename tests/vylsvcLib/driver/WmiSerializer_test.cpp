// WmiSerializer against a bus driver on the WMI core.
#include "driver/WmiSerializer.h"

#include <gtest/gtest.h>

#include "DriverWmiFixture.h"
#include "driver/VylWmiApproveP2P.h"
#include "driver/VylWmiEndpointInformation.h"
#include "driver/VylWmiMailboxCommand.h"
#include "keys/RemoteComputerKey.h"
#include "driver/VylWmiMessageToFW.h"
#include "driver/VylWmiQueryInformation.h"
#include "common/firmware_wire.h"
#include "common/trace_recorder.h"
#include "persistence/ThrownText.h"
#include "common/wmi_client.h"

namespace drivertest {
namespace {

// Base fixture supplies the driver and services_. The tests here add a trace recorder, because a
// failing call is judged twice: by the text it throws and by the error line it traces.
class WmiSerializerTest : public DriverWmiTest {
protected:
    void SetUp() override {
        DriverWmiTest::SetUp();
        // Comes after the base set-up, so this recorder object does not exist yet while the driver
        // starts.
        trace = std::make_unique<TraceRecorder>();
    }
    // The names in omit are left out of what the driver declares. The old recorder ends before
    // Start and a new one begins after it, so checks made after a restart cannot be met by a trace
    // from the earlier run.
    void Restart(const std::vector<std::wstring>& omit) {
        trace.reset();
        Start(omit);
        trace = std::make_unique<TraceRecorder>();
    }

    // The arguments are what the tests vary. The fixed 5, 7 and 8 differ from one another, so a
    // mix-up of the minor, build and fix versions would show in the expectations.
    void AddInformation(const std::wstring& name, BYTE major, std::int32_t nvmOffset, BYTE dmaPort) {
        driver->AddInstance(L"VylWmiQueryInformation", name,
                            {{L"Active", Variant(true)},
                             {L"DriverMajorVersion", Variant(major)},
                             {L"DriverMinorVersion", Variant(BYTE{5})},
                             {L"DriverBuildVersion", Variant(BYTE{7})},
                             {L"DriverFixVersion", Variant(BYTE{8})},
                             {L"NvmVersionOffset", Variant(nvmOffset)},
                             {L"NumPorts", Variant(BYTE{2})},
                             {L"DmaPort", Variant(dmaPort)}});
    }

    std::unique_ptr<TraceRecorder> trace;
};

TEST_F(WmiSerializerTest, LoadReadsTheFirstInstanceOrTheNamedOne) {
    AddInformation(L"ctl0", 2, 0x1234, 3);
    AddInformation(L"it's a \\ name", 9, 0xBEEF, 1);

    auto first = WmiSerializer<VylWmiQueryInformation>::Load(services_, L"");
    EXPECT_EQ(first.InstanceName, L"ctl0");
    EXPECT_TRUE(first.Active);
    EXPECT_EQ(first.DriverMajorVersion, 2);
    EXPECT_EQ(first.DriverMinorVersion, 5);
    EXPECT_EQ(first.DriverBuildVersion, 7);
    EXPECT_EQ(first.DriverFixVersion, 8);
    EXPECT_EQ(first.NvmVersionOffset, 0x1234);
    EXPECT_EQ(first.NumPorts, 2);
    EXPECT_EQ(first.DmaPort, 3);

    auto named = WmiSerializer<VylWmiQueryInformation>::Load(services_, L"it's a \\ name");
    EXPECT_EQ(named.InstanceName, L"it's a \\ name");
    EXPECT_EQ(named.DriverMajorVersion, 9);
    EXPECT_EQ(named.NvmVersionOffset, 0xBEEF);
    EXPECT_EQ(WmiSerializer<VylWmiQueryInformation>::GetClassName(), L"VylWmiQueryInformation");
    EXPECT_EQ(wmi_serializer_detail::InstanceQuery(L"C", L"a'b\\c"),
              L"SELECT * FROM C WHERE InstanceName = 'a\\'b\\\\c'");
}

TEST_F(WmiSerializerTest, PutInstanceWritesOnlyTheValuesIntoTheFirstInstance) {
    driver->AddInstance(L"VylWmiMailboxCommand", L"ctl0",
                        {{L"Active", Variant(true)}, {L"Command", Variant(std::int32_t{0})}});
    driver->AddInstance(L"VylWmiMailboxCommand", L"ctl1");
    VylWmiMailboxCommand command(5);
    command.InstanceName = L"ctl1";  // a key: not written
    WmiSerializer<VylWmiMailboxCommand>::PutInstance(command, services_);

    auto puts = driver->Puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].className, L"VylWmiMailboxCommand");
    EXPECT_EQ(puts[0].flags & WBEM_FLAG_UPDATE_ONLY, WBEM_FLAG_UPDATE_ONLY);
    EXPECT_EQ(Text(puts[0].instance.Get(), L"InstanceName"), L"ctl0");
    Variant value, active;
    ASSERT_EQ(puts[0].instance->Get(L"Command", 0, value.get(), nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(value.vt(), VT_I4);
    EXPECT_EQ(value->lVal, 5);
    puts[0].instance->Get(L"Active", 0, active.get(), nullptr, nullptr);
    EXPECT_EQ(active->boolVal, VARIANT_TRUE);

    // Load reads back what was written.
    auto loaded = WmiSerializer<VylWmiMailboxCommand>::Load(services_, L"");
    EXPECT_EQ(loaded.InstanceName, L"ctl0");
    EXPECT_EQ(loaded.Command, 5u);
}

TEST_F(WmiSerializerTest, EveryWrittenClassTakesItsValuesAsTheDriverDeclaresThem) {
    for (const wchar_t* cls : {L"VylWmiMessageToFW", L"VylWmiApproveP2P", L"VylWmiEndpointInformation"})
        driver->AddInstance(cls, L"ctl0");

    VylWmiMessageToFW message;
    std::vector<BYTE> host = {1, 0, 0, 0, 0, 0, 0, 0};
    message.SetMessage(host.data(), 8);
    message.PDF = 11;
    WmiSerializer<VylWmiMessageToFW>::PutInstance(message, services_);

    VylWmiApproveP2P approve(0x0201, {1, 2, 3, 4}, {5, 6, 7, 8}, 1, 2);
    WmiSerializer<VylWmiApproveP2P>::PutInstance(approve, services_);

    VylWmiEndpointInformation endpoint;
    endpoint.BuildRemoteComputerKeyPayload(RemoteComputerKey(UniqueID{1, 2, 3, 4}, std::vector<BYTE>(10, 7)));
    WmiSerializer<VylWmiEndpointInformation>::PutInstance(endpoint, services_);

    auto puts = driver->Puts();
    ASSERT_EQ(puts.size(), 3u);
    auto bytes = [](IWbemClassObject* o, const wchar_t* name) {
        Variant v;
        EXPECT_EQ(o->Get(name, 0, v.get(), nullptr, nullptr), WBEM_S_NO_ERROR);
        return v.vt() == (VT_ARRAY | VT_UI1) ? testwire::ByteArrayContents(v->parray) : std::vector<BYTE>{};
    };
    auto number = [](IWbemClassObject* o, const wchar_t* name) {
        Variant v;
        o->Get(name, 0, v.get(), nullptr, nullptr);
        return v.vt() == VT_I4    ? static_cast<long>(v->lVal)
               : v.vt() == VT_UI1 ? static_cast<long>(v->bVal)
                                  : -1L;
    };
    IWbemClassObject* m = puts[0].instance.Get();
    EXPECT_EQ(number(m, L"PDF"), 11);
    EXPECT_EQ(number(m, L"MessageLength"), 8);
    EXPECT_EQ(bytes(m, L"Message"), testwire::ByteArrayContents(message.Message.get()));
    IWbemClassObject* a = puts[1].instance.Get();
    EXPECT_EQ(bytes(a, L"LocalRouteString"), (std::vector<BYTE>{1, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bytes(a, L"RemoteUniqueID")[0], 5);
    EXPECT_EQ(number(a, L"PeerOS"), 1);
    EXPECT_EQ(number(a, L"LocalDepth"), 2);
    IWbemClassObject* e = puts[2].instance.Get();
    EXPECT_EQ(number(e, L"InformationLength"), endpoint.InformationLength);
    EXPECT_EQ(bytes(e, L"Information"), testwire::ByteArrayContents(endpoint.Information.get()));
}

TEST_F(WmiSerializerTest, AMissingInstanceFailsTheLoadAndTheWrite) {
    EXPECT_EQ(ThrownText([&] { WmiSerializer<VylWmiQueryInformation>::Load(services_, L""); }),
              "Failed to get next instance of class");
    EXPECT_TRUE(
        trace->Has(TRACE_LEVEL_ERROR, "WmiSerializer",
                   "WmiSerializer<class VylWmiQueryInformation>::GetWbemClassInstance",
                   "In WmiSerializer::Save() - Failed to get next instance of class VylWmiQueryInformation"))
        << trace->Dump();

    driver->AddInstance(L"VylWmiMailboxCommand", L"ctl0");
    EXPECT_EQ(ThrownText([&] { WmiSerializer<VylWmiMailboxCommand>::Load(services_, L"ctl9"); }),
              "Failed to get next instance of class");
    VylWmiEndpointInformation endpoint;
    EXPECT_EQ(ThrownText([&] { WmiSerializer<VylWmiEndpointInformation>::PutInstance(endpoint, services_); }),
              "Failed to get next instance of class");
    EXPECT_TRUE(driver->Puts().empty());
}

TEST_F(WmiSerializerTest, FailuresOfADriverThatLacksAClassOrAProperty) {
    Restart({L"DmaPort", L"Command"});
    driver->AddInstance(L"VylWmiQueryInformation", L"ctl0", {{L"Active", Variant(true)}});
    driver->AddInstance(L"VylWmiMailboxCommand", L"ctl0");
    EXPECT_EQ(ThrownText([&] { WmiSerializer<VylWmiQueryInformation>::Load(services_, L""); }),
              "GetProperty failed");
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_ERROR, "WmiSerializer",
                           "WmiSerializer<class VylWmiQueryInformation>::GetProperty",
                           "Get property failed"));

    VylWmiMailboxCommand command(5);
    EXPECT_EQ(ThrownText([&] { WmiSerializer<VylWmiMailboxCommand>::PutInstance(command, services_); }),
              "Failed to put a property into a wmi class");
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_ERROR, "WmiSerializer",
                           "WmiSerializer<class VylWmiMailboxCommand>::PutProperty",
                           "Failed to put property Command into a wmi class"));
    EXPECT_TRUE(driver->Puts().empty());

    // A namespace without the class at all: the query starts, its enumerator fails.
    Restart({});
    platform::wmi::MofResult r;
    ASSERT_EQ(
        platform::wmi::CompileMof(
            L"#pragma namespace(\"\\\\\\\\.\\\\root\\\\other\")\nclass Nothing { [key] string Id; };", &r),
        WBEM_S_NO_ERROR);
    ComPtr<IWbemServices> other = testwmi::Connect(L"root\\other");
    ASSERT_TRUE(other);
    EXPECT_EQ(ThrownText([&] { WmiSerializer<VylWmiMailboxCommand>::Load(other, L""); }),
              "Failed to get next instance of class");
    EXPECT_TRUE(trace->Has(
        TRACE_LEVEL_ERROR, "WmiSerializer", "WmiSerializer<class VylWmiMailboxCommand>::GetWbemClassInstance",
        "In WmiSerializer::Save() - Failed to get next instance of class VylWmiMailboxCommand"));
    EXPECT_EQ(ThrownText([&] { WmiSerializer<VylWmiMailboxCommand>::Load(nullptr, L""); }),
              "Failed to execute query of class");
}

TEST_F(WmiSerializerTest, ARefusedWriteFailsAndIsNotRecorded) {
    driver->AddInstance(L"VylWmiMessageToFW", L"ctl0");
    driver->putResult = WBEM_E_ACCESS_DENIED;
    VylWmiMessageToFW message;
    std::vector<BYTE> host(16, 1);
    message.SetMessage(host.data(), 16);
    const auto wire = testwire::ByteArrayContents(message.Message.get());
    EXPECT_EQ(ThrownText([&] { WmiSerializer<VylWmiMessageToFW>::PutInstance(message, services_); }),
              "Failed to put an instance into wmi");
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_ERROR, "WmiSerializer",
                           "WmiSerializer<class VylWmiMessageToFW>::PutInstance",
                           "Failed to put an instance into wmi"));
    EXPECT_TRUE(driver->Puts().empty());
    // The record's own message is not the copy that was wiped.
    EXPECT_EQ(testwire::ByteArrayContents(message.Message.get()), wire);
}

}  // namespace
}  // namespace drivertest
