/*
 * Drives the served WMI classes against a test connection manager and fake devices, without a live
 * provider. The fixture installs its manager in ConnectionManagerFactory, and the served classes
 * find controllers, devices, the ACL and the settings through it. Tests put devices in that
 * manager, take a snapshot or call a class's static functions, then look at the live device, the
 * recorded driver commands or the registry for the effect. A snapshot is separate from its device:
 * its methods look the live device up again, so the device may have changed or gone meanwhile.
 */
#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "WMI/ServedClasses.h"
#include "WMI/WmiApplicationNotifier.h"
#include "common/trace_recorder.h"
#include "core/ServiceConstants.h"
#include "fakes/FakeDevices.h"
#include "fakes/TestConnectionManager.h"
#include "keys/AclDevice.h"
#include "persistence/RegistrySerializer.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/strings.h"
#include "platform/testing.h"
#include "platform/wmi_codes.h"
#include "provider/EventConsumer.h"
#include "provider/WmiException.h"
#include "statemachine/StateMachine.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/Controller.h"
#include "topology/Port.h"

namespace {

using kelvo::wmi::reflection::object;
using kelvo::wmi::reflection::Provider;
using kelvo::wmi::reflection::ValueMap;

// The listing tests rely on kA sorting before kB. ToString pads each part to eight lower-case hex
// digits, so kA begins with 000000a1.
const UniqueID kA{0xa1, 0xa2, 0xa3, 0xa4};
const UniqueID kB{0xb1, 0xb2, 0xb3, 0xb4};
const UniqueID kPeer{0xc1, 0xc2, 0xc3, 0xc4};
const UniqueID kOther{0xd1, 0xd2, 0xd3, 0xd4};

// any_cast does not convert: it throws unless the property holds exactly T. Each use therefore
// checks the property's type as well as its value.
template <class T>
T Value(object& o, const wchar_t* name) {
    return boost::any_cast<T>(o.GetPropertyValue(name));
}

// A device whose bitmap read runs `onRead` after reading, as if another request's write landed
// between a read and the write that follows it.
class RacedDevice : public FakeEPDevice {
public:
    using FakeEPDevice::FakeEPDevice;
    // Left empty, the device reads like its base class.
    std::function<void()> onRead;
    std::uint8_t GetUserNotified() const override {
        // The value is taken before the hook runs and returned after it, so the caller holds a
        // bitmap that may already be out of date.
        const std::uint8_t value = FakeEPDevice::GetUserNotified();
        if (onRead) onRead();
        return value;
    }
};

// The recording devices, with a decision-taking event entry: the event goes to the state machine
// as on a live device.
class DecidingDevice : public FakeEPDevice {
public:
    using FakeEPDevice::FakeEPDevice;
    // Events are only recorded, in order of arrival. The device's state does not move, so a test
    // sees exactly what was sent.
    std::vector<int> events;
    void OnEventArrive(int event) override { events.push_back(event); }
};

// Gives each test a new machine, a service token for the process and a manager of its own. The
// factory's instance is shared by the whole process, so it is reset on both sides of a test.
class ServedClassesTest : public ::testing::Test {
protected:
    ServedClassesTest() {
        platform::testing::FreshMachine();
        platform::SetProcessToken(platform::MakeServiceToken(L"VeyralinkService", true));
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager);
    }
    ~ServedClassesTest() override { ConnectionManagerFactory::Reset(); }

