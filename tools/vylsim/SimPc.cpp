/*
 * Runs a whole simulated PC in one process: bus driver and controller, service, application and
 * its user, driven by shell lines. Start installs the machine once and boots it; Execute passes a
 * line to Run, waits in Report until the PC is quiet, prints what happened and saves the hardware.
 * Service events, the application's lines, the trace and the firmware's command lists meet in
 * State's timeline, which callback threads fill and PrintTimeline empties. Shutdown takes the
 * parts down in dependency order and keeps the hardware for the next boot.
 */
#include "SimPc.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>
#include <tuple>

#include "ServiceCreators.h"
#include "ServiceHost.h"
#include "VeyralinkApp.h"
#include "VeyralinkCli.h"
#include "VeyralinkClient.h"
#include "Verbs.h"
#include "WMI/ServiceSchema.h"
#include "core/Trace.h"
#include "driver/FirmwareCommands.h"
#include "platform/etw.h"
#include "core/DetachedThreads.h"
#include "legacy/Release1x.h"
#include "peer/PeerComputer.h"
#include "platform/com.h"
#include "platform/eventlog.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/security.h"
#include "platform/strings.h"
#include "platform/taskschd.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "topology/ConnectionManagerFactory.h"
#include "xlbus/BusDriver.h"
#include "Hardware.h"
#include "service_state.h"

namespace vylsim {
namespace {

namespace xl = sim::xlbus;
using platform::WideToUtf8;

constexpr const wchar_t* kController = L"ctrl0";
// Ports are numbered from 0, so 0 and 1 are accepted and 2 is the first one refused.
constexpr unsigned kPorts = 2;
constexpr const wchar_t* kUserSid = L"S-1-5-21-1000-1000-1000-1001";
constexpr std::uint8_t kNewFirmwareVersion = 2;  // of the image firmware-image writes

// The devices one can plug, by name.
struct CatalogEntry {
    const char* name;
    const char* vendor;
    const char* model;
    std::uint32_t n;  // the identity's words derive from it
};
constexpr CatalogEntry kCatalog[] = {
    {"dock", "Kelvo", "Dock", 1},
    {"display", "Kelvo", "Display", 2},
    {"drive", "Kelvo", "Drive", 3},
    {"impostor", "Kelvo", "Dock", 1},  // the dock's identity, without its key
};

// Returns a pointer into the constant table, valid for the whole run, or nullptr for an unknown
// name. The name is the key here, not the identity: "dock" and "impostor" are two entries with the
// same n.
const CatalogEntry* CatalogEntryNamed(const std::string& name) {
    for (const auto& c : kCatalog) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// Adds n to four fixed bases, so equal n means equal identity: n = 1 gives
// 8086a001:00010001:12345601:9abcde01 as IdText prints it, for the dock and for its impostor.
xl::UniqueId IdOf(std::uint32_t n) {
    return {0x8086A000 + n, 0x00010000 + n, 0x12345600 + n, 0x9ABCDE00 + n};
}

std::string IdText(const xl::UniqueId& id) {
    std::string out;
    for (auto w : id) {
        char t[12];
        // The longest piece is a colon, eight hex digits and the closing zero, 10 characters in a
        // buffer of 12. The colon is left out while `out` is empty, so it stands only between
        // words.
        std::snprintf(t, sizeof t, "%s%08x", out.empty() ? "" : ":", w);
        out += t;
    }
    return out;
}

// The computers that may connect, by name; "impostor-pc" claims the studio's identity.
sim::peer::Identity PeerIdentity() {
    sim::peer::Identity identity;
    identity.id = {0x50434100, 0x50434101, 0x50434102, 0x50434103};
    identity.hostId = {0x484F5300, 0x484F5301, 0x484F5302, 0x484F5303};
    identity.route = {0x00000A01, 0};
    return identity;
}

// Quotes have no meaning here: `answer "Kelvo Dock" once` becomes four words, and the `answer`
// command puts the name together again. A blank line gives an empty list, which Run treats as
// success.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// The timeline as it happened; identical lines in a row become one with a count.
void PrintFolded(std::ostream& out, const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size();) {
        // j ends one past the run of equal lines. For A, A, B the first pass has i = 0 and j = 2,
        // prints A with (x2) and goes on at B.
        std::size_t j = i;
        while (j < lines.size() && lines[j] == lines[i]) ++j;
        out << "  ";
        // A line of many lines (a trace message's) keeps them under it, indented.
        for (const char c : lines[i]) {
            if (c == '\n')
                out << "\n    ";
            else
                out << c;
        }
        if (j - i > 1) out << " (x" << (j - i) << ")";
        out << '\n';
        i = j;
    }
}

// A firmware command's name, by its code.
std::string CommandName(std::uint32_t code) {
    switch (code) {
        case APPROVE_PCI_CONNECTION_COMMAND_CODE:
            return "approve";
        case CHALLENGE_PCI_CONNECTION_COMMAND_CODE:
            return "challenge";
        case ADD_DEVICE_AND_KEY_COMMAND_CODE:
            return "add key to";
        default:
            return "command " + std::to_string(code);
    }
}

// A mailbox command with its name.
std::string MailboxName(std::uint32_t code) {
    // There is no table from code to name. The codes are built with the same functions the driver
    // commands use, for ports 0 to 15 and the four combinations of settings, and compared with the
    // given one. The first match wins, because the loops go on only while `name` is empty; a code
    // without a match is shown as bare hex.
    char text[32];
    std::snprintf(text, sizeof text, "mailbox command 0x%02x", code);
    std::string name;
    if (code == MAILBOX_SAVE_APPROVED_DEVICES) name = "save approved devices";
    if (code == MAILBOX_DISCONNECT_ALL_PATHS) name = "disconnect all paths";
    for (unsigned port = 0; port < 16 && name.empty(); ++port) {
        if (DisconnectPortPathsCommand(port) == code)
            name = "disconnect the paths of port " + std::to_string(port);
    }
    for (bool certifiedOnly : {false, true}) {
        for (bool overrideFirstDepth : {false, true}) {
            if (name.empty() && SecuritySettingsCommand(certifiedOnly, overrideFirstDepth) == code) {
                name = std::string("apply security settings: certified-only ") +
                       (certifiedOnly ? "on" : "off") + ", override-first-depth " +
                       (overrideFirstDepth ? "on" : "off");
            }
        }
    }
    return name.empty() ? text : std::string(text) + " (" + name + ")";
}

// Hands each line written to it on as it ends.
class LineBuffer final : public std::streambuf {
public:
    explicit LineBuffer(std::function<void(const std::string&)> onLine) : onLine_(std::move(onLine)) {}
    ~LineBuffer() override {
        // A last line without a line break is still handed on when the buffer goes away, so
        // whatever onLine_ reaches must outlive the buffer.
        if (!line_.empty()) onLine_(line_);
    }

protected:
    // No put area is ever set, so the stream calls this for every character. For eof there is
    // nothing to store, and not_eof reports success, since returning eof would put the stream in a
    // failed state.
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        if (c == '\n') {
            onLine_(line_);
            line_.clear();
        } else {
            line_ += static_cast<char>(c);
        }
        return c;
    }

private:
    std::function<void(const std::string&)> onLine_;
    std::string line_;
};

// A watch of the shell: running, and asked to end (Ctrl-C, the end of the input).
std::atomic<bool> watchRunning{false};
// Kept outside State, like watchRunning, so that Interrupt reaches both without an instance and
// without a lock. StopWatch clears it, or the next watch would end at its first look.
std::atomic<bool> watchInterrupted{false};

// The application's user: told lines are kept for the shell; answers come from `answer`.
class ScriptedUser final : public veyralink::UserInterface {
public:
    // Where told lines go as they are told.
    void SetSink(std::function<void(const std::string&)> sink) {
        std::lock_guard<std::mutex> lock(mutex_);
        sink_ = std::move(sink);
    }
    void Tell(const std::string& line) override {
        // The sink is called with mutex_ held, and it takes the timeline's lock in turn. The order
        // is therefore this mutex first, then timelineMutex: code that holds timelineMutex must
        // not call into the user object, or two threads can block each other.
        std::lock_guard<std::mutex> lock(mutex_);
        told_.push_back(line);
        if (sink_) sink_(line);
    }
    std::optional<veyralink::Decision> Ask(const veyralink::DeviceInfo& d) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A name without an entry and a name answered with `none` end the same way: nullopt is
        // returned and the device stays waiting. Entries are not used up, so one answer holds for
        // later questions about the same name. The key must equal what d.Name() returns, letter
        // for letter.
        auto it = answers_.find(d.Name());
        const std::string line =
            it == answers_.end() || !it->second
                ? "the user leaves " + d.Name() + " waiting"
                : std::string("the user answers ") + veyralink::DecisionName(*it->second);
        told_.push_back(line);
        if (sink_) sink_(line);
        return it == answers_.end() ? std::nullopt : it->second;
    }
    void Answer(const std::string& name, std::optional<veyralink::Decision> d) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[name] = d;
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(told_, {});
    }
    // The user connects `name` (once or always) when asked.
    bool Approves(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = answers_.find(name);
        return it != answers_.end() && it->second && *it->second != veyralink::Decision::Reject;
    }
    std::size_t Pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return told_.size();
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::optional<veyralink::Decision>> answers_;
    std::vector<std::string> told_;
    std::function<void(const std::string&)> sink_;
};

