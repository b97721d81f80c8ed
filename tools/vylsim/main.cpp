// vylsim: runs one simulated PC.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Scenario.h"
#include "SimPc.h"
#include "boot_demo.h"
#include "driver_demo.h"
#include "intake_demo.h"
#include "platform/com.h"
#include "platform/machine.h"
#include "platform/strings.h"
#include "platform/testing.h"

extern const wchar_t kDemoScenario[];

namespace {

const char* kUsage =
    "usage: vylsim [COMMAND] [--machine DIR] [--level N] [--release1x=ALLOW_ANY,FIRST_DEPTH] [--help]\n"
    "Runs one simulated PC: the service installed and started by its boot task, the application\n"
    "started by the logon task, the bus driver with controller ctrl0, its devices and peer computers.\n"
    "\n"
    "commands:\n"
    "  demo        the story of one PC, played from its scenario (the default; what `make demo` runs)\n"
    "  shell       the PC's commands typed one by one (`help` lists them)\n"
    "  run FILE    plays a scenario file; exit code 1 at the first mismatch\n"
    "  boot        the installation and boot alone\n"
    "  intake      the service's intake of firmware messages, with trace\n"
    "  driver      driver events through the service's pieces in this process\n"
    "\n"
    "options:\n"
    "  --machine DIR   the machine's state directory (or VYL_MACHINE); it persists, and a second run\n"
    "                  boots the same PC again. Without it a fresh temporary machine is removed at the end.\n"
    "  --level N       the controller's security level, 0 to 3, on a fresh machine (default 2)\n"
    "  --release1x=A,F a fresh machine with release 1.x's firmware policy, carried over at installation\n";

const char* kRunUsage =
    "usage: vylsim run FILE [--machine DIR] [--level N] [--release1x=A,F]\n"
    "Plays the scenario FILE on the PC: each line a shell command, `# text` a heading,\n"
    "`expect TEXT` / `expect-not TEXT` about the last command's output, `expect-exit N` its exit code\n"
    "(a non-zero code without it is a mismatch). Exit code 1 at the first mismatch.\n";

const char* kShellUsage =
    "usage: vylsim shell [--machine DIR] [--level N] [--release1x=A,F]\n"
    "Boots the PC and reads its commands from standard input (`help` lists them, `quit` ends).\n";

const char* kDemoUsage =
    "usage: vylsim demo [--machine DIR] [--level N]\n"
    "Plays the demo's scenario (tools/vylsim/scenarios/demo.vyl) on the PC: boot, a dock and a display,\n"
    "the user's decisions, an impostor, a peer computer, sleep and wake, a settings change, a service\n"
    "restart, then the application's tables.\n";

struct Options {
    std::optional<std::filesystem::path> machine;
    vylsim::PcOptions pc;
    std::vector<std::string> positional;
    bool help = false;
};

bool Parse(int argc, char** argv, int from, Options& o, std::string& error) {
    for (int i = from; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const std::string& name) -> std::optional<std::string> {
            if (a == name && i + 1 < argc) return std::string(argv[++i]);
            if (a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
            return std::nullopt;
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (auto dir = value("--machine")) {
            o.machine = *dir;
        } else if (auto level = value("--level")) {
            if (level->size() != 1 || (*level)[0] < '0' || (*level)[0] > '3') {
                error = "--level takes 0, 1, 2 or 3";
                return false;
            }
            o.pc.securityLevel = static_cast<unsigned>((*level)[0] - '0');
        } else if (auto policy = value("--release1x")) {
            // Two decimal 32-bit numbers separated by a comma, nothing else.
            const char* text = policy->c_str();
            char* end = nullptr;
            errno = 0;
            unsigned long allowAny = std::strtoul(text, &end, 10);
            bool ok = end != text && *end == ',' && errno == 0 && allowAny <= 0xFFFFFFFFul;
            const char* second = ok ? end + 1 : text;
            unsigned long firstDepth = std::strtoul(second, &end, 10);
            ok = ok && end != second && *end == '\0' && errno == 0 && firstDepth <= 0xFFFFFFFFul;
            if (!ok) {
                error = "--release1x takes two numbers: ALLOW_ANY,FIRST_DEPTH";
                return false;
            }
            o.pc.release1x = std::make_pair(static_cast<DWORD>(allowAny), static_cast<DWORD>(firstDepth));
        } else if (a.rfind("--", 0) == 0) {
            error = "unknown option " + a;
            return false;
        } else {
            o.positional.push_back(a);
        }
    }
    return true;
}

// Runs `body` on the PC in its state directory; a temporary one goes afterwards.
int OnPc(Options& o, const std::function<int(vylsim::SimPc&)>& body) {
    bool temporary = false;
    if (!o.machine) {
        if (const char* env = std::getenv("VYL_MACHINE"); env && *env) o.machine = env;
    }
    if (!o.machine) {
        o.machine = std::filesystem::temp_directory_path() / ("vylsim-" + std::to_string(::getpid()));
        std::filesystem::remove_all(*o.machine);
        temporary = true;
    }
    if (!temporary) {
        if (auto problem = platform::StateDirectoryProblem(*o.machine)) {
            std::cerr << "vylsim: " << *problem << "\n";
            return 1;
        }
    }
    o.pc.directory = *o.machine;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int code = 1;
    {
        vylsim::SimPc pc(std::cout);
        if (pc.Start(o.pc)) {
            code = body(pc);
        } else {
            std::cout << "vylsim: the PC did not boot\n";
        }
        pc.Shutdown();
    }
    CoUninitialize();
    platform::testing::FreshMachine();
    if (temporary) std::filesystem::remove_all(*o.machine);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto problem = platform::EnvironmentStateDirectoryProblem()) {
        std::cerr << "vylsim: " << *problem << "\n";
        return 1;
    }
    const std::string verb = argc > 1 && argv[1][0] != '-' ? argv[1] : "demo";
    const int from = argc > 1 && argv[1][0] != '-' ? 2 : 1;
    Options o;
    std::string error;
    if (!Parse(argc, argv, from, o, error)) {
        std::cerr << "vylsim: " << error << "\ntry 'vylsim --help'\n";
        return 2;
    }
    if (verb == "help" || (o.help && from == 1)) {
        std::cout << kUsage;
        return 0;
    }
    if (verb == "intake" || verb == "driver" || verb == "boot") {
        if (o.help) {
            std::cout << "usage: vylsim " << verb << (verb == "boot" ? " [--release1x=A,F]" : "") << "\n";
            return 0;
        }
        if (verb == "intake") return vylsim::RunIntakeDemo(std::cout);
        if (verb == "driver") return vylsim::RunDriverDemo(std::cout);
        return vylsim::RunBootDemo(std::cout, o.pc.release1x);
    }
    if (verb == "demo") {
        if (o.help) {
            std::cout << kDemoUsage;
            return 0;
        }
        return OnPc(o, [](vylsim::SimPc& pc) {
            std::istringstream scenario(platform::WideToUtf8(kDemoScenario));
            const int code = vylsim::RunScenario(pc, scenario, "demo.vyl", std::cout);
            std::cout << (code == 0 ? "\ndemo: every step showed what it should\n" : "\ndemo: FAILED\n");
            return code;
        });
    }
    if (verb == "run") {
        if (o.help) {
            std::cout << kRunUsage;
            return 0;
        }
        if (o.positional.size() != 1) {
            std::cerr << "vylsim: run needs one scenario file\ntry 'vylsim run --help'\n";
            return 2;
        }
        std::ifstream file(o.positional[0]);
        std::stringstream text;
        text << file.rdbuf();
        if (!file) {
            std::cerr << "vylsim: cannot read the scenario '" << o.positional[0] << "'\n";
            return 2;
        }
        if (!vylsim::ApplyHeader(text.str(), o.pc, error)) {
            std::cerr << "vylsim: " << o.positional[0] << ": " << error << '\n';
            return 2;
        }
        const std::string name = std::filesystem::path(o.positional[0]).filename().string();
        return OnPc(o, [&](vylsim::SimPc& pc) {
            std::istringstream scenario(text.str());
            return vylsim::RunScenario(pc, scenario, name, std::cout);
        });
    }
    if (verb == "shell") {
        if (o.help) {
            std::cout << kShellUsage;
            return 0;
        }
        return OnPc(o, [](vylsim::SimPc& pc) {
            std::cout << "type help for the commands, quit to end\n";
            std::string line;
            while (!pc.Quit()) {
                std::cout << "vylsim> " << std::flush;
                if (!std::getline(std::cin, line)) break;
                pc.Execute(line);
            }
            return 0;
        });
    }
    std::cerr << "vylsim: unknown command '" << verb << "'\ntry 'vylsim --help'\n";
    return 2;
}
