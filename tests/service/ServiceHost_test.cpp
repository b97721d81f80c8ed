/*
 * Runs the service host against the platform layer's service control manager and checks what it
 * reports, logs and calls. The fixture registers wmain as the service image and makes the factory
 * build journaling fakes, so the service runs on threads of the test process and shares its global
 * state. A typical test starts the service, waits until the worker has gone through its steps,
 * sends controls, waits for the exit and then compares status reports, journal, trace lines and
 * event log. Some tests call SvcCtrlHandler or wmain directly, and the last one runs the built
 * executable as a child process.
 */
#include "ServiceHost.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/DetachedThreads.h"
#include "topology/ConnectionManagerFactory.h"
#include "FakeConnectionManager.h"
#include "common/trace_recorder.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/machine.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "platform/testing.h"

namespace {

constexpr const wchar_t* kImagePath = L"C:\\Program Files\\Veyralink\\vylsvc.exe";

// ExpectReports compares these texts, so a field left out here goes unchecked: the service type
// and the service-specific exit code are not part of it.
std::string Describe(const SERVICE_STATUS& s) {
    std::ostringstream out;
    out << "{state " << s.dwCurrentState << ", accepts 0x" << std::hex << s.dwControlsAccepted << std::dec
        << ", exit " << s.dwWin32ExitCode << ", checkpoint " << s.dwCheckPoint << ", hint " << s.dwWaitHint
        << "}";
    return out.str();
}

std::string Describe(const std::vector<SERVICE_STATUS>& reports) {
    std::string out;
    for (const auto& r : reports) out += Describe(r) + "\n";
    return out;
}

// state, accepted controls, exit code, checkpoint, wait hint; type own process.
SERVICE_STATUS Status(DWORD state, DWORD accepted, DWORD exit, DWORD checkpoint, DWORD hint) {
    return SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, state, accepted, exit, 0, checkpoint, hint};
}

// No controls are accepted while the start is pending. From the running report on, each expected
// status repeats the same accepted mask, the stopped ones included.
const SERVICE_STATUS kStartPending = Status(SERVICE_START_PENDING, 0, 0, 1, 3000);
const SERVICE_STATUS kRunning = Status(SERVICE_RUNNING, 0x141, 0, 0, 0);
// The checkpoint has to rise between two pending reports, so a normal stop shows 2 and then 3;
// final states go back to 0.
const SERVICE_STATUS kStopPending2 = Status(SERVICE_STOP_PENDING, 0x141, 0, 2, 0);
const SERVICE_STATUS kStopPending3 = Status(SERVICE_STOP_PENDING, 0x141, 0, 3, 0);
const SERVICE_STATUS kStopped = Status(SERVICE_STOPPED, 0x141, 0, 0, 0);
// Differs from kStopped only in the exit code, which is how a failed start or clean-up is told
// from a normal stop.
const SERVICE_STATUS kStoppedFailed = Status(SERVICE_STOPPED, 0x141, 1062, 0, 0);

// Both lists become one text with a line per report, so a missing, additional or reordered report
// fails the check and the message shows both sequences.
void ExpectReports(const std::vector<SERVICE_STATUS>& expected) {
    auto actual = platform::scm::StatusReports(kServiceName);
    EXPECT_EQ(Describe(actual), Describe(expected));
}

