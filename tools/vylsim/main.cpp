// vylsim: runs one simulated PC.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CommandLine.h"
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
    "usage: vylsim [COMMAND] [OPTIONS]\n"
    "Runs one simulated PC: the service installed and started by its boot task, the application\n"
    "started by the logon task, the bus driver with controller ctrl0, its devices and peer computers.\n"
    "\n"
    "commands:\n"
    "  demo [--machine DIR]              the story of one PC, played from its scenario (the default;\n"
    "                                     what `make demo` runs)\n"
    "  shell [--machine DIR] [--level N] [--release1x=A,F]\n"
    "                                     the PC's commands typed one by one (`help` lists them)\n"
    "  run FILE [--machine DIR] [--level N] [--release1x=A,F]\n"
    "                                     plays a scenario file; exit code 1 at the first mismatch\n"
    "  boot [--release1x=A,F]             the installation and boot alone\n"
    "  intake                             the service's intake of firmware messages, with trace\n"
    "  driver                             driver events through the service's pieces in this process\n"
    "\n"
    "options:\n"
    "  --machine DIR    the machine's state directory (or VYL_MACHINE); it persists, and a second run\n"
    "                   boots the same PC again, its hardware plugged where it was (the devices'\n"
    "                   keys sealed); an installation that did not finish runs again. Without it a\n"
    "                   temporary machine is removed at the end.\n"
    "  --level N        the controller's security level, 0 to 3, on a fresh machine (default 2)\n"
    "  --release1x=A,F  a fresh machine with release 1.x's firmware policy (two 32-bit numbers),\n"
    "                   carried over at installation\n"
    "demo, --level and --release1x are refused on a machine directory that holds a machine already.\n"
    "A command line that is not understood gets one sentence and exit code 2.\n";

const char* kRunUsage =
    "usage: vylsim run FILE [--machine DIR] [--level N] [--release1x=A,F]\n"
    "Plays the scenario FILE on the PC: each line a shell command, `# text` a heading,\n"
    "`expect TEXT` / `expect-not TEXT` about the last command's output, `expect-exit N` its exit code\n"
    "(a non-zero code without it is a mismatch). Exit code 1 at the first mismatch.\n";

const char* kShellUsage =
    "usage: vylsim shell [--machine DIR] [--level N] [--release1x=A,F]\n"
    "Boots the PC and reads its commands from standard input (`help` lists them, `quit` ends).\n";

const char* kDemoUsage =
    "usage: vylsim demo [--machine DIR]\n"
    "Plays the demo's scenario (tools/vylsim/scenarios/demo.vyl) on the PC: boot, a dock and a display,\n"
    "the user's decisions, an impostor, a peer computer, sleep and wake, a settings change, a firmware\n"
    "update, a service restart, a reboot with the dock and the display plugged, then the application's\n"
    "tables.\n";

// Runs `body` on the PC in its state directory; a temporary one goes afterwards.
int OnPc(vylsim::CommandLine& o, vylsim::PcOptions pcOptions,
         const std::function<int(vylsim::SimPc&)>& body) {
    bool temporary = false;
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
    pcOptions.directory = *o.machine;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int code = 1;
    {
        vylsim::SimPc pc(std::cout);
        if (pc.Start(pcOptions)) {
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
    std::string error;
    auto parsed = vylsim::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), error);
    if (parsed) vylsim::MachineFromEnvironment(*parsed);
    if (parsed && !parsed->help) {
        if (auto problem = vylsim::FreshMachineOptionProblem(*parsed)) error = *problem;
    }
    if (!parsed || !error.empty()) {
        std::cerr << "vylsim: " << error << " (see vylsim --help)\n";
        return 2;
    }
    vylsim::CommandLine& o = *parsed;
    const std::string& verb = o.command;
    vylsim::PcOptions pc;
    if (o.level) pc.securityLevel = *o.level;
    pc.release1x = o.release1x;
    if (verb == "help" || (o.help && argc > 1 && argv[1][0] == '-')) {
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
        return vylsim::RunBootDemo(std::cout, pc.release1x);
    }
    if (verb == "demo") {
        if (o.help) {
            std::cout << kDemoUsage;
            return 0;
        }
        return OnPc(o, pc, [](vylsim::SimPc& sim) {
            std::istringstream scenario(platform::WideToUtf8(kDemoScenario));
            const int code = vylsim::RunScenario(sim, scenario, "demo.vyl", std::cout, std::cerr);
            std::cout << (code == 0 ? "\ndemo: every step showed what it should\n" : "\ndemo: FAILED\n");
            return code;
        });
    }
    if (verb == "run") {
        if (o.help) {
            std::cout << kRunUsage;
            return 0;
        }
        const auto text = vylsim::ReadScenario(o.arguments[0], error);
        if (!text) {
            std::cerr << "vylsim: " << error << '\n';
            return 2;
        }
        if (!vylsim::ApplyHeader(*text, pc, error)) {
            std::cerr << "vylsim: " << o.arguments[0] << ": " << error << '\n';
            return 2;
        }
        const std::string name = std::filesystem::path(o.arguments[0]).filename().string();
        const int code = OnPc(o, pc, [&](vylsim::SimPc& sim) {
            std::istringstream scenario(*text);
            return vylsim::RunScenario(sim, scenario, name, std::cout, std::cerr);
        });
        std::cout << std::flush;
        std::cerr << name << (code == 0 ? ": every step showed what it should\n" : ": FAILED\n");
        return code;
    }
    // shell
    if (o.help) {
        std::cout << kShellUsage;
        return 0;
    }
    // Ctrl-C ends a running watch; without one it ends the shell.
    std::signal(SIGINT, [](int) { vylsim::SimPc::Interrupt(); });
    return OnPc(o, pc, [](vylsim::SimPc& sim) {
        const bool terminal = isatty(STDIN_FILENO) != 0;
        if (terminal) std::cout << "type help for the commands, quit to end\n";
        std::string line;
        while (!sim.Quit()) {
            if (terminal) std::cout << "vylsim> " << std::flush;
            if (!std::getline(std::cin, line)) break;
            sim.Execute(line);
        }
        sim.EndOfInput();
        return 0;
    });
}
