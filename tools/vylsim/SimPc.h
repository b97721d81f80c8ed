// One simulated PC: its state directory, the installed service started by its boot task, the
// application started by the logon task, the bus driver with one controller, its devices and
// peer computers, and the shell's commands over all of it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace vylsim {

struct PcOptions {
    std::filesystem::path directory;  // the machine's state
    // A release-1.x policy (AllowAnyVeyralinkCertifiedDevice, AllowAnyVeyralinkFirstDepthDevice)
    // left on a fresh machine before the installation, which carries it over.
    std::optional<std::pair<DWORD, DWORD>> release1x;
    unsigned securityLevel = 2;  // the controller's, on a fresh machine
};

class SimPc {
public:
    explicit SimPc(std::ostream& out);
    ~SimPc();
    SimPc(const SimPc&) = delete;
    SimPc& operator=(const SimPc&) = delete;

    // Opens the machine (installing the service on a fresh one) and boots it. False on failure.
    bool Start(const PcOptions& options);
    // Stops the service and the application and leaves the machine's state in its directory.
    void Shutdown();
    void Shutdown(std::ostream& out);

    // One shell command; its output (and what the application, the events and the firmware
    // showed meanwhile) goes to the output stream. Returns the command's exit code (0 success).
    // `quit` sets Quit().
    int Execute(const std::string& line) { return Execute(line, *defaultOut_); }
    int Execute(const std::string& line, std::ostream& out);
    bool Quit() const { return quit_; }
    // The input ended: a running `watch` ends, and what it showed is printed.
    void EndOfInput() { EndOfInput(*defaultOut_); }
    void EndOfInput(std::ostream& out);
    // Ctrl-C: ends a running `watch` (callable from a signal handler); with none it ends the
    // process as Ctrl-C does.
    static void Interrupt();
    static bool Watching();

    static std::string Help();

private:
    struct State;
    std::unique_ptr<State> s_;
    int Run(const std::string& line, std::ostream& out_);
    int Watch(const std::vector<std::string>& args, std::ostream& out_);
    void Report(std::ostream& out_);
    void PrintTimeline(std::ostream& out_);
    std::ostream* defaultOut_;
    bool quit_ = false;
};

}  // namespace vylsim
