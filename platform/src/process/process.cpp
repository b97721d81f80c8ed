#include "platform/process.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/strings.h"
#include "platform/sysinfo.h"
#include "../scm/sc_tool.h"

namespace platform::process {
namespace {

constexpr const wchar_t* kDefaultHostImage = L"C:\\Windows\\System32\\vylhost.exe";

struct Process {
    ProgramRun run;
    std::thread thread;
};

struct ProgramsState {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::wstring, ProgramEntryPoint, LessNoCase> images;
    std::wstring hostImage = kDefaultHostImage;
    std::vector<std::shared_ptr<Process>> processes;

    // The system's own programs are installed on every machine.
    ProgramsState() { images[scm::kServiceControlToolPath] = scm::ServiceControlToolMain; }

    ~ProgramsState() {
        std::vector<std::shared_ptr<Process>> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all = processes;
        }
        for (auto& p : all)
            if (p->thread.joinable() && p->thread.get_id() != std::this_thread::get_id()) p->thread.join();
    }
};

ProgramsState& State() {
    return CurrentMachine().Get<ProgramsState>();
}

thread_local DWORD t_pid = 0;
thread_local std::wstring t_image;

std::atomic<DWORD> g_nextPid{4000};

bool HasDirectory(std::wstring_view path) {
    return path.find_first_of(L"\\/:") != std::wstring_view::npos;
}

bool HasExtension(std::wstring_view path) {
    size_t slash = path.find_last_of(L"\\/");
    size_t dot = path.find_last_of(L'.');
    return dot != std::wstring_view::npos && (slash == std::wstring_view::npos || dot > slash);
}

std::wstring Join(std::wstring_view directory, std::wstring_view name) {
    std::wstring out(directory);
    if (!out.empty() && out.back() != L'\\') out.push_back(L'\\');
    out.append(name);
    return out;
}

std::vector<wchar_t*> Argv(std::vector<std::wstring>& commandLine) {
    std::vector<wchar_t*> argv;
    for (auto& a : commandLine) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

int RunEntry(const ProgramEntryPoint& entry, std::vector<std::wstring> commandLine) {
    auto argv = Argv(commandLine);
    try {
        return entry(static_cast<int>(commandLine.size()), argv.data());
    } catch (...) {
        return -1;  // an exception ends the process as a crash would
    }
}

}  // namespace

void InstallProgramImage(std::wstring imagePath, ProgramEntryPoint entry) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.images[std::move(imagePath)] = std::move(entry);
}

void RemoveProgramImage(std::wstring_view imagePath) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.images.find(std::wstring(imagePath));
    if (it != s.images.end()) s.images.erase(it);
}

bool IsProgramImageInstalled(std::wstring_view imagePath) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.images.count(std::wstring(imagePath)) != 0;
}

ProgramEntryPoint FindProgramImage(std::wstring_view imagePath) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.images.find(std::wstring(imagePath));
    return it == s.images.end() ? ProgramEntryPoint{} : it->second;
}

void SetHostImagePath(std::wstring imagePath) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hostImage = std::move(imagePath);
}

std::wstring HostImagePath() {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.hostImage;
}

std::optional<std::wstring> ResolveProgramPath(std::wstring_view program,
                                               std::wstring_view workingDirectory) {
    if (program.empty()) return std::nullopt;
    std::wstring name(program);
    if (!HasExtension(name)) name += L".exe";
    std::vector<std::wstring> candidates;
    if (HasDirectory(program)) {
        candidates.push_back(name);
    } else {
        if (!workingDirectory.empty()) candidates.push_back(Join(workingDirectory, name));
        candidates.push_back(Join(kSystemDirectory, name));
        candidates.push_back(Join(kWindowsDirectory, name));
    }
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& c : candidates) {
        auto it = s.images.find(c);
        if (it != s.images.end()) return it->first;
    }
    return std::nullopt;
}