class ServiceHostTest : public ::testing::Test {
protected:
    // Several tests call TearDown and SetUp by hand to get a fresh round within one test, so both
    // have to work repeatedly on the same fixture object. The machine is replaced first, because
    // the service created further down belongs to it.
    void SetUp() override {
        platform::testing::FreshMachine(std::nullopt, 0.01);
        journal_ = std::make_shared<HostJournal>();
        ConnectionManagerFactory::Reset();
        // The creators capture their own reference to the journal, so they keep the one of this
        // round even after a later SetUp replaces journal_.
        auto journal = journal_;
        ConnectionManagerFactory::SetCreators(
            [journal] { return std::make_shared<JournalCommandSender>(journal); },
            [journal] { return std::make_shared<JournalNotifier>(journal); },
            [this, journal](std::shared_ptr<IApplicationNotifier> n,
                            std::shared_ptr<IControllerCommandSender> s) {
                auto created = std::make_shared<FakeConnectionManager>(std::move(n), std::move(s), journal);
                std::lock_guard<std::mutex> lock(mutex_);
                // Only a weak reference is kept. A strong one would keep the manager alive and
                // make InstanceReleased useless as a check that the service let go of it.
                created_ = created;
                return created;
            });
        // The service process is this lambda on a thread of the test process. The thread that
        // enters wmain is noted because the control handler is expected to run on it.
        platform::scm::RegisterServiceImage(kImagePath, [this](int argc, wchar_t** argv) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                mainThread_ = std::this_thread::get_id();
            }
            return wmain(argc, argv);
        });
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
        // The quotes are needed because the path contains a space and would otherwise be split
        // there.
        std::wstring path = std::wstring(L"\"") + kImagePath + L"\"";
        service_ = CreateServiceW(manager_, kServiceName, L"Veyralink(TM) Service", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                  path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service_, nullptr) << GetLastError();
    }

    // The service must have ended before the factory is reset and the fixture goes away, since its
    // image function and the creators use this object. Stop is sent only to a running service; one
    // that has already ended or failed just falls through the wait.
    void TearDown() override {
        SERVICE_STATUS st{};
        if (QueryServiceStatus(service_, &st) && st.dwCurrentState == SERVICE_RUNNING)
            ControlService(service_, SERVICE_CONTROL_STOP, &st);
        platform::scm::WaitForServiceProcessExit(kServiceName, 600000);
        CloseServiceHandle(service_);
        CloseServiceHandle(manager_);
        ConnectionManagerFactory::Reset();
    }

    void Start() { ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError(); }
    // An ASSERT inside a helper returns only from that helper. If Start fails, the wait below
    // still runs, and the test body goes on as well.
    void StartAndWaitRunning() {
        Start();
        ASSERT_TRUE(platform::scm::WaitForServiceState(kServiceName, SERVICE_RUNNING, 600000));
    }
    // Waits until the worker has gone through its start-up steps.
    void WaitForWorker() {
        // Polls for up to 10000 pauses of one millisecond. The provider step is the last one of
        // the start-up, but it is recorded before its hook runs, so the hook may still be at work
        // when this returns.
        for (int i = 0; i < 10000 && journal_->Count("InitializeServiceProvider") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(journal_->Count("InitializeServiceProvider"), 1);
    }
    std::optional<int> WaitForExit() {
        return platform::scm::WaitForServiceProcessExit(kServiceName, 600000);
    }
    // Gives null once the manager is gone. The caller should drop the result before checking
    // InstanceReleased, because holding it keeps the manager alive.
    std::shared_ptr<FakeConnectionManager> Created() {
        std::lock_guard<std::mutex> lock(mutex_);
        return created_.lock();
    }
    // Also true if no manager was ever created in this round, because an empty weak_ptr counts as
    // expired.
    bool InstanceReleased() {
        std::lock_guard<std::mutex> lock(mutex_);
        return created_.expired();
    }
    std::thread::id MainThread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return mainThread_;
    }
    // Tells only whether the control was delivered; the service may still be stopping, so callers
    // go on to WaitForExit.
    bool Stop() {
        SERVICE_STATUS st{};
        return ControlService(service_, SERVICE_CONTROL_STOP, &st) != FALSE;
    }

    std::shared_ptr<HostJournal> journal_;
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
    // Guards created_ and mainThread_, which are written while the service starts and read by the
    // test.
    std::mutex mutex_;
    std::weak_ptr<FakeConnectionManager> created_;
    std::thread::id mainThread_;
};

TEST_F(ServiceHostTest, NormalStartAndStopReportTheStatusSequence) {
    TraceRecorder rec;
    StartAndWaitRunning();
    WaitForWorker();
    // One registration exists while the service runs, and the check for 0 after the exit shows
    // that the same one was removed.
    EXPECT_EQ(platform::devices::NotificationCount(), 1u);
    ASSERT_TRUE(Stop()) << GetLastError();
    EXPECT_EQ(WaitForExit(), 0);

    ExpectReports({kStartPending, kRunning, kStopPending2, kStopPending3, kStopped});
    // The whole list is compared, so an additional call or a changed order fails. The last entry
    // belongs to the stop; those before it belong to the start-up.
    EXPECT_EQ(
        journal_->Operations(),
        (std::vector<std::string>{"InitACL", "SetStopServiceCallback", "LoadRegistryData", "InitalizeDriver",
                                  "InitializeServiceProvider", "SendControllersDownEvent"}));
    EXPECT_EQ(platform::devices::NotificationCount(), 0u);
    EXPECT_TRUE(InstanceReleased());  // the process entry released it and nothing kept a copy
    EXPECT_TRUE(platform::eventlog::Entries().empty());
    EXPECT_TRUE(
        rec.Has(TRACE_LEVEL_INFORMATION, "vylsvc", "SvcInit", "Registering to Veyralink Device event Done!"))
        << rec.Dump();
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "vylsvc", "SvcInit", "Service Stop successfully"));
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "vylsvc", "ComInitializeGuard::~ComInitializeGuard",
                        "Com Uninitialize compleated"));
}