    std::shared_ptr<Controller> AddController(const std::wstring& id, unsigned level = 1) {
        auto controller = std::make_shared<Controller>(
            id, std::make_shared<const ControllerDetails>(L"2.3", L"1.0.0.7", level));
        manager->StoreController(controller);
        return controller;
    }
    // Creates the port on first use. A second call with the same port and depth puts the new
    // device in the old one's place, which the table tests use to start each case afresh.
    std::shared_ptr<DecidingDevice> AddEndpoint(Controller& controller, const UniqueID& id, unsigned port,
                                                unsigned depth, int state) {
        // The device takes depth before port, the reverse of this helper's own order.
        auto device = std::make_shared<DecidingDevice>(id, depth, port, controller.GetControllerId());
        device->SetState(state);
        if (!controller.HasPort(port)) controller.AddPort(port, std::make_shared<Port>());
        controller.AddEPDevice(port, depth, device);
        return device;
    }
    // Enters the id in the manager's ACL with a default-constructed key, enough for tests that
    // only ask whether an entry exists.
    void Approve(const UniqueID& id, std::wstring vendor = L"Kelvo") {
        manager->SetAclEntry(std::make_shared<AclDevice>(id, vendor, L"Dock", L"", 1, DeviceKey()));
    }

    // This initialiser runs before the constructor's body, so the manager exists when the body
    // installs it.
    std::shared_ptr<TestConnectionManager> manager = std::make_shared<TestConnectionManager>();
};

TEST_F(ServedClassesTest, EveryServedClassIsRegistered) {
    Provider& registry = Provider::Instance();
    for (const wchar_t* name :
         {L"Device", L"AclEntry", L"SdkVylController", L"VylControllerDetails", L"VylSettings",
          L"VylTopologyChange", L"VylInstableTopology", L"VylControllersDown"}) {
        SCOPED_TRACE(platform::WideToUtf8(name));
        EXPECT_NO_THROW(registry.GetEnumerable(name));
        EXPECT_NO_THROW(registry.GetStaticMethods(name));
    }
    // The event classes are absent here, because only these five are checked for a string key.
    for (const wchar_t* name :
         {L"Device", L"AclEntry", L"SdkVylController", L"VylControllerDetails", L"VylSettings"})
        EXPECT_EQ(registry.GetKeyable(name).keyType, kelvo::wmi::reflection::type_wstring);
    for (const wchar_t* name : {L"AclEntry", L"VylSettings"}) {
        EXPECT_NO_THROW(registry.GetPuttable(name));
        EXPECT_NO_THROW(registry.GetDeletable(name));
    }
    for (const wchar_t* name : {L"VylTopologyChange", L"VylInstableTopology", L"VylControllersDown"})
        EXPECT_TRUE(registry.IsEvent(name));
    // Devices can be read and their methods called, but not put: a class without that role is
    // reported as not found.
    EXPECT_THROW(registry.GetPuttable(L"Device"), kelvo::wmi::reflection::TypeNotFoundException);
}

// The devices are added out of order, the second controller first and depth 2 before depth 1, so
// the expected order cannot come from the order of insertion.
TEST_F(ServedClassesTest, DevicesListByControllerPortAndDepthWithThePeerLast) {
    auto first = AddController(L"ctrl0");
    auto second = AddController(L"ctrl1");
    AddEndpoint(*second, kOther, 0, 1, STATE_TUNNELED);
    AddEndpoint(*first, kB, 1, 2, STATE_WAITING_FOR_USER);
    AddEndpoint(*first, kA, 1, 1, STATE_TUNNELED);
    auto peer = std::make_shared<FakeP2PDevice>(kPeer, 2, 1, L"ctrl0");
    peer->SetComputerName(L"STUDIO-PC");
    first->AddP2PDevice(1, peer);
    Approve(kA);

    // The references taken below point into this list's objects, so it has to live until the end
    // of the test.
    auto all = Kelvo_WMI::Device::GetAll();
    std::vector<std::wstring> ids;
    for (auto& o : all) ids.push_back(Value<std::wstring>(*o, L"UUID"));
    EXPECT_EQ(ids,
              (std::vector<std::wstring>{kA.ToString(), kB.ToString(), kPeer.ToString(), kOther.ToString()}));

    auto& endpoint = *all.front();
    EXPECT_EQ(Value<std::wstring>(endpoint, L"ControllerId"), L"ctrl0");
    EXPECT_EQ(Value<std::uint32_t>(endpoint, L"PortNum"), 1u);
    EXPECT_EQ(Value<std::uint32_t>(endpoint, L"PositionInChain"), 1u);
    EXPECT_EQ(Value<std::uint32_t>(endpoint, L"DeviceType"), 0u);
    EXPECT_EQ(Value<std::uint32_t>(endpoint, L"DeviceState"), 2u);  // tunneled, in the ACL
    EXPECT_TRUE(Value<bool>(endpoint, L"IsTunneled"));
    EXPECT_EQ(Value<std::wstring>(endpoint, L"Vendor"), L"Fake");

    // The third entry is the peer: one dereference gives the pointer, the second the object.
    auto& computer = **std::next(all.begin(), 2);
    EXPECT_EQ(Value<std::uint32_t>(computer, L"DeviceType"), 1u);
    // Two endpoints stand before the peer on port 1, so it is third in the chain.
    EXPECT_EQ(Value<std::uint32_t>(computer, L"PositionInChain"), 3u);
    EXPECT_EQ(Value<std::uint32_t>(computer, L"DevicePower"), 0u);
    EXPECT_EQ(Value<std::wstring>(computer, L"Vendor"), L"");
    EXPECT_EQ(Value<std::wstring>(computer, L"ComputerName"), L"STUDIO-PC");
}