// Opens the service manager anew for every question and returns 0 if any step fails. 0 is none of
// the Windows service states, which start at 1, so callers that compare with SERVICE_RUNNING or
// SERVICE_STOPPED treat a missing service as neither.
DWORD ServiceState() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = scm ? OpenServiceW(scm, kServiceName, SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    const bool ok = service && QueryServiceStatus(service, &status);
    if (service) CloseServiceHandle(service);
    if (scm) CloseServiceHandle(scm);
    return ok ? status.dwCurrentState : 0;
}

// Starts or stops the service and tells whether the request was accepted. A start returns without
// waiting for the running state, so the caller has to wait for it.
bool ServiceControl(bool start) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = scm ? OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS) : nullptr;
    bool ok = service != nullptr;
    if (ok && start) {
        ok = StartServiceW(service, 0, nullptr) != 0;
    } else if (ok) {
        SERVICE_STATUS status{};
        ok = ControlService(service, SERVICE_CONTROL_STOP, &status) != 0;
        // ControlService can return while the service process is still ending. The wait, up to 60
        // seconds, lets the caller go on with the process gone; its outcome is not part of the
        // result.
        platform::scm::WaitForServiceProcessExit(kServiceName, 60000);
    }
    if (service) CloseServiceHandle(service);
    if (scm) CloseServiceHandle(scm);
    return ok;
}

std::string RegData(DWORD type, const std::vector<BYTE>& data) {
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && data.size() >= 2) {
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return "REG_SZ     " + WideToUtf8(text);
    }
    // The size is tested with the type, because registry data need not fit its type. A DWORD value
    // of 3 bytes, for example, is not copied into a DWORD but falls through to the hex form at the
    // end.
    if (type == REG_DWORD && data.size() == 4) {
        DWORD v = 0;
        std::memcpy(&v, data.data(), 4);
        char t[32];
        std::snprintf(t, sizeof t, "REG_DWORD  0x%x", v);
        return t;
    }
    if (type == REG_MULTI_SZ) {
        // Strings each ended by a zero, the list by another.
        std::wstring all(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
        std::string shown;
        for (std::size_t at = 0; at < all.size() && all[at] != L'\0';) {
            // A last string without its closing zero makes find return npos, and min turns that
            // into the end of the data. For a, 0, b, 0, 0 the loop takes "a" at 0 and "b" at 2,
            // then meets the closing zero at 4 and stops; the result shows a\0b.
            const std::size_t end = std::min(all.find(L'\0', at), all.size());
            shown += (shown.empty() ? "" : "\\0") + WideToUtf8(all.substr(at, end - at));
            at = end + 1;
        }
        return "REG_MULTI_SZ " + shown;
    }
    if (type == REG_QWORD && data.size() == 8) {
        unsigned long long v = 0;
        std::memcpy(&v, data.data(), 8);
        char t[40];
        std::snprintf(t, sizeof t, "REG_QWORD  0x%llx", v);
        return t;
    }
    std::string hex = type == REG_BINARY ? "REG_BINARY " : "REG_" + std::to_string(type) + " ";
    // At most 32 bytes are shown; longer data ends in "...".
    for (std::size_t i = 0; i < data.size() && i < 32; ++i) {
        char t[4];
        std::snprintf(t, sizeof t, "%02x", data[i]);
        hex += t;
    }
    return hex + (data.size() > 32 ? "..." : "");
}

}  // namespace

// Everything a SimPc holds between commands. Three locks guard what callback threads share, and
// where they nest the order is eventsMutex, then the user's own mutex, then timelineMutex. The
// hardware record, the answers and the trace switch outlive a reboot; the bus, the clients and the
// studio computer are made anew.
struct SimPc::State {
    PcOptions options;
    std::unique_ptr<xl::BusDriver> bus;
    // Points to the controller that `bus` started and is not owned here. Shutdown clears it under
    // timelineMutex before it drops the bus, because FirmwareLinesLocked follows it from callback
    // threads.
    xl::Firmware* fw = nullptr;
    std::shared_ptr<ScriptedUser> user = std::make_shared<ScriptedUser>();
    platform::TokenPtr userToken;
    std::unique_ptr<veyralink::VeyralinkClient> watcher;
    // Made by `watcher`, so it is released first: by hand in Shutdown, and by declaration order
    // when State is destroyed.
    std::unique_ptr<veyralink::VeyralinkClient::Subscription> subscription;
    std::mutex eventsMutex;
    // The text of the events since the last print. Its size is what matters: Report and the `peer`
    // command watch it grow to learn that something new arrived.
    std::vector<std::string> events;
    Hardware hw;                                      // kept in the machine's directory
    std::shared_ptr<sim::peer::PeerComputer> studio;  // the honest computer, kept across links
    // These three counters hold how many entries of the controller's lists are already in the
    // timeline. They go back to 0 at boot, where the new controller begins its lists again.
    std::size_t commandsShown = 0;
    std::size_t mailboxShown = 0;
    std::size_t peerApprovalsShown = 0;
    std::shared_ptr<platform::etw::Session> trace;
    bool booted = false;
    bool asleep = false;

    // `watch` runs beside the shell's next commands; its lines join the timeline.
    std::thread watchThread;
    std::atomic<bool> watchEnd{false};
    std::mutex watchMutex;
    std::condition_variable watchChanged;
    // Set at the watch's first look at its stop condition and again when its thread finishes, so
    // Watch wakes up in both cases, also if the command line was bad.
    bool watchStarted = false;
    int watchCode = 0;

    // Ends a running watch and waits for it.
    void StopWatch() {
        // The flags are cleared only after the join; cleared earlier, the thread could miss the
        // request and the join would wait on. Without a running thread this just resets the flags.
        // It must not be called from the watch thread, which would wait for itself.
        watchEnd = true;
        if (watchThread.joinable()) watchThread.join();
        watchEnd = false;
        watchInterrupted = false;
    }

    // What happened, in order: events, the application, the firmware, the service's trace.
    std::mutex timelineMutex;
    std::vector<std::string> timeline;
    bool traceOn = false;
    // The service's "GetAll" lines that the shell's own looks at the devices caused.
    std::size_t ownGetAlls = 0;
    // Events the application told its user before the shell saw them.
    std::map<std::string, unsigned> echoes;
    static constexpr const char* kEchoed = " (the application tells the user)";
    // The place of an event the service sent and the shell did not receive yet, by class.
    static constexpr const char* kSent = "\x01";

