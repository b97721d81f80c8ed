/*
 * Turns a command line into calls on a VeyralinkClient and prints the answers as tables or JSON.
 * RunCli hands the words to Run, which sorts them into a Words value, matches the command and
 * picks the printing helper; failures travel back as exceptions, and RunCli alone turns them into
 * messages and exit codes. Two commands involve more than one flow of control: the firmware update
 * runs its call on a worker thread while the caller draws a bar, and watch takes events from a
 * queue that a subscription callback fills. Both guard their shared locals with a mutex and must
 * finish with them before returning.
 */
#include "VeyralinkCli.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "TextOutput.h"
#include "VeyralinkClient.h"
#include "platform/sync.h"

namespace veyralink {
namespace {

// Thrown for a command line that cannot be carried out as written. RunCli has a handler of its own
// for it, which gives exit code 2 and a hint at the help text instead of the exit code 1 of other
// failures.
class UsageError : public std::runtime_error {
public:
    UsageError(std::string cmd, const std::string& what)
        : std::runtime_error(what), command(std::move(cmd)) {}
    // The command whose help the hint names; empty points to the general help.
    std::string command;
};

// Holds the words after the command, sorted by kind. Order is kept within each list but not
// between them, so `decide ID --json once` reads the same as `decide ID once --json`.
struct Words {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;  // --name value
    bool json = false;
    bool help = false;

    // The first match wins: after `--count 2 --count 5` this returns 2. An option given with an
    // empty value returns an empty string, which is not the same as nullopt for an absent option.
    std::optional<std::string> Option(const std::string& name) const {
        for (auto& [n, v] : options) {
            if (n == name) return v;
        }
        return std::nullopt;
    }
};

// Options that take a value; the others are flags.
bool TakesValue(const std::string& name) {
    // A new option with a value must be named here as well as in the allowed list in Run.
    // Otherwise `--name=value` would still work, but in `--name value` the value would be taken
    // for a positional word.
    return name == "--certified-only" || name == "--override-first-depth" || name == "--controller" ||
           name == "--count" || name == "--decide";
}

// Sorts args starting at index `from`, which lets the caller leave out the command itself. --json
// and --help are accepted for any command; other options must be in `allowed`. --help is only
// noted here, so a bad option is reported even when help was asked for too.
Words Split(const std::string& command, const std::vector<std::string>& args, std::size_t from,
            const std::vector<std::string>& allowed) {
    Words w;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json") {
            w.json = true;
        } else if (a == "--help" || a == "-h") {
            w.help = true;
        } else if (a.rfind("--", 0) == 0) {
            std::string name = a, value;
            // Only the first '=' separates, so a value may contain more of them. This form is
            // tried first and never uses up the next word.
            if (auto eq = a.find('='); eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
            } else if (TakesValue(name)) {
                if (i + 1 >= args.size()) throw UsageError(command, "option " + name + " needs a value");
                // The next word is taken whatever it looks like: `--count --json` stores "--json"
                // as the count, and it is left to the later number check to refuse it.
                value = args[++i];
            }
            // Runs after the value was taken, so `devices --count 3` fails as an unknown option,
            // while `devices --count` already failed above for want of a value.
            if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
                throw UsageError(command, "unknown option " + name);
            }
            w.options.emplace_back(name, value);
        } else {
            // Words with a single dash other than -h also land here, for example "-5", and are
            // judged by the command that reads them.
            w.positional.push_back(a);
        }
    }
    return w;
}

// Accepts exactly "on" and "off" in lower case; an empty value is refused like any other word.
bool OnOff(const std::string& command, const std::string& option, const std::string& value) {
    if (value == "on") return true;
    if (value == "off") return false;
    throw UsageError(command, option + " takes on or off, not '" + value + "'");
}

