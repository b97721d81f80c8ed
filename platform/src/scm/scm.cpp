#include "platform/scm.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "database.h"
#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/strings.h"
#include "platform/wmi.h"

namespace platform::scm {
namespace {

// Counted in wchar_t units and inclusive; CreateServiceW applies it to the display name as well.
constexpr size_t kMaxServiceNameLength = 256;

const GENERIC_MAPPING kManagerMapping{
    STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
    STANDARD_RIGHTS_WRITE | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
    STANDARD_RIGHTS_EXECUTE | SC_MANAGER_CONNECT | SC_MANAGER_LOCK, SC_MANAGER_ALL_ACCESS};
const GENERIC_MAPPING kServiceMapping{STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                          SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS,
                                      STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG,
                                      STANDARD_RIGHTS_EXECUTE | SERVICE_START | SERVICE_STOP |
                                          SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL,
                                      SERVICE_ALL_ACCESS};

// What callers that are neither LocalSystem nor an elevated administrator may hold.
constexpr DWORD kUnprivilegedManagerRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// Leaves out start, stop, pause and change-config, so asking for one of those makes the whole open
// fail for an unprivileged caller.
constexpr DWORD kUnprivilegedServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                             SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                             SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

// One control on its way from a sender to the dispatcher. Both hold it by shared_ptr, so a sender
// that times out can leave while the handler is still using the data.
struct ControlRequest {
    DWORD control = 0;
    DWORD eventType = 0;
    std::vector<unsigned char> data;
    // Together with result, written under the SCM mutex and followed by a notify; a waiting sender
    // reads result only once this is true.
    bool done = false;
    DWORD result = NO_ERROR;
};

// One started instance of a service image.
struct ServiceProcess {
    // Starts at 1000 and grows by 4, so it cannot be mistaken for the 0 that stands for the host.
    DWORD pid = 0;
    std::wstring service;
    // Owns the strings behind the entry point's argv. The first word is also the key under which
    // the image was looked up.
    std::vector<std::wstring> commandLine;
    std::vector<std::wstring> mainArgs;  // ServiceMain's: the service name, then the start arguments
    // Points into the strings of mainArgs and ends with a null pointer, so mainArgs must not
    // change once this is filled.
    std::vector<wchar_t*> mainArgv;
    TokenPtr token;
    // The process token in force before the start; ProcessEnded puts it back, but only if this
    // service's token is still the current one.
    TokenPtr previousToken;

    std::thread thread;       // runs the image's entry point
    std::thread serviceMain;  // started by the dispatcher
    // Serialises the joinable test and the join, since a waiter, a restart and the dispatcher may
    // all want to join the same thread.
    std::mutex joinMutex;

    // Guarded by the SCM mutex.
    bool connected = false;
    bool abandoned = false;  // the start request gave up waiting for it
    // Set by the dispatcher when it cannot run ServiceMain; it ends the wait in StartServiceW,
    // which returns the same code.
    DWORD connectError = NO_ERROR;
    bool serviceMainStarted = false;
    // Ends the dispatcher loop even if the service did not report SERVICE_STOPPED.
    bool serviceMainReturned = false;
    bool dispatcherDone = false;
    bool exited = false;
    int exitCode = 0;
    std::deque<std::shared_ptr<ControlRequest>> controls;
};

// Set on the entry thread and the ServiceMain thread. It is weak so that the marker does not keep
// a process object alive.
thread_local std::weak_ptr<ServiceProcess> t_process;

struct ServiceRuntime {
    SERVICE_STATUS status{
        SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SERVICE_NEVER_STARTED, 0, 0, 0};
    // Collects the accepted SetServiceStatus calls of all runs; a restart does not clear it.
    std::vector<SERVICE_STATUS> reports;
    // Stays set after the process ends, so that its exit code can still be asked for and a restart
    // can join its threads.
    std::shared_ptr<ServiceProcess> process;
    // Kept apart from the state because the SCM also sets SERVICE_STOPPED itself, after a failed
    // start or an aborted process.
    bool stopReported = false;  // the service itself reported SERVICE_STOPPED
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    // Renewed at each start, so a handle kept from an earlier run no longer finds the service.
    std::uintptr_t statusHandle = 0;
};

// The rights are settled when the handle is opened. Later calls check this access mask and not the
// identity of whoever uses the handle.
struct ScHandleData {
    bool manager = false;
    DWORD access = 0;
    std::wstring service;  // as stored in the database
    DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
};

// Handle values are unique for the life of the process, so a stale handle never names a new object.
std::atomic<std::uintptr_t> g_nextHandle{0x5C000};
std::uintptr_t NewHandleValue() {
    return g_nextHandle.fetch_add(8);
}

DWORD CurrentServiceProcessId();

class ScmState {
public:
    // WMI records which service process registers a provider, to drop it when that process ends.
    explicit ScmState(Machine& machine) : machine_(machine) {
        platform::wmi::SetProcessIdSource(CurrentServiceProcessId);
    }
    ~ScmState();