    void Note(const std::string& tag, const std::string& line) {
        std::lock_guard<std::mutex> lock(timelineMutex);
        NoteLocked(tag, line);
    }
    // For callers that already hold timelineMutex, which is not recursive; calling Note there
    // would deadlock. Firmware lines are fetched first, so a command that caused the noted line
    // stands above it.
    void NoteLocked(const std::string& tag, const std::string& line) {
        FirmwareLinesLocked();
        timeline.push_back("[" + tag + "] " + line);
    }
    // What the firmware was sent since the last look: it came before what is noted now.
    void FirmwareLinesLocked() {
        // Trace lines can still come in after Shutdown has cleared fw, or before boot has set it.
        // With commandsShown = 3 and five commands in the list, entries 3 and 4 are added and the
        // counter becomes 5; the same holds for the two lists below.
        if (!fw || !bus) return;
        const auto commands = fw->Commands();
        for (auto i = commandsShown; i < commands.size(); ++i) {
            const auto& c = commands[i].command;
            timeline.push_back("[fw] " + CommandName(c.code) + " " + IdText(c.device));
        }
        commandsShown = commands.size();
        const auto mailbox = fw->MailboxCommands();
        for (auto i = mailboxShown; i < mailbox.size(); ++i)
            timeline.push_back("[fw] " + MailboxName(mailbox[i]));
        mailboxShown = mailbox.size();
        const auto approvals = bus->PeerApprovals();
        for (auto i = peerApprovalsShown; i < approvals.size(); ++i)
            timeline.push_back("[fw] approve the peer link");
        peerApprovalsShown = approvals.size();
    }
    void OnEvent(const veyralink::EventInfo& e) {
        // Runs on the subscription's thread. The text goes to `events` first and that lock is
        // released before the timeline's is taken, so the two are not nested here.
        const std::string text = veyralink::Describe(e);
        {
            std::lock_guard<std::mutex> lock(eventsMutex);
            events.push_back(text);
        }
        std::lock_guard<std::mutex> lock(timelineMutex);
        // In the place where the service sent it.
        const std::string placeholder = std::string(kSent) + ClassOf(e);
        auto at = std::find(timeline.begin(), timeline.end(), placeholder);
        if (at == timeline.end()) {
            NoteLocked("event", text);
            // NoteLocked may have added firmware lines before the event and moved the vector's
            // storage, so the old iterator is no longer usable. The event is the last line now.
            at = std::prev(timeline.end());
        } else {
            *at = "[event] " + text;
        }
        // The application was quicker and told its user about this event already, as counted in
        // OnTell. One count is used up for one event, so two equal events need two tellings to be
        // marked twice.
        if (auto it = echoes.find(text); it != echoes.end() && it->second > 0) {
            --it->second;
            *at += kEchoed;
        }
    }
    // The shell hears the service's events from now on; those sent before went to nobody, and
    // their places must not take the ones that come.
    void Subscribe() {
        {
            // The token applies to the Watch call only; the scope closes before the timeline's
            // lock is taken.
            platform::ImpersonationScope as(userToken);
            subscription = watcher->Watch([this](const veyralink::EventInfo& e) { OnEvent(e); });
        }
        std::lock_guard<std::mutex> lock(timelineMutex);
        std::erase_if(timeline, [](const std::string& l) { return l.rfind(kSent, 0) == 0; });
    }
    // The names have to be spelled as in the service's "Sending ..." trace lines, because OnTrace
    // cuts the class out of that text and OnEvent looks for it by this name. With a different
    // spelling the event would be added at the end of the timeline and not in its place.
    static const char* ClassOf(const veyralink::EventInfo& e) {
        switch (e.kind) {
            case veyralink::EventInfo::Kind::TopologyChange:
                return "VylTopologyChange";
            case veyralink::EventInfo::Kind::InstableTopology:
                return "VylInstableTopology";
            case veyralink::EventInfo::Kind::ControllersDown:
                return "VylControllersDown";
        }
        return "";
    }
    // The application passes some events on to its user as they are: on a subscription of its
    // own, so at no fixed place beside the others; its line is the event's, marked.
    void OnTell(const std::string& line) {
        std::lock_guard<std::mutex> lock(timelineMutex);
        // Lines with another beginning go straight into the timeline. An instable topology is
        // looked up among the events first; the comparison is with the whole line, so one already
        // marked does not match again and a second telling marks the next. If the event has not
        // arrived yet, the telling is counted for OnEvent.
        if (line.rfind("instable topology:", 0) != 0) {
            NoteLocked("app", line);
            return;
        }
        for (auto& l : timeline) {
            if (l == "[event] " + line) {
                l += kEchoed;
                return;
            }
        }
        ++echoes[line];
    }
    // The shell looks at the devices itself (its service answers with a "GetAll" line).
    std::vector<veyralink::DeviceInfo> OwnLookAtDevices() {
        {
            // Counted before the query, since the service's trace line can arrive while Devices()
            // is still running. Counted afterwards, that line would show up as if somebody else
            // had asked.
            std::lock_guard<std::mutex> lock(timelineMutex);
            ++ownGetAlls;
        }
        return watcher->Devices();
    }
    void OnTrace(const std::string& line) {
        std::lock_guard<std::mutex> lock(timelineMutex);
        // Swallows as many GetAll lines as the shell caused itself. Once the count is 0 the next
        // one belongs to another caller and is kept.
        if (line.find("Kelvo_WMI::Device::GetAll") != std::string::npos && ownGetAlls > 0) {
            --ownGetAlls;
            return;
        }
        if (traceOn) {
            // A message may end with line breaks of its own.
            const auto end = line.find_last_not_of("\r\n");
            NoteLocked("trace", line.substr(0, end == std::string::npos ? 0 : end + 1));
        }
        // The service sends an event: its line goes here once the shell received it.
        if (const auto at = line.find("Sending Vyl"); at != std::string::npos) {
            // `at + 8` skips "Sending ", so for "Sending VylTopologyChange ..." the part up to the
            // next blank, "VylTopologyChange", remains. Without a blank, the rest of the line is
            // taken.
            const auto end = line.find(' ', at + 8);
            // Firmware commands sent before the event must stand above its place, so they are
            // fetched before the marker is added.
            FirmwareLinesLocked();
            timeline.push_back(kSent + line.substr(at + 8, end - at - 8));
        }
        // A challenge answered with another key than the device's or computer's: the service
        // asks the user instead of approving it.
        if (line.find("Event arrived: INVALID_KEY") != std::string::npos)
            NoteLocked("fw", "the challenge's answer does not match the key: the service asks the user");
    }

    // The service's trace, always read: the shell shows it after `trace on`.
    void StartTrace() {
        // The session runs whether or not `trace on` was given, because the places of events, the
        // filter for the shell's own queries and the INVALID_KEY note are all drawn from these
        // lines.
        trace = platform::etw::StartSession(L"vylsim");
        trace->AddConsumer(std::make_shared<platform::etw::TextConsumer>(
            [this](const std::string& line) { OnTrace(line); }, WppMessageFormats()));
        trace->EnableProvider(WPP_CONTROL_GUID, 5, WPP_FLAG_ENABLED);
    }

