// The command sender's connection to the driver namespace, its event subscriptions and the
// driver information, against a bus driver on the WMI core.
#include "driver/WindowsControllerCommandSender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "DriverWmiFixture.h"
#include "driver/WmiEventSinkWrapper.h"
#include "common/trace_recorder.h"
#include "persistence/ThrownText.h"
#include "platform/guid.h"

namespace drivertest {
namespace {

// A sink of one event class that counts deliveries; `onIndicate` runs inside each.
class CountingSink final : public WmiEventSinkBase {
public:
    // Both counters are shared with the test, so they remain valid whichever of the two goes
    // first. `alive` follows the number of existing sinks, which shows when the last reference to
    // one has been released.
    explicit CountingSink(std::string query, std::shared_ptr<std::atomic<int>> delivered,
                          std::shared_ptr<std::atomic<int>> alive, std::function<void()> onIndicate = {})
        : query_(std::move(query)),
          delivered_(std::move(delivered)),
          alive_(std::move(alive)),
          onIndicate_(std::move(onIndicate)) {
        ++*alive_;
    }
    HRESULT Indicate(LONG count, IWbemClassObject**) override {
        // Runs before the delivery is counted, so a test that sees the count rise knows that the
        // hook has finished for it.
        if (onIndicate_) onIndicate_();
        *delivered_ += count;
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
    std::string GetQuery() override { return query_; }

private:
    // Private, so a sink cannot live on the stack or be deleted from outside. It goes away through
    // its last Release.
    ~CountingSink() override { --*alive_; }
    std::string query_;
    std::shared_ptr<std::atomic<int>> delivered_, alive_;
    std::function<void()> onIndicate_;
};

class CommandSenderTest : public DriverWmiTest {
protected:
    void SetUp() override {
        DriverWmiTest::SetUp();
        trace = std::make_unique<TraceRecorder>();
    }
    void TearDown() override {
        // The sender cancels its subscriptions when it is destroyed, so it goes before the base
        // fixture takes down what it is connected to.
        sender.reset();
        DriverWmiTest::TearDown();
    }

    WindowsControllerCommandSender::SinkCreator Sink(std::string query,
                                                     std::shared_ptr<std::atomic<int>> delivered,
                                                     std::function<void()> onIndicate = {}) {
        // The init-capture copies the shared pointer itself. With [=] alone, `alive` would be
        // reached through the fixture's this pointer. Each call makes a new sink without a
        // reference, so a registration that is tried again starts with fresh ones.
        return [=, alive = alive] { return new CountingSink(query, delivered, alive, onIndicate); };
    }
    void MakeSender(std::vector<WindowsControllerCommandSender::SinkCreator> sinks) {
        sender = std::make_unique<WindowsControllerCommandSender>(std::move(sinks));
    }
    // The two driver sinks, counting into `messages` and `downs`.
    void MakeDriverSender(std::function<void()> onMessage = {}) {
        // The order matters to the tests of partial failure: the message sink is subscribed first
        // and the controller-down sink second.
        MakeSender({Sink("SELECT * FROM VylWmiMessageFromFW", messages, std::move(onMessage)),
                    Sink("SELECT * FROM VylWmiControllerDown", downs)});
    }
    static bool WaitUntil(const std::function<bool()>& done) {
        // At most 1000 rounds of 5 ms, so about five seconds. The condition is asked once more for
        // the result, so a change during the last sleep still counts.
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    }
    // Adds one controller for QueryInformation to find. The four bytes become the version text,
    // and the offset 0xFFEE and the DMA port 3 are fixed values that the first test expects back.
    void AddInformation(const std::wstring& name, BYTE major, BYTE minor, BYTE build, BYTE fix) {
        driver->AddInstance(L"VylWmiQueryInformation", name,
                            {{L"Active", Variant(true)},
                             {L"DriverMajorVersion", Variant(major)},
                             {L"DriverMinorVersion", Variant(minor)},
                             {L"DriverBuildVersion", Variant(build)},
                             {L"DriverFixVersion", Variant(fix)},
                             {L"NvmVersionOffset", Variant(std::int32_t{0xFFEE})},
                             {L"NumPorts", Variant(BYTE{2})},
                             {L"DmaPort", Variant(BYTE{3})}});
    }
    std::string Version() { return Version(*sender); }
    // Takes the sender as an argument so that other threads can read through a plain pointer,
    // without touching the fixture's unique_ptr while the test resets it. Exceptions from
    // QueryInformation pass through. Copying the characters one by one is enough for digits and
    // dots.
    static std::string Version(WindowsControllerCommandSender& from) {
        std::wstring version, name;
        std::uint8_t dma = 0;
        std::uint32_t nvm = 0;
        from.QueryInformation(version, name, dma, nvm);
        return std::string(version.begin(), version.end());
    }