DWORD StartProgram(std::wstring_view imagePath, std::vector<std::wstring> arguments, TokenPtr token,
                   std::wstring workingDirectory) {
    auto& s = State();
    auto p = std::make_shared<Process>();
    ProgramEntryPoint entry;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.images.find(std::wstring(imagePath));
        if (it == s.images.end()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        entry = it->second;
        p->run.pid = NewProcessId();
        p->run.imagePath = it->first;
        p->run.arguments = std::move(arguments);
        p->run.workingDirectory = std::move(workingDirectory);
        TokenPtr identity = token ? token : ProcessToken();
        p->run.user = identity ? identity->user.ToString() : std::wstring();
        s.processes.push_back(p);
    }
    std::vector<std::wstring> commandLine{p->run.imagePath};
    commandLine.insert(commandLine.end(), p->run.arguments.begin(), p->run.arguments.end());
    std::lock_guard<std::mutex> lock(s.mutex);
    try {
        p->thread = std::thread([&s, p, entry, token, commandLine] {
            ProgramScope scope(p->run.pid, p->run.imagePath);
            if (token) SetCurrentThreadToken(MakeImpersonationToken(token, SecurityImpersonation));
            int code = RunEntry(entry, commandLine);
            SetCurrentThreadToken(nullptr);
            std::lock_guard<std::mutex> l(s.mutex);
            p->run.exited = true;
            p->run.exitCode = code;
            s.cv.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread: the process never ran.
        p->run.exited = true;
        p->run.exitCode = -1;
        s.cv.notify_all();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return p->run.pid;
}

std::optional<int> WaitForProgramExit(DWORD pid, DWORD timeoutMs) {
    auto& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    std::shared_ptr<Process> p;
    for (auto& candidate : s.processes)
        if (candidate->run.pid == pid) p = candidate;
    if (!p) return std::nullopt;
    auto real = CurrentMachine().clock().RealDuration(std::chrono::milliseconds(timeoutMs));
    if (!s.cv.wait_for(lock, real, [&] { return p->run.exited; })) return std::nullopt;
    return p->run.exitCode;
}

bool WaitForAllPrograms(DWORD timeoutMs) {
    auto& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto real = CurrentMachine().clock().RealDuration(std::chrono::milliseconds(timeoutMs));
    return s.cv.wait_for(lock, real, [&] {
        for (auto& p : s.processes)
            if (!p->run.exited) return false;
        return true;
    });
}

std::vector<ProgramRun> StartedPrograms() {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<ProgramRun> out;
    for (auto& p : s.processes) out.push_back(p->run);
    return out;
}

std::optional<int> RunProgram(std::wstring_view imagePath, std::vector<std::wstring> arguments,
                              TokenPtr token) {
    ProgramEntryPoint entry;
    std::wstring image;
    {
        auto& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.images.find(std::wstring(imagePath));
        if (it == s.images.end()) return std::nullopt;
        entry = it->second;
        image = it->first;
    }
    std::vector<std::wstring> commandLine{image};
    commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
    ProgramScope scope(NewProcessId(), image);
    std::optional<ImpersonationScope> as;
    if (token) as.emplace(MakeImpersonationToken(token, SecurityImpersonation));
    return RunEntry(entry, std::move(commandLine));
}

ProgramScope::ProgramScope(DWORD pid, std::wstring imagePath)
    : previousPid_(t_pid), previousImage_(std::exchange(t_image, std::move(imagePath))) {
    t_pid = pid;
}

ProgramScope::~ProgramScope() {
    t_pid = previousPid_;
    t_image = std::move(previousImage_);
}

DWORD CurrentProgramId() {
    return t_pid;
}

DWORD NewProcessId() {
    return g_nextPid.fetch_add(4);
}

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
    std::vector<std::wstring> out;
    std::wstring current;
    bool quoted = false, any = false;
    for (wchar_t c : line) {
        if (c == L'"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == L' ' || c == L'\t')) {
            if (any) out.push_back(std::move(current));
            current.clear();
            any = false;
        } else {
            current.push_back(c);
            any = true;
        }
    }
    if (any) out.push_back(std::move(current));
    return out;
}

}  // namespace platform::process

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    if (auto err = platform::InjectedFault("GetModuleFileNameW")) {
        SetLastError(static_cast<DWORD>(*err));
        return 0;
    }
    if (module != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::wstring path =
        platform::process::t_pid != 0 ? platform::process::t_image : platform::process::HostImagePath();
    if (fileName == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        // Cut to the buffer, terminated, as Windows does.
        std::copy(path.begin(), path.begin() + (size - 1), fileName);
        fileName[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(path.begin(), path.end(), fileName);
    fileName[path.size()] = L'\0';
    return static_cast<DWORD>(path.size());
}
