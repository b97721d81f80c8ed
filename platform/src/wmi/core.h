// The state of a machine's WMI core: namespaces and their classes and stored instances, provider
// registrations, event subscriptions, asynchronous calls and the core's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "object.h"
#include "path.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/wmi.h"
#include "pool.h"

namespace platform::wmi {

class Core;
using CorePtr = std::shared_ptr<Core>;

// Who makes a call: the token the client connected with and the impersonation level of its proxy.
struct Identity {
    TokenPtr token;
    DWORD impersonationLevel = RPC_C_IMP_LEVEL_IDENTIFY;
};

struct Namespace {
    std::wstring name;                                                           // as created, e.g. root\wmi
    std::map<std::wstring, ClassPtr> classes;                                    // by folded name
    std::map<std::wstring, std::vector<std::shared_ptr<ObjectData>>> instances;  // stored, by folded class
};

// Where the results of one call go: a client sink (through its strand) or a waiting caller.
class CallTarget {
public:
    virtual ~CallTarget() = default;
    virtual void Deliver(std::vector<std::shared_ptr<ObjectData>> objects) = 0;
    virtual void Complete(HRESULT hr, std::wstring text) = 0;
};
using CallTargetPtr = std::shared_ptr<CallTarget>;

struct CallState;

// One decoupled provider registration.
struct Registration {
    enum class Init { None, Running, Ready, Failed };

    std::uint64_t id = 0;
    std::wstring nspace;  // folded
    std::wstring nspaceName;
    std::wstring provider;  // as registered
    DWORD processId = 0;
    std::shared_ptr<Strand> control;  // ProvideEvents, NewQuery and CancelQuery, in order
    std::atomic<bool> dropped{false};

    std::mutex mutex;  // guards the fields below
    std::condition_variable initDone;
    ComPtr<IUnknown> object;
    ComPtr<IWbemServices> services;
    Init init = Init::None;
    HRESULT initStatus = S_OK;
    bool eventsProvided = false;
    ComPtr<IWbemObjectSink> eventSink;
    std::set<std::shared_ptr<CallState>> inflight;  // provider calls under way
};
using RegistrationPtr = std::shared_ptr<Registration>;

// An event subscription (ExecNotificationQueryAsync).
struct Subscription {
    ULONG id = 0;
    std::wstring nspace;  // folded
    std::wstring text;
    wql::Query query;
    ClassPtr eventClass;
    ComPtr<IWbemObjectSink> sink;
    std::shared_ptr<Strand> strand;
    Identity client;
    std::atomic<bool> cancelled{false};
    std::set<std::uint64_t> informed;  // registrations that got NewQuery; guarded by the core mutex
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

// An asynchronous call under way with a client sink, until its final status.
struct AsyncCall {
    std::uint64_t id = 0;
    ComPtr<IWbemObjectSink> sink;
    std::shared_ptr<Strand> strand;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> completed{false};
};
using AsyncCallPtr = std::shared_ptr<AsyncCall>;

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(Machine& machine);
    ~Core();

    // ---- repository
    std::shared_ptr<Namespace> FindNamespace(std::wstring_view name);
    bool NamespaceExists(std::wstring_view name) { return FindNamespace(name) != nullptr; }
    // Creates the namespace and its parents (each with the system classes).
    std::shared_ptr<Namespace> CreateNamespace(std::wstring_view name);
    ClassPtr FindClass(std::wstring_view nspace, std::wstring_view className);
    std::vector<ClassPtr> Classes(std::wstring_view nspace);
    // Stores compiled classes; the namespaces are created as needed.
    void CommitClasses(const std::vector<ClassPtr>& classes);
    std::wstring ServerName();
    std::shared_ptr<ObjectData> NewClassObjectData(const ClassPtr& cls) {
        return ObjectData::ClassObject(cls, ServerName());
    }

    // Stored instances of classes without a provider.
    HRESULT PutStored(const std::wstring& nspace, std::shared_ptr<ObjectData> instance, LONG flags);
    HRESULT GetStored(const std::wstring& nspace, const ObjectPath& path, const ClassPtr& cls,
                      std::shared_ptr<ObjectData>& out);
    HRESULT DeleteStored(const std::wstring& nspace, const ObjectPath& path, const ClassPtr& cls);
    std::vector<std::shared_ptr<ObjectData>> EnumStored(const std::wstring& nspace, const ClassPtr& cls);

    // ---- threads
    Pool& pool() { return pool_; }
    std::shared_ptr<Strand> StrandFor(IWbemObjectSink* sink);
    bool ShuttingDown() const { return shutdown_.load(); }
    // Real time that a wait of machine time takes.
    std::chrono::nanoseconds Real(std::chrono::milliseconds machineTime);
    void Shutdown();