    Machine& machine() { return machine_; }

    // Guards the containers below and the runtime and process state in them. It is not recursive,
    // so code holding it must not call a function here that locks it.
    std::mutex mutex;
    // Shared by all kinds of waiter, so changes are announced with notify_all and each waiter
    // tests its own condition again.
    std::condition_variable cv;
    std::mutex createMutex;  // serialises CreateServiceW's test-and-create
    // Ordered without regard to case, so a name finds its entry however the caller spells it.
    std::map<std::wstring, ServiceRuntime, LessNoCase> services;
    std::unordered_map<std::uintptr_t, ScHandleData> handles;
    // Keyed by the first word of a service's command line, with its quotes already removed.
    std::map<std::wstring, ServiceEntryPoint, LessNoCase> images;
    // Ended processes stay listed until destruction, where their threads are joined if nobody has
    // done so before.
    std::vector<std::shared_ptr<ServiceProcess>> processes;

    // The caller must hold the mutex, and the pointer's contents may be used only while it does.
    // Zero is refused first because it is also the value of a runtime that has no handle yet.
    ServiceRuntime* ByStatusHandle(SERVICE_STATUS_HANDLE h) {
        auto value = reinterpret_cast<std::uintptr_t>(h);
        if (value == 0) return nullptr;
        for (auto& [name, rt] : services)
            if (rt.statusHandle == value) return &rt;
        return nullptr;
    }

