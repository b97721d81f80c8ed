/*
 * Plays a fixed script of plugging, approvals and a peer connection against the service's
 * connection manager and the simulated bus driver, all in one process, and prints what the
 * firmware, the service and the application see. Scenario::Run repeats one pattern: act on the
 * firmware or decide through WMI, wait until the work has settled, then compare the service's
 * state with the expected one. A mismatch only sets failed_ and the script goes on; a failed
 * set-up returns at once. AppEvents gathers the events as they arrive, and Idle prints them
 * between the steps.
 */
#include "driver_demo.h"

#include "console_trace.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "topology/ConnectionManagerFactory.h"
#include "core/DetachedThreads.h"
#include "topology/IApplicationNotifier.h"
#include "topology/IController.h"
#include "topology/WindowsConnectionManager.h"
#include "WMI/ServiceSchema.h"
#include "WMI/WmiApplicationNotifier.h"
#include "platform/oleauto.h"
#include "platform/wmi_codes.h"
#include "topology/IEPDevice.h"
#include "topology/IP2PDevice.h"
#include "topology/IPort.h"
#include "statemachine/StateMachine.h"
#include "core/Trace.h"
#include "driver/WindowsControllerCommandSender.h"
#include "platform/com.h"
#include "platform/security.h"
#include "platform/etw.h"
#include "platform/strings.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "peer/PeerComputer.h"
#include "xlbus/BusDriver.h"

namespace vylsim {
namespace {

namespace xl = sim::xlbus;

// Both the name given to StartController and the key Controller() looks up, so the two must stay
// the same.
constexpr const wchar_t* kController = L"PCI\\VEN_8086&DEV_15EF\\4&1A2B3C4D&0&00E0";

// Values without a case, such as the -1 that the checks use for a missing device, give "other".
const char* StateName(int state) {
    switch (state) {
        case STATE_DISCONNECTED:
            return "disconnected";
        case STATE_FW_REJECTED:
            return "rejected by the firmware";
        case STATE_INITIAL:
            return "initial";
        case STATE_APPROVED:
            return "approved, tunnel pending";
        case STATE_TUNNELED:
            return "tunneled";
        case STATE_READING_PROPERTIES:
            return "reading its properties";
        case STATE_PEER_NOT_SUPPORTED:
            return "does not speak the protocol";
        case STATE_PEER_NOT_READY:
            return "not ready";
        case STATE_WAITING_FOR_USER:
            return "waiting for the user";
        case STATE_PREV_NOT_TUNNELED:
            return "waiting for the device before it";
        // These share one text, so a mismatch between two of them prints the same words twice but
        // still counts as a failure, since the checks compare the numbers.
        case STATE_PREV_NOT_TUNNELED_APPROVED:
        case STATE_PREV_NOT_TUNNELED_APPROVED_ONCE:
        case STATE_PREV_NOT_TUNNELED_APPROVED_ALWAYS:
            return "approved, waiting for the device before it";
        case STATE_REJECTED:
            return "rejected";
        case STATE_CHALLENGE_SENT:
            return "challenge sent";
        case STATE_KEY_SENT:
            return "key sent";
        case STATE_SW_REJECTED:
            return "rejected by the service";
        default:
            return "other";
    }
}

// The application's side: what its event subscriptions receive, printed when the service is idle.
class AppEvents final : public platform::ComObject<IWbemObjectSink> {
public:
    // Events can arrive on another thread while the script is printing, so this only stores
    // finished lines under the lock and leaves the output to Idle. A class other than
    // VylTopologyChange is read as carrying InstabilityCause, which fits the two queries that use
    // this sink.
    HRESULT Indicate(LONG count, IWbemClassObject** objects) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (LONG i = 0; i < count; ++i) {
            const std::wstring cls = Text(objects[i], L"__CLASS");
            if (cls == L"VylTopologyChange")
                lines_.push_back("event VylTopologyChange: ports bitmap " +
                                 std::to_string(Number(objects[i], L"PortsBitmap")));
            else
                lines_.push_back("event " + platform::WideToUtf8(cls) + ": cause " +
                                 std::to_string(Number(objects[i], L"InstabilityCause")));
        }
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
    // Empties the list under the same lock, so a line is handed out once and an event arriving
    // meanwhile waits for the next call.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(lines_, {});
    }