// Reads a 32-bit unsigned number in the notations strtoull knows with base 0: "16" and "0x10" both
// give 16, and a leading zero means octal, so "010" gives 8. `what` names the value in the error
// message.
std::uint32_t Unsigned(const std::string& command, const std::string& what, const std::string& text) {
    if (text.empty()) throw UsageError(command, what + " is missing");
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Text left over after the digits, as in "12k", leaves end before the terminator. The minus
    // sign needs its own test because strtoull accepts it and wraps the result. The last test
    // narrows the range to 32 bits: 4294967295 passes, 4294967296 does not.
    if (*end != '\0' || text[0] == '-' || errno == ERANGE || v > 0xFFFFFFFFull) {
        throw UsageError(command, what + " '" + text + "' is not a number");
    }
    return static_cast<std::uint32_t>(v);
}

// The order of the tests decides the word. Waiting comes before the approval value, and the
// security level and the user's notice count only for a device whose approval is neither 1 nor 2.
const char* ApprovalName(const DeviceInfo& d) {
    if (d.WaitsForDecision()) return "waiting";
    switch (d.approval) {
        case 1:
            return "once";
        case 2:
            return "always";
        default:
            if (d.securityLevel == 0) return "firmware";
            // The lowest bit of userNotified tells a rejected device from one that is simply not
            // approved; the other bits are ignored here.
            return (d.userNotified & 1u) ? "rejected" : "no";
    }
}

// Gives the approval twice: as the raw number and as the word the table shows. Fields come out in
// the order of these calls.
std::string DeviceJson(const DeviceInfo& d) {
    return JsonObject()
        .Str("id", d.id)
        .Str("controller", d.controller)
        .Num("port", d.port)
        .Num("depth", d.depth)
        .Str("kind", d.IsComputer() ? "computer" : "device")
        .Str("vendor", d.vendor)
        .Str("model", d.model)
        .Str("computerName", d.computerName)
        .Num("approval", d.approval)
        .Str("approved", ApprovalName(d))
        .Bool("tunneled", d.tunneled)
        .Bool("waitsForDecision", d.WaitsForDecision())
        .Num("power", d.power)
        .Num("errors", d.errors)
        .Num("warnings", d.warnings)
        .Num("userNotified", d.userNotified)
        .Text();
}

void PrintDevices(const std::vector<DeviceInfo>& devices, bool json, std::ostream& out) {
    // Handled before the test for an empty list, so a program that reads the output gets [] and
    // not the sentence meant for people.
    if (json) {
        std::vector<std::string> items;
        for (auto& d : devices) items.push_back(DeviceJson(d));
        out << JsonArray(items) << '\n';
        return;
    }
    if (devices.empty()) {
        out << "no devices\n";
        return;
    }
    Table t({"ID", "CONTROLLER", "PORT", "DEPTH", "KIND", "NAME", "APPROVED", "TUNNELED"});
    for (auto& d : devices) {
        t.Add({d.id, d.controller, std::to_string(d.port), std::to_string(d.depth),
               d.IsComputer() ? "computer" : "device", d.Name(), ApprovalName(d), d.tunneled ? "yes" : "no"});
    }
    t.Print(out);
}

// Follows the same order as PrintDevices: JSON first, then the sentence for an empty list, then
// the table.
void PrintAcl(const std::vector<AclInfo>& acl, bool json, std::ostream& out) {
    if (json) {
        std::vector<std::string> items;
        for (auto& a : acl) {
            items.push_back(JsonObject()
                                .Str("id", a.id)
                                .Str("vendor", a.vendor)
                                .Str("model", a.model)
                                .Str("computerName", a.computerName)
                                .Num("securityLevel", a.securityLevel)
                                .Text());
        }
        out << JsonArray(items) << '\n';
        return;
    }
    if (acl.empty()) {
        out << "the ACL is empty\n";
        return;
    }
    Table t({"ID", "NAME", "LEVEL"});
    for (auto& a : acl) t.Add({a.id, a.Name(), std::to_string(a.securityLevel)});
    t.Print(out);
}

// Prints the settings it is given and asks the client for nothing, so it serves both for showing
// and for the result of a change. The table uses the option names without their dashes, JSON its
// own field names.
void PrintSettings(const SettingsInfo& s, bool json, std::ostream& out) {
    if (json) {
        out << JsonObject()
                   .Bool("certifiedOnly", s.certifiedOnly)
                   .Bool("overrideFirstDepth", s.overrideFirstDepth)
                   .Text()
            << '\n';
        return;
    }
    Table t({"SETTING", "VALUE"});
    t.Add({"certified-only", s.certifiedOnly ? "on" : "off"});
    t.Add({"override-first-depth", s.overrideFirstDepth ? "on" : "off"});
    t.Print(out);
}