    // A device as it is plugged: its identity and the key it holds.
    xl::DeviceSpec Device(const CatalogEntry& entry) const {
        xl::DeviceSpec spec;
        spec.id = IdOf(entry.n);
        spec.vendor = entry.vendor;
        spec.model = entry.model;
        // The impostor's key is set here and does not come from the record, so plugging it never
        // reads the real dock's key. For the other devices a missing entry leaves the spec's key
        // as it was constructed.
        if (std::string(entry.name) == "impostor") {
            xl::Block32 other;
            other.fill(0x42);
            spec.key = other;
        } else if (auto it = hw.keys.find(entry.name); it != hw.keys.end()) {
            spec.key = it->second;
        }
        return spec;
    }
    std::shared_ptr<sim::peer::PeerComputer> Computer(const std::string& name) {
        if (name == "studio") {
            if (!studio) {
                // One object for the whole boot, so a key it received over one link is still held
                // on the next. After a reboot it is built again and given the key from the record.
                studio = std::make_shared<sim::peer::PeerComputer>(PeerIdentity(), "STUDIO-PC");
                if (auto it = hw.keys.find(name); it != hw.keys.end()) studio->HoldKeyFromHost(it->second);
            }
            return studio;
        }
        // A new object at every connection: it keeps nothing from one link to the next, and its
        // knobs make it answer with a wrong key.
        auto impostor = std::make_shared<sim::peer::PeerComputer>(PeerIdentity(), "STUDIO-PC");
        sim::peer::AuthKnobs knobs;
        knobs.wrongKey = true;
        impostor->SetAuthKnobs(knobs);
        return impostor;
    }
    // The key `name` holds now; the impostors' are their own.
    void KeepKey(const std::string& name, const std::optional<xl::Block32>& key) {
        // No key is a result too: it removes the entry, so a device or computer that lost its key
        // does not get the old one back at the next boot.
        if (name == "impostor" || name == "impostor-pc") return;
        if (key)
            hw.keys[name] = *key;
        else
            hw.keys.erase(name);
    }
    // Brings the record up to date with the hardware (the keys it was given, the links still up)
    // and keeps it in the machine's directory.
    void KeepHardware(std::ostream& out) {
        if (fw) {
            // Depths count from 1 and the chain from 0, so depth 1 is chain[0]. The chains must
            // match what is plugged in the firmware, or keys would be filed under the wrong name.
            for (const auto& [p, chain] : hw.chains)
                for (unsigned d = 1; d <= chain.size(); ++d) KeepKey(chain[d - 1], fw->StoredKey(p, d));
            // A link can also end without `peer off`; such a computer is dropped from the record
            // so that the next boot does not connect it again.
            std::erase_if(hw.peers, [&](const auto& peer) { return !fw->HasPeer(peer.first); });
            const xl::FirmwareSettings now = fw->Settings();
            // Version, settings and NVM are read back from the running controller, so a change
            // made through the service, such as a firmware update, carries over to the next boot.
            hw.firmware = now.ramVersion;
            hw.policy =
                Hardware::Policy{now.acceptsUncertified, now.overrideFirstDepth, now.allowDockAnyDepth};
            hw.nvm = fw->Nvm();
        }
        if (studio) KeepKey("studio", studio->KeyFromHost());
        std::string error;
        // A failed save is shown in the output but does not change the command's exit code.
        if (!SaveHardware(options.directory, hw, error)) out << "  [sim] " << error << '\n';
    }
};

SimPc::SimPc(std::ostream& out) : s_(std::make_unique<State>()), defaultOut_(&out) {
    // The sink is set before Start hands the user object to the application, so its first line
    // already reaches the timeline.
    s_->user->SetSink([s = s_.get()](const std::string& line) { s->OnTell(line); });
    s_->userToken = platform::MakeUserToken(*platform::Sid::FromString(kUserSid), true, true);
}

SimPc::~SimPc() {
    // Does nothing more than end a leftover watch when Shutdown ran before, because the second
    // call finds booted false.
    Shutdown();
}

void SimPc::Shutdown() {
    Shutdown(*defaultOut_);
}

namespace {

// The machine's software, installed again at each boot: the service executable's image, the
// service's classes, the schema in the WMI repository, and the application's image.
void InstallImages(const std::shared_ptr<ScriptedUser>& user) {
    // Runs right after FreshMachine, in Start and in every boot. The same user object is passed
    // each time, so answers given before a reboot still hold after it.
    InstallServiceProgramImage();
    ConnectionManagerFactory::Reset();
    RegisterServiceCreators();
    CompileServiceSchema();
    veyralink::InstallApplicationImage(user);
}

bool ServiceInstalled() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = scm ? OpenServiceW(scm, kServiceName, SERVICE_QUERY_STATUS) : nullptr;
    if (service) CloseServiceHandle(service);
    if (scm) CloseServiceHandle(scm);
    return service != nullptr;
}

// `name` as a file inside `directory`: nullopt when it is absolute or leads out of it.
std::optional<std::filesystem::path> InDirectory(const std::filesystem::path& directory,
                                                 const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path relative(name);
    if (relative.empty() || relative.has_root_path()) return std::nullopt;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(directory, ec);
    if (ec) return std::nullopt;
    // weakly_canonical resolves links and dots and accepts a file that does not exist yet. As the
    // base is resolved the same way, the two can be compared part by part: "a/../b.bin" gives
    // "b.bin" and is accepted, while "../b.bin" gives a path beginning with ".." and is refused.
    // "." names the directory itself and is refused as well.
    const fs::path target = fs::weakly_canonical(base / relative, ec);
    if (ec) return std::nullopt;
    const fs::path inside = target.lexically_relative(base);
    if (inside.empty() || inside == "." || *inside.begin() == "..") return std::nullopt;
    return target;
}

// The controller's level is written once every step of the installation ran: without it the
// installation did not finish.
std::optional<unsigned> InstalledLevel(const std::filesystem::path& levelFile) {
    unsigned level = 0;
    std::ifstream in(levelFile);
    // A missing file, text that is no number and a level above 3 have the same effect: Start runs
    // the installation again.
    if (in >> level && level <= 3) return level;
    return std::nullopt;
}

}  // namespace

// Installs the machine if its directory has no valid level file, loads the hardware record and
// boots. It returns false when a verb fails, the level or the hardware cannot be handled, or the
// boot ends with a non-zero code; the reason is written to the default output. On a machine that
// is installed already, the level and the release 1.x policy in the options have no effect.
bool SimPc::Start(const PcOptions& options) {
    State& s = *s_;
    std::ostream& out_ = *defaultOut_;
    s.options = options;
    std::filesystem::create_directories(options.directory);
    const auto levelFile = options.directory / "controller-level";
    platform::testing::FreshMachine(options.directory);
    InstallImages(s.user);
    std::optional<unsigned> installed = InstalledLevel(levelFile);
    if (!installed) {
        if (ServiceInstalled())
            out_ << "the installation on the PC in " << options.directory.string() << " did not finish";
        else
            out_ << "a new PC";
        if (options.release1x) out_ << " with release 1.x installed";
        out_ << "; installing the service as the installer does:\n";
        sim::legacy::SeedRelease1xPolicy(L"0000", std::nullopt, std::nullopt);
        if (options.release1x)
            sim::legacy::SeedRelease1xPolicy(L"0003", options.release1x->first, options.release1x->second);
        // Order matters with release 1.x: its policy is saved to a file before `install` and read
        // back into the registry after it. The first verb that fails ends the installation, and as
        // the level file is not written then, the next Start tries again.
        std::vector<const wchar_t*> verbs;
        if (options.release1x) verbs.push_back(L"SaveFwPolicyFrom1.xToFile");
        verbs.push_back(L"install");
        if (options.release1x) verbs.push_back(L"ReadFwPolicyFromFileIntoRegistry");
        verbs.push_back(L"ScheduleTasks");
        std::string line;
        for (const wchar_t* verb : verbs) {
            auto code = platform::process::RunProgram(kServiceExecutablePath, {verb});
            line += (line.empty() ? "" : ", ") + WideToUtf8(verb) + " " + std::to_string(code.value_or(-1));
            // An empty result also compares unequal to 0, so a program that gave no exit code
            // counts as failed and is shown as -1.
            if (code != 0) {
                out_ << "  vylsvc.exe " << line << ": FAILED\n";
                return false;
            }
        }
        out_ << "  vylsvc.exe (exit codes): " << line << '\n';
        std::ofstream level(levelFile);
        // The flush brings out a write error now and not in the destructor, where nobody would see
        // it. Without the file the next start would take the installation for unfinished.
        if (!(level << options.securityLevel << '\n' && level.flush())) {
            out_ << "  cannot write " << levelFile.string() << '\n';
            return false;
        }
        installed = options.securityLevel;
    } else {
        out_ << "the PC in " << options.directory.string() << " boots again\n";
    }
    // What the machine recorded wins over what the caller asked for, and the boot reads the level
    // from here.
    s.options.securityLevel = *installed;
    std::string error;
    auto hardware = LoadHardware(options.directory, error);
    if (!hardware) {
        out_ << "  " << error << '\n';
        return false;
    }
    s.hw = std::move(*hardware);
    // Goes through Execute and not Run, so the boot's timeline is printed and the hardware is
    // saved before Start returns.
    return Execute("boot", out_) == 0;
}