    // Timeouts are given in the machine's time; its clock turns them into the real duration a
    // condition variable has to wait.
    std::chrono::nanoseconds Real(DWORD ms) const {
        return machine_.clock().RealDuration(std::chrono::milliseconds(ms));
    }

private:
    Machine& machine_;
};

ScmState& State() {
    return CurrentMachine().Get<ScmState>();
}

// The service process the calling thread belongs to: its own, or, for a thread the process started
// itself (which carries no marker), the one service process running. 0 is the host.
DWORD CurrentServiceProcessId() {
    // A marked thread is answered without locking. Any other thread takes the SCM mutex below, so
    // it must not hold it already.
    if (auto p = t_process.lock()) return p->pid;
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    DWORD found = 0;
    int running = 0;
    for (auto& p : s.processes)
        if (!p->exited) found = p->pid, ++running;
    // With processes 1000 and 1004 both running, an unmarked thread could belong to either, so the
    // answer is 0 and not a guess.
    return running == 1 ? found : 0;
}

// Call it without the SCM mutex, which the joined thread may need in order to finish. A second
// caller waits on joinMutex and then finds the thread no longer joinable; a thread asking to join
// itself is skipped. Callers other than the dispatcher first make sure the process has exited,
// otherwise they could hold joinMutex while the dispatcher needs it to join ServiceMain.
void JoinThread(ServiceProcess& p, std::thread& t) {
    std::lock_guard<std::mutex> lock(p.joinMutex);
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

ScmState::~ScmState() {
    std::vector<std::shared_ptr<ServiceProcess>> running;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& p : processes)
            if (!p->exited) running.push_back(p);
    }
    if (!running.empty()) {
        // Its threads would run on into a destroyed machine.
        std::fprintf(stderr, "machine destroyed while service %ls still runs\n",
                     running.front()->service.c_str());
        std::abort();
    }
    for (auto& p : processes) {
        JoinThread(*p, p->serviceMain);
        JoinThread(*p, p->thread);
    }
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// T is the struct behind a handle type, so FailNull<SC_HANDLE__> yields a null SC_HANDLE.
template <class T>
T* FailNull(DWORD error) {
    SetLastError(error);
    return nullptr;
}

// Lets a test-configured fault make a call fail with a chosen last error. Callers ask before they
// change any state, and those that pass a stored service name must resolve the handle first.
bool Faulted(const char* function, std::wstring_view argument = {}) {
    if (auto err = InjectedFault(function, argument)) {
        SetLastError(static_cast<DWORD>(*err));
        return true;
    }
    return false;
}

// Looks at the effective token at the moment of the call, so impersonation counts. A caller
// without a token is treated as unprivileged.
bool CallerIsPrivileged() {
    TokenPtr token = EffectiveToken();
    if (!token) return false;
    return token->user == Sid::WellKnown(WinLocalSystemSid) ||
           token->HasSid(Sid::WellKnown(WinBuiltinAdministratorsSid));
}

// Maps and checks requested rights; MAXIMUM_ALLOWED gives everything the caller may hold.
bool GrantAccess(DWORD desired, const GENERIC_MAPPING& mapping, DWORD all, DWORD unprivileged,
                 DWORD* granted) {
    bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    desired &= ~MAXIMUM_ALLOWED;
    MapGenericMask(&desired, &mapping);
    DWORD allowed = CallerIsPrivileged() ? all : unprivileged;
    if ((desired & ~allowed) != 0) return false;
    *granted = maximum ? allowed : desired;
    return true;
}

DWORD RequiredAcceptance(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return SERVICE_ACCEPT_STOP;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return SERVICE_ACCEPT_PAUSE_CONTINUE;
        case SERVICE_CONTROL_SHUTDOWN:
            return SERVICE_ACCEPT_SHUTDOWN;
        case SERVICE_CONTROL_PARAMCHANGE:
            return SERVICE_ACCEPT_PARAMCHANGE;
        case SERVICE_CONTROL_NETBINDADD:
        case SERVICE_CONTROL_NETBINDREMOVE:
        case SERVICE_CONTROL_NETBINDENABLE:
        case SERVICE_CONTROL_NETBINDDISABLE:
            return SERVICE_ACCEPT_NETBINDCHANGE;
        case SERVICE_CONTROL_HARDWAREPROFILECHANGE:
            return SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
        case SERVICE_CONTROL_POWEREVENT:
            return SERVICE_ACCEPT_POWEREVENT;
        case SERVICE_CONTROL_SESSIONCHANGE:
            return SERVICE_ACCEPT_SESSIONCHANGE;
        case SERVICE_CONTROL_PRESHUTDOWN:
            return SERVICE_ACCEPT_PRESHUTDOWN;
        default:
            return 0;  // interrogate, device events, user-defined controls
    }
}

// True while a dispatcher is there to take controls. Call it with the SCM mutex held, as the
// answer can change once that is released.
bool IsLive(const ServiceRuntime& rt) {
    return rt.process && rt.process->connected && !rt.process->dispatcherDone &&
           rt.status.dwCurrentState != SERVICE_STOPPED;
}

// Queues a control for the service's dispatcher; with `wait`, waits for the handler's result.
DWORD Deliver(ScmState& s, std::unique_lock<std::mutex>& lock, ServiceRuntime& rt, DWORD control,
              DWORD eventType, std::vector<unsigned char> data, bool wait) {
    if (!IsLive(rt)) return ERROR_SERVICE_NOT_ACTIVE;
    auto request = std::make_shared<ControlRequest>();
    request->control = control;
    request->eventType = eventType;
    request->data = std::move(data);
    rt.process->controls.push_back(request);
    s.cv.notify_all();
    if (!wait) return NO_ERROR;
    if (!s.cv.wait_for(lock, s.Real(kRequestTimeoutMs), [&] { return request->done; }))
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    return request->result;
}

// Called with the SCM mutex held when no dispatcher will serve the queue any more, so waiting
// senders get an answer at once and not after their timeout. A request already handed to the
// handler has left the queue and is not affected.
void FailQueuedControls(ScmState& s, ServiceProcess& p) {
    for (auto& request : p.controls) {
        request->done = true;
        request->result = ERROR_SERVICE_NOT_ACTIVE;
    }
    p.controls.clear();
    s.cv.notify_all();
}

// The process's main thread returned (or threw): the SCM notices the process is gone.
void ProcessEnded(ScmState& s, const std::shared_ptr<ServiceProcess>& p, int exitCode) {
    // Other components are reached only outside the SCM's lock: a machine being destroyed holds
    // its component lock while it destroys the SCM.
    if (p->token && ProcessToken() == p->token) SetProcessToken(p->previousToken);
    platform::wmi::DropProviderRegistrations(p->pid);
    std::lock_guard<std::mutex> lock(s.mutex);
    p->exited = true;
    p->exitCode = exitCode;
    auto it = s.services.find(p->service);
    if (it != s.services.end() && it->second.process == p &&
        it->second.status.dwCurrentState != SERVICE_STOPPED) {
        SERVICE_STATUS& st = it->second.status;
        st.dwCurrentState = SERVICE_STOPPED;
        st.dwControlsAccepted = 0;
        st.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        st.dwCheckPoint = 0;
        st.dwWaitHint = 0;
    }
    FailQueuedControls(s, *p);
    s.cv.notify_all();
}

// The pointer leads into the map, so use it only while holding the SCM mutex; another thread may
// close the handle afterwards.
ScHandleData* FindHandle(ScmState& s, SC_HANDLE h) {
    auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(h));
    return it == s.handles.end() ? nullptr : &it->second;
}