std::string Hex2(std::uint8_t b) {
    // Two hex digits and the terminator need three bytes; a uint8_t never prints longer.
    char t[4];
    std::snprintf(t, sizeof t, "%02x", b);
    return t;
}

// Loads the whole file into memory before anything is sent, and throws AppError when it cannot be
// opened, read or has no content.
std::vector<std::uint8_t> ReadImage(const std::string& file) {
    // Binary mode matters on Windows, where text mode would translate line ends and change the
    // image.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw AppError("cannot read the firmware file '" + file + "': " + std::strerror(errno));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file does not set bad(), so only a real read error is reported here.
    if (in.bad()) throw AppError("cannot read the firmware file '" + file + "'");
    if (bytes.empty()) throw AppError("the firmware file '" + file + "' is empty");
    return bytes;
}

// The service does not report the update's progress: on a terminal a bar runs on the machine's
// clock against the update's usual length, redrawn on one line, and stays below 100% until the
// service answered; elsewhere the update's steps are printed.
constexpr ULONGLONG kUsualUpdateMs = 30000;

// Runs the blocking update on a worker thread and waits for it on the calling thread, which does
// all the printing. The worker refers to this function's locals, so it must be joined before they
// go. A failure in the worker is thrown again from here, after the bar's line was ended.
void UpdateWithProgress(VeyralinkClient& client, const std::string& controller,
                        const std::vector<std::uint8_t>& image, bool json, bool terminal, std::ostream& out) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            // An exception that left the thread's function would end the process through
            // std::terminate, so it is kept for the caller to throw again.
            client.UpdateFirmware(controller, image);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_all();
    });
    const ULONGLONG start = GetTickCount64();
    // Below any real percentage, so that the first bar(0) is drawn.
    int shown = -1;
    // Draws only when the percentage grew, so repeated calls with the same value print nothing.
    // One character stands for 5%: 50 gives ten '#' and ten '.'. The carriage return goes back
    // over the old bar; the line ends only at 100.
    auto bar = [&](int percent) {
        if (json || !terminal || percent <= shown) return;
        shown = percent;
        const int filled = percent / 5;
        out << "\rupdating " << controller << " [" << std::string(filled, '#')
            << std::string(20 - filled, '.') << "] " << percent << "%" << (percent == 100 ? "\n" : "")
            << std::flush;
    };
    if (!json && !terminal) {
        out << "updating " << controller << ": writing " << image.size()
            << " bytes, then the controller restarts\n";
    }
    bar(0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // finished is tested under the lock before the first wait, so a worker that is done early
        // is not missed. The wait has no predicate and may return for any reason; the test after
        // it decides.
        while (!finished) {
            done.wait_for(lock, std::chrono::milliseconds(500));
            if (finished) break;
            // The lock is let go while drawing, so a slow terminal does not keep the worker from
            // setting finished.
            lock.unlock();
            const ULONGLONG elapsed = GetTickCount64() - start;
            // After 15000 ms this gives 15000 * 100 / 30000 = 50. From 27000 ms on the bar rests
            // at 90, however long the update takes.
            bar(static_cast<int>(std::min<ULONGLONG>(90, elapsed * 100 / kUsualUpdateMs)));
            lock.lock();
        }
    }
    // After the join the worker's write to failure is visible here, so reading it needs no lock.
    worker.join();
    if (failure) {
        // The bar's line has no line end yet; without this one the error message would be written
        // behind the bar.
        if (terminal && !json && shown >= 0) out << '\n';
        std::rethrow_exception(failure);
    }
    bar(100);
    if (json) {
        out << JsonObject()
                   .Str("controller", controller)
                   .Num("bytes", image.size())
                   .Str("result", "updated")
                   .Text()
            << '\n';
    } else {
        out << "firmware of " << controller << " updated (" << image.size() << " bytes)\n";
    }
}