    std::unique_ptr<TraceRecorder> trace;
    std::unique_ptr<WindowsControllerCommandSender> sender;
    std::shared_ptr<std::atomic<int>> messages = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> downs = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
};

TEST_F(CommandSenderTest, InitConnectsAndQueryInformationReadsTheFirstController) {
    AddInformation(L"ctl0", 2, 5, 7, 8);
    // Differs from the first controller in its name and version, so a query that took the wrong
    // instance would fail the checks below.
    AddInformation(L"ctl1", 10, 0, 0, 1);
    MakeDriverSender();
    sender->Init(L"Root\\Wmi");
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_INFORMATION, "WindowsControllerCommandSender",
                           "WindowsControllerCommandSender::connectWMIServer",
                           "Connected to Root\\Wmi namespace"))
        << trace->Dump();
    std::wstring version, name;
    std::uint8_t dma = 0;
    std::uint32_t nvm = 0;
    sender->QueryInformation(version, name, dma, nvm);
    EXPECT_EQ(version, L"2.5.7.8");
    EXPECT_EQ(name, L"ctl0");
    EXPECT_EQ(dma, 3);
    EXPECT_EQ(nvm, 0xFFEEu);
}

TEST_F(CommandSenderTest, VersionPartsAreDecimalWithoutLeadingZeros) {
    MakeDriverSender();
    sender->Init(L"Root\\Wmi");
    struct Case {
        BYTE parts[4];
        const char* text;
    };
    const Case cases[] = {
        {{2, 5, 7, 8}, "2.5.7.8"}, {{10, 0, 0, 1}, "10.0.0.1"}, {{255, 100, 9, 0}, "255.100.9.0"}};
    for (const Case& c : cases) {
        Start({});
        AddInformation(L"ctl0", c.parts[0], c.parts[1], c.parts[2], c.parts[3]);
        MakeDriverSender();
        sender->Init(L"Root\\Wmi");
        EXPECT_EQ(Version(), c.text);
    }
}

TEST_F(CommandSenderTest, AFailedInitKeepsTheConnectionItHad) {
    AddInformation(L"ctl0", 1, 2, 3, 4);
    MakeDriverSender();
    // Without a connection a read fails cleanly.
    EXPECT_EQ(ThrownText([&] { Version(); }), "Not connected to the driver's WMI namespace");
    // Registration needs the connection too and fails with the same text as the query.
    EXPECT_EQ(ThrownText([&] { sender->RegisterForDriverEvents(); }),
              "Not connected to the driver's WMI namespace");

    sender->Init(L"Root\\Wmi");
    auto& faults = platform::CurrentMachine().faults();
    struct Case {
        const char* what;
        std::function<void()> inject;
        const wchar_t* nspace;
        std::string thrown;
        std::string function;
        std::string logged;
    };
    // One case for each step of connecting: creating the locator, reaching the namespace and
    // setting the proxy security. The log line carries the error code in each case, while the
    // exception does so only for the namespace.
    const Case cases[] = {
        {"locator",
         [&] {
             // Limited to the locator's class id and to one call, so the creation of other objects
             // is not disturbed.
             faults.Inject("CoCreateInstance", E_OUTOFMEMORY, 1, platform::GuidToString(CLSID_WbemLocator));
         },
         L"Root\\Wmi", "Failed to create IWbemLocator object.",
         "WindowsControllerCommandSender::obtainInitialWMILocator",
         "Failed to create IWbemLocator object. Err code = 0x8007000E"},
        {"namespace", [] {}, L"Root\\Nowhere", "Could not connect. Error code = 0x8004100E",
         "WindowsControllerCommandSender::connectWMIServer", "Could not connect. Error code = 0x8004100E"},
        {"blanket", [&] { faults.Inject("CoSetProxyBlanket", E_ACCESSDENIED); }, L"Root\\Wmi",
         "Could not set proxy blanket.", "WindowsControllerCommandSender::setProxySecurityLevel",
         "Could not set proxy blanket. Error code = 0x80070005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.inject();
        EXPECT_EQ(ThrownText([&] { sender->Init(c.nspace); }), c.thrown);
        EXPECT_TRUE(trace->Has(TRACE_LEVEL_ERROR, "WindowsControllerCommandSender", c.function, c.logged))
            << trace->Dump();
        // The read still works over the connection from the first Init. An Init that gave up the
        // old connection before all its steps had succeeded would fail here.
        EXPECT_EQ(Version(), "1.2.3.4");
    }
    // Every Init after the first finds the process security already set.
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_WARNING, "WindowsControllerCommandSender",
                           "WindowsControllerCommandSender::setComSecurity",
                           "Failed to initialize security. Error code = 0x80010119, Probably already set"));
}