TEST_F(ServiceHostTest, StartFailuresEndInStoppedWithTheNotStartedCode) {
    // A null function marks the case in which no worker was started: it switches off the log check
    // and makes the test expect no stop callback. The reports show how far the start got, with or
    // without RUNNING.
    struct Case {
        const char* what;
        std::function<void(HostJournal&)> arrange;
        bool needsStop;
        std::vector<SERVICE_STATUS> reports;
        unsigned char level;
        const char* function;
        std::string log;
    };
    // The notification failure comes after the worker was started, so its stop callback is already
    // set although RUNNING is never reported. Provider and registry failures come from the worker
    // and show up after RUNNING. The clean-up case fails only during a stop, so both pending
    // reports come before the failed end.
    std::vector<Case> cases = {
        {"stop event",
         [](HostJournal&) {
             platform::CurrentMachine().faults().Inject("CreateEventW", ERROR_NOT_ENOUGH_MEMORY);
         },
         false,
         {kStartPending, kStoppedFailed},
         0,
         nullptr,
         ""},
        {"device notification",
         [](HostJournal&) {
             platform::CurrentMachine().faults().Inject("RegisterDeviceNotificationW",
                                                        ERROR_NOT_ENOUGH_MEMORY);
         },
         false,
         {kStartPending, kStoppedFailed},
         TRACE_LEVEL_ERROR,
         "SvcInit",
         "RegisterDeviceNotification failed"},
        {"provider registration",
         [](HostJournal& j) {
             j.onInitializeServiceProvider = [] {
                 throw std::runtime_error("Failed to register the provider");
             };
         },
         false,
         {kStartPending, kRunning, kStoppedFailed},
         TRACE_LEVEL_ERROR,
         "SvcInit",
         "Service Start failed due to exception:\nFailed to register the provider"},
        {"unknown exception",
         [](HostJournal& j) { j.onLoadRegistryData = [] { throw 42; }; },
         false,
         {kStartPending, kRunning, kStoppedFailed},
         TRACE_LEVEL_ERROR,
         "SvcInit",
         "Service Start failed due to unknown exception"},
        {"clean-up",
         [](HostJournal& j) {
             j.onSendControllersDownEvent = [] { throw std::runtime_error("Failed to send event"); };
         },
         true,
         {kStartPending, kRunning, kStopPending2, kStopPending3, kStoppedFailed},
         TRACE_LEVEL_ERROR,
         "SvcInit",
         "Service cleanup failed due to exception:\nFailed to send event"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row needs its own machine and journal. The arrangement has to come after SetUp,
        // since it injects faults into the current machine and sets hooks on the current journal.
        TearDown();
        SetUp();
        TraceRecorder rec;
        c.arrange(*journal_);
        Start();
        if (c.needsStop) {
            ASSERT_TRUE(platform::scm::WaitForServiceState(kServiceName, SERVICE_RUNNING, 600000));
            // Without this wait the stop could arrive in the middle of the start-up steps, and the
            // row would test something else.
            WaitForWorker();
            ASSERT_TRUE(Stop());
        }
        // The process ends with 0 even when the service failed; the failure is visible only in the
        // service status.
        EXPECT_EQ(WaitForExit(), 0);
        ExpectReports(c.reports);
        if (c.function != nullptr) {
            EXPECT_TRUE(rec.Has(c.level, "vylsvc", c.function, c.log)) << rec.Dump();
        }
        // Without its stop event the service starts no worker.
        EXPECT_EQ(journal_->Count("SetStopServiceCallback"), c.function == nullptr ? 0 : 1);
        // Only the regular stop tells the peers; a start that fails sends no such event.
        EXPECT_EQ(journal_->Count("SendControllersDownEvent"), c.needsStop ? 1 : 0);
        EXPECT_EQ(platform::devices::NotificationCount(), 0u);
        EXPECT_TRUE(InstanceReleased());
    }
}

TEST_F(ServiceHostTest, ScmCallFailuresGoToTheEventLog) {
    // Without a control handler the service has no handle for reporting, so it ends without a
    // single status. The SCM then marks it stopped with its own code for an aborted process.
    platform::CurrentMachine().faults().Inject("RegisterServiceCtrlHandlerExW", ERROR_NOT_ENOUGH_MEMORY);
    Start();
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_TRUE(platform::scm::StatusReports(kServiceName).empty());
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(service_, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);  // the process ended without a report

    // A failed status report is written to the event log; the service goes on.
    platform::CurrentMachine().faults().Inject("SetServiceStatus", ERROR_INVALID_DATA, 1);
    StartAndWaitRunning();
    ASSERT_TRUE(Stop());
    EXPECT_EQ(WaitForExit(), 0);

    auto entries = platform::eventlog::Entries();
    // Both starts run on the same machine, so the log holds the entry of the first at index 0 and
    // that of the second at index 1.
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.source, kServiceName);
        EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(e.category, 0);
        EXPECT_EQ(e.eventId, kServiceErrorEventId);
        EXPECT_TRUE(e.userSid.empty());
    }
    EXPECT_EQ(entries[0].strings, (std::vector<std::wstring>{kServiceName, L"RegisterServiceCtrlHandler"}));
    EXPECT_EQ(entries[1].strings, (std::vector<std::wstring>{kServiceName, L"SetServiceStatus"}));
}