// Decides for every device that waits: by --decide, else by asking, else only names it.
void HandleWaiting(VeyralinkClient& client, const std::optional<Decision>& fixed, CliContext& c,
                   std::vector<std::string>& asked) {
    for (auto& d : client.WaitingDevices()) {
        // The caller keeps `asked` across calls, and an id goes in before the user answers. A
        // device that is skipped or only named is therefore not brought up again at the next
        // topology change.
        if (std::find(asked.begin(), asked.end(), d.id) != asked.end()) continue;
        asked.push_back(d.id);
        std::optional<Decision> decision = fixed;
        if (!decision && c.ask) {
            while (true) {
                // An unknown answer asks again. No answer, an empty one or "skip" leaves the loop
                // without a decision, and the device is then only named below.
                auto answer = c.ask("connect " + d.Name() + " (" + d.id + ")? once/always/reject/skip: ");
                if (!answer || *answer == "skip" || answer->empty()) break;
                decision = ParseDecision(*answer);
                if (decision) break;
                c.err << "answer once, always, reject or skip\n";
            }
        }
        if (!decision) {
            c.out << "waiting for a decision: " << d.Name() << " (" << d.id << ")\n";
            continue;
        }
        // A failure here is not caught: it ends the round for the remaining devices and goes up to
        // RunCli.
        client.Decide(d.id, *decision);
        c.out << "decided " << DecisionName(*decision) << " for " << d.Name() << " (" << d.id << ")\n";
    }
}

// Prints events until the count is reached, the controllers go down or the caller asks to stop.
// The callback only queues; printing, asking and deciding happen on the calling thread, so events
// that come while the user thinks about an answer wait in the queue.
int Watch(VeyralinkClient& client, const Words& w, CliContext& c) {
    std::optional<std::uint32_t> count;
    // Without the option the count stays empty and the loop has no limit. With 0 the loop does not
    // run at all, but devices that already wait are still handled once.
    if (auto v = w.Option("--count")) count = Unsigned("watch", "--count", *v);
    std::optional<Decision> fixed;
    if (auto v = w.Option("--decide")) {
        fixed = ParseDecision(*v);
        if (!fixed) throw UsageError("watch", "--decide takes once, always or reject, not '" + *v + "'");
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<EventInfo> queue;
    // Declared after the mutex, the condition and the queue, so it is destroyed before them and
    // its callback's references outlive it.
    auto subscription = client.Watch([&](const EventInfo& e) {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(e);
        arrived.notify_all();
    });
    std::vector<std::string> asked;
    // Comes after the subscription, so a device that arrives between the two still leaves an event
    // in the queue. The other order would open a gap.
    HandleWaiting(client, fixed, c, asked);
    std::uint32_t seen = 0;
    while (!count || seen < *count) {
        std::optional<EventInfo> next;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The limit of 100 ms lets the loop come round without an event, which is when it
            // looks at stopRequested. The lock covers only the queue and is gone before anything
            // is printed or asked.
            arrived.wait_for(lock, std::chrono::milliseconds(100), [&] { return !queue.empty(); });
            if (!queue.empty()) {
                next = queue.front();
                queue.pop_front();
            }
        }
        if (!next) {
            if (c.stopRequested && c.stopRequested()) break;
            continue;
        }
        ++seen;
        if (w.json) {
            // Indexed by the value of EventInfo::Kind, so the names must stay in the order of that
            // enumeration, and a new kind needs an entry here.
            const char* kinds[] = {"topologyChange", "instableTopology", "controllersDown"};
            c.out << JsonObject()
                         .Str("event", kinds[static_cast<int>(next->kind)])
                         .Str("controller", next->controller)
                         .Num("ports", next->ports)
                         .Num("cause", next->cause)
                         .Text()
                  << '\n';
        } else {
            c.out << Describe(*next) << '\n';
        }
        // Only a topology change leads to another look at the waiting devices; the other kinds are
        // just printed.
        if (next->kind == EventInfo::Kind::TopologyChange) HandleWaiting(client, fixed, c, asked);
        // Ends the watch with exit code 0 even when fewer events than --count have come.
        if (next->kind == EventInfo::Kind::ControllersDown) break;
    }
    return 0;
}