TEST_F(CommandSenderTest, RegistrationSubscribesBothSinksOnceAndDestructionCancelsThem) {
    MakeDriverSender();
    sender->Init(L"Root\\Wmi");
    // Init only connects. The subscriptions are made by RegisterForDriverEvents, so the sender is
    // not ready yet.
    EXPECT_FALSE(sender->IsDriverRegistrationReady());
    EXPECT_TRUE(trace->HasText("IsDriverRegistrationReady: False"));
    sender->RegisterForDriverEvents();
    EXPECT_TRUE(sender->IsDriverRegistrationReady());
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_INFORMATION, "WindowsControllerCommandSender",
                           "WindowsControllerCommandSender::IsDriverRegistrationReady",
                           "IsDriverRegistrationReady: True"));
    EXPECT_EQ(alive->load(), 2);

    // A second call while subscribed changes nothing: each event still arrives once.
    sender->RegisterForDriverEvents();
    EXPECT_EQ(alive->load(), 2);
    // An event raised before the subscription has reached the driver would be lost, so the test
    // waits for it.
    ASSERT_TRUE(driver->WaitForEventSink());
    // One call raises two events, so 2 is expected. Had the second registration subscribed again,
    // the counters would show 4 and 2 instead of 2 and 1.
    ASSERT_EQ(driver->Raise(L"VylWmiMessageFromFW", {L"ctl0", L"ctl0"}), WBEM_S_NO_ERROR);
    ASSERT_EQ(driver->Raise(L"VylWmiControllerDown", {L"ctl0"}), WBEM_S_NO_ERROR);
    // Deliveries arrive on other threads, so the counters are read only after they have run.
    platform::wmi::WaitForIdle();
    EXPECT_EQ(messages->load(), 2);
    EXPECT_EQ(downs->load(), 1);

    sender.reset();
    EXPECT_EQ(
        trace->Count(TRACE_LEVEL_INFORMATION, "WmiEventSinkWrapper",
                     "WmiEventSinkWrapper::~WmiEventSinkWrapper", "Event was unregistered successfully"),
        2u);
    // Cancelling is not enough by itself: the references held for the subscriptions must be
    // released as well, or the sinks would still be alive here.
    EXPECT_EQ(alive->load(), 0);
    EXPECT_EQ(trace->Count(TRACE_LEVEL_INFORMATION, "WmiEventSinkBase", "WmiEventSinkBase::Release",
                           "WmiEventSinkBase deleted"),
              2u);
    driver->Raise(L"VylWmiMessageFromFW", {L"ctl0"});
    platform::wmi::WaitForIdle();
    EXPECT_EQ(messages->load(), 2);
}

TEST_F(CommandSenderTest, ARefusedSecondSubscriptionCancelsTheFirst) {
    // The first query is valid and the second names a class that does not exist, so the failure
    // comes when one subscription is already active.
    MakeSender(
        {Sink("SELECT * FROM VylWmiMessageFromFW", messages), Sink("SELECT * FROM NoSuchEvent", downs)});
    sender->Init(L"Root\\Wmi");
    EXPECT_EQ(ThrownText([&] { sender->RegisterForDriverEvents(); }),
              "WmiEventSinkWrapper::WmiEventSinkWrapper failed");
    EXPECT_TRUE(trace->HasContaining(TRACE_LEVEL_ERROR, "ExecNotificationQueryAsync failed with = 0x8004"))
        << trace->Dump();
    EXPECT_TRUE(
        trace->Has(TRACE_LEVEL_ERROR, "WmiEventSinkWrapper", "WmiEventSinkWrapper::WmiEventSinkWrapper",
                   "Exception on WmiEventSinkWrapper: WmiEventSinkWrapper::WmiEventSinkWrapper failed"));
    // One line and not two, since the second subscription was never made and has nothing to
    // cancel.
    EXPECT_EQ(
        trace->Count(TRACE_LEVEL_INFORMATION, "WmiEventSinkWrapper",
                     "WmiEventSinkWrapper::~WmiEventSinkWrapper", "Event was unregistered successfully"),
        1u);
    EXPECT_FALSE(sender->IsDriverRegistrationReady());
    // Both sinks are gone, the one that was cancelled and the one that was refused.
    EXPECT_EQ(alive->load(), 0);
    // The first sink no longer hears the driver.
    driver->Raise(L"VylWmiMessageFromFW", {L"ctl0"});
    platform::wmi::WaitForIdle();
    EXPECT_EQ(messages->load(), 0);
}