    static std::wstring Text(IWbemClassObject* o, const wchar_t* name) {
        platform::Variant v;
        // A null BSTR stands for an empty string, and a std::wstring cannot be built from a null
        // pointer, so it is sorted out together with failures and other types.
        if (FAILED(o->Get(name, 0, v.get(), nullptr, nullptr)) || v->vt != VT_BSTR || !v->bstrVal) return L"";
        return v->bstrVal;
    }
    static long Number(IWbemClassObject* o, const wchar_t* name) {
        platform::Variant v;
        // -1 means no number: no object, a failed Get or a type not handled below. The null check
        // lets AppDecide pass a method result that was never filled in.
        if (o == nullptr || FAILED(o->Get(name, 0, v.get(), nullptr, nullptr))) return -1;
        // VARIANT_TRUE is -1, which would look like the failure value, so true becomes 1.
        if (v->vt == VT_BOOL) return v->boolVal ? 1 : 0;
        if (v->vt == VT_UI1) return v->bVal;
        return v->vt == VT_I4 ? v->lVal : -1;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The identity depends on n alone: Spec(1, ...) gets 0x8086A001, 0x00010001, 0x12345601 and
// 0x9ABCDE01 each time. This lets the script plug the same dock in again, or another device under
// its identity. Without a key argument the device starts with none.
xl::DeviceSpec Spec(std::uint32_t n, const char* vendor, const char* model,
                    std::optional<xl::Block32> key = {}) {
    xl::DeviceSpec d;
    d.id = {0x8086A000 + n, 0x00010000 + n, 0x12345600 + n, 0x9ABCDE00 + n};
    d.vendor = vendor;
    d.model = model;
    d.key = key;
    return d;
}

// Good for a single Run, which releases the driver, the manager and the application's connection
// at its end.
class Scenario {
public:
    explicit Scenario(std::ostream& out) : out_(out) {}

    int Run() {
        bus_ = xl::BusDriver::Load();
        if (!bus_) return Fail("the bus driver did not load");
        auto sender = std::make_shared<WindowsControllerCommandSender>();
        manager_ =
            std::make_shared<WindowsConnectionManager>(std::make_shared<WmiApplicationNotifier>(), sender);
        ConnectionManagerFactory::Reset();
        // Code that asks the factory then gets the same manager that the script inspects through
        // manager_.
        ConnectionManagerFactory::SetInstance(manager_);
        // The service's start-up, as its worker runs it.
        if (FAILED(CompileServiceSchema())) return Fail("the service's schema did not compile");
        // The order follows the dependencies: the schema is compiled and the provider initialized
        // before ConnectApplication connects to the namespace and subscribes to its events.
        manager_->LoadRegistryData();
        manager_->InitalizeDriver();
        manager_->InitializeServiceProvider();
        if (!ConnectApplication()) return Fail("the application could not connect");

        Say("controller starts at security level 2");
        xl::FirmwareSettings settings;
        settings.securityLevel = 2;
        // Only a reference: the script must not use fw after bus_ is reset.
        xl::Firmware& fw = bus_->StartController(kController, settings);
        Idle();

        Say("a dock and a display behind it are plugged into port 0");
        // Successive plugs on one port build a chain: the dock is at depth 1, the display at depth
        // 2. Only the dock can be decided on at first, as the display has to wait for the device
        // before it.
        fw.Plug(0, Spec(1, "Kelvo Corp.", "Veyralink Dock"));
        fw.Plug(0, Spec(2, "Kelvo Corp.", "Veyralink Display"));
        Idle();
        Expect(1, STATE_WAITING_FOR_USER);
        Expect(2, STATE_PREV_NOT_TUNNELED);

        Say("the user connects the dock always: a new key goes to the ACL and into the device");
        Decide(1, USER_APPROVED_ALWAYS);
        Expect(1, STATE_TUNNELED);
        // Nobody has touched the display: the dock's tunnel alone moves it on to asking the user.
        Expect(2, STATE_WAITING_FOR_USER);
        Say("the user connects the display once");
        Decide(2, USER_APPROVED_ONCE);
        Expect(2, STATE_TUNNELED);
        Commands(fw);

        // Must be read while the dock is still plugged in. A real device keeps its key when
        // unplugged, but here a new one is built from a Spec, so the key is carried over by hand.
        std::optional<xl::Block32> key = fw.StoredKey(0, 1);
        Say("the chain is unplugged, then the dock alone is plugged in again");
        fw.Unplug(0, 1);
        Idle();
        fw.Plug(0, Spec(1, "Kelvo Corp.", "Veyralink Dock", key));
        Idle();
        Say("the dock answers the service's challenge with its key and is tunneled without asking");
        Expect(1, STATE_TUNNELED);

        Say("the dock is unplugged; a device claiming its identity, with another key, takes its place");
        fw.Unplug(0, 1);
        Idle();
        // Identity and names equal the dock's and only the key differs, so the outcome rests on
        // the challenge's answer alone.
        xl::Block32 other{};
        other.fill(0x42);
        fw.Plug(0, Spec(1, "Kelvo Corp.", "Veyralink Dock", other));
        Idle();
        Say("its answer to the challenge does not match the key: the user is asked");
        Expect(1, STATE_WAITING_FOR_USER);
        Commands(fw);

        Say("another computer connects on port 1; the service reads its property directory in chunks");
        sim::peer::Identity identity;
        identity.id = {0x50434100, 0x50434101, 0x50434102, 0x50434103};
        identity.hostId = {0x484F5300, 0x484F5301, 0x484F5302, 0x484F5303};
        identity.route = {0x00000A01, 0};
        auto computer = std::make_shared<sim::peer::PeerComputer>(identity, "STUDIO-PC");
        fw.ConnectPeer(1, computer);
        ExpectPeer(STATE_WAITING_FOR_USER);
        Say("the user connects it always: a new key goes to the ACL and to the other computer, which is told "
            "the "
            "properties changed; then the link is approved");
        // 2 is "always". If no peer is there, the decision is skipped and the next ExpectPeer
        // reports the failure.
        if (auto peer = Peer()) AppDecide(peer->GetUniqueID(), 2, "the other computer");
        ExpectPeer(STATE_TUNNELED);
        Say("the other computer reads this computer's directory");
        computer->ReadHostDirectory();
        // The result of the wait is not needed: if the directory never arrives, the else branch
        // below marks the failure.
        Until([&] { return computer->HostDirectory().has_value(); });
        if (auto read = computer->HostDirectory())
            out_ << "  [peer] read deviceid \"" << read->texts["deviceid"] << "\", authsup "
                 << read->ints["authsup"] << "\n";
        else
            failed_ = true;
        Say("the link goes down and comes back: the other computer answers the challenge with its key");
        fw.DisconnectPeer(1);
        // The old peer was tunneled too. Without waiting for it to go, the ExpectPeer below could
        // be satisfied by the connection that has just ended.
        Until([&] { return Peer() == nullptr; });
        // The same object is connected again, so it still has the key it received, and no user
        // decision is needed in between.
        fw.ConnectPeer(1, computer);
        ExpectPeer(STATE_TUNNELED);

        // The driver's and the other computer's violations are joined, and a single one fails the
        // run even if each state was as expected.
        auto violations = bus_->Violations();
        for (const auto& v : computer->Violations()) violations.push_back("peer: " + v);
        for (const auto& v : violations) out_ << "  [sim] violation: " << v << "\n";
        if (!violations.empty()) failed_ = true;

        // The order matters: the subscriptions are cancelled and WMI settles before the sink is
        // released, so no event is still on its way to it. Then the application's connection, the
        // manager (held by the factory and by manager_) and the sender go. The driver is last,
        // after the detached threads have had their time to finish.
        app_->CancelAsyncCall(events_.Get());
        platform::wmi::WaitForIdle();
        events_.Reset();
        app_.Reset();
        ConnectionManagerFactory::Reset();
        manager_.reset();
        sender.reset();
        DetachedThreads::Drain(std::chrono::seconds(10));
        platform::wmi::WaitForIdle();
        bus_.reset();
        out_ << (failed_ ? "driver events: FAILED\n"
                         : "driver events: every device and peer as expected, no violation\n");
        return failed_ ? 1 : 0;
    }

private:
    void Idle() {
        // The bus comes first, because handling its events can create WMI work, which the second
        // wait then covers.
        bus_->WaitIdle();
        platform::wmi::WaitForIdle();
        if (events_)
            for (const auto& line : events_->Take()) out_ << "  [app] " << line << "\n";
    }

    // The application: an elevated user's connection to the service's namespace, subscribed to the
    // topology events.
    bool ConnectApplication() {
        platform::ComPtr<IWbemLocator> locator;
        if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_PPV_ARGS(locator.GetAddressOf()))))
            return false;
        {
            // Only the connection is made as the user. The braces end the impersonation
            // afterwards, and the thread is back to the service's identity that RunDriverDemo gave
            // the process.
            platform::ImpersonationScope user(
                platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-5-5-5-1001"), true, true));
            platform::Bstr ns(L"root\\Kelvo\\Veyralink");
            if (FAILED(locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                              app_.GetAddressOf())))
                return false;
        }
        // The impersonation level lets the provider's side act as the caller and so see who is
        // asking.
        if (FAILED(CoSetProxyBlanket(app_.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                     RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                     EOAC_NONE)))
            return false;
        events_ = platform::ComPtr<AppEvents>::Adopt(new AppEvents);
        // Both queries deliver to one sink, so the events form a single list in order of arrival,
        // and one CancelAsyncCall ends both.
        for (const wchar_t* query :
             {L"SELECT * FROM VylTopologyChange", L"SELECT * FROM VylInstableTopology"}) {
            platform::Bstr lang(L"WQL"), q(query);
            if (FAILED(app_->ExecNotificationQueryAsync(lang.get(), q.get(), 0, nullptr, events_.Get())))
                return false;
        }
        return true;
    }