// Carries out one command and returns its exit code. The command must be the first word: `--json
// devices` would take "--json" for the command. Help and unknown commands are settled before a
// client is created.
int Run(const std::vector<std::string>& args, CliContext& c) {
    if (args.empty()) {
        // No command is a command line that is not understood.
        c.err << CliUsage("");
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        c.out << CliUsage(args.size() > 1 ? args[1] : "");
        return 0;
    }
    const std::string& cmd = args[0];
    // Stays empty for commands without options of their own, so Split refuses everything there but
    // --json and the help words.
    std::vector<std::string> allowed;
    if (cmd == "settings") allowed = {"--certified-only", "--override-first-depth"};
    if (cmd == "firmware") allowed = {"--controller"};
    if (cmd == "watch") allowed = {"--count", "--decide"};
    const Words w = Split(cmd, args, 1, allowed);
    const std::string usage = CliUsage(cmd);
    // An empty usage text is the sign of an unknown command, so CliUsage also serves as the list
    // of known ones. A new command needs a text there and a branch below; with the text alone it
    // would do nothing and return 0.
    if (usage.empty()) throw UsageError("", "unknown command '" + cmd + "'");
    if (w.help) {
        c.out << usage;
        return 0;
    }
    // Sets the largest number of positional words, not the smallest: want(2) with three words
    // names the third as unexpected. Missing words are tested separately by the commands that need
    // them.
    auto want = [&](std::size_t n) {
        if (w.positional.size() > n) throw UsageError(cmd, "unexpected '" + w.positional[n] + "'");
    };

    if (cmd == "devices") {
        want(0);
        VeyralinkClient client;
        PrintDevices(client.Devices(), w.json, c.out);
    } else if (cmd == "decide") {
        if (w.positional.size() < 2)
            throw UsageError(cmd, "decide needs a device id and once, always or reject");
        want(2);
        auto decision = ParseDecision(w.positional[1]);
        if (!decision) throw UsageError(cmd, "'" + w.positional[1] + "' is not once, always or reject");
        // Tested before the client is created, so a malformed id is reported without reaching the
        // service. It counts as a failure with exit code 1, unlike the wrong decision word above,
        // which gives 2.
        if (!NormalizeId(w.positional[0])) {
            throw AppError("malformed device id '" + w.positional[0] +
                           "': expected words of up to 8 hexadecimal digits joined by ':'");
        }
        VeyralinkClient client;
        client.Decide(w.positional[0], *decision);
        if (w.json) {
            c.out << JsonObject()
                         .Str("id", *NormalizeId(w.positional[0]))
                         .Str("decision", DecisionName(*decision))
                         .Text()
                  << '\n';
        } else {
            c.out << "decided " << DecisionName(*decision) << " for " << *NormalizeId(w.positional[0])
                  << '\n';
        }
    } else if (cmd == "acl") {
        if (w.positional.empty()) {
            VeyralinkClient client;
            PrintAcl(client.Acl(), w.json, c.out);
        } else if (w.positional[0] == "remove") {
            if (w.positional.size() < 2) throw UsageError(cmd, "acl remove needs a device id");
            want(2);
            VeyralinkClient client;
            client.RemoveAcl(w.positional[1]);
            const std::string id = *NormalizeId(w.positional[1]);
            if (w.json) {
                c.out << JsonObject().Str("id", id).Str("result", "removed").Text() << '\n';
            } else {
                c.out << "removed " << id << " from the ACL\n";
            }
        } else {
            throw UsageError(cmd, "unknown acl command '" + w.positional[0] + "'");
        }
    } else if (cmd == "controllers") {
        want(0);
        VeyralinkClient client;
        auto all = client.Controllers();
        if (w.json) {
            std::vector<std::string> items;
            for (auto& x : all) {
                items.push_back(JsonObject()
                                    .Str("id", x.id)
                                    .Str("firmwareVersion", x.firmwareVersion)
                                    .Str("driverVersion", x.driverVersion)
                                    .Num("securityLevel", x.securityLevel)
                                    .Text());
            }
            c.out << JsonArray(items) << '\n';
        } else if (all.empty()) {
            c.out << "no controllers\n";
        } else {
            Table t({"CONTROLLER", "FIRMWARE", "DRIVER", "SECURITY-LEVEL"});
            for (auto& x : all)
                t.Add({x.id, x.firmwareVersion, x.driverVersion, std::to_string(x.securityLevel)});
            t.Print(c.out);
        }
    } else if (cmd == "settings") {
        want(0);
        // Three states each: on, off, or not given. Only the options on the command line get a
        // value.
        std::optional<bool> a, b;
        if (auto v = w.Option("--certified-only")) a = OnOff(cmd, "--certified-only", *v);
        if (auto v = w.Option("--override-first-depth")) b = OnOff(cmd, "--override-first-depth", *v);
        VeyralinkClient client;
        // The test asks whether an option was given, not whether it is on: `--certified-only off`
        // also goes to ChangeSettings. An option that was left out is passed on as nullopt.
        PrintSettings(a || b ? client.ChangeSettings(a, b) : client.Settings(), w.json, c.out);
    } else if (cmd == "firmware") {
        if (w.positional.empty()) throw UsageError(cmd, "firmware needs version, read or update");
        const std::string& sub = w.positional[0];
        // Without the option an empty string goes to PickController, which makes the choice; the
        // id it returns is the one used and printed.
        const std::string wanted = w.Option("--controller").value_or("");
        if (sub == "version") {
            want(1);
            VeyralinkClient client;
            const std::string ctrl = client.PickController(wanted);
            const std::uint32_t v = client.FirmwareVersion(ctrl);
            if (w.json) {
                c.out << JsonObject().Str("controller", ctrl).Num("nvmVersion", v).Text() << '\n';
            } else {
                Table t({"CONTROLLER", "NVM-VERSION"});
                t.Add({ctrl, std::to_string(v)});
                t.Print(c.out);
            }
        } else if (sub == "read") {
            if (w.positional.size() < 2) throw UsageError(cmd, "firmware read needs an offset");
            // Allows the word "read", the offset and the count.
            want(3);
            const std::uint32_t offset = Unsigned(cmd, "the offset", w.positional[1]);
            const std::uint32_t count =
                w.positional.size() > 2 ? Unsigned(cmd, "the count", w.positional[2]) : 4;
            // Bounds the count before a client exists, so 0 or 4097 is refused as a usage error
            // without a request.
            if (count == 0 || count > 4096) throw UsageError(cmd, "the count must be 1 to 4096");
            VeyralinkClient client;
            const std::string ctrl = client.PickController(wanted);
            auto bytes = client.ReadFirmware(ctrl, offset, count);
            if (w.json) {
                std::vector<std::string> items;
                for (auto b : bytes) items.push_back(std::to_string(b));
                c.out << JsonObject()
                             .Str("controller", ctrl)
                             .Num("offset", offset)
                             .Raw("bytes", JsonArray(items))
                             .Text()
                      << '\n';
            } else {
                for (std::size_t i = 0; i < bytes.size(); i += 16) {
                    char at[16];
                    std::snprintf(at, sizeof at, "%08zx ", offset + i);
                    std::string line = at;
                    // Stops at the end of the data as well, because the last line may be short.
                    for (std::size_t j = i; j < bytes.size() && j < i + 16; ++j) line += " " + Hex2(bytes[j]);
                    c.out << line << '\n';
                }
            }
        } else if (sub == "update") {
            if (w.positional.size() < 2) throw UsageError(cmd, "firmware update needs a file");
            want(2);
            // Read before the client is created, so a missing or empty file fails before any
            // controller is chosen.
            const auto image = ReadImage(w.positional[1]);
            VeyralinkClient client;
            const std::string ctrl = client.PickController(wanted);
            UpdateWithProgress(client, ctrl, image, w.json, c.terminal, c.out);
        } else {
            throw UsageError(cmd, "unknown firmware command '" + sub + "'");
        }
    } else if (cmd == "watch") {
        want(0);
        VeyralinkClient client;
        return Watch(client, w, c);
    }
    // Reached by the commands whose branch ended without an exception; failures do not pass here.
    return 0;
}

}  // namespace