// Some states take the ACL into account and others decide alone. A tunneled device reads 2 with an
// entry and 1 without, while one approved once reads 1 even with an entry, and a waiting or
// rejected one stays 0.
TEST_F(ServedClassesTest, DeviceStateByStateAndAcl) {
    struct Case {
        int state;
        bool inAcl;
        std::uint32_t deviceState;
    };
    const Case cases[] = {
        {STATE_TUNNELED, true, 2},
        {STATE_TUNNELED, false, 1},
        {STATE_APPROVED, false, 1},
        {STATE_PREV_NOT_TUNNELED_APPROVED, true, 2},
        {STATE_WAITING_FOR_USER, true, 0},
        {STATE_CHALLENGE_SENT, false, 2},
        {STATE_KEY_SENT, false, 2},
        {STATE_PREV_NOT_TUNNELED_APPROVED_ONCE, true, 1},
        {STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS, false, 2},
        {STATE_REJECTED, true, 0},
    };
    auto controller = AddController(L"ctrl0");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << (c.inAcl ? " in ACL" : ""));
        auto device = AddEndpoint(*controller, kA, 0, 1, c.state);
        if (c.inAcl) Approve(kA);
        // The snapshot is taken after the ACL is set up, so it sees the entry the case asks for.
        Device_impl snapshot(*device);
        EXPECT_EQ(snapshot.GetDeviceState(), c.deviceState);
        EXPECT_EQ(snapshot.GetIsTunneled(), c.state == STATE_TUNNELED);
        // Every case uses the same id, so an entry left behind would turn the next case without
        // one into an ACL case.
        manager->RemoveDeviceFromACL(kA);
    }
}

TEST_F(ServedClassesTest, GetObjectFindsByUniqueIdOnly) {
    auto controller = AddController(L"ctrl0");
    AddEndpoint(*controller, kA, 0, 1, STATE_WAITING_FOR_USER);
    // The key is compared as a parsed id: letter case and missing leading zeros do not matter.
    EXPECT_TRUE(Kelvo_WMI::Device::GetObject(std::wstring(L"000000A1:a2:A3:a4")));
    EXPECT_FALSE(Kelvo_WMI::Device::GetObject(kOther.ToString()));
    // A malformed id or a key of another type finds nothing and does not throw, unlike the ACL
    // class, which throws on a malformed id.
    EXPECT_FALSE(Kelvo_WMI::Device::GetObject(std::wstring(L"xyz")));
    EXPECT_FALSE(Kelvo_WMI::Device::GetObject(7u));
}