// Needs the SCM mutex. The insertion cannot meet an existing key, since handle values are not
// reused.
SC_HANDLE AddHandle(ScmState& s, ScHandleData data) {
    std::uintptr_t value = NewHandleValue();
    s.handles.emplace(value, std::move(data));
    return reinterpret_cast<SC_HANDLE>(value);
}

// The service handle's data (copied), or nullopt with the last error set.
std::optional<ScHandleData> ServiceHandle(SC_HANDLE h, DWORD requiredAccess) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    ScHandleData* d = FindHandle(s, h);
    if (d == nullptr || d->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    // Every requested bit must have been granted at opening; having one of several is not enough.
    if ((d->access & requiredAccess) != requiredAccess) {
        SetLastError(ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    // Copying lets the caller release the lock for registry work or waiting, and closing the
    // handle meanwhile does not disturb the call.
    return *d;
}

bool IsLocalSystemAccount(LPCWSTR account) {
    if (account == nullptr) return true;
    std::wstring_view a(account);
    return EqualsNoCase(a, L"LocalSystem") || EqualsNoCase(a, L".\\LocalSystem") ||
           EqualsNoCase(a, L"NT AUTHORITY\\SYSTEM");
}

// A name of 256 characters passes and one of 257 does not. The name becomes a registry key, where
// a backslash would begin a subkey; a forward slash is refused too.
bool ValidServiceName(LPCWSTR name) {
    if (name == nullptr || *name == L'\0') return false;
    std::wstring_view n(name);
    return n.size() <= kMaxServiceNameLength && n.find_first_of(L"/\\") == std::wstring_view::npos;
}

// Reads strings laid end to end and closed by an empty one: "AB\0C\0\0" gives AB, steps 2 + 1
// characters on to C, then stops at the empty string. Null gives an empty list, and the final
// empty string must be there or reading runs past the buffer.
std::vector<std::wstring> ParseMultiString(const wchar_t* p) {
    std::vector<std::wstring> out;
    while (p != nullptr && *p != L'\0') {
        std::wstring item(p);
        p += item.size() + 1;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

void RegisterServiceImage(std::wstring imagePath, ServiceEntryPoint entry) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Registering a path again, in any case, replaces the entry for later starts; a process
    // already running uses its own copy.
    s.images[std::move(imagePath)] = std::move(entry);
}

std::vector<SERVICE_STATUS> StatusReports(std::wstring_view serviceName) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.services.find(serviceName);
    // Returns a copy of what the service reported itself. States set by the SCM, such as the first
    // SERVICE_START_PENDING, are not among them.
    return it == s.services.end() ? std::vector<SERVICE_STATUS>{} : it->second.reports;
}

bool WaitForServiceState(std::wstring_view serviceName, DWORD state, DWORD timeoutMs) {
    auto& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.cv.wait_for(lock, s.Real(timeoutMs), [&] {
        // Looked up again at each wake-up because the first start may add the entry during the
        // wait. A service that was not started yet has none, so waiting for SERVICE_STOPPED then
        // times out. A state that comes and goes between two checks can be missed.
        auto it = s.services.find(serviceName);
        return it != s.services.end() && it->second.status.dwCurrentState == state;
    });
}

std::optional<int> WaitForServiceProcessExit(std::wstring_view serviceName, DWORD timeoutMs) {
    auto& s = State();
    std::shared_ptr<ServiceProcess> p;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        auto it = s.services.find(serviceName);
        if (it == s.services.end() || !it->second.process) return std::nullopt;
        // Pins this run, so a restart during the wait does not change which process is waited for.
        p = it->second.process;
        if (!s.cv.wait_for(lock, s.Real(timeoutMs), [&] { return p->exited; })) return std::nullopt;
    }
    // Joined outside the lock, so that both threads have truly finished when the exit code is
    // returned.
    JoinThread(*p, p->serviceMain);
    JoinThread(*p, p->thread);
    return p->exitCode;
}

DWORD SendControl(std::wstring_view serviceName, DWORD control, DWORD eventType,
                  std::vector<unsigned char> eventData) {
    auto& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto it = s.services.find(serviceName);
    if (it == s.services.end() || !IsLive(it->second)) return ERROR_SERVICE_NOT_ACTIVE;
    DWORD needed = RequiredAcceptance(control);
    if (needed != 0 && (it->second.status.dwControlsAccepted & needed) == 0)
        return ERROR_INVALID_SERVICE_CONTROL;
    return Deliver(s, lock, it->second, control, eventType, std::move(eventData), true);
}

bool PostControl(SERVICE_STATUS_HANDLE handle, DWORD control, DWORD eventType,
                 std::vector<unsigned char> eventData) {
    auto& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    ServiceRuntime* rt = s.ByStatusHandle(handle);
    if (rt == nullptr) return false;
    return Deliver(s, lock, *rt, control, eventType, std::move(eventData), false) == NO_ERROR;
}

bool IsValidStatusHandle(SERVICE_STATUS_HANDLE handle) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A handle stays valid after the service has stopped, until the next start gives it a new one.
    return s.ByStatusHandle(handle) != nullptr;
}

}  // namespace platform::scm

