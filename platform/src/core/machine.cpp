/*
 * Holds the simulated machine the platform calls run against: its clock, its fault rules, its
 * names and directories, and the components other code attaches to it. CurrentMachine creates the
 * machine on first use and afterwards finds it through an atomic pointer without locking;
 * ResetMachine tears it down and builds another. The clock scales durations and tick counts but
 * only shifts wall time, so the two can be changed independently. Clock, fault and machine data
 * each have their own lock.
 */
#include "platform/machine.h"

#include <cstdlib>
#include <cwctype>
#include <thread>

#include <unistd.h>

namespace platform {

// ---- Clock -----------------------------------------------------------------------------------

Clock::Clock() : realStart_(std::chrono::steady_clock::now()), scaleChangedAt_(realStart_) {}

std::chrono::system_clock::time_point Clock::WallNow() const {
    return std::chrono::system_clock::now() + std::chrono::nanoseconds(wallShiftNs_.load());
}

void Clock::ShiftWallTime(std::chrono::nanoseconds by) {
    wallShiftNs_.fetch_add(by.count());
}

void Clock::SetDurationScale(double scale) {
    // Written as a negated comparison so that NaN, like zero and negative values, falls back to 1.
    if (!(scale > 0.0)) scale = 1.0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    auto real = now - scaleChangedAt_;
    // Banks the machine time that passed under the old scale before switching, so the tick count
    // neither jumps nor runs backwards. With 2 s at scale 1 and then 1 s at scale 0.5, the base
    // becomes 2 s and the second stretch adds 2 s, giving 4000 ms. Applying the new scale to the
    // whole span would give 6000.
    machineBase_ += std::chrono::nanoseconds(static_cast<std::int64_t>(
        static_cast<double>(std::chrono::nanoseconds(real).count()) / scale_.load()));
    scaleChangedAt_ = now;
    scale_.store(scale);
}

// The scale is real time per machine time: at 0.5, a machine wait of 1000 ms takes 500 ms.
// TickCount64 divides by the same scale, so a scaled sleep still shows its full length in ticks.
std::chrono::nanoseconds Clock::RealDuration(std::chrono::nanoseconds machineDuration) const {
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(machineDuration.count()) * scale_.load()));
}

std::uint64_t Clock::TickCount64() const {
    // The base, the moment of change and the scale must be read as one set; SetDurationScale
    // replaces them under this lock.
    std::lock_guard<std::mutex> lock(mutex_);
    auto real = std::chrono::nanoseconds(std::chrono::steady_clock::now() - scaleChangedAt_);
    auto machine = machineBase_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                      static_cast<double>(real.count()) / scale_.load()));
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(machine).count());
}

void Clock::Sleep(std::uint32_t ms) const {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(RealDuration(std::chrono::milliseconds(ms)));
}

// ---- Faults ----------------------------------------------------------------------------------

namespace {
bool ContainsNoCase(std::wstring_view haystack, std::wstring_view needle) {
    // A rule injected without an argument therefore matches every call of its function.
    if (needle.empty()) return true;
    if (needle.size() > haystack.size()) return false;
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        bool match = true;
        for (size_t j = 0; j < needle.size() && match; ++j)
            match = std::towlower(static_cast<wint_t>(haystack[i + j])) ==
                    std::towlower(static_cast<wint_t>(needle[j]));
        if (match) return true;
    }
    return false;
}
}  // namespace

void Faults::Inject(std::string function, std::int64_t error, int count, std::wstring argument) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back(Rule{std::move(function), std::move(argument), error, count});
    UpdateArmed();
}

void Faults::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
    calls_.clear();
    UpdateArmed();
}

void Faults::CountCalls(std::string function) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counting starts from zero again if the function was already being counted.
    calls_[std::move(function)] = 0;
    UpdateArmed();
}