TEST_F(ServedClassesTest, UserDecisionTable) {
    struct Case {
        const char* name;
        std::uint32_t decision;
        std::vector<int> events;
    };
    const Case cases[] = {
        {"reject", 0, {USER_REJECTED}},
        {"connect once", 1, {USER_APPROVED_ONCE}},
        {"connect always", 2, {USER_APPROVED_ALWAYS}},
        {"unknown", 7, {}},
    };
    auto controller = AddController(L"ctrl0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = AddEndpoint(*controller, kA, 0, 1, STATE_WAITING_FOR_USER);
        // Starting from 2 shows that a decision adds bit 0 and keeps the rest: 2 | 1 is 3.
        device->SetUserNotified(2);
        Device_impl snapshot(*device);
        // The comma fixes the order: the method tables are filled before the method is looked up
        // in them. The first element of the result is the callable.
        auto method = std::get<0>((snapshot.EnsureTables(), snapshot.GetMethod(L"UserDecision")));
        // The input must hold a std::uint32_t, as the case's field does, while the return value
        // comes back as an int.
        ValueMap in{{L"UserDecision", boost::any(c.decision)}};
        ValueMap out = method(in);
        EXPECT_EQ(boost::any_cast<int>(out.at(L"ReturnValue")), 0);
        // An unknown decision such as 7 sends no event, yet it still returns 0 and marks the user
        // as notified.
        EXPECT_EQ(device->events, c.events);
        EXPECT_EQ(device->GetUserNotified(), 3u);
    }
}

TEST_F(ServedClassesTest, UserDecisionForAGoneOrReplacedDeviceDecidesNothing) {
    TraceRecorder trace;
    auto controller = AddController(L"ctrl0");
    auto device = AddEndpoint(*controller, kA, 0, 1, STATE_WAITING_FOR_USER);
    Device_impl snapshot(*device);
    // Another device took the same place meanwhile.
    auto replacement = AddEndpoint(*controller, kB, 0, 1, STATE_WAITING_FOR_USER);
    // The snapshot is of kA, but kB now sits at port 0, depth 1. The decision must not reach a
    // device the user never judged, so it is logged as an error and the call still returns 0.
    EXPECT_EQ(snapshot.UserDecision(2), 0);
    EXPECT_TRUE(replacement->events.empty());
    EXPECT_EQ(replacement->GetUserNotified(), 0u);
    EXPECT_TRUE(trace.HasContaining(TRACE_LEVEL_ERROR, "Exception occurred : ")) << trace.Dump();

    // With the controllers taken out of the manager, the lookup fails earlier. UserDecision still
    // answers 0, while SetUserNotified lets the exception out to its caller.
    manager->TakeControllers();
    EXPECT_EQ(snapshot.UserDecision(1), 0);
    EXPECT_THROW(snapshot.SetUserNotified(1), std::exception);
}

TEST_F(ServedClassesTest, SetUserNotifiedReplacesTheBitmap) {
    auto controller = AddController(L"ctrl0");
    auto device = AddEndpoint(*controller, kA, 0, 1, STATE_WAITING_FOR_USER);
    Device_impl snapshot(*device);
    // The bitmap has eight bits, so 0x1FF is stored as 0xFF.
    EXPECT_EQ(snapshot.SetUserNotified(0x1FF), 0);
    EXPECT_EQ(device->GetUserNotified(), 0xFFu);
    snapshot.UserDecision(7);
    // Writing 0 clears every bit, including the one a decision sets, so this call replaces the
    // bitmap where a decision adds to it.
    EXPECT_EQ(snapshot.SetUserNotified(0), 0);
    EXPECT_EQ(device->GetUserNotified(), 0u);
    // A call without its input is the framework's invalid-parameters case.
    snapshot.EnsureTables();
    // The missing input surfaces as the out_of_range of a map lookup.
    ValueMap none;
    EXPECT_THROW(std::get<0>(snapshot.GetMethod(L"SetUserNotified"))(none), std::out_of_range);
}

