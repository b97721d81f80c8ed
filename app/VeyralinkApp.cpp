#include "VeyralinkApp.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/process.h"
#include "platform/scm.h"
#include "platform/sync.h"

namespace veyralink {
namespace {

constexpr const wchar_t* kServiceName = L"VeyralinkService";
// The hardware event starts the service and the application together: the application waits
// this long (machine time) for the service to serve its namespace; after the service stopped it
// waits for it without end.
constexpr int kConnectAttempts = 60;
constexpr DWORD kConnectPauseMs = 500;

struct Instance {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool stop = false;
    bool busy = false;  // handling a batch of events
    std::deque<EventInfo> events;
};
Instance& TheInstance() {
    static Instance instance;
    return instance;
}

bool ServiceRunning() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return false;
    SC_HANDLE service = OpenServiceW(scm, kServiceName, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    const bool running =
        service && QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return running;
}

void HandleWaiting(VeyralinkClient& client, UserInterface& ui) {
    for (auto& d : client.WaitingDevices()) {
        if (d.userNotified & kToldUser) continue;
        const std::string what = (d.IsComputer() ? "computer " : "device ") + d.Name() + " on port " +
                                 std::to_string(d.port) +
                                 (d.IsComputer() ? "" : " depth " + std::to_string(d.depth));
        ui.Tell(what + " waits for a decision");
        client.SetUserNotified(d.id, d.userNotified | kToldUser);
        if (auto decision = ui.Ask(d)) {
            ui.Tell(std::string("user chose ") + DecisionName(*decision) + " for " + d.Name());
            client.Decide(d.id, *decision);
        }
    }
}

// After a failed call: true when the service is on its way down, which answers no more. Its
// controllers-down event is sent before it reports stopped and comes on the core's threads, so a
// failure is taken for the service's end when that event comes within a little while, or when
// the service does not run.
bool ServiceGoingDown() {
    Instance& self = TheInstance();
    {
        std::unique_lock<std::mutex> lock(self.mutex);
        const bool down = self.changed.wait_for(lock, std::chrono::seconds(2), [&] {
            return self.stop || std::any_of(self.events.begin(), self.events.end(), [](const EventInfo& e) {
                       return e.kind == EventInfo::Kind::ControllersDown;
                   });
        });
        if (down) return true;
    }
    return !ServiceRunning();
}

bool StopRequested() {
    Instance& self = TheInstance();
    std::lock_guard<std::mutex> lock(self.mutex);
    return self.stop;
}

// Busy: handling events, or connecting to the service.
void SetBusy(bool busy) {
    Instance& self = TheInstance();
    std::lock_guard<std::mutex> lock(self.mutex);
    self.busy = busy;
}

// Connects and subscribes; retries while the service is not serving yet. `attempts` 0: until
// stopped. Null when stopped or out of attempts (`failure` then says why).
std::unique_ptr<VeyralinkClient> Connect(int attempts,
                                         std::unique_ptr<VeyralinkClient::Subscription>& subscription,
                                         std::string& failure) {
    Instance& self = TheInstance();
    for (int attempt = 0; attempts == 0 || attempt < attempts; ++attempt) {
        if (StopRequested()) return nullptr;
        try {
            auto client = std::make_unique<VeyralinkClient>();
            subscription = client->Watch([&self](const EventInfo& e) {
                std::lock_guard<std::mutex> lock(self.mutex);
                self.events.push_back(e);
                self.changed.notify_all();
            });
            client->Controllers();
            // A service that reported stopped may answer for a moment longer: it is not back.
            if (!ServiceRunning()) throw AppError("the Veyralink service is not running");
            return client;
        } catch (const AppError& e) {
            subscription.reset();
            failure = e.what();
        }
        Sleep(kConnectPauseMs);
    }
    return nullptr;
}

int Run(UserInterface& ui) {
    Instance& self = TheInstance();
    for (bool first = true;; first = false) {
        std::unique_ptr<VeyralinkClient::Subscription> subscription;
        std::string failure;
        // At start the service may be starting with the application; after it stopped, the
        // application waits for it to come back.
        auto client = Connect(first ? kConnectAttempts : 0, subscription, failure);
        if (!client) {
            if (StopRequested()) return 0;
            ui.Tell("cannot reach the service: " + failure);
            return 1;
        }
        ui.Tell(first ? "application started" : "the service is back");
        try {
            HandleWaiting(*client, ui);
        } catch (const AppError& e) {
            if (!ServiceGoingDown()) ui.Tell(e.what());
        }
        SetBusy(false);
        bool down = false;
        while (!down) {
            // Events that queued up meanwhile are handled together: one look at the devices.
            std::deque<EventInfo> batch;
            {
                std::unique_lock<std::mutex> lock(self.mutex);
                self.changed.wait(lock, [&] { return self.stop || !self.events.empty(); });
                if (self.stop) return 0;
                batch.swap(self.events);
                self.busy = true;
            }
            for (const auto& e : batch) {
                if (e.kind == EventInfo::Kind::InstableTopology) ui.Tell(Describe(e));
                down = down || e.kind == EventInfo::Kind::ControllersDown;
            }
            if (down) {
                ui.Tell("the service stopped");
                break;
            }
            try {
                HandleWaiting(*client, ui);
            } catch (const AppError& err) {
                if (!ServiceGoingDown()) ui.Tell(err.what());
            }
            SetBusy(false);
        }
        subscription.reset();
    }
}

}  // namespace

int ApplicationMain(const std::vector<std::wstring>& arguments, UserInterface& ui) {
    const std::wstring mode = arguments.empty() ? L"" : arguments[0];
    if (arguments.size() > 1 || (mode != L"RUN_YOURSELF" && mode != L"IF_SERVICE")) return 2;
    if (mode == L"IF_SERVICE" && !ServiceRunning()) return 0;
    Instance& self = TheInstance();
    {
        std::lock_guard<std::mutex> lock(self.mutex);
        if (self.running) return 0;
        self.running = true;
        self.busy = true;
        self.stop = false;
        self.events.clear();
    }
    int code = 1;
    try {
        code = Run(ui);
    } catch (const std::exception& e) {
        ui.Tell(std::string("the application failed: ") + e.what());
    }
    std::lock_guard<std::mutex> lock(self.mutex);
    self.running = false;
    self.busy = false;
    self.events.clear();
    self.changed.notify_all();
    return code;
}

void InstallApplicationImage(std::shared_ptr<UserInterface> ui) {
    platform::process::InstallProgramImage(kApplicationImage, [ui](int argc, wchar_t** argv) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        const int code = ApplicationMain(std::vector<std::wstring>(argv + 1, argv + argc), *ui);
        CoUninitialize();
        return code;
    });
}

void StopApplications() {
    Instance& self = TheInstance();
    std::unique_lock<std::mutex> lock(self.mutex);
    self.stop = true;
    self.changed.notify_all();
    self.changed.wait(lock, [&] { return !self.running; });
    self.stop = false;
}

bool ApplicationRunning() {
    Instance& self = TheInstance();
    std::lock_guard<std::mutex> lock(self.mutex);
    return self.running;
}

}  // namespace veyralink

namespace veyralink {

bool ApplicationIdle() {
    Instance& self = TheInstance();
    std::lock_guard<std::mutex> lock(self.mutex);
    return self.running && !self.busy && self.events.empty();
}

}  // namespace veyralink