    // The user's answer, as the application hands it to the service: Device.UserDecision.
    void AppDecide(const UniqueID& id, std::uint32_t decision, const std::string& what) {
        platform::ComPtr<IWbemClassObject> cls, signature, in, result;
        platform::Bstr className(L"Device");
        // Each step runs only if the one before succeeded, so a failure anywhere falls through to
        // the report below. The class is fetched rather than the device, because GetMethod works
        // on class definitions; its input signature is the template for the arguments.
        HRESULT hr = app_->GetObject(className.get(), 0, nullptr, cls.GetAddressOf(), nullptr);
        if (SUCCEEDED(hr)) hr = cls->GetMethod(L"UserDecision", 0, signature.GetAddressOf(), nullptr);
        if (SUCCEEDED(hr)) hr = signature->SpawnInstance(0, in.GetAddressOf());
        // WMI carries 32-bit integers, unsigned ones too, as VT_I4, hence the signed type.
        platform::Variant value(static_cast<std::int32_t>(decision));
        if (SUCCEEDED(hr)) hr = in->Put(L"UserDecision", 0, value.get(), 0);
        // The object path names the one device by its key, in the form Device.UUID="...", with the
        // quotes as part of the path.
        platform::Bstr path(L"Device.UUID=\"" + id.ToString() + L"\""), method(L"UserDecision");
        if (SUCCEEDED(hr))
            hr = app_->ExecMethod(path.get(), method.get(), 0, nullptr, in.Get(), result.GetAddressOf(),
                                  nullptr);
        out_ << "  [app] Device.UserDecision(" << decision << ") for " << what << ": "
             << (SUCCEEDED(hr)
                     ? "ReturnValue " + std::to_string(AppEvents::Number(result.Get(), L"ReturnValue"))
                     : std::string("failed"))
             << "\n";
        // Only a failed call counts here. A ReturnValue is just printed, and the state check after
        // each decision shows whether it took effect.
        if (FAILED(hr)) failed_ = true;
        Idle();
    }