// Returns the help text for one command, or the general one for an empty name. Run relies on the
// result being empty for a name it does not know, so each command must have a text that is not
// empty.
std::string CliUsage(const std::string& command) {
    if (command.empty()) {
        return "usage: veyralink COMMAND [--json] [--help]\n"
               "The Veyralink application's commands, through the service's WMI namespace.\n"
               "\n"
               "  devices                         connected devices and computers\n"
               "  decide ID once|always|reject    the user's decision for a waiting device\n"
               "  acl                             approved devices\n"
               "  acl remove ID                   withdraw a device's approval\n"
               "  controllers                     controllers with firmware, driver and security level\n"
               "  settings [--certified-only on|off] [--override-first-depth on|off]\n"
               "                                  show or change the controllers' settings\n"
               "  firmware version|read|update    the controller's firmware\n"
               "  watch                           the service's events as they come\n"
               "\n"
               "--json prints machine-readable output. Errors go to the error stream with exit code 1\n"
               "(2 for a command line that is not understood). `veyralink COMMAND --help` tells more.\n";
    }
    if (command == "devices") {
        return "usage: veyralink devices [--json]\n"
               "Lists connected devices and peer computers. APPROVED is waiting (the user has not decided),\n"
               "no, rejected, once or always, or firmware (security level 0: the firmware alone decides).\n";
    }
    if (command == "decide") {
        return "usage: veyralink decide ID once|always|reject [--json]\n"
               "Hands in the user's decision for a connected device that waits for one: connect once,\n"
               "connect always (the device goes into the ACL with a key) or reject. A device that waits for\n"
               "no decision is left as it is (exit code 1); `veyralink acl remove ID` forgets an approved\n"
               "one. Needs an elevated administrator unless the service's ApprovalLevel is 1.\n";
    }
    if (command == "acl") {
        return "usage: veyralink acl [--json]\n"
               "       veyralink acl remove ID [--json]\n"
               "Lists the approved devices and computers, or removes one (an elevated administrator, or\n"
               "anyone while ApprovalLevel is 1).\n";
    }
    if (command == "controllers") {
        return "usage: veyralink controllers [--json]\n"
               "Lists the controllers the service knows with firmware and driver versions and security "
               "level.\n";
    }
    if (command == "settings") {
        return "usage: veyralink settings [--certified-only on|off] [--override-first-depth on|off] "
               "[--json]\n"
               "Shows the controllers' settings; with an option changes it (an elevated administrator). A\n"
               "change goes to the firmware, which power-cycles the controller.\n";
    }
    if (command == "firmware") {
        return "usage: veyralink firmware version [--controller ID] [--json]\n"
               "       veyralink firmware read OFFSET [COUNT] [--controller ID] [--json]\n"
               "       veyralink firmware update FILE [--controller ID] [--json]\n"
               "Reads the NVM version byte, reads COUNT bytes (default 4, at most 4096) of the NVM from\n"
               "OFFSET, or writes the image in FILE into the NVM with a progress bar. Without --controller\n"
               "the first controller. Elevated administrators only.\n";
    }
    if (command == "watch") {
        return "usage: veyralink watch [--count N] [--decide once|always|reject] [--json]\n"
               "Prints the service's events as they come, until N events or the service stops. A device\n"
               "that waits for a decision is asked about (or decided by --decide; when nobody can be\n"
               "asked, it is named).\n";
    }
    return {};
}

// The outer edge of the command line: standard exceptions end here as a message on the error
// stream and an exit code. Usage errors give 2, everything else 1. The handler for std::exception
// must stay last, since it would also catch a UsageError.
int RunCli(const std::vector<std::string>& args, CliContext& context) {
    try {
        return Run(args, context);
    } catch (const UsageError& e) {
        // For a failed `watch` the hint reads 'veyralink watch --help'; with an empty command it
        // reads 'veyralink --help', without a doubled space.
        context.err << "veyralink: " << e.what() << "\n"
                    << "try 'veyralink " << (e.command.empty() ? "" : e.command + " ") << "--help'\n";
        return 2;
    } catch (const AppError& e) {
        context.err << "veyralink: " << e.what() << '\n';
        return 1;
    } catch (const std::exception& e) {
        context.err << "veyralink: unexpected failure: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace veyralink