void SimPc::Shutdown(std::ostream& out_) {
    State& s = *s_;
    // Comes before the booted test, because a thread that is still joinable when State is
    // destroyed would end the process.
    s.StopWatch();
    if (!s.booted) return;
    // The listeners go first, then the service, the application and the user's session, and last
    // the threads they left behind. The bus stays until all of them are done, since the service
    // still talks to its driver while it stops.
    s.subscription.reset();
    s.watcher.reset();
    if (ServiceState() == SERVICE_RUNNING) ServiceControl(false);
    veyralink::StopApplications();
    platform::process::WaitForAllPrograms(60000);
    platform::taskschd::LogOffUser(*platform::Sid::FromString(kUserSid));
    DetachedThreads::Drain(std::chrono::seconds(10));
    ConnectionManagerFactory::Reset();
    platform::wmi::WaitForIdle();
    if (s.bus) {
        for (const auto& v : s.bus->Violations()) out_ << "  [sim] violation: " << v << '\n';
    }
    // The devices stay plugged with the keys they were given, the computers on their links.
    s.KeepHardware(out_);
    s.trace.reset();
    {
        std::lock_guard<std::mutex> lock(s.timelineMutex);
        // Last chance to fetch the firmware's commands; `reboot` prints them after this returns,
        // when the controller is gone.
        s.FirmwareLinesLocked();
        s.fw = nullptr;
    }
    s.bus.reset();
    s.studio.reset();
    s.booted = false;
    s.asleep = false;
}

std::string SimPc::Help() {
    return "commands:\n"
           "  plug PORT dock|display|drive|impostor   a device at the end of the port's chain\n"
           "  unplug PORT [DEPTH]                     the device at DEPTH (default 1) and those behind it\n"
           "  peer PORT studio|impostor-pc            another computer connects on PORT\n"
           "  peer off PORT                           its link goes down\n"
           "  answer NAME once|always|reject|none     what the user answers when the application asks\n"
           "                                          about NAME (\"Kelvo Dock\", \"STUDIO-PC\")\n"
           "  suspend | resume                        the system sleeps and wakes\n"
           "  reboot                                  shut down and boot the same PC again\n"
           "  service stop|start|restart|status       through the SCM\n"
           "  devices, decide, acl, controllers, settings, firmware, watch\n"
           "                                          the application's commands (veyralink ... --help)\n"
           "  firmware-image FILE                     writes a new firmware image (in the machine's "
           "directory)\n"
           "  reg query KEY                           values and subkeys below HKLM\\KEY\n"
           "  eventlog                                the Application and System event logs\n"
           "  trace on|off                            the service's trace lines\n"
           "  help | quit\n";
}

int SimPc::Execute(const std::string& line, std::ostream& out) {
    const int code = Run(line, out);
    // Tested after the command ran, so `boot` already gets a report, while a shutdown PC prints
    // and saves nothing. The returned code is the command's own.
    if (s_->bus && s_->booted) {
        Report(out);
        // What the command changed of the hardware (a device plugged, a key given) is kept at once.
        s_->KeepHardware(out);
    }
    return code;
}