TEST_F(ServedClassesTest, AclEntriesListFindAndDelete) {
    AddController(L"ctrl0");
    Approve(kB, L"Second");
    Approve(kA, L"First");
    auto all = Kelvo_WMI::AclEntry::GetAll();
    ASSERT_EQ(all.size(), 2u);
    // kB was approved first, so finding kA's entry in front shows that the list follows the ids.
    EXPECT_EQ(Value<std::wstring>(*all.front(), L"Vendor"), L"First");

    auto found = Kelvo_WMI::AclEntry::GetObject(std::wstring(L"A1:A2:A3:A4"));
    ASSERT_TRUE(found);
    EXPECT_EQ(Value<std::wstring>(*found, L"UUID"), L"000000a1:000000a2:000000a3:000000a4");
    EXPECT_FALSE(Kelvo_WMI::AclEntry::GetObject(kOther.ToString()));
    EXPECT_THROW(Kelvo_WMI::AclEntry::GetObject(std::wstring(L"not an id")), std::exception);
    // An empty instance is refused, so a client gets no blank entry to fill in.
    EXPECT_FALSE(Kelvo_WMI::AclEntry::CreateEmptyInstance());
}

TEST_F(ServedClassesTest, DeletingAnAclEntryTellsTheConnectedDevice) {
    auto controller = AddController(L"ctrl0");
    auto device = AddEndpoint(*controller, kA, 0, 1, STATE_TUNNELED);
    Approve(kA);
    Approve(kB);
    Kelvo_WMI::AclEntry::DeleteObject(kA.ToString());
    EXPECT_FALSE(manager->GetAclEntry(kA));
    // Exactly one event arrives, and only at the device whose entry was deleted.
    EXPECT_EQ(device->events, std::vector<int>{REMOVED_FROM_ACL});
    // Not connected: the record goes, nothing else.
    EXPECT_NO_THROW(Kelvo_WMI::AclEntry::DeleteObject(kB.ToString()));
    EXPECT_FALSE(manager->GetAclEntry(kB));
}

TEST_F(ServedClassesTest, AnAclEntryWhoseSubkeyStaysFailsTheDeletion) {
    auto controller = AddController(L"ctrl0");
    auto device = AddEndpoint(*controller, kA, 0, 1, STATE_TUNNELED);
    Approve(kA);
    // Opening the subkey of kA fails on every attempt, so a retry cannot hide the failure.
    platform::CurrentMachine().faults().Inject("RegOpenKeyExW", ERROR_ACCESS_DENIED,
                                               platform::Faults::kForever, kA.ToString());
    try {
        Kelvo_WMI::AclEntry::DeleteObject(kA.ToString());
        ADD_FAILURE();
    } catch (const kelvo::wmi::Exception& e) {
        EXPECT_EQ(e.Code(), static_cast<HRESULT>(WBEM_E_FAILED));
    }
    // The entry stays and the device hears nothing: it may be told of a removal only once the
    // removal has succeeded.
    EXPECT_TRUE(manager->GetAclEntry(kA));
    EXPECT_TRUE(device->events.empty());
}

TEST_F(ServedClassesTest, ControllerDetails) {
    AddController(L"ctrl1", 2);
    AddController(L"ctrl0", 1);
    auto all = Kelvo_WMI::VylControllerDetails::GetAll();
    ASSERT_EQ(all.size(), 2u);
    // ctrl1 was stored first, so the list is ordered by controller id.
    EXPECT_EQ(Value<std::wstring>(*all.front(), L"InstanceName"), L"ctrl0");
    EXPECT_EQ(Value<std::wstring>(*all.front(), L"FWVersion"), L"2.3");
    EXPECT_EQ(Value<std::wstring>(*all.front(), L"DriverVersion"), L"1.0.0.7");
    EXPECT_EQ(Value<std::uint32_t>(*all.back(), L"SecurityLevel"), 2u);
    EXPECT_TRUE(Kelvo_WMI::VylControllerDetails::GetObject(std::wstring(L"ctrl1")));
    EXPECT_FALSE(Kelvo_WMI::VylControllerDetails::GetObject(std::wstring(L"ctrl9")));
}