    // The device as the application lists it (Device, by its UUID).
    void AppView(const UniqueID& id) {
        platform::ComPtr<IEnumWbemClassObject> found;
        platform::Bstr lang(L"WQL"), q(L"SELECT * FROM Device WHERE UUID = '" + id.ToString() + L"'");
        if (FAILED(app_->ExecQuery(lang.get(), q.get(), WBEM_FLAG_FORWARD_ONLY, nullptr,
                                   found.GetAddressOf()))) {
            failed_ = true;
            return;
        }
        platform::ComPtr<IWbemClassObject> device;
        ULONG n = 0;
        found->Next(WBEM_INFINITE, 1, device.GetAddressOf(), &n);
        // An empty result leaves n at 0. It is reported but does not fail the run, as the verdict
        // comes from the service's own state in Expect.
        if (n == 0) {
            out_ << "  [app] lists no such device\n";
            return;
        }
        static const char* approval[] = {"not approved", "approved for this connection", "approved always"};
        const long state = AppEvents::Number(device.Get(), L"DeviceState");
        // Number gives -1 for an unreadable state, so the range check keeps it, and values above
        // 2, out of the table and prints "?".
        out_ << "  [app] lists " << platform::WideToUtf8(AppEvents::Text(device.Get(), L"Model")) << ": "
             << (state >= 0 && state <= 2 ? approval[state] : "?")
             << (AppEvents::Number(device.Get(), L"IsTunneled") == 1 ? ", tunneled" : "") << "\n";
    }
    void Say(const std::string& s) { out_ << "\n" << s << "\n"; }
    int Fail(const std::string& s) {
        out_ << "driver events: " << s << "\n";
        return 1;
    }