// Calls the handler directly on the test's thread with no service running, so its result and its
// effects can be checked as soon as it returns.
TEST_F(ServiceHostTest, ControlTable) {
    auto cm = ConnectionManagerFactory::GetInstance();
    // Set beforehand so that the removal row has something to clear; otherwise the check after the
    // loop would prove nothing.
    cm->SetDriverReady(true);
    TraceRecorder rec;
    struct Case {
        DWORD control;
        DWORD eventType;
        DWORD result;
        std::vector<std::string> calls;  // what the connection manager saw
        const char* log;                 // an information line of SvcCtrlHandler, if any
    };
    // Shutdown is refused because the service handles pre-shutdown instead. Within the device and
    // power controls, an unknown event type still gets NO_ERROR. The rows run in order on one
    // manager, so the flags they set last to the end, where they are checked.
    const Case cases[] = {
        {0, 0, ERROR_CALL_NOT_IMPLEMENTED, {}, nullptr},
        {16, 0, ERROR_CALL_NOT_IMPLEMENTED, {}, nullptr},
        {0xFFFFFFFF, 0, ERROR_CALL_NOT_IMPLEMENTED, {}, nullptr},
        {SERVICE_CONTROL_PAUSE, 0, ERROR_CALL_NOT_IMPLEMENTED, {}, nullptr},
        {SERVICE_CONTROL_INTERROGATE, 0, NO_ERROR, {}, nullptr},
        {SERVICE_CONTROL_SHUTDOWN, 0, ERROR_CALL_NOT_IMPLEMENTED, {}, nullptr},
        {SERVICE_CONTROL_SESSIONCHANGE, 0, ERROR_CALL_NOT_IMPLEMENTED, {}, nullptr},
        {SERVICE_CONTROL_DEVICEEVENT,
         DBT_DEVICEARRIVAL,
         NO_ERROR,
         {"IsDriverRegistrationReady"},
         "Veyralink Driver UP"},
        {SERVICE_CONTROL_DEVICEEVENT,
         DBT_DEVICEQUERYREMOVE,
         NO_ERROR,
         {},
         "Unknown Veyralink device event: 32769"},
        {SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEREMOVECOMPLETE, NO_ERROR, {}, "Veyralink Driver DOWN "},
        {SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, NO_ERROR, {"OnEnterToSx"}, "Got suspend event"},
        {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, NO_ERROR, {"OnExitFromSx"}, "Got resume event"},
        {SERVICE_CONTROL_POWEREVENT, PBT_APMPOWERSTATUSCHANGE, NO_ERROR, {}, nullptr},
        {SERVICE_CONTROL_PRESHUTDOWN, 0, NO_ERROR, {"SendVeyralinkIpPropertiesChange"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "control " << c.control << " event " << c.eventType);
        // The journal and the trace keep growing over the rows, so the sizes are noted first and
        // only what this row added is compared.
        size_t before = journal_->Calls().size();
        size_t linesBefore = rec.Lines().size();
        EXPECT_EQ(SvcCtrlHandler(c.control, c.eventType, nullptr, nullptr), c.result);
        auto ops = journal_->Operations();
        EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<long>(before), ops.end()), c.calls);
        if (c.log != nullptr) {
            EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "vylsvc", "SvcCtrlHandler", c.log)) << rec.Dump();
        } else {
            // A row without an expected line must add no trace line at all, of any level or
            // function.
            EXPECT_EQ(rec.Lines().size(), linesBefore) << rec.Dump();
        }
    }
    EXPECT_FALSE(cm->IsDriverReady());  // removal cleared it
    EXPECT_TRUE(cm->IsShuttingDown());  // pre-shutdown set it

    // A failing action is logged and still answered with NO_ERROR.
    journal_->onSendVeyralinkIpPropertiesChange = [] { throw std::runtime_error("peer gone"); };
    EXPECT_EQ(SvcCtrlHandler(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
    bool logged = false;
    for (const auto& l : rec.Lines())
        logged |= l.level == TRACE_LEVEL_ERROR && l.function == "SvcCtrlHandler" &&
                  l.text.find("peer gone") != std::string::npos;
    EXPECT_TRUE(logged) << rec.Dump();
}

TEST_F(ServiceHostTest, PreShutdownMarksTheServiceShuttingDownBeforeThePeersAreTold) {
    auto cm = ConnectionManagerFactory::GetInstance();
    // The optional keeps two failures apart: an empty value means the hook never ran, and false
    // means the peers were told before the flag was set.
    std::optional<bool> shuttingDownWhenTold;
    // Capturing by reference is sound here because the handler runs the hook on this thread before
    // it returns.
    journal_->onSendVeyralinkIpPropertiesChange = [&] { shuttingDownWhenTold = cm->IsShuttingDown(); };
    EXPECT_FALSE(cm->IsShuttingDown());
    EXPECT_EQ(SvcCtrlHandler(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(shuttingDownWhenTold, std::optional<bool>(true));
}

TEST_F(ServiceHostTest, SystemControlsRunOnTheDispatcherThread) {
    StartAndWaitRunning();
    WaitForWorker();
    // These controls go through the SCM and not straight to the handler, because the subject is
    // the thread they arrive on. It must be the one that entered wmain, for each of the three
    // operations.
    EXPECT_EQ(platform::scm::SendControl(kServiceName, SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND),
              static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(platform::scm::SendControl(kServiceName, SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND),
              static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(platform::scm::SendControl(kServiceName, SERVICE_CONTROL_PRESHUTDOWN),
              static_cast<DWORD>(NO_ERROR));
    EXPECT_TRUE(Created()->IsShuttingDown());
    for (const auto& c : journal_->Calls()) {
        if (c.operation == "OnEnterToSx" || c.operation == "OnExitFromSx" ||
            c.operation == "SendVeyralinkIpPropertiesChange") {
            EXPECT_EQ(c.thread, MainThread()) << c.operation;
        }
    }
    EXPECT_EQ(journal_->Count("OnEnterToSx"), 1);
    EXPECT_EQ(journal_->Count("OnExitFromSx"), 1);
    ASSERT_TRUE(Stop());
    EXPECT_EQ(WaitForExit(), 0);
}

TEST_F(ServiceHostTest, DeviceArrivalRetriesTheDriverRegistration) {
    struct Case {
        const char* what;
        // For the second row the count is 1 at the arrival, 2 after the first retry and 3 after
        // the second, where the condition holds, so two retries are expected. The last row never
        // succeeds and ends at the limit of five.
        std::function<bool(int)> ready;  // from the InitalizeDriver calls so far (the worker made 1)
        int retries;
    };
    const Case cases[] = {
        {"already registered", [](int) { return true; }, 0},
        {"registered after two tries", [](int calls) { return calls >= 3; }, 2},
        {"never registered", [](int) { return false; }, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        journal_->registrationReady = c.ready;
        TraceRecorder rec;
        StartAndWaitRunning();
        WaitForWorker();
        platform::devices::AddDeviceInterface(kBusDriverInterfaceClass, L"\\\\?\\xlbus#0");
        // Queued behind the arrival: returns once the handler is done with it.
        EXPECT_EQ(platform::scm::SendControl(kServiceName, SERVICE_CONTROL_INTERROGATE),
                  static_cast<DWORD>(NO_ERROR));

        std::vector<HostJournal::Call> retries;
        bool first = true;
        for (const auto& call : journal_->Calls()) {
            // The first InitalizeDriver call belongs to the worker's start-up; those after it are
            // retries made by the control handler.
            if (call.operation != "InitalizeDriver") continue;
            if (!first) retries.push_back(call);
            first = false;
        }
        ASSERT_EQ(static_cast<int>(retries.size()), c.retries);
        for (size_t i = 0; i < retries.size(); ++i) {
            EXPECT_EQ(retries[i].thread, MainThread());
            if (i > 0) {
                // The ticks are machine time, as is the pause constant, so the check does not
                // depend on how fast the test really runs.
                EXPECT_GE(retries[i].tick - retries[i - 1].tick, kDeviceArrivalRetryPauseMs);
            }
        }
        EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "vylsvc", "SvcCtrlHandler", "Veyralink Driver UP"));
        for (int i = 1; i <= 5; ++i) {
            std::string line = "Trying to register driver events: retry " + std::to_string(i) + " of 5";
            // Checked in both directions: lines up to the expected number must be there, and those
            // beyond it must not.
            EXPECT_EQ(rec.Has(TRACE_LEVEL_INFORMATION, "vylsvc", "SvcCtrlHandler", line), i <= c.retries)
                << line;
        }

        // Removal only clears the driver-ready flag.
        Created()->SetDriverReady(true);
        platform::devices::RemoveDeviceInterface(kBusDriverInterfaceClass, L"\\\\?\\xlbus#0");
        EXPECT_EQ(platform::scm::SendControl(kServiceName, SERVICE_CONTROL_INTERROGATE),
                  static_cast<DWORD>(NO_ERROR));
        EXPECT_FALSE(Created()->IsDriverReady());
        ASSERT_TRUE(Stop());
        EXPECT_EQ(WaitForExit(), 0);
    }
}

TEST_F(ServiceHostTest, StopFromAnotherThreadRacesTheStopControl) {
    // The outcome depends on thread timing, so the race is repeated, each round with a fresh
    // machine.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        TearDown();
        SetUp();
        TraceRecorder rec;
        StartAndWaitRunning();
        WaitForWorker();
        // The routine is copied out, and the strong reference from Created ends with the
        // statement, so this test does not keep the manager alive.
        std::function<void()> stop = Created()->StopCallback();
        ASSERT_TRUE(stop);
        std::thread lastControllerDown(stop);  // as the driver-event handling calls it
        SERVICE_STATUS st{};
        BOOL sent = ControlService(service_, SERVICE_CONTROL_STOP, &st);
        // Read at once on this thread, because a later API call could replace the last error.
        DWORD error = sent ? 0 : GetLastError();
        lastControllerDown.join();
        // The control may also come too late. It is then refused because the service is already
        // stopping or has stopped, and both are valid outcomes.
        EXPECT_TRUE(sent || error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL || error == ERROR_SERVICE_NOT_ACTIVE)
            << error;
        EXPECT_EQ(WaitForExit(), 0);

        // Whichever side wins, the sequence is that of a single stop, and the peers are told once.
        ExpectReports({kStartPending, kRunning, kStopPending2, kStopPending3, kStopped});
        EXPECT_EQ(journal_->Count("SendControllersDownEvent"), 1);
        // The stop that came second, if it reached the stop routine at all, only logged.
        bool both = sent != FALSE;
        // If the control was delivered, both callers reached the stop routine and the second one
        // must have logged. If it was refused, only the callback ran and the line must be missing.
        EXPECT_EQ(rec.Has(TRACE_LEVEL_INFORMATION, "vylsvc", "SvcStop", "Service stop already in progress"),
                  both)
            << rec.Dump();
    }
}

TEST_F(ServiceHostTest, StopRacingAFailedStartReportsNothingAfterStopped) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        TearDown();
        SetUp();
        std::thread stopper;
        // The provider registration fails while the last controller goes down.
        journal_->onInitializeServiceProvider = [this, &stopper] {
            // The stop thread is started just before the throw, so it runs side by side with the
            // handling of the failed start. It is assigned on a service thread and joined here
            // only after the service has ended.
            stopper = std::thread(Created()->StopCallback());
            throw std::runtime_error("Failed to register the provider");
        };
        Start();
        EXPECT_EQ(WaitForExit(), 0);
        stopper.join();
        const auto reports = platform::scm::StatusReports(kServiceName);
        ASSERT_FALSE(reports.empty());
        std::size_t stopped = 0;
        // How many pending reports appear depends on the timing, so only the fixed points are
        // checked: STOPPED occurs exactly once, comes last and carries the failure code.
        for (const auto& r : reports) stopped += r.dwCurrentState == SERVICE_STOPPED ? 1 : 0;
        EXPECT_EQ(stopped, 1u) << Describe(reports);
        EXPECT_EQ(Describe(reports.back()), Describe(kStoppedFailed)) << Describe(reports);
        // A report after STOPPED is refused by the SCM, and the refusal goes to the event log.
        EXPECT_TRUE(platform::eventlog::Entries().empty());
    }
}

TEST_F(ServiceHostTest, StopEndsTheDetachedThreadsWaitsAndTheEntryWaitsForEveryOne) {
    StartAndWaitRunning();
    WaitForWorker();
    // Shared with the detached threads, so the flags stay valid however long those threads run.
    struct Seen {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> lateDone{false};
    };
    auto seen = std::make_shared<Seen>();
    // Waits as a peer's approval does, far longer than the entry would wait.
    DetachedThreads::Start([seen] {
        std::mutex mutex;
        std::condition_variable cv;
        DetachedThreads::CancelScope scope([&] {
            // Taking the mutex before the notification closes the gap between the waiter's check
            // of the condition and its going to sleep; a cancellation falling into that gap would
            // otherwise be missed for the full hour.
            std::lock_guard<std::mutex> lock(mutex);
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        // The wait returns the value of its condition: true if the cancellation ended it, false if
        // the hour ran out. The hour is machine time and is converted to the real duration the
        // condition variable needs.
        seen->cancelled =
            cv.wait_for(lock, platform::CurrentMachine().clock().RealDuration(std::chrono::hours(1)),
                        [] { return DetachedThreads::WaitsCancelled(); });
    });
    // Works on for a minute of machine time, with nothing to cancel.
    DetachedThreads::Start([seen] {
        // This sleep does not react to cancellation, so lateDone can be true after the exit only
        // if the process entry waited for the thread to finish.
        Sleep(60000);
        seen->lateDone = true;
    });
    ASSERT_TRUE(Stop());
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_TRUE(seen->cancelled);
    EXPECT_TRUE(seen->lateDone);
    EXPECT_EQ(DetachedThreads::Running(), 0u);
    EXPECT_TRUE(InstanceReleased());
}

// The process outlives its service here: what runs in it afterwards (a connection manager without a
// service main, as the system tests drive it) waits again.
TEST_F(ServiceHostTest, AnEndedServiceLeavesNoWaitCancelledBehind) {
    StartAndWaitRunning();
    WaitForWorker();
    ASSERT_TRUE(Stop());
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_TRUE(InstanceReleased());
    EXPECT_FALSE(DetachedThreads::WaitsCancelled());
}

// Holds the service main at its "Registering to Veyralink Device event" line until released.
class GateConsumer : public platform::etw::Consumer {
public:
    // The block works because the record is delivered on the thread that writes the line. The
    // argument count is checked first, since the message is the fourth argument and other records
    // have fewer.
    void OnRecord(const platform::etw::TraceRecord& r) override {
        if (r.arguments.size() < 4 || r.Text(3) != "Registering to Veyralink Device event") return;
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition covers a gate that was opened before the line arrived: the wait then
        // returns at once.
        cv_.wait(lock, [this] { return open_; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Goes from false to true once and is never reset, so each test needs its own gate.
    bool open_ = false;
};

TEST_F(ServiceHostTest, StopBeforeTheRunningReportIsHonoured) {
    ConnectionManagerFactory::GetInstance();  // created up front: its creation logs
    auto gate = std::make_shared<GateConsumer>();
    auto session = platform::etw::StartSession(L"gate");
    session->AddConsumer(gate);
    // The level has to include information lines, or the line that the gate waits for would never
    // reach it.
    session->EnableProvider(WPP_CONTROL_GUID, TRACE_LEVEL_INFORMATION, WPP_FLAG_ENABLED);
    // The last controller goes down while the worker starts: the stop routine runs first.
    journal_->onInitalizeDriver = [this, gate] {
        // The order matters: the stop routine has to return before the gate lets the service main
        // go on towards its RUNNING report. The expected sequence below therefore has no running
        // state.
        Created()->StopCallback()();
        gate->Open();
    };
    Start();
    EXPECT_EQ(WaitForExit(), 0);
    session->Stop();
    ExpectReports({kStartPending, kStopPending2, kStopPending3, kStopped});
    EXPECT_EQ(platform::devices::NotificationCount(), 0u);
    EXPECT_EQ(journal_->Count("SendControllersDownEvent"), 1);
}

// A verb run while the service runs (the boot task's ConditionalServiceStart, say) leaves the
// service's connection manager and its threads' waits alone.
TEST_F(ServiceHostTest, AVerbBesideTheRunningServiceLeavesItsManagerAndWaits) {
    StartAndWaitRunning();
    WaitForWorker();
    auto before = Created();
    ASSERT_TRUE(before);
    std::wstring exe = kImagePath, verb = L"install";
    // wmain takes writable strings, hence the local std::wstring objects, and the array ends with
    // a null pointer that is not included in the count.
    wchar_t* withVerb[] = {exe.data(), verb.data(), nullptr};
    EXPECT_EQ(wmain(2, withVerb), 0);
    EXPECT_FALSE(DetachedThreads::WaitsCancelled());
    EXPECT_EQ(ConnectionManagerFactory::GetInstance(), before);
    // This reference has to go before the stop; otherwise the manager would outlive the service
    // and the last check would fail.
    before.reset();
    EXPECT_TRUE(Stop());
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_TRUE(InstanceReleased());
}

TEST_F(ServiceHostTest, ProcessEntryWithoutTheScm) {
    TraceRecorder rec;
    std::wstring exe = kImagePath;
    // Not a service process: the dispatcher cannot connect, the failure goes to the event log.
    std::wstring other = L"install2";
    wchar_t* withArgument[] = {exe.data(), other.data(), nullptr};
    EXPECT_EQ(wmain(2, withArgument), 0);
    wchar_t* bare[] = {exe.data(), nullptr};
    EXPECT_EQ(wmain(1, bare), 0);
    auto entries = platform::eventlog::Entries();
    // Each of the two runs adds one entry. An unknown argument is treated like none at all, so
    // "install2" also ends up at the dispatcher.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].strings, (std::vector<std::wstring>{kServiceName, L"StartServiceCtrlDispatcher"}));

    // A verb is matched whatever its letter case: INSTALL runs the installation, which finds the
    // service of this fixture already installed.
    std::wstring verb = L"INSTALL";
    wchar_t* withVerb[] = {exe.data(), verb.data(), nullptr};
    EXPECT_EQ(wmain(2, withVerb), 0);
    EXPECT_EQ(platform::eventlog::Entries().size(), 2u);  // the dispatcher was not called
    bool logged = false;
    for (const auto& l : rec.Lines())
        logged |= l.level == TRACE_LEVEL_ERROR && l.function == "SvcInstall" &&
                  l.text == "CreateService failed (1073)\n";
    EXPECT_TRUE(logged) << rec.Dump();
}

// Found next to the running test binary, so the test does not depend on the working directory but
// needs both programs in the same folder.
std::filesystem::path ExecutablePath() {
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    return self.parent_path() / "vylsvc";
}

TEST(VylsvcExecutable, ConsoleRunWritesTheEventLogEntryAndExitsZero) {
    auto exe = ExecutablePath();
    ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
    // The process id keeps test runs in parallel apart, and the removal below clears what an
    // earlier run with the same id may have left.
    auto dir = std::filesystem::temp_directory_path() / ("vylsvc-console-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // The variable gives the child its own machine directory. The single quotes keep paths with
    // spaces in one piece.
    std::string command = "VYL_MACHINE='" + dir.string() + "' '" + exe.string() + "' >/dev/null 2>&1";
    int status = std::system(command.c_str());
    // The exit status is meaningful only if the child ended normally and not by a signal, so that
    // is asserted first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    platform::testing::FreshMachine(dir);  // the machine the child ran on
    auto entries = platform::eventlog::Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, kServiceName);
    EXPECT_EQ(entries[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(entries[0].eventId, kServiceErrorEventId);
    EXPECT_EQ(entries[0].strings, (std::vector<std::wstring>{kServiceName, L"StartServiceCtrlDispatcher"}));
    // Switches to another machine before the directory is deleted, so the current one does not
    // lose its files while in use.
    platform::testing::FreshMachine();
    std::filesystem::remove_all(dir);
}

}  // namespace
