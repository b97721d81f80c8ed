// The simulated PC: one process-wide Machine holds every piece of platform state.
//
// Areas (registry, SCM, WMI, ...) keep their state in a component that the machine creates on
// first use: `CurrentMachine().Get<RegistryState>()`. Components are destroyed in reverse order of
// creation when the machine goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace platform {

class Machine;

// Wall time, tick count and the scale applied to every timed wait.
// A scale of 0.001 makes a 60 s wait take 60 ms while the tick count still advances by 60 s.
class Clock {
public:
    Clock();

    std::chrono::system_clock::time_point WallNow() const;
    void ShiftWallTime(std::chrono::nanoseconds by);

    void SetDurationScale(double scale);
    double DurationScale() const { return scale_.load(); }

    // Real time a wait of `ms` machine milliseconds takes.
    std::chrono::nanoseconds RealDuration(std::chrono::nanoseconds machineDuration) const;

    // Milliseconds of machine time since the machine started.
    std::uint64_t TickCount64() const;

    // Sleeps for `ms` machine milliseconds.
    void Sleep(std::uint32_t ms) const;

private:
    std::chrono::steady_clock::time_point realStart_;
    std::atomic<std::int64_t> wallShiftNs_{0};
    std::atomic<double> scale_{1.0};
    // Machine time accumulated before the last scale change, and the real instant of that change.
    mutable std::mutex mutex_;
    std::chrono::nanoseconds machineBase_{0};
    std::chrono::steady_clock::time_point scaleChangedAt_;
};

// Makes platform calls fail on request: by function name, optionally only when the call's
// argument (a registry path, a class name, ...) contains a text, for a number of calls.
// While nothing is armed or counted, a check is one relaxed atomic load.
class Faults {
public:
    static constexpr int kForever = -1;

    // The next `count` matching calls of `function` fail with `error` (a Win32 code or an HRESULT,
    // whichever the function returns). An empty `argument` matches every call.
    void Inject(std::string function, std::int64_t error, int count = 1, std::wstring argument = {});
    void Clear();

    // Called by the platform function itself; returns the error to fail with, if any.
    std::optional<std::int64_t> Check(std::string_view function, std::wstring_view argument = {}) {
        if (!armed_.load(std::memory_order_relaxed)) return std::nullopt;
        return CheckArmed(function, argument);
    }

    // Whether any rule or count is active; callers may skip building a check's argument when not.
    bool Armed() const { return armed_.load(std::memory_order_relaxed); }

    // Starts counting the calls of `function` (from 0); `Clear` stops it.
    void CountCalls(std::string function);
    // How many times `function` has been checked (called) since `CountCalls`.
    int Calls(std::string_view function) const;

private:
    struct Rule {
        std::string function;
        std::wstring argument;
        std::int64_t error;
        int remaining;
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::optional<std::int64_t> CheckArmed(std::string_view function, std::wstring_view argument);
    void UpdateArmed() { armed_.store(!rules_.empty() || !calls_.empty(), std::memory_order_relaxed); }

    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    std::unordered_map<std::string, int, NameHash, std::equal_to<>> calls_;
    std::atomic<bool> armed_{false};
};

class Machine {
public:
    // `stateDirectory` empty: everything lives in memory.
    explicit Machine(std::optional<std::filesystem::path> stateDirectory = std::nullopt);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Clock& clock() { return clock_; }
    Faults& faults() { return faults_; }

    const std::optional<std::filesystem::path>& StateDirectory() const { return stateDirectory_; }
    std::wstring ComputerName() const;
    void SetComputerName(std::wstring name);
    std::filesystem::path TempDirectory() const;
    void SetTempDirectory(std::filesystem::path dir);

    // The component of type T, created on first use with T(Machine&) or T().
    template <class T>
    T& Get() {
        std::lock_guard<std::recursive_mutex> lock(componentsMutex_);
        auto it = components_.find(std::type_index(typeid(T)));
        if (it != components_.end()) return *static_cast<T*>(it->second);
        std::shared_ptr<T> created;
        if constexpr (std::is_constructible_v<T, Machine&>)
            created = std::make_shared<T>(*this);
        else
            created = std::make_shared<T>();
        T& ref = *created;
        components_.emplace(std::type_index(typeid(T)), created.get());
        order_.emplace_back(std::type_index(typeid(T)), std::move(created));
        return ref;
    }

private:
    Clock clock_;
    Faults faults_;
    std::optional<std::filesystem::path> stateDirectory_;
    mutable std::mutex infoMutex_;
    std::wstring computerName_;
    std::filesystem::path tempDirectory_;
    std::recursive_mutex componentsMutex_;
    // Lookup by type (not owning) and ownership in creation order. A component is destroyed without
    // the lock held and stays findable meanwhile, so its own threads can still reach the machine.
    std::unordered_map<std::type_index, void*> components_;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> order_;
};

// The process's machine. Created on first use; its state directory comes from VYL_MACHINE.
Machine& CurrentMachine();

// What keeps `directory` from holding a machine's state, as one line that names the path and
// the fault (not a directory, below a file, not writable, a machine.db that is damaged, no SQLite
// database or one of another program); nothing when it can be used (a missing directory can, when
// it can be made). Only reads: nothing in the directory is made or changed.
std::optional<std::string> StateDirectoryProblem(const std::filesystem::path& directory);
// The same for the directory VYL_MACHINE names; nothing when it names none. Executables call it
// before anything touches the machine, and refuse to run on a directory with a problem.
std::optional<std::string> EnvironmentStateDirectoryProblem();

// Replaces the process's machine with a new one (tests, the host tool). Only call while no other
// thread uses the old machine.
Machine& ResetMachine(std::optional<std::filesystem::path> stateDirectory = std::nullopt);

// Shorthand used by platform functions.
inline std::optional<std::int64_t> InjectedFault(std::string_view function, std::wstring_view argument = {}) {
    return CurrentMachine().faults().Check(function, argument);
}

}  // namespace platform
