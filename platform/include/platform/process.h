// Program images and the processes the machine runs from them.
//
// A program image is an entry point installed at a Windows file path of the machine (the service
// executable under its program directory, the system's sc.exe, ...). Running one starts a
// "process": a thread that runs the entry point with the program's command line under a token of
// its own (the thread's impersonation token). GetModuleFileNameW answers that thread with the
// image's path; outside any program it answers with the host's image path.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security.h"
#include "platform/types.h"

using HMODULE = void*;

inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;

// `module` nullptr: the calling process's executable. Returns the length without the terminator;
// a buffer too small takes the path cut to `size - 1` characters and its terminator, and the
// result is `size` with ERROR_INSUFFICIENT_BUFFER. Fault point "GetModuleFileNameW".
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

namespace platform::process {

// argv[0] is the image path, the program's arguments follow.
using ProgramEntryPoint = std::function<int(int argc, wchar_t** argv)>;

// Installs (or replaces) the program image at `imagePath`, compared case-insensitively.
void InstallProgramImage(std::wstring imagePath, ProgramEntryPoint entry);
void RemoveProgramImage(std::wstring_view imagePath);
bool IsProgramImageInstalled(std::wstring_view imagePath);
// The entry point installed at `imagePath`; empty when none is.
ProgramEntryPoint FindProgramImage(std::wstring_view imagePath);

// The image path of the host process itself (the test, the host tool, or vylsvc run directly).
void SetHostImagePath(std::wstring imagePath);
std::wstring HostImagePath();

// The full image path a program name resolves to, as CreateProcess finds it: a path with a
// directory is taken as it is, a bare name is looked up in `workingDirectory`, then the system
// directory, then the Windows directory; ".exe" is added to a name without an extension.
// nullopt when no installed image matches.
std::optional<std::wstring> ResolveProgramPath(std::wstring_view program, std::wstring_view workingDirectory);

// One process the machine started through StartProgram.
struct ProgramRun {
    DWORD pid = 0;
    std::wstring imagePath;
    std::vector<std::wstring> arguments;  // without argv[0]
    std::wstring workingDirectory;
    std::wstring user;  // SID text of the token's user
    bool exited = false;
    int exitCode = 0;
};

// Starts the installed image at `imagePath` with `arguments` under `token` (nullptr: the machine's
// process token). Returns the new process id, or 0 with ERROR_FILE_NOT_FOUND when no image is
// installed there.
DWORD StartProgram(std::wstring_view imagePath, std::vector<std::wstring> arguments, TokenPtr token,
                   std::wstring workingDirectory = {});
// Waits (machine time) for a started process to end; its exit code.
std::optional<int> WaitForProgramExit(DWORD pid, DWORD timeoutMs);
// Waits until every started process has ended.
bool WaitForAllPrograms(DWORD timeoutMs);
// Every process started on this machine, in order.
std::vector<ProgramRun> StartedPrograms();

// Runs the program on the calling thread as if it were its process (the test and host tool's way
// of "running a command"): GetModuleFileNameW answers with `imagePath`, the token is impersonated.
// nullopt when no image is installed there.
std::optional<int> RunProgram(std::wstring_view imagePath, std::vector<std::wstring> arguments,
                              TokenPtr token = nullptr);

// Marks the calling thread as belonging to the process with `pid` running `imagePath` for the
// scope's life (the SCM's service processes use it).
class ProgramScope {
public:
    ProgramScope(DWORD pid, std::wstring imagePath);
    ~ProgramScope();
    ProgramScope(const ProgramScope&) = delete;
    ProgramScope& operator=(const ProgramScope&) = delete;

private:
    DWORD previousPid_;
    std::wstring previousImage_;
};

// The process id of the calling thread's program; 0 for the host.
DWORD CurrentProgramId();
// A fresh process id, unique on the machine's process for its life.
DWORD NewProcessId();

// The arguments of a command line: blanks separate, double quotes group (and are dropped).
std::vector<std::wstring> SplitCommandLine(std::wstring_view line);

}  // namespace platform::process