TEST_F(CommandSenderTest, AFailedStubFailsTheRegistrationWithItsLogLines) {
    MakeDriverSender();
    sender->Init(L"Root\\Wmi");
    // Fails before any subscription is made. The fault has passed by the next attempt, so the
    // second registration below goes through on the same sender without another Init.
    platform::CurrentMachine().faults().Inject("CreateObjectStub", E_OUTOFMEMORY);
    EXPECT_EQ(ThrownText([&] { sender->RegisterForDriverEvents(); }),
              "WmiEventSinkWrapper::WmiEventSinkWrapper failed");
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_ERROR, "WmiEventSinkWrapper",
                           "WmiEventSinkWrapper::WmiEventSinkWrapper",
                           "CreateObjectStub Failed: 0x8007000E"));
    EXPECT_FALSE(sender->IsDriverRegistrationReady());
    EXPECT_EQ(alive->load(), 0);
    // The device-arrival retry registers both sinks.
    sender->RegisterForDriverEvents();
    EXPECT_TRUE(sender->IsDriverRegistrationReady());
    // Two again and not more, so the failed attempt has left no sink behind.
    EXPECT_EQ(alive->load(), 2);
}

// A delivery that reads from the driver while the sender is re-initialised and destroyed: the
// connection lock is never held across a cancel, so nothing deadlocks.
TEST_F(CommandSenderTest, DeliveriesThatReadTheDriverNeverDeadlockWithInitOrDestruction) {
    AddInformation(L"ctl0", 1, 2, 3, 4);
    std::atomic<int> reads{0};
    // The message hook is made before the sender exists, so it gets the address through this
    // pointer. It also spares the other threads from reading the unique_ptr while it is being
    // reset.
    std::atomic<WindowsControllerCommandSender*> raw{nullptr};
    MakeDriverSender([&] {
        try {
            if (Version(*raw.load()) == "1.2.3.4") ++reads;
        } catch (const std::runtime_error&) {
            // the sender let go of its connection: it is being destroyed
        }
    });
    // Set before the registration, because the first delivery may follow at once and would
    // otherwise find a null pointer.
    raw = sender.get();
    sender->Init(L"Root\\Wmi");
    sender->RegisterForDriverEvents();
    ASSERT_TRUE(driver->WaitForEventSink());

    std::atomic<bool> stop{false};
    std::thread raiser([&] {
        while (!stop) driver->Raise(L"VylWmiMessageFromFW", {L"ctl0"});
    });
    std::atomic<bool> stopReader{false};
    // Every read has to succeed, including those that fall into an Init, so a new connection must
    // take the place of the old one without a gap.
    std::thread reader([&] {
        while (!stopReader) EXPECT_EQ(Version(*raw.load()), "1.2.3.4");
    });
    for (int i = 0; i < 20; ++i) raw.load()->Init(L"Root\\Wmi");
    // More than five reads from inside deliveries show that the two paths really overlapped and
    // that the test did not pass with the hook idle.
    EXPECT_TRUE(WaitUntil([&] { return reads.load() > 5; }));
    stopReader = true;
    // The reader uses the sender outside of any delivery, so nothing in the cancellation waits for
    // it. It must be finished before the sender is destroyed.
    reader.join();
    sender.reset();  // cancels while deliveries run
    // Stopped only after the reset, so that events keep coming while the subscriptions are
    // cancelled.
    stop = true;
    raiser.join();
    EXPECT_EQ(alive->load(), 0);
}

TEST_F(CommandSenderTest, SinkIdentity) {
    // A new sink has a count of zero, so the first AddRef returns 1. The two successful
    // QueryInterface calls take it to 3, and the three releases return 2, 1 and 0.
    auto* sink = new CountingSink("q", messages, alive);
    EXPECT_EQ(sink->AddRef(), 1u);
    // Starts as a non-null value, so the check after the refused request shows that QueryInterface
    // has cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink->QueryInterface(IID_IWbemServices, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(sink->QueryInterface(IID_IWbemObjectSink, &out), S_OK);
    EXPECT_EQ(out, static_cast<IWbemObjectSink*>(sink));
    EXPECT_EQ(sink->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(sink->Release(), 2u);
    EXPECT_EQ(sink->Release(), 1u);
    // One reference is left, so the sink must still exist. Only the release that returns 0
    // destroys it.
    EXPECT_EQ(alive->load(), 1);
    EXPECT_EQ(sink->Release(), 0u);
    EXPECT_EQ(alive->load(), 0);
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_INFORMATION, "WmiEventSinkBase", "WmiEventSinkBase::Release",
                           "WmiEventSinkBase deleted"));
    EXPECT_TRUE(trace->Has(TRACE_LEVEL_INFORMATION, "WmiEventSinkBase", "WmiEventSinkBase::~WmiEventSinkBase",
                           "~EventSink, instances: 0"));
}

}  // namespace
}  // namespace drivertest