    // ---- client calls. Every call reports through its target, on a core thread.
    void GetObject(const Identity& who, const std::wstring& nspace, const ObjectPath& path,
                   CallTargetPtr target);
    void EnumInstances(const Identity& who, const std::wstring& nspace, const ClassPtr& cls,
                       CallTargetPtr target);
    void Query(const Identity& who, const std::wstring& nspace, const std::wstring& text,
               std::shared_ptr<const wql::Query> query, const ClassPtr& cls, CallTargetPtr target);
    void PutInstance(const Identity& who, const std::wstring& nspace, std::shared_ptr<ObjectData> instance,
                     LONG flags, CallTargetPtr target);
    void DeleteInstance(const Identity& who, const std::wstring& nspace, const ObjectPath& path,
                        const ClassPtr& cls, CallTargetPtr target);
    void ExecMethod(const Identity& who, const std::wstring& nspace, const ObjectPath& path,
                    const ClassPtr& cls, const std::wstring& method, std::shared_ptr<ObjectData> inParams,
                    CallTargetPtr target);

    // Async calls with a client sink, so that CancelAsyncCall finds them.
    AsyncCallPtr BeginAsyncCall(IWbemObjectSink* sink);
    void EndAsyncCall(std::uint64_t id);
    // A target that forwards to an async call's sink.
    CallTargetPtr SinkTarget(AsyncCallPtr call);

    // ---- events
    HRESULT Subscribe(const Identity& who, const std::wstring& nspace, const std::wstring& text,
                      IWbemObjectSink* sink);
    HRESULT Cancel(IWbemObjectSink* sink);  // subscriptions and async calls of the sink
    // An event raised by a provider of the namespace.
    void RaiseEvents(const std::wstring& nspace, const std::vector<std::shared_ptr<ObjectData>>& events);
    bool HasSubscribers(const std::wstring& nspace, const std::wstring& provider);

    // ---- providers
    HRESULT Register(const std::wstring& nspace, const std::wstring& provider, IUnknown* object,
                     DWORD processId, std::uint64_t& id);
    HRESULT Unregister(std::uint64_t id);
    void DropProcess(DWORD processId);
    bool IsRegistered(std::wstring_view nspace, std::wstring_view provider);
    void SetProcessIdSource(std::function<DWORD()> source);
    DWORD CurrentProcessId();

private:
    friend struct Registration;
    RegistrationPtr FindRegistration(const std::wstring& nspace, const std::wstring& provider);
    void Drop(const RegistrationPtr& reg);
    // Runs a call into a provider on a core thread with the client's identity; `call` gets the
    // provider's IWbemServices and the response sink and returns the provider's HRESULT.
    void CallProvider(const Identity& who, const std::wstring& nspace, const ClassPtr& cls,
                      CallTargetPtr target, std::function<HRESULT(IWbemServices*, IWbemObjectSink*)> call,
                      std::function<bool(const ObjectData&)> filter = nullptr, bool oneObject = false,
                      std::function<void()> onNotCapable = nullptr);
    HRESULT EnsureInitialized(const RegistrationPtr& reg);
    // Registrations whose provider serves the subscription's event class or a class derived from it.
    std::vector<RegistrationPtr> ProvidersFor(const Subscription& sub);
    std::vector<std::shared_ptr<Strand>> InformProviders(const SubscriptionPtr& sub);
    void InformRegistration(const RegistrationPtr& reg);
    void TellProvider(const RegistrationPtr& reg, const SubscriptionPtr& sub);

    friend class EnumState;
    friend struct CallState;

    Machine* machine_;
    Pool pool_;
    std::mutex mutex_;
    std::atomic<bool> shutdown_{false};
    std::map<std::wstring, std::shared_ptr<Namespace>> namespaces_;  // by folded name
    std::map<std::uint64_t, RegistrationPtr> registrations_;
    std::map<ULONG, SubscriptionPtr> subscriptions_;
    std::map<std::uint64_t, AsyncCallPtr> calls_;
    std::map<IWbemObjectSink*, std::weak_ptr<Strand>> strands_;
    std::uint64_t nextId_ = 1;
    ULONG nextQueryId_ = 1;
    std::function<DWORD()> processIdSource_;
};

// The machine component that owns the core.
class WmiComponent {
public:
    explicit WmiComponent(Machine& machine) : core_(std::make_shared<Core>(machine)) {}
    ~WmiComponent() { core_->Shutdown(); }
    const CorePtr& core() const { return core_; }

private:
    CorePtr core_;
};

inline CorePtr CurrentCore() {
    return CurrentMachine().Get<WmiComponent>().core();
}

// Namespace names: "root\wmi" style, separators unified; empty when malformed.
std::wstring NormalizeNamespace(std::wstring_view name);

// Lets the evaluation of WQL read an object's properties.
class ObjectSource final : public wql::PropertySource {
public:
    explicit ObjectSource(const ObjectData& data) : data_(data) {}
    bool Lookup(const wql::Name& name, wql::Value& out) const override;
    bool IsA(const wql::Name& name, std::wstring_view className) const override;

private:
    const ObjectData& data_;
    mutable std::vector<std::unique_ptr<CimValue>> computed_;  // system property values handed out
};

// Whether the names a query uses exist in the class (first part of qualified names).
bool QueryNamesExist(const wql::Query& query, const ClassDef& cls);

// The client-side services object of a namespace.
IWbemServices* NewServices(CorePtr core, std::wstring nspace, Identity identity);

}  // namespace platform::wmi