using namespace platform::scm;
using platform::EqualsNoCase;

// ---- Service database -------------------------------------------------------------------------

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    if (Faulted("OpenSCManagerW")) return nullptr;
    if (machineName != nullptr && *machineName != L'\0') {
        std::wstring_view m(machineName);
        while (!m.empty() && m.front() == L'\\') m.remove_prefix(1);
        if (!EqualsNoCase(m, platform::CurrentMachine().ComputerName()))
            return FailNull<SC_HANDLE__>(RPC_S_SERVER_UNAVAILABLE);
    }
    if (databaseName != nullptr && !EqualsNoCase(databaseName, SERVICES_ACTIVE_DATABASEW))
        return FailNull<SC_HANDLE__>(ERROR_DATABASE_DOES_NOT_EXIST);
    DWORD granted = 0;
    if (!GrantAccess(desiredAccess | SC_MANAGER_CONNECT, kManagerMapping, SC_MANAGER_ALL_ACCESS,
                     kUnprivilegedManagerRights, &granted))
        return FailNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return AddHandle(s, ScHandleData{true, granted, {}, 0});
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR /*dependencies*/,
                         LPCWSTR serviceStartName, LPCWSTR /*password*/) {
    if (Faulted("CreateServiceW", serviceName ? serviceName : L"")) return nullptr;
    auto& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ScHandleData* m = FindHandle(s, manager);
        if (m == nullptr || !m->manager) return FailNull<SC_HANDLE__>(ERROR_INVALID_HANDLE);
        if ((m->access & SC_MANAGER_CREATE_SERVICE) == 0) return FailNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
    }
    if (!ValidServiceName(serviceName)) return FailNull<SC_HANDLE__>(ERROR_INVALID_NAME);
    std::wstring display = (displayName != nullptr && *displayName != L'\0') ? displayName : serviceName;
    if (display.size() > kMaxServiceNameLength) return FailNull<SC_HANDLE__>(ERROR_INVALID_NAME);
    DWORD baseType = serviceType & ~0x100u;  // SERVICE_INTERACTIVE_PROCESS
    if (baseType != SERVICE_WIN32_OWN_PROCESS && baseType != SERVICE_WIN32_SHARE_PROCESS)
        return FailNull<SC_HANDLE__>(ERROR_INVALID_PARAMETER);
    if (startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED ||
        errorControl > SERVICE_ERROR_CRITICAL)
        return FailNull<SC_HANDLE__>(ERROR_INVALID_PARAMETER);
    if (binaryPathName == nullptr || *binaryPathName == L'\0')
        return FailNull<SC_HANDLE__>(ERROR_INVALID_PARAMETER);
    if (tagId != nullptr && (loadOrderGroup == nullptr || *loadOrderGroup == L'\0'))
        return FailNull<SC_HANDLE__>(ERROR_INVALID_PARAMETER);
    if (!IsLocalSystemAccount(serviceStartName)) return FailNull<SC_HANDLE__>(ERROR_INVALID_SERVICE_ACCOUNT);
    DWORD granted = 0;
    if (!GrantAccess(desiredAccess, kServiceMapping, SERVICE_ALL_ACCESS, kUnprivilegedServiceRights,
                     &granted))
        return FailNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);

    ServiceConfig config;
    config.name = serviceName;
    config.displayName = display;
    config.type = serviceType;
    config.start = startType;
    config.errorControl = errorControl;
    config.imagePath = binaryPathName;
    config.objectName = L"LocalSystem";
    {
        std::lock_guard<std::mutex> createLock(s.createMutex);
        if (DWORD err = db::Create(config); err != ERROR_SUCCESS) return FailNull<SC_HANDLE__>(err);
    }
    if (tagId != nullptr) *tagId = 0;
    std::lock_guard<std::mutex> lock(s.mutex);
    return AddHandle(s, ScHandleData{false, granted, config.name, serviceType});
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    if (Faulted("OpenServiceW", serviceName ? serviceName : L"")) return nullptr;
    auto& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ScHandleData* m = FindHandle(s, manager);
        if (m == nullptr || !m->manager) return FailNull<SC_HANDLE__>(ERROR_INVALID_HANDLE);
    }
    if (!ValidServiceName(serviceName)) return FailNull<SC_HANDLE__>(ERROR_INVALID_NAME);
    auto config = db::Read(serviceName);
    if (!config) return FailNull<SC_HANDLE__>(ERROR_SERVICE_DOES_NOT_EXIST);
    DWORD granted = 0;
    if (!GrantAccess(desiredAccess, kServiceMapping, SERVICE_ALL_ACCESS, kUnprivilegedServiceRights,
                     &granted))
        return FailNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(s.mutex);
    return AddHandle(s, ScHandleData{false, granted, config->name, config->type});
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (Faulted("CloseServiceHandle")) return FALSE;
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Removes only the handle; a running service goes on. Since values are not reused, closing
    // twice fails and cannot close someone else's handle.
    if (s.handles.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
    auto handle = ServiceHandle(service, SERVICE_CHANGE_CONFIG);
    if (!handle) return FALSE;
    if (Faulted("ChangeServiceConfig2W", handle->service)) return FALSE;
    if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    DWORD err = ERROR_SUCCESS;
    switch (infoLevel) {
        case SERVICE_CONFIG_DESCRIPTION: {
            auto* d = static_cast<SERVICE_DESCRIPTIONW*>(info);
            if (d->lpDescription == nullptr) return TRUE;  // no change
            err = db::SetDescription(handle->service, d->lpDescription);
            break;
        }
        case SERVICE_CONFIG_SERVICE_SID_INFO: {
            DWORD type = static_cast<SERVICE_SID_INFO*>(info)->dwServiceSidType;
            if (type != SERVICE_SID_TYPE_NONE && type != SERVICE_SID_TYPE_UNRESTRICTED &&
                type != SERVICE_SID_TYPE_RESTRICTED)
                return Fail(ERROR_INVALID_PARAMETER);
            err = db::SetSidType(handle->service, type);
            break;
        }
        case SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO: {
            auto* p = static_cast<SERVICE_REQUIRED_PRIVILEGES_INFOW*>(info);
            if (p->pmszRequiredPrivileges == nullptr) return Fail(ERROR_INVALID_PARAMETER);
            auto names = ParseMultiString(p->pmszRequiredPrivileges);
            for (const auto& name : names) {
                LUID luid{};
                if (!LookupPrivilegeValueW(nullptr, name.c_str(), &luid))
                    return Fail(ERROR_NO_SUCH_PRIVILEGE);
            }
            err = db::SetRequiredPrivileges(handle->service, names);
            break;
        }
        default:
            return Fail(ERROR_INVALID_LEVEL);
    }
    if (err != ERROR_SUCCESS) return Fail(err);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    auto handle = ServiceHandle(service, SERVICE_QUERY_STATUS);
    if (!handle) return FALSE;
    if (Faulted("QueryServiceStatus", handle->service)) return FALSE;
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.services.find(handle->service);
    if (it == s.services.end()) {
        *status =
            SERVICE_STATUS{handle->serviceType, SERVICE_STOPPED, 0, ERROR_SERVICE_NEVER_STARTED, 0, 0, 0};
    } else {
        *status = it->second.status;
    }
    return TRUE;
}