// Carries out one line and returns its code: 0 for success or a blank line, 1 when the command was
// refused or failed, 2 for wrong usage or an unknown command, 3 when `service status` finds the
// service not running. The application's commands return the code of RunCli. Waiting for the
// effects and printing them is left to Execute.
int SimPc::Run(const std::string& line, std::ostream& out_) {
    State& s = *s_;
    const auto w = Words(line);
    if (w.empty()) return 0;
    const std::string& cmd = w[0];
    int code = 0;
    auto usage = [&](const std::string& text) {
        out_ << "  usage: " << text << '\n';
        return 2;
    };
    auto needBoot = [&] {
        if (!s.booted || !s.fw) {
            out_ << "  the PC is not running\n";
            return false;
        }
        return true;
    };
    auto port = [&](const std::string& text, unsigned& p) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(text.c_str(), &end, 10);
        // Refuses text without digits, text after the number and ports beyond the last: "1" gives
        // 1, while "1x" and "2" are refused. p is written only on success.
        if (end == text.c_str() || *end || v >= kPorts) {
            out_ << "  no port '" << text << "' (ports 0 to " << kPorts - 1 << ")\n";
            return false;
        }
        p = static_cast<unsigned>(v);
        return true;
    };

    if (cmd == "help") {
        out_ << Help();
    } else if (cmd == "quit" || cmd == "exit") {
        quit_ = true;
    } else if (cmd == "boot") {
        if (s.booted) {
            out_ << "  the PC is running\n";
            return 1;
        }
        // Start has just done these two steps, but after a `reboot` nobody has, so they belong to
        // the boot itself.
        platform::testing::FreshMachine(s.options.directory);
        InstallImages(s.user);
        platform::taskschd::StopScheduler();  // the driver finds its hardware before the scheduler runs
        s.bus = xl::BusDriver::Load();
        if (!s.bus) return 1;
        xl::FirmwareSettings firmware;
        firmware.securityLevel = static_cast<std::uint8_t>(s.options.securityLevel);
        firmware.ports = kPorts;
        // A value is taken over only if the record has one; otherwise the defaults of
        // FirmwareSettings stand, as on a new machine.
        if (s.hw.firmware) firmware.ramVersion = *s.hw.firmware;
        if (s.hw.policy) {
            firmware.acceptsUncertified = s.hw.policy->acceptsUncertified;
            firmware.overrideFirstDepth = s.hw.policy->overrideFirstDepth;
            firmware.allowDockAnyDepth = s.hw.policy->allowDockAnyDepth;
        }
        // The timeline's lock is taken only around the lists it reads (the controller's start
        // writes the event log).
        xl::Firmware& started = s.bus->StartController(kController, firmware);
        if (!s.hw.nvm.empty()) started.SetNvm(s.hw.nvm);
        {
            // `started` becomes visible to the callback threads together with counters of 0, so
            // nobody can read the new controller's lists with the old positions.
            std::lock_guard<std::mutex> lock(s.timelineMutex);
            s.fw = &started;
            s.commandsShown = s.mailboxShown = s.peerApprovalsShown = 0;
        }
        s.booted = true;
        // Before the service starts, so that lines from its start-up are caught too.
        s.StartTrace();
        out_ << "  controller ctrl0 at security level " << s.options.securityLevel << ", " << kPorts
             << " ports\n";
        // The hardware is where it was, every tunnel closed; nobody listens to the controller yet,
        // and it reports all of it again once the service does.
        for (const auto& [p, chain] : s.hw.chains) {
            // Plug puts a device at the end of the chain, so going through the names in the
            // recorded order restores the depths they had.
            std::string names;
            for (const auto& name : chain) {
                if (const CatalogEntry* entry = CatalogEntryNamed(name)) s.fw->Plug(p, s.Device(*entry));
                names += (names.empty() ? "" : ", ") + name;
            }
            out_ << "  on port " << p << ": " << names << '\n';
        }
        for (const auto& [p, name] : s.hw.peers) {
            s.fw->ConnectPeer(p, s.Computer(name));
            out_ << "  on port " << p << ": computer " << name << '\n';
        }
        s.bus->WaitIdle();
        platform::taskschd::BootMachine();
        const bool running = platform::scm::WaitForServiceState(kServiceName, SERVICE_RUNNING, 60000);
        platform::taskschd::WaitForTaskPrograms(60000);
        // RUNNING comes before the worker serves the namespace.
        bool serving = running && s.bus->WaitUntil([&] {
            try {
                platform::ImpersonationScope as(s.userToken);
                // A new client for each attempt, and a call to Acl() as the question: it throws
                // AppError until the namespace is served.
                s.watcher = std::make_unique<veyralink::VeyralinkClient>();
                s.watcher->Acl();
                return true;
            } catch (const veyralink::AppError&) {
                return false;
            }
        });
        for (const auto& run : platform::taskschd::TaskRuns())
            out_ << "  boot task ran " << WideToUtf8(run.program) << '\n';
        out_ << "  service " << ServiceStateName(ServiceState())
             << (serving ? ", serving root\\Kelvo\\Veyralink" : "") << '\n';
        if (!serving) return 1;
        // The controller's start-up ends after the service subscribed: its driver-ready response
        // reaches the service.
        s.bus->WaitUntil([&] { return s.bus->HasEventSink(); });
        // Start comes after the service has put its event sink in place; sent earlier, the
        // driver-ready response would find nobody to take it.
        s.fw->Start();
        s.bus->WaitUntil([&] {
            // The service handles that response on its own threads, so the boot waits until a
            // controller is listed before anybody works with it.
            platform::ImpersonationScope as(s.userToken);
            try {
                return !s.watcher->Controllers().empty();
            } catch (const veyralink::AppError&) {
                return false;
            }
        });
        // Done before the user logs on, so the shell also hears the events that come while the
        // application starts.
        s.Subscribe();
        // TaskRuns holds the boot's runs as well. The size taken here separates them, so only
        // those that came with the logon are listed below.
        const auto runsBefore = platform::taskschd::TaskRuns().size();
        platform::taskschd::LogOnUser(s.userToken);
        s.bus->WaitUntil([] { return veyralink::ApplicationIdle(); });
        const auto runs = platform::taskschd::TaskRuns();
        for (auto i = runsBefore; i < runs.size(); ++i)
            out_ << "  logon task ran " << WideToUtf8(runs[i].program) << '\n';
        if (!veyralink::ApplicationRunning()) {
            out_ << "  the application did not start\n";
            code = 1;
        }
    } else if (cmd == "reboot") {
        if (!needBoot()) return 1;
        out_ << "  shutting down\n";
        Shutdown(out_);
        // What the shutdown showed stands before the new boot.
        PrintTimeline(out_);
        // Run and not Execute: the Execute that is handling `reboot` reports and saves once at the
        // end.
        code = Run("boot", out_);
    } else if (cmd == "plug") {
        if (!needBoot()) return 1;
        unsigned p = 0;
        if (w.size() != 3) return usage("plug PORT dock|display|drive|impostor");
        if (!port(w[1], p)) return 1;
        const CatalogEntry* entry = CatalogEntryNamed(w[2]);
        if (!entry) {
            out_ << "  no device '" << w[2] << "' (dock, display, drive, impostor)\n";
            return 1;
        }
        // Each name is one device: plugged once at a time.
        for (const auto& [at, chain] : s.hw.chains) {
            // Looked up by catalog name, not by identity, so the dock and its impostor can be
            // plugged at the same time. Keys are recorded by name as well, which is why a name may
            // not appear twice.
            const auto it = std::find(chain.begin(), chain.end(), w[2]);
            if (it != chain.end()) {
                out_ << "  " << entry->vendor << " " << entry->model << " is plugged already, on port " << at
                     << " at depth " << (it - chain.begin() + 1) << '\n';
                return 1;
            }
        }
        const xl::DeviceSpec spec = s.Device(*entry);
        const unsigned depth = s.fw->Plug(p, spec);
        s.hw.chains[p].push_back(w[2]);
        out_ << "  " << entry->vendor << " " << entry->model << " (" << IdText(spec.id)
             << ") plugged on port " << p << " at depth " << depth << '\n';
    } else if (cmd == "unplug") {
        if (!needBoot()) return 1;
        unsigned p = 0, depth = 1;
        if (w.size() < 2 || w.size() > 3) return usage("unplug PORT [DEPTH]");
        if (!port(w[1], p)) return 1;
        if (w.size() == 3) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(w[2].c_str(), &end, 10);
            // strtoul accepts a minus sign and wraps the number, hence the look at the first
            // character. The upper limit keeps the value well inside an unsigned.
            if (end == w[2].c_str() || *end || w[2][0] == '-' || v == 0 || v > 0xFFFF)
                return usage("unplug PORT [DEPTH], DEPTH from 1");
            depth = static_cast<unsigned>(v);
        }
        auto& chain = s.hw.chains[p];
        if (depth > chain.size()) {
            out_ << "  nothing at depth " << depth << " of port " << p << '\n';
            return 1;
        }
        // The keys are read while the devices are still plugged, because the firmware is asked by
        // port and depth and those positions are empty afterwards.
        for (unsigned d = depth; d <= chain.size(); ++d) s.KeepKey(chain[d - 1], s.fw->StoredKey(p, d));
        s.fw->Unplug(p, depth);
        // Unplugging depth 2 of a chain of 3 takes 3 - 2 + 1 = 2 devices and leaves depth 1. The
        // count uses the chain as it was, so it is printed before the resize.
        out_ << "  unplugged port " << p << " from depth " << depth << " (" << chain.size() - depth + 1
             << " device" << (chain.size() - depth ? "s" : "") << ")\n";
        chain.resize(depth - 1);
        if (chain.empty()) s.hw.chains.erase(p);
    } else if (cmd == "peer") {
        if (!needBoot()) return 1;
        unsigned p = 0;
        if (w.size() == 3 && w[1] == "off") {
            if (!port(w[2], p)) return 1;
            if (!s.fw->HasPeer(p)) {
                out_ << "  no computer on port " << p << '\n';
                return 1;
            }
            s.fw->DisconnectPeer(p);
            s.hw.peers.erase(p);
            out_ << "  the link on port " << p << " went down\n";
        } else if (w.size() == 3 && (w[2] == "studio" || w[2] == "impostor-pc")) {
            if (!port(w[1], p)) return 1;
            if (s.fw->HasPeer(p)) {
                out_ << "  a computer is on port " << p << " already (peer off " << p << " first)\n";
                return 1;
            }
            std::shared_ptr<sim::peer::PeerComputer> computer = s.Computer(w[2]);
            s.hw.peers[p] = w[2];
            // The number of events is taken before the connection is made. Taken later, a quick
            // event could already be included and the wait below would look for one more.
            std::size_t before = 0;
            {
                std::lock_guard<std::mutex> lock(s.eventsMutex);
                before = s.events.size();
            }
            s.fw->ConnectPeer(p, computer);
            // The service reads the computer's properties on a thread of its own; the application
            // hears of the link once the read is over (tunneled, or waiting for the user).
            s.bus->WaitUntil([&] {
                std::lock_guard<std::mutex> lock(s.eventsMutex);
                return s.events.size() > before;
            });
            out_ << "  " << (w[2] == "studio" ? "computer STUDIO-PC" : "a computer claiming to be STUDIO-PC")
                 << " connects on port " << p << '\n';
        } else {
            return usage("peer PORT studio|impostor-pc | peer off PORT");
        }
    } else if (cmd == "answer") {
        if (w.size() < 3) return usage("answer NAME once|always|reject|none");
        std::string name;
        // Joins the words between the command and the answer with single blanks, then removes a
        // pair of quotes: `answer "Kelvo Dock" once` and `answer Kelvo Dock once` both store
        // "Kelvo Dock".
        for (std::size_t i = 1; i + 1 < w.size(); ++i) name += (i > 1 ? " " : "") + w[i];
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
            name = name.substr(1, name.size() - 2);
        const auto decision = veyralink::ParseDecision(w.back());
        // ParseDecision gives nothing for `none` as well as for a misspelled word, so `none` is
        // let through by name and stored as an empty answer.
        if (!decision && w.back() != "none") return usage("answer NAME once|always|reject|none");
        s.user->Answer(name, decision);
        out_ << "  the user will answer " << w.back() << " for " << name << '\n';
        return 0;
    } else if (cmd == "suspend" || cmd == "resume") {
        if (!needBoot()) return 1;
        // One comparison covers both wrong cases: `suspend` while asleep and `resume` while awake.
        if ((cmd == "suspend") == s.asleep) {
            out_ << (s.asleep ? "  the system sleeps already\n" : "  the system is awake\n");
            return 1;
        }
        s.asleep = cmd == "suspend";
        if (cmd == "suspend") {
            // The service hears of the sleep while the controller is still up. On waking the order
            // is reversed: the controller resumes first, so the service finds it there.
            platform::scm::SendControl(kServiceName, SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND);
            s.fw->Suspend();
            out_ << "  the system sleeps\n";
        } else {
            s.fw->Resume();
            platform::scm::SendControl(kServiceName, SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND);
            out_ << "  the system woke up\n";
        }
    } else if (cmd == "service") {
        if (!needBoot()) return 1;
        const std::string sub = w.size() > 1 ? w[1] : "status";
        const DWORD before = ServiceState();
        if ((sub == "stop" && before == SERVICE_STOPPED) || (sub == "start" && before == SERVICE_RUNNING)) {
            out_ << "  the service is " << ServiceStateName(before) << " already\n";
            return 1;
        }
        // A restart starts a stopped service.
        if (sub == "stop" || (sub == "restart" && before != SERVICE_STOPPED)) {
            // The shell's subscription belongs to the service instance that is going away;
            // Subscribe makes a new one after the start. The watcher itself is kept.
            s.subscription.reset();
            if (!ServiceControl(false)) code = 1;
            out_ << "  service " << ServiceStateName(ServiceState()) << '\n';
        }
        if (sub == "start" || sub == "restart") {
            if (!ServiceControl(true) ||
                !platform::scm::WaitForServiceState(kServiceName, SERVICE_RUNNING, 60000)) {
                out_ << "  the service did not start\n";
                return 1;
            }
            s.bus->WaitUntil([&] {
                try {
                    platform::ImpersonationScope as(s.userToken);
                    // As at boot, the running state comes before the namespace answers, and
                    // subscribing has to wait for that.
                    s.watcher->Acl();
                    return true;
                } catch (const veyralink::AppError&) {
                    return false;
                }
            });
            // Before the controller reports again, so the events that follow from its report reach
            // the shell.
            s.Subscribe();
            // The driver hands the new subscriber the controller's state: ready, and what is plugged.
            s.fw->Start();
            out_ << "  service " << ServiceStateName(ServiceState()) << '\n';
        }
        if (sub == "status") {
            // As systemctl answers: 3 when the service does not run.
            const DWORD state = ServiceState();
            out_ << "  service " << ServiceStateName(state) << '\n';
            if (state != SERVICE_RUNNING) code = 3;
        }
        if (sub != "stop" && sub != "start" && sub != "restart" && sub != "status")
            return usage("service stop|start|restart|status");
    } else if (cmd == "reg") {
        if (w.size() != 3 || w[1] != "query") return usage("reg query KEY");
        std::string path = w[2];
        // Removes a leading root name only when it is the whole first part: "HKLM\SOFTWARE"
        // becomes "SOFTWARE", "HKLM" alone becomes the empty path, and "HKLMX" stays as it is. The
        // min keeps substr within the text when nothing follows the root.
        for (const char* root : {"HKLM", "HKEY_LOCAL_MACHINE"}) {
            const std::size_t n = std::strlen(root);
            if (path.rfind(root, 0) == 0 && (path.size() == n || path[n] == '\\'))
                path = path.substr(std::min(path.size(), n + 1));
        }
        HKEY key = nullptr;
        if (RegOpenKeyExW(platform::KernelRegistryRoot(), platform::Utf8ToWide(path).c_str(), 0, KEY_READ,
                          &key) != ERROR_SUCCESS) {
            out_ << "  no key HKLM\\" << path << '\n';
            return 1;
        }
        out_ << "  HKLM\\" << path << '\n';
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            // The first call asks for the name, type and size without data, the second fetches the
            // data. nameChars is set again between them, because the call replaces the room it was
            // given with the length of the name. Any result but success ends the list.
            DWORD nameChars = 256, type = 0, size = 0;
            if (RegEnumValueW(key, i, name, &nameChars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
                break;
            std::vector<BYTE> data(size);
            nameChars = 256;
            RegEnumValueW(key, i, name, &nameChars, nullptr, &type, data.data(), &size);
            data.resize(size);
            out_ << "    " << WideToUtf8(name) << "  " << RegData(type, data) << '\n';
        }
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD nameChars = 256;
            if (RegEnumKeyExW(key, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            out_ << "    " << WideToUtf8(name) << "\\\n";
        }
        RegCloseKey(key);
    } else if (cmd == "eventlog") {
        for (const wchar_t* log : {platform::eventlog::kApplicationLog, platform::eventlog::kSystemLog}) {
            for (const auto& e : platform::eventlog::Entries(log)) {
                char id[16];
                std::snprintf(id, sizeof id, "0x%08X", e.eventId);
                std::string strings;
                for (const auto& x : e.strings) strings += " " + WideToUtf8(x);
                out_ << "  " << WideToUtf8(log) << "  " << WideToUtf8(e.source) << "  " << id << strings
                     << '\n';
            }
        }
    } else if (cmd == "trace") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return usage("trace on|off");
        {
            std::lock_guard<std::mutex> lock(s.timelineMutex);
            // Changes only what is shown. The lock is needed because OnTrace reads the switch on
            // another thread, and the setting stays in force across a reboot.
            s.traceOn = w[1] == "on";
        }
        out_ << "  trace " << w[1] << '\n';
        return 0;
    } else if (cmd == "firmware-image") {
        if (w.size() != 2) return usage("firmware-image FILE");
        const auto path = InDirectory(s.options.directory, w[1]);
        if (!path) {
            out_ << "  firmware-image writes only inside the machine's directory, and " << w[1]
                 << " is not a file there\n";
            return 1;
        }
        // A new image as the vendor ships it: its CSS header in bytes 16-143, the body from 8192 on,
        // its version where the driver reads it (from the body's start).
        std::vector<std::uint8_t> image(8192 + 148);
        // Without the i >> 8 term the pattern would repeat every 256 bytes, as 5 * 256 is a
        // multiple of 256. With it byte 0 is 0x5A and byte 256 is 0x5B, so neighbouring blocks
        // differ.
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>(0x5A + 5 * i + (i >> 8));
        image[8192 + xl::DriverInfo{}.nvmVersionOffset] = kNewFirmwareVersion;
        std::ofstream file(*path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // Closed before the test, so an error in writing out the buffered bytes is noticed too.
        file.close();
        if (!file) {
            out_ << "  cannot write the firmware image to " << path->string() << '\n';
            return 1;
        }
        out_ << "  a firmware image of " << image.size() << " bytes, version "
             << unsigned{kNewFirmwareVersion} << ", in " << w[1] << '\n';
        return 0;
    } else if (!veyralink::CliUsage(cmd).empty() || cmd == "veyralink") {
        if (!needBoot()) return 1;
        std::vector<std::string> args(w.begin() + (cmd == "veyralink" ? 1 : 0), w.end());
        const bool help = std::find(args.begin(), args.end(), "--help") != args.end() ||
                          std::find(args.begin(), args.end(), "-h") != args.end();
        // A watch does not end by itself soon, so it gets its own thread; a request for its help
        // text is answered here like other commands.
        if (!args.empty() && args[0] == "watch" && !help) return Watch(args, out_);
        // A relative file is in the machine's directory; the update's pauses (20 s and 5 s of
        // machine time) pass a hundred times faster.
        const bool update = args.size() >= 3 && args[0] == "firmware" && args[1] == "update";
        if (update && std::filesystem::path(args[2]).is_relative())
            args[2] = (s.options.directory / args[2]).string();
        auto& clock = platform::CurrentMachine().clock();
        const double scale = clock.DurationScale();
        // With 0.01 the pauses shrink to 0.2 s and 0.05 s. The scale belongs to the machine's
        // clock and not to this command, so the previous value is put back right after the run.
        if (update) clock.SetDurationScale(0.01);
        std::ostringstream out, err;
        veyralink::CliContext context{out, err, nullptr, nullptr, false};
        {
            platform::ImpersonationScope as(s.userToken);
            code = veyralink::RunCli(args, context);
        }
        if (update) clock.SetDurationScale(scale);
        // Both streams are collected first and printed afterwards, normal output before errors, so
        // their lines are not interleaved as they were written.
        std::istringstream lines(out.str() + err.str());
        for (std::string l; std::getline(lines, l);) out_ << "  " << l << '\n';
    } else {
        out_ << "  unknown command '" << cmd << "'; try help\n";
        return 2;
    }

    return code;
}

// Starts the application's watch on a thread of its own and returns as soon as it is under way, so
// the shell can take the next command. The thread's lines go into the timeline through Note and
// appear with the report of whichever command is running. One watch runs at a time.
int SimPc::Watch(const std::vector<std::string>& args, std::ostream& out_) {
    State& s = *s_;
    if (watchRunning) {
        out_ << "  a watch runs already; it ends at its count, at the end of the input or on Ctrl-C\n";
        return 1;
    }
    // A finished thread stays joinable until somebody joins it, and assigning a new thread over a
    // joinable one ends the process.
    s.StopWatch();  // one that ended by itself
    {
        std::lock_guard<std::mutex> lock(s.watchMutex);
        s.watchStarted = false;
    }
    // Set before the thread exists, so a Ctrl-C that comes right away is taken as meant for the
    // watch.
    watchRunning = true;
    // args is copied because the caller's vector is gone while the watch still runs. State is used
    // by reference, which holds as long as the thread is joined before State is destroyed.
    s.watchThread = std::thread([&s, args] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        int code = 1;
        {
            // The inner scope ends the stream and the impersonation before the closing note, so an
            // unfinished last line comes out above "the watch ended" and the COM objects are
            // released before CoUninitialize.
            LineBuffer buffer([&s](const std::string& line) { s.Note("watch", line); });
            std::ostream stream(&buffer);
            veyralink::CliContext context{stream, stream, nullptr,
                                          [&s] {
                                              // Asked between events: the watch is under way.
                                              {
                                                  std::lock_guard<std::mutex> lock(s.watchMutex);
                                                  s.watchStarted = true;
                                              }
                                              s.watchChanged.notify_all();
                                              return s.watchEnd || watchInterrupted;
                                          },
                                          false};
            platform::ImpersonationScope as(s.userToken);
            code = veyralink::RunCli(args, context);
        }
        s.Note("watch", "the watch ended");
        CoUninitialize();
        {
            std::lock_guard<std::mutex> lock(s.watchMutex);
            s.watchCode = code;
            s.watchStarted = true;
        }
        watchRunning = false;
        s.watchChanged.notify_all();
    });
    std::unique_lock<std::mutex> lock(s.watchMutex);
    s.watchChanged.wait(lock, [&] { return s.watchStarted; });
    if (!watchRunning) {
        // It ended at once: a bad command line, or its count already reached.
        const int code = s.watchCode;
        lock.unlock();
        s.StopWatch();
        return code;
    }
    out_ << "  watching beside the next commands; it ends at its count, at the end of the input or on "
            "Ctrl-C\n";
    return 0;
}

