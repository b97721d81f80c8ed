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

constexpr const wchar_t* kController = L"PCI\\VEN_8086&DEV_15EF\\4&1A2B3C4D&0&00E0";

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

// What the application would be told, printed.
class ConsoleNotifier : public IApplicationNotifier {
public:
    explicit ConsoleNotifier(std::ostream& out) : out_(out) {}
    void Reserved1() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved2() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved3() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved4() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved5() override { throw std::logic_error("The method or operation is not implemented."); }
    void SendTopologyChangeEvent(const std::wstring&, std::uint32_t portsBitmap) override {
        Print("topology change, ports bitmap " + std::to_string(portsBitmap));
    }
    void SendInstableTopologyEvent(std::uint32_t cause) override {
        Print("instable topology, cause " + std::to_string(cause));
    }
    void SendControllersDownEvent() override { Print("controllers down"); }

private:
    void Print(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        out_ << "  [app] " << s << "\n";
    }
    std::ostream& out_;
    std::mutex mutex_;
};

xl::DeviceSpec Spec(std::uint32_t n, const char* vendor, const char* model,
                    std::optional<xl::Block32> key = {}) {
    xl::DeviceSpec d;
    d.id = {0x8086A000 + n, 0x00010000 + n, 0x12345600 + n, 0x9ABCDE00 + n};
    d.vendor = vendor;
    d.model = model;
    d.key = key;
    return d;
}

class Scenario {
public:
    explicit Scenario(std::ostream& out) : out_(out) {}

    int Run() {
        bus_ = xl::BusDriver::Load();
        if (!bus_) return Fail("the bus driver did not load");
        auto sender = std::make_shared<WindowsControllerCommandSender>();
        manager_ =
            std::make_shared<WindowsConnectionManager>(std::make_shared<ConsoleNotifier>(out_), sender);
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager_);
        sender->Init(L"Root\\Wmi");
        sender->RegisterForDriverEvents();

        Say("controller starts at security level 2");
        xl::FirmwareSettings settings;
        settings.securityLevel = 2;
        xl::Firmware& fw = bus_->StartController(kController, settings);
        Idle();

        Say("a dock and a display behind it are plugged into port 0");
        fw.Plug(0, Spec(1, "Kelvo Corp.", "Veyralink Dock"));
        fw.Plug(0, Spec(2, "Kelvo Corp.", "Veyralink Display"));
        Idle();
        Expect(1, STATE_WAITING_FOR_USER);
        Expect(2, STATE_PREV_NOT_TUNNELED);

        Say("the user connects the dock always: a new key goes to the ACL and into the device");
        Decide(1, USER_APPROVED_ALWAYS);
        Expect(1, STATE_TUNNELED);
        Expect(2, STATE_WAITING_FOR_USER);
        Say("the user connects the display once");
        Decide(2, USER_APPROVED_ONCE);
        Expect(2, STATE_TUNNELED);
        Commands(fw);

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
        if (auto peer = Peer()) {
            peer->AddUserNotified(1);
            peer->OnEventArrive(USER_APPROVED_ALWAYS);
        }
        ExpectPeer(STATE_TUNNELED);
        Say("the other computer reads this computer's directory");
        computer->ReadHostDirectory();
        Until([&] { return computer->HostDirectory().has_value(); });
        if (auto read = computer->HostDirectory())
            out_ << "  [peer] read deviceid \"" << read->texts["deviceid"] << "\", authsup "
                 << read->ints["authsup"] << "\n";
        else
            failed_ = true;
        Say("the link goes down and comes back: the other computer answers the challenge with its key");
        fw.DisconnectPeer(1);
        Until([&] { return Peer() == nullptr; });
        fw.ConnectPeer(1, computer);
        ExpectPeer(STATE_TUNNELED);

        auto violations = bus_->Violations();
        for (const auto& v : computer->Violations()) violations.push_back("peer: " + v);
        for (const auto& v : violations) out_ << "  [sim] violation: " << v << "\n";
        if (!violations.empty()) failed_ = true;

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
    void Idle() { bus_->WaitIdle(); }
    void Say(const std::string& s) { out_ << "\n" << s << "\n"; }
    int Fail(const std::string& s) {
        out_ << "driver events: " << s << "\n";
        return 1;
    }

    std::shared_ptr<IController> Controller() {
        const auto controllers = manager_->GetControllers();
        auto it = controllers.find(kController);
        return it == controllers.end() ? nullptr : it->second;
    }

    std::shared_ptr<IEPDevice> At(unsigned port, unsigned depth) {
        auto controller = Controller();
        if (!controller || !controller->HasPort(port)) return nullptr;
        auto p = controller->GetPortAt(port);
        return p->HasDeviceAt(depth) ? p->GetDeviceAt(depth) : nullptr;
    }

    // Reads the device at (port, depth) as the application would list it.
    void Expect(unsigned depth, int state, unsigned port = 0) {
        auto d = At(port, depth);
        int actual = d ? d->GetState() : -1;
        out_ << "  [svc] port " << port << " depth " << depth << ": "
             << (d ? platform::WideToUtf8(d->GetVendorName() + L" " + d->GetModelName())
                   : std::string("(none)"))
             << ", " << StateName(actual)
             << (actual == state ? "" : "   <-- expected " + std::string(StateName(state))) << "\n";
        if (actual != state) failed_ = true;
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
        Until([&] {
            auto p = Peer(port);
            return p && p->GetState() == state;
        });
        auto p = Peer(port);
        int actual = p ? p->GetState() : -1;
        out_ << "  [svc] port " << port
             << " peer: " << (p ? platform::WideToUtf8(p->GetComputerName()) : std::string("(none)")) << ", "
             << StateName(actual)
             << (actual == state ? "" : "   <-- expected " + std::string(StateName(state))) << "\n";
        if (actual != state) failed_ = true;
    }

    // The user's decision, as the served Device class hands it to the device.
    void Decide(std::uint32_t n, int event) {
        auto id = Spec(n, "", "").id;
        auto device = manager_->GetDevice(UniqueID({id[0], id[1], id[2], id[3]}));
        if (!device) {
            failed_ = true;
            return;
        }
        device->AddUserNotified(1);
        device->OnEventArrive(event);
        Idle();
    }

    void Commands(const xl::Firmware& fw) {
        static const char* names[] = {"", "", "", "", "approve", "challenge", "add device and key"};
        std::string line = "  [fw] commands received so far:";
        for (const auto& c : fw.Commands())
            line += std::string(" ") + (c.command.code < 7 ? names[c.command.code] : "?") + ",";
        line.pop_back();
        out_ << line << "\n";
    }

    std::ostream& out_;
    std::unique_ptr<xl::BusDriver> bus_;
    std::shared_ptr<WindowsConnectionManager> manager_;
    bool failed_ = false;
};

}  // namespace

int RunDriverDemo(std::ostream& out) {
    platform::testing::FreshMachine();
    // The service runs with its own identity, as under the SCM.
    platform::SetProcessToken(platform::MakeServiceToken(L"VeyralinkService", true));
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    auto session = StartConsoleTrace(out, TRACE_LEVEL_WARNING);
    int rc = Scenario(out).Run();
    session->Stop();
    CoUninitialize();
    // The simulated PC goes down now, while the process's libraries are still up.
    platform::testing::FreshMachine();
    return rc;
}

}  // namespace vylsim