// A put against the saved settings {CertifiedOnly true, OverrideFirstDepth false}.
TEST_F(ServedClassesTest, SettingsPutTable) {
    // The put values come first, then what they should cause: the driver commands sent, whether
    // the record changes, and the flags the manager holds afterwards.
    struct Case {
        const char* name;
        const wchar_t* instance;
        bool certifiedOnly;
        bool overrideFirstDepth;
        std::vector<std::uint32_t> commands;
        bool saved;  // the record now holds the put values
        ControllerSettings current;
    };
    // These flags differ from the saved record on purpose. The equal case sends no command
    // although the manager's flags differ, which shows that the put is compared with the record.
    const ControllerSettings before{false, true, true};
    // In these rows 0x04 goes with OverrideFirstDepth true and 0x01 with CertifiedOnly false; the
    // row with both expects 0x25. Each accepted put, even the equal one, also turns the third
    // current flag to false.
    const Case cases[] = {
        {"equal", L"Default", true, false, {}, false, {true, false, false}},
        {"different", L"Default", false, true, {0x25}, true, {false, true, false}},
        {"override only", L"Default", true, true, {0x24}, true, {true, true, false}},
        {"uncertified", L"Default", false, false, {0x21}, true, {false, false, false}},
        {"another instance", L"Other", false, true, {}, false, before},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record, the manager's flags and the recorded calls are set again for each case,
        // because an accepted put changes them.
        Kelvo_WMI::VylSettings_impl saved;
        saved.SetCertifiedOnly(true);
        saved.SetOverrideFirstDepth(false);
        RegistrySerializer<Kelvo_WMI::VylSettings_impl>::Save(kServiceKey, saved);
        manager->SetControllerSettings(std::make_unique<ControllerSettings>(before));
        manager->sender->Clear();

        auto put = Kelvo_WMI::VylSettings::CreateEmptyInstance();
        auto& settings = dynamic_cast<Kelvo_WMI::VylSettings_impl&>(*put);
        settings.SetInstanceName(c.instance);
        settings.SetCertifiedOnly(c.certifiedOnly);
        settings.SetOverrideFirstDepth(c.overrideFirstDepth);
        if (std::wstring(c.instance) != L"Default") {
            try {
                Kelvo_WMI::VylSettings::PutObject(put);
                ADD_FAILURE();
            } catch (const kelvo::wmi::Exception& e) {
                EXPECT_EQ(e.Code(), static_cast<HRESULT>(WBEM_E_INVALID_PARAMETER));
            }
            // A refused put must not leave a record under the other name either.
            EXPECT_FALSE(RegistrySerializer<Kelvo_WMI::VylSettings_impl>::IsExist(kServiceKey, c.instance));
        } else {
            Kelvo_WMI::VylSettings::PutObject(put);
        }
        std::vector<std::uint32_t> commands;
        for (const auto& call : manager->sender->Calls())
            if (call.operation == "SendDriverCommand") commands.push_back(call.values.at(0));
        EXPECT_EQ(commands, c.commands);
        // Always the Default record, also after a put to another instance, which has to leave it
        // at true and false.
        auto record = RegistrySerializer<Kelvo_WMI::VylSettings_impl>::Load(kServiceKey, L"Default");
        EXPECT_EQ(record->GetCertifiedOnly(), c.saved ? c.certifiedOnly : true);
        EXPECT_EQ(record->GetOverrideFirstDepth(), c.saved ? c.overrideFirstDepth : false);
        EXPECT_EQ(manager->GetControllerSettings(), c.current);
    }
}

// The saved record is needed for the comparison, so a put without one throws before the manager's
// flags are touched.
TEST_F(ServedClassesTest, SettingsPutWithoutASavedRecordChangesNothing) {
    manager->SetControllerSettings(
        std::make_unique<ControllerSettings>(ControllerSettings{true, true, false}));
    auto put = Kelvo_WMI::VylSettings::CreateEmptyInstance();
    EXPECT_THROW(Kelvo_WMI::VylSettings::PutObject(put), std::exception);
    EXPECT_EQ(manager->GetControllerSettings(), (ControllerSettings{true, true, false}));
}