void SimPc::EndOfInput(std::ostream& out_) {
    // Without a watch there is nothing to add to what Execute has printed. A watch that ended by
    // itself is still joinable, so its last lines are reported here as well.
    if (!s_->watchThread.joinable()) return;
    s_->StopWatch();
    if (s_->bus && s_->booted) Report(out_);
}

void SimPc::Interrupt() {
    if (!watchRunning) {
        // With no watch to end, Ctrl-C gets its usual effect: the default action is restored and
        // the signal raised again, which ends the process. Otherwise just the flag is set, and the
        // watch sees it the next time it checks.
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        return;
    }
    watchInterrupted = true;
}

bool SimPc::Watching() {
    return watchRunning;
}

// Waits until nothing changes any more, then prints. It compares snapshots of the timeline, the
// events, the user's lines, the firmware's lists and the devices, and is content after three equal
// pairs in a row; after 30 tries it prints in any case, so a PC that never settles cannot hold the
// shell forever.
void SimPc::Report(std::ostream& out_) {
    // What happened meanwhile, once the PC is quiet: events, the application, the firmware.
    State& s = *s_;
    // Settled when three rounds of waiting in a row saw nothing new, the devices' states included.
    auto snapshot = [&] {
        std::string devices;
        if (ServiceState() == SERVICE_RUNNING && s.watcher) {
            platform::ImpersonationScope as(s.userToken);
            try {
                for (const auto& d : s.OwnLookAtDevices()) {
                    // One piece a device: id "x", approval 1, tunneled and userNotified 0 gives
                    // "x1t0;". A change of state that produced no event still makes the snapshots
                    // differ.
                    devices += d.id + std::to_string(d.approval) + (d.tunneled ? "t" : "-") +
                               std::to_string(d.userNotified) + ";";
                }
            } catch (const veyralink::AppError&) {
            }
        }
        std::size_t noted = 0;
        {
            std::lock_guard<std::mutex> lock(s.timelineMutex);
            noted = s.timeline.size();
        }
        // Held while user->Pending() takes the user's own mutex, which fits the order of the
        // locks; the timeline's lock was released just before.
        std::lock_guard<std::mutex> lock(s.eventsMutex);
        return std::make_tuple(noted, s.events.size(), s.user->Pending(), s.fw ? s.fw->Commands().size() : 0,
                               s.fw ? s.fw->MailboxCommands().size() : 0, s.bus->PeerApprovals().size(),
                               devices);
    };
    int stable = 0;
    for (int settle = 0; settle < 30 && stable < 3; ++settle) {
        const auto before = snapshot();
        // Twice, because a key exchange that ends in the second wait can give the application or
        // the service's threads new work, which the first wait then covers.
        for (int round = 0; round < 2; ++round) {
            // While the service is down the application waits for it: nothing to settle.
            s.bus->WaitUntil([] {
                const bool appSettled = !veyralink::ApplicationRunning() || veyralink::ApplicationIdle() ||
                                        ServiceState() != SERVICE_RUNNING;
                // The service's own short-lived threads (a peer's key exchange) are done too.
                return appSettled && DetachedThreads::Running() == 0 && DetachedThreads::Queued() == 0;
            });
            // A computer approved (or that the user connected) but not tunneled yet is still
            // exchanging its key.
            s.bus->WaitUntil([&] {
                // Returns true when the service is down, since no exchange can finish then and
                // waiting would be pointless. An AppError from the query is treated the same way.
                if (ServiceState() != SERVICE_RUNNING || !s.watcher) return true;
                platform::ImpersonationScope as(s.userToken);
                try {
                    for (const auto& d : s.OwnLookAtDevices()) {
                        // Either the service holds an approval already, or the user was notified
                        // and the scripted answer is a connecting one, so an approval is on its
                        // way. A rejected or unanswered computer is not waited for.
                        const bool approved =
                            d.approval != 0 || ((d.userNotified & 1) && s.user->Approves(d.Name()));
                        if (d.IsComputer() && approved && !d.tunneled) return false;
                    }
                } catch (const veyralink::AppError&) {
                }
                return true;
            });
        }
        // One difference sets the count back to 0, so quiet rounds before and after a change are
        // not added up.
        stable = snapshot() == before ? stable + 1 : 0;
    }
    PrintTimeline(out_);
}