// ---- Starting and controlling -----------------------------------------------------------------

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
    auto handle = ServiceHandle(service, SERVICE_START);
    if (!handle) return FALSE;
    if (Faulted("StartServiceW", handle->service)) return FALSE;
    if (argc > 0 && argv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto config = db::Read(handle->service);
    if (!config) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (config->start == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);

    auto commandLine = platform::process::SplitCommandLine(config->imagePath);
    if (commandLine.empty()) return Fail(ERROR_FILE_NOT_FOUND);

    platform::TokenPtr token = platform::MakeServiceToken(
        config->name, config->sidType != SERVICE_SID_TYPE_NONE, config->requiredPrivileges);
    platform::TokenPtr previousToken = platform::ProcessToken();

    auto& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    ServiceEntryPoint entry;
    if (auto image = s.images.find(commandLine.front()); image != s.images.end()) {
        entry = image->second;
    } else {
        // A program image installed on the machine; its table is not reached under the SCM's lock.
        lock.unlock();
        entry = platform::process::FindProgramImage(commandLine.front());
        lock.lock();
        if (!entry) return Fail(ERROR_FILE_NOT_FOUND);
    }

    ServiceRuntime& rt = s.services[config->name];
    if (rt.status.dwCurrentState != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    if (std::shared_ptr<ServiceProcess> old = rt.process) {
        // Stopped, but its process may still be on its way out.
        if (!s.cv.wait_for(lock, s.Real(kRequestTimeoutMs), [&] { return old->exited; }))
            return Fail(ERROR_SERVICE_ALREADY_RUNNING);
        lock.unlock();
        JoinThread(*old, old->serviceMain);
        JoinThread(*old, old->thread);
        lock.lock();
        if (rt.process != old || rt.status.dwCurrentState != SERVICE_STOPPED)
            return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    }

    auto p = std::make_shared<ServiceProcess>();
    p->service = config->name;
    p->commandLine = std::move(commandLine);
    p->mainArgs.push_back(config->name);
    for (DWORD i = 0; i < argc; ++i) p->mainArgs.emplace_back(argv[i] ? argv[i] : L"");
    for (auto& a : p->mainArgs) p->mainArgv.push_back(a.data());
    p->mainArgv.push_back(nullptr);
    p->token = token;
    p->previousToken = previousToken;
    p->pid = platform::process::NewProcessId();

    rt.process = p;
    rt.stopReported = false;
    rt.handler = nullptr;
    rt.context = nullptr;
    rt.statusHandle = NewHandleValue();
    rt.status = SERVICE_STATUS{config->type, SERVICE_START_PENDING, 0, NO_ERROR, 0, 0, 2000};
    s.processes.push_back(p);

    try {
        p->thread = std::thread([&s, p, entry] {
            t_process = p;
            platform::process::ProgramScope program(p->pid, p->commandLine.front());
            // The machine's process token is the service's while its process runs.
            platform::SetProcessToken(p->token);
            std::vector<wchar_t*> args;
            for (auto& a : p->commandLine) args.push_back(a.data());
            args.push_back(nullptr);
            int code = -1;
            try {
                code = entry(static_cast<int>(p->commandLine.size()), args.data());
            } catch (...) {
                code = -1;  // an exception ends the process as a crash would
            }
            ProcessEnded(s, p, code);
        });
    } catch (const std::system_error&) {
        p->exited = true;
        rt.status = SERVICE_STATUS{config->type, SERVICE_STOPPED, 0, ERROR_SERVICE_NO_THREAD, 0, 0, 0};
        return Fail(ERROR_SERVICE_NO_THREAD);
    }

    bool settled = s.cv.wait_for(lock, s.Real(kRequestTimeoutMs), [&] {
        return p->serviceMainStarted || p->connectError != NO_ERROR || p->exited;
    });
    if (settled && p->serviceMainStarted) return TRUE;
    DWORD error = !settled                      ? ERROR_SERVICE_REQUEST_TIMEOUT
                  : p->connectError != NO_ERROR ? p->connectError
                                                : ERROR_PROCESS_ABORTED;
    p->abandoned = true;
    if (rt.process == p && rt.status.dwCurrentState != SERVICE_STOPPED)
        rt.status = SERVICE_STATUS{config->type, SERVICE_STOPPED, 0, error, 0, 0, 0};
    return Fail(error);
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    DWORD needed = 0;
    switch (control) {
        case SERVICE_CONTROL_STOP:
            needed = SERVICE_STOP;
            break;
        case SERVICE_CONTROL_INTERROGATE:
            needed = SERVICE_INTERROGATE;
            break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_PARAMCHANGE:
        case SERVICE_CONTROL_NETBINDADD:
        case SERVICE_CONTROL_NETBINDREMOVE:
        case SERVICE_CONTROL_NETBINDENABLE:
        case SERVICE_CONTROL_NETBINDDISABLE:
            needed = SERVICE_PAUSE_CONTINUE;
            break;
        default:
            if (control >= 128 && control <= 255) {
                needed = SERVICE_USER_DEFINED_CONTROL;
                break;
            }
            return Fail(ERROR_INVALID_PARAMETER);  // only the system sends the others
    }
    auto handle = ServiceHandle(service, needed);
    if (!handle) return FALSE;
    if (Faulted("ControlService", handle->service)) return FALSE;
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);

    auto& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto it = s.services.find(handle->service);
    auto report = [&](DWORD error) {
        *status = it->second.status;
        return error == NO_ERROR ? TRUE : Fail(error);
    };
    if (it == s.services.end() || !IsLive(it->second)) {
        if (it == s.services.end())
            *status =
                SERVICE_STATUS{handle->serviceType, SERVICE_STOPPED, 0, ERROR_SERVICE_NEVER_STARTED, 0, 0, 0};
        else
            *status = it->second.status;
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    DWORD state = it->second.status.dwCurrentState;
    if (control != SERVICE_CONTROL_INTERROGATE &&
        (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING))
        return report(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    DWORD accept = RequiredAcceptance(control);
    if (accept != 0 && (it->second.status.dwControlsAccepted & accept) == 0)
        return report(ERROR_INVALID_SERVICE_CONTROL);
    DWORD result = Deliver(s, lock, it->second, control, 0, {}, true);
    if (result == ERROR_SERVICE_REQUEST_TIMEOUT) return Fail(result);
    return report(result);
}

// ---- The service process's side ---------------------------------------------------------------

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    if (Faulted("StartServiceCtrlDispatcherW")) return FALSE;
    if (table == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<ServiceProcess> p = t_process.lock();
    if (!p) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

    auto& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (p->connected || p->dispatcherDone) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    if (p->abandoned) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    LPSERVICE_MAIN_FUNCTIONW serviceMain = nullptr;
    for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName != nullptr; ++e) {
        if (EqualsNoCase(e->lpServiceName, p->service)) {
            serviceMain = e->lpServiceProc;
            break;
        }
    }
    if (serviceMain == nullptr) {
        p->connectError = ERROR_SERVICE_NOT_IN_EXE;
        s.cv.notify_all();
        return Fail(ERROR_SERVICE_NOT_IN_EXE);
    }
    auto it = s.services.find(p->service);
    if (it == s.services.end() || it->second.process != p)
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    ServiceRuntime& rt = it->second;

    try {
        p->serviceMain = std::thread([&s, p, serviceMain] {
            t_process = p;
            platform::process::ProgramScope program(p->pid, p->commandLine.front());
            serviceMain(static_cast<DWORD>(p->mainArgs.size()), p->mainArgv.data());
            std::lock_guard<std::mutex> l(s.mutex);
            p->serviceMainReturned = true;
            s.cv.notify_all();
        });
    } catch (const std::system_error&) {
        p->connectError = ERROR_SERVICE_NO_THREAD;
        s.cv.notify_all();
        return Fail(ERROR_SERVICE_NO_THREAD);
    }
    p->connected = true;
    p->serviceMainStarted = true;
    s.cv.notify_all();

    for (;;) {
        if (!p->controls.empty()) {
            std::shared_ptr<ControlRequest> request = p->controls.front();
            p->controls.pop_front();
            LPHANDLER_FUNCTION_EX handler = rt.handler;
            void* context = rt.context;
            DWORD result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            if (handler != nullptr) {
                lock.unlock();
                result = handler(request->control, request->eventType,
                                 request->data.empty() ? nullptr : request->data.data(), context);
                lock.lock();
            }
            request->done = true;
            request->result = result;
            s.cv.notify_all();
            continue;
        }
        if (rt.process != p || rt.stopReported || p->serviceMainReturned) break;
        s.cv.wait(lock);
    }
    p->dispatcherDone = true;
    FailQueuedControls(s, *p);
    lock.unlock();
    JoinThread(*p, p->serviceMain);
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
    if (Faulted("RegisterServiceCtrlHandlerExW", serviceName ? serviceName : L"")) return nullptr;
    if (serviceName == nullptr || handler == nullptr)
        return FailNull<SERVICE_STATUS_HANDLE__>(ERROR_INVALID_PARAMETER);
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.services.find(std::wstring_view(serviceName));
    if (it == s.services.end() || !it->second.process || !it->second.process->connected ||
        it->second.process->dispatcherDone)
        return FailNull<SERVICE_STATUS_HANDLE__>(ERROR_SERVICE_NOT_IN_EXE);
    it->second.handler = handler;
    it->second.context = context;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(it->second.statusHandle);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    if (Faulted("SetServiceStatus")) return FALSE;
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    ServiceRuntime* rt = s.ByStatusHandle(handle);
    if (rt == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Accepts states 1 to 7. A refused report changes nothing and is not added to the reports.
    if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
        return Fail(ERROR_INVALID_DATA);
    // Once stopped, the service can only repeat that it stopped.
    if (rt->stopReported && status->dwCurrentState != SERVICE_STOPPED) return Fail(ERROR_INVALID_HANDLE);
    rt->reports.push_back(*status);
    rt->status = *status;
    if (status->dwCurrentState == SERVICE_STOPPED) rt->stopReported = true;
    // Wakes the dispatcher, which leaves its loop after a stop, and the callers waiting for a
    // state.
    s.cv.notify_all();
    return TRUE;
}