// The test saves no record, so the values listed can only come from the manager.
TEST_F(ServedClassesTest, SettingsEnumerateTheCurrentFlags) {
    manager->SetControllerSettings(
        std::make_unique<ControllerSettings>(ControllerSettings{true, false, true}));
    auto all = Kelvo_WMI::VylSettings::GetAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(Value<std::wstring>(*all.front(), L"InstanceName"), L"Default");
    EXPECT_TRUE(Value<bool>(*all.front(), L"CertifiedOnly"));
    EXPECT_FALSE(Value<bool>(*all.front(), L"OverrideFirstDepth"));
    // A value of another type is refused by the setter.
    all.front()->EnsureTables();
    // boost::any(1) holds an int, and the setter does not turn it into a bool.
    EXPECT_THROW(all.front()->FindProperty(L"CertifiedOnly").setter(boost::any(1)),
                 kelvo::wmi::reflection::InvalidValueType);
}

// The map lacks CertifiedOnly. What was loaded before the throw stays set, so a failed load can
// leave the object partly filled and it should not be used as a complete record.
TEST_F(ServedClassesTest, SettingsRecordLoadStopsAtTheMissingValue) {
    Kelvo_WMI::VylSettings_impl settings;
    SerializationMap map;
    map.emplace(L"OverrideFirstDepth", SerializationType(true));
    EXPECT_THROW(settings.LoadFromSerializationMap(map), std::out_of_range);
    EXPECT_TRUE(settings.GetOverrideFirstDepth());
}

TEST_F(ServedClassesTest, NotifierWithoutSubscribersAndItsUnusedOperations) {
    WmiApplicationNotifier notifier;
    EXPECT_NO_THROW(notifier.SendTopologyChangeEvent(L"ctrl0", 2));
    EXPECT_NO_THROW(notifier.SendInstableTopologyEvent(0));
    EXPECT_NO_THROW(notifier.SendControllersDownEvent());
    // The pointers name the interface's functions, but the calls are virtual and so reach the
    // notifier's own versions.
    for (auto unused : {&IApplicationNotifier::Reserved1, &IApplicationNotifier::Reserved2,
                        &IApplicationNotifier::Reserved3, &IApplicationNotifier::Reserved4,
                        &IApplicationNotifier::Reserved5})
        EXPECT_THROW((notifier.*unused)(), std::logic_error);
    auto events = Kelvo_WMI::VylTopologyChange::GetAll();
    // Enumerating an event class gives one blank instance, not the events sent above.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Value<std::wstring>(*events.front(), L"ContollderId"), L"");
    EXPECT_EQ(Value<std::uint32_t>(*events.front(), L"PortsBitmap"), 0u);
}

// A client whose delivery fails is logged and the other clients still get the event.
TEST_F(ServedClassesTest, NotifierDeliversToEveryConsumerPastAFailingOne) {
    struct Consumer : kelvo::wmi::EventConsumer {
        bool fails = false;
        std::vector<std::wstring> received;
        void Send(const std::wstring& className, object&) override {
            if (fails) throw std::runtime_error("client went away");
            received.push_back(className);
        }
        bool TryAddConsumerRef() override { return true; }
        void ReleaseConsumerRef() override {}
    };
    // The failing consumer stands between two working ones: the first shows normal delivery, the
    // last that the loop goes on after the exception.
    Consumer consumers[3];
    consumers[1].fails = true;
    for (auto& c : consumers) Provider::Instance().AddConsumer(&c);
    TraceRecorder rec;
    WmiApplicationNotifier notifier;
    EXPECT_NO_THROW(notifier.SendTopologyChangeEvent(L"ctrl0", 2));
    // The provider holds plain addresses and outlives this test, so the consumers must be removed
    // before the array goes out of scope.
    for (auto& c : consumers) Provider::Instance().RemoveConsumer(&c);
    EXPECT_EQ(consumers[0].received, std::vector<std::wstring>{L"VylTopologyChange"});
    EXPECT_EQ(consumers[2].received, std::vector<std::wstring>{L"VylTopologyChange"});
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "WmiApplicationNotifier",
                        "WmiApplicationNotifier::SendTopologyChangeEvent", "client went away"));
}