std::optional<std::int64_t> Faults::CheckArmed(std::string_view function, std::wstring_view argument) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only functions named through CountCalls are counted, and a call that is about to receive a
    // fault counts too.
    if (auto counted = calls_.find(function); counted != calls_.end()) ++counted->second;
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        // Rules are tried in the order they were injected and the first match wins, so a later
        // rule for the same call waits until the earlier one is used up.
        if (it->function != function || !ContainsNoCase(argument, it->argument)) continue;
        std::int64_t error = it->error;
        // A rule with count 2 fires twice and is erased on the second hit; kForever is never
        // decremented. The error was copied out beforehand because erasing destroys the rule.
        if (it->remaining != kForever && --it->remaining <= 0) rules_.erase(it);
        UpdateArmed();
        return error;
    }
    return std::nullopt;
}

int Faults::Calls(std::string_view function) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find(function);
    return it == calls_.end() ? 0 : it->second;
}

// ---- Machine ---------------------------------------------------------------------------------

Machine::Machine(std::optional<std::filesystem::path> stateDirectory)
    : stateDirectory_(std::move(stateDirectory)), computerName_(L"VYL-PC") {
    // With a state directory, temporary files live beneath it; otherwise the process id keeps the
    // directories of concurrent processes apart.
    if (stateDirectory_) {
        std::filesystem::create_directories(*stateDirectory_);
        tempDirectory_ = *stateDirectory_ / "temp";
    } else {
        tempDirectory_ =
            std::filesystem::temp_directory_path() / ("vyl-machine-" + std::to_string(::getpid()));
    }
}

Machine::~Machine() {
    // Newest first; a component created while another is being destroyed goes too.
    for (;;) {
        std::pair<std::type_index, std::shared_ptr<void>> last{typeid(void), nullptr};
        {
            std::lock_guard<std::recursive_mutex> lock(componentsMutex_);
            if (order_.empty()) break;
            last = std::move(order_.back());
            order_.pop_back();
        }
        // The reference is dropped with the lock released, and order_ is read afresh on each pass,
        // which is how components added during teardown are found.
        last.second.reset();
        std::lock_guard<std::recursive_mutex> lock(componentsMutex_);
        components_.erase(last.first);
    }
}

std::wstring Machine::ComputerName() const {
    std::lock_guard<std::mutex> lock(infoMutex_);
    return computerName_;
}

void Machine::SetComputerName(std::wstring name) {
    std::lock_guard<std::mutex> lock(infoMutex_);
    computerName_ = std::move(name);
}

std::filesystem::path Machine::TempDirectory() const {
    std::lock_guard<std::mutex> lock(infoMutex_);
    return tempDirectory_;
}

void Machine::SetTempDirectory(std::filesystem::path dir) {
    std::lock_guard<std::mutex> lock(infoMutex_);
    tempDirectory_ = std::move(dir);
}

namespace {
std::mutex g_machineMutex;
std::unique_ptr<Machine> g_machine;
std::atomic<Machine*> g_current{nullptr};

std::optional<std::filesystem::path> StateDirFromEnvironment() {
    const char* dir = std::getenv("VYL_MACHINE");
    // An empty variable counts as unset.
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return std::filesystem::path(dir);
}
}  // namespace

Machine& CurrentMachine() {
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees a fully constructed machine.
    if (Machine* m = g_current.load(std::memory_order_acquire)) return *m;
    std::lock_guard<std::mutex> lock(g_machineMutex);
    if (!g_machine) {
        g_machine = std::make_unique<Machine>(StateDirFromEnvironment());
        g_current.store(g_machine.get(), std::memory_order_release);
    }
    return *g_machine;
}

Machine& ResetMachine(std::optional<std::filesystem::path> stateDirectory) {
    std::lock_guard<std::mutex> lock(g_machineMutex);
    // The old machine's components may still look up the current machine while they shut down.
    g_machine.reset();
    // Cleared only once the old machine is gone. Until then lookups take the lock-free path; a
    // null pointer would send them to g_machineMutex, which this thread already holds. If the
    // construction below throws, the next CurrentMachine call starts anew.
    g_current.store(nullptr, std::memory_order_release);
    g_machine = std::make_unique<Machine>(std::move(stateDirectory));
    g_current.store(g_machine.get(), std::memory_order_release);
    return *g_machine;
}

}  // namespace platform