    std::shared_ptr<IController> Controller() {
        // Looked up afresh on each call, since the controller comes and goes with the driver's
        // events. The local copy of the map keeps the iterator valid, and the returned pointer
        // keeps the controller alive after the copy is gone.
        const auto controllers = manager_->GetControllers();
        auto it = controllers.find(kController);
        return it == controllers.end() ? nullptr : it->second;
    }

    std::shared_ptr<IEPDevice> At(unsigned port, unsigned depth) {
        auto controller = Controller();
        // Presence is asked at each level before fetching, so a missing controller, port or device
        // gives null, which the callers treat as "not there".
        if (!controller || !controller->HasPort(port)) return nullptr;
        auto p = controller->GetPortAt(port);
        return p->HasDeviceAt(depth) ? p->GetDeviceAt(depth) : nullptr;
    }

    // Reads the device at (port, depth) as the application would list it.
    void Expect(unsigned depth, int state, unsigned port = 0) {
        auto d = At(port, depth);
        // A missing device has state -1 and so fails against a real state: with nothing at depth 2
        // and a tunnel expected, the line reads "port 0 depth 2: (none), other   <-- expected
        // tunneled".
        int actual = d ? d->GetState() : -1;
        out_ << "  [svc] port " << port << " depth " << depth << ": "
             << (d ? platform::WideToUtf8(d->GetVendorName() + L" " + d->GetModelName())
                   : std::string("(none)"))
             << ", " << StateName(actual)
             << (actual == state ? "" : "   <-- expected " + std::string(StateName(state))) << "\n";
        if (actual != state) failed_ = true;
        // Adds the application's view of the same device for the reader; its approval text is not
        // compared with the state.
        if (d) AppView(d->GetUniqueID());
    }