// Empties the timeline and prints it. The lines are moved out under the lock and written after it
// is released, so slow output does not hold up the callback threads. The counters that refer to
// these lines are cleared with them.
void SimPc::PrintTimeline(std::ostream& out_) {
    State& s = *s_;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(s.timelineMutex);
        s.FirmwareLinesLocked();
        // Events sent to nobody (the shell was not subscribed) leave no line.
        for (auto& l : s.timeline) {
            if (l.rfind(State::kSent, 0) != 0) lines.push_back(std::move(l));
        }
        s.timeline.clear();
        s.ownGetAlls = 0;
        s.echoes.clear();
    }
    {
        std::lock_guard<std::mutex> lock(s.eventsMutex);
        s.events.clear();
    }
    // The lines the user was told are in the timeline already through the sink; this copy served
    // for counting and is dropped.
    s.user->Take();
    // An instable topology and the topology changes of the same power cycle or wake-up come from
    // two of the service's threads at once and have no order of their own: within a run of
    // events the instable topology comes first.
    for (auto run = lines.begin(); run != lines.end();) {
        // `end` is the first line that is not an event. For topology change, instable topology,
        // firmware line, the partition swaps the first two and leaves the third, and events of the
        // same sort keep their order.
        auto end =
            std::find_if(run, lines.end(), [](const std::string& l) { return l.rfind("[event] ", 0) != 0; });
        std::stable_partition(
            run, end, [](const std::string& l) { return l.rfind("[event] instable topology", 0) == 0; });
        // Steps over the line that ended the run. When the line at `run` is no event, `end` equals
        // `run`, and without this step the loop would stay where it is.
        run = end == lines.end() ? end : std::next(end);
    }
    PrintFolded(out_, lines);
}

}  // namespace vylsim
