// The two driver-event sinks over batches of event objects of the driver's classes, with a
// recording connection manager.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "topology/ConnectionManagerFactory.h"
#include "core/DetachedThreads.h"
#include "driver/WindowsControllerCommandSender.h"
#include "driver/WmiControllerDownEvent.h"
#include "driver/WmiMessageFromFwEvent.h"
#include "common/firmware_wire.h"
#include "common/recording_connection_manager.h"
#include "common/trace_recorder.h"
#include "driver/DriverWmiFixture.h"
#include "xlbus/FirmwareCodec.h"

namespace {

namespace sx = sim::xlbus;
using platform::Bstr;
using platform::ComPtr;
using platform::Variant;

struct EventObject {
    std::optional<std::wstring> instanceName = L"ctrl0";
    std::optional<std::uint32_t> pdf = 10;
    std::optional<sx::Words> message = sx::BuildDeviceDisconnected(1, 1);
};

class DriverEventSinks : public drivertest::DriverWmiTest {
protected:
    void SetUp() override {
        DriverWmiTest::SetUp();
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager);
        recorder = std::make_unique<TraceRecorder>();
    }
    void TearDown() override {
        EXPECT_TRUE(DetachedThreads::Drain(std::chrono::seconds(10)));
        recorder.reset();
        ConnectionManagerFactory::Reset();
        DriverWmiTest::TearDown();
    }

    ComPtr<IWbemClassObject> Spawn(const wchar_t* className) {
        ComPtr<IWbemClassObject> cls, object;
        Bstr name(className);
        EXPECT_EQ(services_->GetObject(name.get(), 0, nullptr, cls.GetAddressOf(), nullptr), WBEM_S_NO_ERROR);
        if (cls) {
            EXPECT_EQ(cls->SpawnInstance(0, object.GetAddressOf()), WBEM_S_NO_ERROR);
        }
        return object;
    }
    ComPtr<IWbemClassObject> Message(const EventObject& e) {
        auto object = Spawn(L"VylWmiMessageFromFW");
        if (!object) return object;
        if (e.instanceName) {
            Variant v(*e.instanceName);
            object->Put(L"InstanceName", 0, v.get(), 0);
        }
        if (e.pdf) {
            Variant v(static_cast<std::int32_t>(*e.pdf));
            object->Put(L"PDF", 0, v.get(), 0);
        }
        if (e.message) {
            Variant v = testwire::ByteArrayVariant(sx::Encode(*e.message));
            object->Put(L"Message", 0, v.get(), 0);
        }
        return object;
    }
    ComPtr<IWbemClassObject> Down(const std::optional<std::wstring>& name) {
        auto object = Spawn(L"VylWmiControllerDown");
        if (object && name) {
            Variant v(*name);
            object->Put(L"InstanceName", 0, v.get(), 0);
        }
        return object;
    }
    template <class Sink>
    HRESULT Deliver(const std::vector<ComPtr<IWbemClassObject>>& objects) {
        auto sink = ComPtr<Sink>(new Sink);
        std::vector<IWbemClassObject*> raw;
        for (const auto& o : objects) raw.push_back(o.Get());
        return sink->Indicate(static_cast<LONG>(raw.size()), raw.data());
    }
    TraceRecorder& trace() { return *recorder; }

    std::shared_ptr<RecordingConnectionManager> manager = std::make_shared<RecordingConnectionManager>();
    std::unique_ptr<TraceRecorder> recorder;
};

TEST_F(DriverEventSinks, OneBadObjectDoesNotDropTheRestOfItsBatch) {
    EXPECT_EQ(Deliver<WmiMessageFromFwEvent>({Message({}), Message({.pdf = 99}),
                                              Message({.message = sx::BuildDeviceDisconnected(3, 2)})}),
              WBEM_S_NO_ERROR);
    auto events = manager->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].handler, "OnDeviceDisconnected");
    EXPECT_EQ(events[1].handler, "OnDeviceDisconnected");
    EXPECT_NE(events[0].message, events[1].message);
    EXPECT_TRUE(trace().Has(TRACE_LEVEL_ERROR, "WmiMessageFromFwEvent", "WmiMessageFromFwEvent::Indicate",
                            "Unknown PDF value in message from FW : 99"));
    EXPECT_TRUE(
        trace().Has(TRACE_LEVEL_ERROR, "WmiMessageFromFwEvent", "WmiMessageFromFwEvent::Indicate",
                    "exception occurred in WmiMessageFromFwEvent: \n Unknown PDF value in message from FW"));
    EXPECT_FALSE(trace().HasText("WmiMessageFromFwEvent::Indicate exit with no errors"));
}