    std::shared_ptr<IP2PDevice> Peer(unsigned port = 1) {
        auto controller = Controller();
        if (!controller || !controller->HasPort(port)) return nullptr;
        auto p = controller->GetPortAt(port);
        return p->HasP2PDevice() ? p->getP2PDevice() : nullptr;
    }

    // The peer exchange runs on the service's own threads as well.
    bool Until(const std::function<bool()>& done) { return bus_->WaitUntil(done); }

    void ExpectPeer(int state, unsigned port = 1) {
        // Waits for the state itself, since an idle bus does not mean that the exchange has
        // finished. The peer is looked up anew in each round because it may not exist yet.
        Until([&] {
            auto p = Peer(port);
            return p && p->GetState() == state;
        });
        Idle();
        // Read again after Idle, as the state may have moved on; this second reading decides, also
        // when the wait gave up.
        auto p = Peer(port);
        int actual = p ? p->GetState() : -1;
        out_ << "  [svc] port " << port
             << " peer: " << (p ? platform::WideToUtf8(p->GetComputerName()) : std::string("(none)")) << ", "
             << StateName(actual)
             << (actual == state ? "" : "   <-- expected " + std::string(StateName(state))) << "\n";
        if (actual != state) failed_ = true;
    }

    // The user's decision, through the application.
    void Decide(std::uint32_t n, int event) {
        // n is both the Spec number and the depth on port 0, which holds because the dock is Spec
        // 1 at depth 1 and the display Spec 2 at depth 2. Recomputing the identity avoids asking
        // the service for it.
        auto id = Spec(n, "", "").id;
        auto device = At(0, n);
        // Turns the state machine's event into the method's argument: always is 2, anything else,
        // here approval for one connection, is 1.
        AppDecide(UniqueID({id[0], id[1], id[2], id[3]}), event == USER_APPROVED_ALWAYS ? 2 : 1,
                  device ? platform::WideToUtf8(device->GetModelName()) : std::string("the device"));
    }

    void Commands(const xl::Firmware& fw) {
        // Indexed by command code: 4, 5 and 6 have names, lower codes print an empty one and those
        // from 7 on "?". Codes 4 and 6 give " approve, add device and key" once the last comma is
        // dropped.
        static const char* names[] = {"", "", "", "", "approve", "challenge", "add device and key"};
        std::string line = "  [fw] commands received so far:";
        for (const auto& c : fw.Commands())
            line += std::string(" ") + (c.command.code < 7 ? names[c.command.code] : "?") + ",";
        line.pop_back();
        out_ << line << "\n";
    }

    std::ostream& out_;
    // After an early Fail the members are released in reverse order, so the application's side
    // goes before the manager, and the driver goes last.
    std::unique_ptr<xl::BusDriver> bus_;
    std::shared_ptr<WindowsConnectionManager> manager_;
    platform::ComPtr<IWbemServices> app_;
    platform::ComPtr<AppEvents> events_;
    // Set by any check and never cleared, so a later success cannot hide an earlier mismatch.
    bool failed_ = false;
};

}  // namespace

int RunDriverDemo(std::ostream& out) {
    platform::testing::FreshMachine();
    // The service runs with its own identity, as under the SCM.
    platform::SetProcessToken(platform::MakeServiceToken(L"VeyralinkService", true));
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    auto session = StartConsoleTrace(out, TRACE_LEVEL_WARNING);
    // The temporary Scenario is destroyed at the end of this statement, so its COM pointers are
    // gone before CoUninitialize. The trace is stopped only afterwards and so covers the teardown
    // too.
    int rc = Scenario(out).Run();
    session->Stop();
    CoUninitialize();
    // The simulated PC goes down now, while the process's libraries are still up.
    platform::testing::FreshMachine();
    return rc;
}

}  // namespace vylsim
