/*
 * Backs the COM entry points with creator functions kept in two tables, one shared by the whole
 * process and one held by the current machine. CoCreateInstance checks the calling thread's
 * apartment, consults the fault rules, then asks FindCreator, which prefers the machine's table.
 * Apartment state is a per-thread count plus g_mtaThreads, the shared number of threads in the
 * multithreaded apartment; CoInitializeEx and CoUninitialize keep the two in step.
 */
#include "platform/com.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "platform/guid.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace platform {
namespace {

struct BuiltinClasses {
    std::mutex mutex;
    std::map<CLSID, ClassCreator> creators;
};

// Built on the first call, so registrations from different source files work in whatever order
// their initialisers run.
BuiltinClasses& Builtins() {
    static BuiltinClasses* b = new BuiltinClasses;  // used from static initialisers; never destroyed
    return *b;
}

struct ComState {
    std::mutex mutex;
    std::map<CLSID, ClassCreator> creators;
    std::set<DWORD> securityInitialized;  // per process of the machine (0: the host)
};

// Threads that initialised COM for the multithreaded apartment and have not left it. While there is
// one, every thread that never called CoInitializeEx belongs to the apartment implicitly.
std::atomic<int> g_mtaThreads{0};

struct ThreadApartment {
    int count = 0;
    DWORD mode = 0;
    // A thread that ends without CoUninitialize leaves its apartment all the same.
    ~ThreadApartment() {
        if (count > 0 && mode == COINIT_MULTITHREADED) g_mtaThreads.fetch_sub(1);
    }
};
thread_local ThreadApartment t_apartment;

}  // namespace

// The constant result lets a namespace-scope variable's initialiser make the call. A repeated
// CLSID replaces the earlier creator.
bool RegisterBuiltinClass(const CLSID& clsid, ClassCreator creator) {
    auto& b = Builtins();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.creators[clsid] = std::move(creator);
    return true;
}

void RegisterMachineClass(const CLSID& clsid, ClassCreator creator) {
    auto& s = CurrentMachine().Get<ComState>();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.creators[clsid] = std::move(creator);
}

void UnregisterMachineClass(const CLSID& clsid) {
    auto& s = CurrentMachine().Get<ComState>();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.creators.erase(clsid);
}

bool IsComInitialized() {
    return t_apartment.count > 0 || g_mtaThreads.load() > 0;
}

namespace {
ClassCreator FindCreator(const CLSID& clsid) {
    {
        auto& s = CurrentMachine().Get<ComState>();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.creators.find(clsid);
        // Returned by value, so the creator runs after the lock is released and may itself
        // register or create classes without deadlocking on this mutex.
        if (it != s.creators.end()) return it->second;
    }
    auto& b = Builtins();
    std::lock_guard<std::mutex> lock(b.mutex);
    auto it = b.creators.find(clsid);
    return it == b.creators.end() ? ClassCreator{} : it->second;
}
}  // namespace

}  // namespace platform

HRESULT CoInitializeEx(void*, DWORD coInit) {
    auto& a = platform::t_apartment;
    // Keeps only the bit that selects the apartment; COINIT_MULTITHREADED is 0, so differences in
    // other flags never count as a change of mode.
    DWORD mode = coInit & COINIT_APARTMENTTHREADED;
    if (a.count > 0) {
        // A refused call leaves the count alone and must not be paired with CoUninitialize. Two
        // accepted calls make it 2 and need two.
        if (a.mode != mode) return RPC_E_CHANGED_MODE;
        ++a.count;
        return S_FALSE;
    }
    if (auto err = platform::InjectedFault("CoInitializeEx")) return static_cast<HRESULT>(*err);
    a.count = 1;
    a.mode = mode;
    if (mode == COINIT_MULTITHREADED) platform::g_mtaThreads.fetch_add(1);
    return S_OK;
}

void CoUninitialize() {
    auto& a = platform::t_apartment;
    // Testing for a positive count first makes a surplus call a no-op, and g_mtaThreads drops only
    // on the last matching call.
    if (a.count > 0 && --a.count == 0 && a.mode == COINIT_MULTITHREADED) platform::g_mtaThreads.fetch_sub(1);
}

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
    if (auto err = platform::InjectedFault("CoInitializeSecurity")) return static_cast<HRESULT>(*err);
    auto& s = platform::CurrentMachine().Get<platform::ComState>();
    std::lock_guard<std::mutex> lock(s.mutex);
    // insert reports false when this program has already made the call on this machine. An
    // injected fault returns earlier and does not use up the one attempt.
    if (!s.securityInitialized.insert(platform::process::CurrentProgramId()).second) return RPC_E_TOO_LATE;
    return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!platform::IsComInitialized()) return CO_E_NOTINITIALIZED;
    if (auto err = platform::InjectedFault("CoCreateInstance", platform::GuidToString(clsid)))
        return static_cast<HRESULT>(*err);
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    platform::ClassCreator creator = platform::FindCreator(clsid);
    if (!creator) return REGDB_E_CLASSNOTREG;
    return creator(riid, ppv);
}

void* CoTaskMemAlloc(SIZE_T size) {
    // malloc(0) may return null, which a caller would take for lack of memory.
    return std::malloc(size == 0 ? 1 : size);
}
void CoTaskMemFree(void* p) {
    std::free(p);
}