TEST_F(DriverEventSinks, UnreadablePropertiesSkipTheirObjectOnly) {
    struct Case {
        EventObject object;
        const char* error;
        bool exception;
    } cases[] = {
        {{.instanceName = std::nullopt}, "Failed getting InstanceName", false},
        {{.pdf = std::nullopt}, "Failed getting pdf", false},
        {{.message = std::nullopt},
         "exception occurred in WmiMessageFromFwEvent: \n ",
         true},  // not a byte array
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        manager->Clear();
        trace().Clear();
        EXPECT_EQ(Deliver<WmiMessageFromFwEvent>({Message(c.object), Message({})}), WBEM_S_NO_ERROR);
        EXPECT_EQ(manager->Handlers(), std::vector<std::string>{"OnDeviceDisconnected"});
        EXPECT_TRUE(trace().HasContaining(TRACE_LEVEL_ERROR, c.error)) << trace().Dump();
        EXPECT_EQ(trace().HasText("WmiMessageFromFwEvent::Indicate exit with no errors"), !c.exception);
    }
    EXPECT_TRUE(trace().Has(TRACE_LEVEL_INFORMATION, "WmiMessageFromFwEvent",
                            "WmiMessageFromFwEvent::Indicate", "InstanceName = ctrl0\n"));
    EXPECT_TRUE(trace().Has(TRACE_LEVEL_INFORMATION, "WmiMessageFromFwEvent",
                            "WmiMessageFromFwEvent::Indicate", "Event occurred, PDF = 10\n"));
}

TEST_F(DriverEventSinks, PreShutdownDropsEveryMessage) {
    manager->SetShuttingDown();
    EXPECT_EQ(Deliver<WmiMessageFromFwEvent>({Message({}), Message({})}), WBEM_S_NO_ERROR);
    EXPECT_TRUE(manager->Events().empty());
    EXPECT_TRUE(trace().HasText("Service is in pre-shutdown mode, ignoring message from FW"));
    // The controller-down event is not filtered then.
    EXPECT_EQ(Deliver<WmiControllerDownEvent>({Down(L"ctrl0")}), WBEM_S_NO_ERROR);
    EXPECT_EQ(manager->Handlers(), std::vector<std::string>{"OnControllerDown"});
}

TEST_F(DriverEventSinks, ControllerDownHandlesEveryObject) {
    EXPECT_EQ(Deliver<WmiControllerDownEvent>({Down(L"ctrl0"), Down(L"ctrl1")}), WBEM_S_NO_ERROR);
    auto events = manager->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].controllerId, L"ctrl0");
    EXPECT_EQ(events[1].controllerId, L"ctrl1");
    EXPECT_TRUE(trace().Has(TRACE_LEVEL_INFORMATION, "WmiControllerDownEvent",
                            "WmiControllerDownEvent::Indicate", "Notification from FW - ControllerDown!"));

    manager->Clear();
    EXPECT_EQ(Deliver<WmiControllerDownEvent>({Down(std::nullopt), Down(L"ctrl1")}), WBEM_E_FAILED);
    EXPECT_EQ(manager->Handlers(), std::vector<std::string>{"OnControllerDown"});
    EXPECT_TRUE(trace().Has(TRACE_LEVEL_ERROR, "WmiControllerDownEvent", "WmiControllerDownEvent::Indicate",
                            "Failed getting instance name"));

    manager->Clear();
    manager->SetFwUpdateInProgress(true);
    EXPECT_EQ(Deliver<WmiControllerDownEvent>({Down(L"ctrl0")}), WBEM_S_NO_ERROR);
    EXPECT_TRUE(manager->Events().empty());
    EXPECT_EQ(Deliver<WmiControllerDownEvent>({}), WBEM_S_NO_ERROR);
}

TEST_F(DriverEventSinks, StatusAndQueries) {
    auto message = ComPtr<WmiMessageFromFwEvent>(new WmiMessageFromFwEvent);
    auto down = ComPtr<WmiControllerDownEvent>(new WmiControllerDownEvent);
    EXPECT_EQ(message->GetQuery(), "SELECT * FROM VylWmiMessageFromFW");
    EXPECT_EQ(down->GetQuery(), "SELECT * FROM VylWmiControllerDown");
    EXPECT_EQ(message->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(down->SetStatus(WBEM_STATUS_PROGRESS, 0, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_TRUE(trace().HasText("WmiMessageFromFwEvent Call complete. hResult = 0x80041032\n"));
    EXPECT_TRUE(trace().HasText("WmiControllerDownEvent Call in progress.\n"));
}

// The sender subscribes exactly these two sinks; an event raised by the driver reaches the
// connection manager through them.
TEST_F(DriverEventSinks, SubscribedThroughTheCommandSender) {
    WindowsControllerCommandSender sender;
    sender.Init(L"Root\\Wmi");
    sender.RegisterForDriverEvents();
    ASSERT_TRUE(driver->WaitForEventSink());
    EXPECT_EQ(driver->Raise(L"VylWmiControllerDown", {L"ctrl7"}), WBEM_S_NO_ERROR);
    for (int i = 0; i < 1000 && manager->Events().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(manager->Handlers(), std::vector<std::string>{"OnControllerDown"});
    EXPECT_EQ(manager->Events()[0].controllerId, L"ctrl7");
}

}  // namespace