// A snapshot finds its live device by its kind: a peer whose computer name is not known yet is
// still the peer, not an endpoint of the port.
TEST_F(ServedClassesTest, MethodsFindTheLiveDeviceByItsKind) {
    auto controller = AddController(L"ctrl0");
    auto endpoint = AddEndpoint(*controller, kA, 1, 1, STATE_WAITING_FOR_USER);
    // The peer shares port 1 with an endpoint and has an empty name, so a lookup that told the
    // kinds apart by name would pick the wrong device or none.
    auto unnamed = std::make_shared<FakeP2PDevice>(kPeer, 1, 1, L"ctrl0");
    unnamed->SetComputerName(L"");
    controller->AddP2PDevice(1, unnamed);
    auto named = std::make_shared<FakeP2PDevice>(kOther, 1, 2, L"ctrl0");
    named->SetComputerName(L"STUDIO-PC");
    controller->AddPort(2, std::make_shared<Port>());
    controller->AddP2PDevice(2, named);
    const std::shared_ptr<IDevice> devices[] = {endpoint, unnamed, named};
    for (const auto& device : devices) {
        SCOPED_TRACE(platform::WideToUtf8(device->GetUniqueID().ToString()));
        auto snapshot = Kelvo_WMI::Device::GetObject(device->GetUniqueID().ToString());
        ASSERT_TRUE(snapshot);
        auto& served = dynamic_cast<Device_impl&>(*snapshot);
        EXPECT_NO_THROW(served.SetUserNotified(0x42));
        EXPECT_EQ(device->GetUserNotified(), 0x42u);
        // Decision 7 sends no event and only adds bit 0, turning 0x42 into 0x43 on the device that
        // was found.
        EXPECT_EQ(served.UserDecision(7), 0);
        EXPECT_EQ(device->GetUserNotified(), 0x43u);
    }
}

// A decision adds its bit to the bitmap in one step: another client's change that lands while the
// decision runs is kept, never overwritten with the bitmap as it was before.
TEST_F(ServedClassesTest, UserDecisionKeepsAConcurrentBitmapChange) {
    auto controller = AddController(L"ctrl0");
    auto device = std::make_shared<RacedDevice>(kA, 1, 0, L"ctrl0");
    device->SetState(STATE_WAITING_FOR_USER);
    controller->AddPort(0, std::make_shared<Port>());
    controller->AddEPDevice(0, 1, device);
    // Two snapshots of one device play two clients.
    Device_impl deciding(*device), replacing(*device);

    // A promise can be set only once, so the hook and the fallback below share this flag. It also
    // lets later reads, such as the final check, pass without waiting.
    std::once_flag once;
    std::promise<void> letOtherWrite, otherWrote;
    std::future<void> mayWrite = letOtherWrite.get_future(), wrote = otherWrote.get_future();
    // If the decision reads the bitmap, it is held here until the other client has written. A
    // separate read and write would then go wrong: it reads 0, the other stores 0x80, and writing
    // back 0x01 loses that bit.
    device->onRead = [&] {
        std::call_once(once, [&] {
            letOtherWrite.set_value();
            wrote.wait();
        });
    };
    std::thread other([&] {
        mayWrite.wait();
        replacing.SetUserNotified(0x80);
        otherWrote.set_value();
    });
    EXPECT_EQ(deciding.UserDecision(7), 0);
    // If the hook never ran, this releases the other thread; without it the join below would wait
    // for ever.
    std::call_once(once, [&] { letOtherWrite.set_value(); });  // the decision read no bitmap
    other.join();
    // Only the other client's bit is checked. When its write comes after the decision it replaces
    // the whole bitmap, so 0x01 becomes 0x80 and the decision's bit is rightly gone.
    EXPECT_EQ(device->GetUserNotified() & 0x80u, 0x80u);
}

}  // namespace
