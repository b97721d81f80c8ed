// Calls into providers, asynchronous calls, event subscriptions and provider registrations.
#include <algorithm>

#include "core.h"
#include "platform/strings.h"

namespace platform::wmi {

// ---- call context and client identity ----------------------------------------------------------

namespace {

// One entry in a per-thread stack of provider calls. A provider may call back into the core and
// start a nested call on the same thread, so each entry remembers the one it covers.
struct CallContext {
    Identity who;
    TokenPtr saved;  // the thread's token when the call began
    CallContext* previous = nullptr;
};
// Null while the thread is not inside a CallScope, which is how CoImpersonateClient and
// CoRevertToSelf recognise that there is no client to speak of.
thread_local CallContext* t_context = nullptr;

// Runs a provider call under the client's identity and restores the thread's token afterwards.
class CallScope {
public:
    // Construction leaves the thread's token as it is and just records the client. The token
    // changes when code inside the scope calls CoImpersonateClient.
    explicit CallScope(const Identity& who) {
        ctx_.who = who;
        ctx_.saved = CurrentThreadToken();
        ctx_.previous = t_context;
        t_context = &ctx_;
    }
    // The token is put back even if the provider impersonated and never reverted, so the thread
    // does not carry one client's token into its next job.
    ~CallScope() {
        SetCurrentThreadToken(ctx_.saved);
        t_context = ctx_.previous;
    }
    // t_context points into this object, so a copy would restore the token and the previous
    // context a second time.
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CallContext ctx_;
};

SECURITY_IMPERSONATION_LEVEL LevelOf(DWORD rpcLevel) {
    switch (rpcLevel) {
        case RPC_C_IMP_LEVEL_ANONYMOUS:
            return SecurityAnonymous;
        case RPC_C_IMP_LEVEL_IMPERSONATE:
            return SecurityImpersonation;
        case RPC_C_IMP_LEVEL_DELEGATE:
            return SecurityDelegation;
        default:
            return SecurityIdentification;
    }
}

}  // namespace
}  // namespace platform::wmi

HRESULT CoImpersonateClient() {
    using namespace platform::wmi;
    // Outside a provider call there is no client, and the thread's token stays untouched. The same
    // holds when a fault is injected or the client has no token: the function returns before it
    // sets anything.
    if (!t_context) return RPC_E_CALL_COMPLETE;
    if (auto err = platform::InjectedFault("CoImpersonateClient")) return static_cast<HRESULT>(*err);
    if (!t_context->who.token) return E_ACCESSDENIED;
    platform::SetCurrentThreadToken(
        platform::MakeImpersonationToken(t_context->who.token, LevelOf(t_context->who.impersonationLevel)));
    return S_OK;
}

HRESULT CoRevertToSelf() {
    using namespace platform::wmi;
    if (!t_context) return RPC_E_CALL_COMPLETE;
    // Goes back to the token the thread had when this call began, which need not be null. In a
    // nested call that may be the outer client's token.
    platform::SetCurrentThreadToken(t_context->saved);
    return S_OK;
}

namespace platform::wmi {

std::chrono::nanoseconds Core::Real(std::chrono::milliseconds machineTime) {
    // The lock is needed because Shutdown clears machine_ under it. After that there is no machine
    // clock to convert with, and the duration is taken as real time.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!machine_) return machineTime;
    return machine_->clock().RealDuration(machineTime);
}

// ---- provider call state -----------------------------------------------------------------------

struct CallState {
    // Guards done and delivered. It is released before the target, the registration or the
    // fallback is touched, so no foreign code runs under it.
    std::mutex mutex;
    bool done = false;
    // Counts objects that passed the filter. Finish uses it to tell an empty result from one the
    // client has already partly received.
    std::size_t delivered = 0;
    CallTargetPtr target;
    std::function<bool(const ObjectData&)> filter;
    bool oneObject = false;
    std::function<void()> onNotCapable;
    // Weak because the registration's inflight set holds this state strongly; two strong
    // references would keep both alive.
    std::weak_ptr<Registration> reg;

    void Deliver(std::vector<std::shared_ptr<ObjectData>> objects) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (done) return;
            if (filter) {
                objects.erase(
                    std::remove_if(objects.begin(), objects.end(),
                                   [&](const std::shared_ptr<ObjectData>& o) { return !filter(*o); }),
                    objects.end());
            }
            if (objects.empty()) return;
            delivered += objects.size();
        }
        target->Deliver(std::move(objects));
    }

    void Finish(HRESULT hr) {
        bool fallback = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (done) return;
            done = true;
            if ((hr == WBEM_E_PROVIDER_NOT_CAPABLE || hr == WBEM_E_NOT_SUPPORTED) && delivered == 0 &&
                onNotCapable)
                fallback = true;
            else if (SUCCEEDED(hr) && oneObject && delivered == 0)
                hr = WBEM_E_NOT_FOUND;
        }
        if (auto r = reg.lock()) {
            std::lock_guard<std::mutex> lock(r->mutex);
            for (auto it = r->inflight.begin(); it != r->inflight.end(); ++it)
                if (it->get() == this) {
                    r->inflight.erase(it);
                    break;
                }
        }
        if (fallback) {
            auto next = std::move(onNotCapable);
            next();
            return;
        }
        target->Complete(hr, {});
    }
};

namespace {

// The sink a provider reports one call's results to.
class ResponseSink final : public ComObject<IWbemObjectSink> {
public:
    explicit ResponseSink(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
    // A provider that lets go of the sink without a final status would leave the client waiting
    // forever, so the last release ends the call as a failure. After a normal finish this does
    // nothing, since Finish ignores later calls.
    ~ResponseSink() override { state_->Finish(WBEM_E_PROVIDER_FAILURE); }

    // The batch is taken as a whole: all objects are snapshotted before the first is delivered, so
    // one bad object in five means that none of the five reaches the client.
    HRESULT Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override {
        if (lObjectCount < 0 || (lObjectCount > 0 && !apObjArray)) return WBEM_E_INVALID_PARAMETER;
        std::vector<std::shared_ptr<ObjectData>> objects;
        for (LONG i = 0; i < lObjectCount; ++i) {
            auto snap = SnapshotOf(apObjArray[i]);
            if (!snap) return WBEM_E_INVALID_PARAMETER;
            objects.push_back(std::move(snap));
        }
        state_->Deliver(std::move(objects));
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG lFlags, HRESULT hResult, BSTR, IWbemClassObject*) override {
        // Statuses other than completion, such as progress reports, are accepted and ignored; they
        // must not end the call.
        if (lFlags == WBEM_STATUS_COMPLETE) state_->Finish(hResult);
        return WBEM_S_NO_ERROR;
    }

private:
    std::shared_ptr<CallState> state_;
};

class InitSink final : public ComObject<IWbemProviderInitSink> {
public:
    HRESULT SetStatus(LONG lStatus, LONG) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first status counts, and later ones leave it unchanged. The provider may report it
        // before Initialize returns or afterwards from another thread.
        if (!set_) {
            set_ = true;
            status_ = lStatus;
            cv_.notify_all();
        }
        return WBEM_S_NO_ERROR;
    }
    // The status the provider reported; WBEM_E_PROVIDER_LOAD_FAILURE when it reported none in time.
    HRESULT Wait(HRESULT initializeResult, std::chrono::nanoseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        // A reported status takes precedence over the return value. If Initialize failed and
        // reported nothing, no status is expected any more, so the failure is returned at once
        // instead of after the full time limit.
        if (!set_ && FAILED(initializeResult)) return initializeResult;
        if (!cv_.wait_for(lock, limit, [&] { return set_; })) return WBEM_E_PROVIDER_LOAD_FAILURE;
        return status_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
    HRESULT status_ = S_OK;
};

// The sink an event provider raises its events through.
class EventSinkImpl final : public ComObject<IWbemEventSink> {
public:
    EventSinkImpl(std::weak_ptr<Core> core, std::weak_ptr<Registration> reg)
        : core_(std::move(core)), reg_(std::move(reg)) {}

    HRESULT Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override {
        auto core = core_.lock();
        auto reg = reg_.lock();
        // A provider can still hold the sink after it was unregistered, and this is where it
        // learns that its events no longer go anywhere.
        if (!core || !reg || reg->dropped || core->ShuttingDown()) return WBEM_E_PROVIDER_NOT_REGISTERED;
        if (lObjectCount < 0 || (lObjectCount > 0 && !apObjArray)) return WBEM_E_INVALID_PARAMETER;
        std::vector<std::shared_ptr<ObjectData>> events;
        for (LONG i = 0; i < lObjectCount; ++i) {
            auto snap = SnapshotOf(apObjArray[i]);
            // Events must be instances, not class objects, and their class must be an event class.
            // One that fails this rejects the batch before anything is raised.
            if (!snap || snap->isClass || !snap->cls->isEvent) return WBEM_E_INVALID_PARAMETER;
            events.push_back(std::move(snap));
        }
        core->RaiseEvents(reg->nspace, events);
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
    // Lets a provider skip the work of building events while nobody listens. The answer is a
    // momentary one, as subscriptions may come and go right after it.
    HRESULT IsActive() override {
        auto core = core_.lock();
        auto reg = reg_.lock();
        if (!core || !reg || reg->dropped) return WBEM_S_FALSE;
        return core->HasSubscribers(reg->nspace, reg->provider) ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

protected:
    void* QueryExtraInterface(REFIID riid) override {
        return riid == IWbemObjectSink::kIID
                   ? static_cast<IWbemObjectSink*>(static_cast<IWbemEventSink*>(this))
                   : nullptr;
    }

private:
    std::weak_ptr<Core> core_;
    std::weak_ptr<Registration> reg_;
};

// Forwards an async call's results to the client's sink, in order, on its strand.
class SinkCallTarget final : public CallTarget {
public:
    SinkCallTarget(std::weak_ptr<Core> core, AsyncCallPtr call)
        : core_(std::move(core)), call_(std::move(call)) {}
    void Deliver(std::vector<std::shared_ptr<ObjectData>> objects) override {
        auto call = call_;
        auto core = core_;
        call->strand->Post([call, core, objects = std::move(objects)] {
            auto c = core.lock();
            if (call->cancelled || call->completed || !c || c->ShuttingDown()) return;
            std::vector<IWbemClassObject*> items;
            for (const auto& o : objects) items.push_back(NewClassObject(std::make_shared<ObjectData>(*o)));
            call->sink->Indicate(static_cast<LONG>(items.size()), items.data());
            for (auto* i : items) i->Release();
        });
    }
    void Complete(HRESULT hr, std::wstring) override {
        auto call = call_;
        auto core = core_;
        call->strand->Post([call, core, hr] {
            auto c = core.lock();
            if (!c || c->ShuttingDown()) return;
            if (!call->completed.exchange(true))
                call->sink->SetStatus(WBEM_STATUS_COMPLETE, hr, nullptr, nullptr);
            c->EndAsyncCall(call->id);
        });
    }

private:
    std::weak_ptr<Core> core_;
    AsyncCallPtr call_;
};

}  // namespace

// ---- lifecycle ---------------------------------------------------------------------------------

void Core::Shutdown() {
    // Later calls return at once. The flag goes up before anything is torn down, so jobs that
    // start from now on see it and back out. The tables are then emptied under the lock but
    // processed outside it, because Drop takes the same mutex, which is not recursive.
    if (shutdown_.exchange(true)) return;
    std::vector<RegistrationPtr> regs;
    std::vector<SubscriptionPtr> subs;
    std::vector<AsyncCallPtr> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, r] : registrations_) regs.push_back(r);
        for (auto& [id, s] : subscriptions_) subs.push_back(s);
        for (auto& [id, c] : calls_) calls.push_back(c);
        registrations_.clear();
        subscriptions_.clear();
        calls_.clear();
    }
    for (auto& s : subs) s->cancelled = true;
    for (auto& c : calls) c->cancelled = true;
    for (auto& r : regs) Drop(r);
    pool_.Stop();
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared last, after the pool was stopped, and under the mutex that Real holds while it reads
    // the clock.
    machine_ = nullptr;
}

void Core::Drop(const RegistrationPtr& reg) {
    // The flag is set before reg->mutex is taken. CallProvider tests it under that mutex, so a new
    // call either sees the flag or is already in the set swapped out below; none is left without a
    // final status.
    if (reg->dropped.exchange(true)) return;
    std::set<std::shared_ptr<CallState>> inflight;
    ComPtr<IUnknown> object;
    ComPtr<IWbemServices> services;
    ComPtr<IWbemObjectSink> eventSink;
    {
        std::lock_guard<std::mutex> lock(reg->mutex);
        inflight.swap(reg->inflight);
        object = std::move(reg->object);
        services = std::move(reg->services);
        eventSink = std::move(reg->eventSink);
        // Wakes threads that wait in EnsureInitialized, which then see the dropped flag and give
        // up instead of waiting for the initialization to end.
        reg->initDone.notify_all();
    }
    {
        // The informed sets belong to the core mutex. It is taken after reg->mutex has been
        // released, so the two are not nested here.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, s] : subscriptions_) s->informed.erase(reg->id);
    }
    // Finish locks the registration and calls the target, so it runs with no lock held. Clients
    // waiting on this provider get a failure now instead of waiting for an answer.
    for (auto& c : inflight) c->Finish(WBEM_E_PROVIDER_FAILURE);
    // The provider object is released here, outside every lock.
}

// ---- calls into providers ----------------------------------------------------------------------

HRESULT Core::EnsureInitialized(const RegistrationPtr& reg) {
    std::unique_lock<std::mutex> lock(reg->mutex);
    reg->initDone.wait(lock, [&] { return reg->init != Registration::Init::Running || reg->dropped; });
    if (reg->dropped) return WBEM_E_PROVIDER_LOAD_FAILURE;
    if (reg->init == Registration::Init::Ready) return S_OK;
    if (reg->init == Registration::Init::Failed) return WBEM_E_PROVIDER_LOAD_FAILURE;
    reg->init = Registration::Init::Running;
    ComPtr<IUnknown> object = reg->object;
    lock.unlock();

    HRESULT result = S_OK;
    ComPtr<IWbemProviderInit> init;
    if (object && SUCCEEDED(object.As(&init)) && init) {
        auto sink = ComPtr<InitSink>::Adopt(new InitSink);
        auto services = ComPtr<IWbemServices>::Adopt(NewServices(
            shared_from_this(), reg->nspaceName, Identity{ProcessToken(), RPC_C_IMP_LEVEL_IMPERSONATE}));
        std::wstring name = reg->nspaceName;
        HRESULT hr = init->Initialize(nullptr, 0, name.data(), nullptr, services.Get(), nullptr, sink.Get());
        result = sink->Wait(hr, Real(std::chrono::milliseconds(60000)));
    }
    ComPtr<IWbemServices> services;
    if (object) object.As(&services);
    lock.lock();
    if (reg->dropped) {
        reg->init = Registration::Init::Failed;
        reg->initDone.notify_all();
        return WBEM_E_PROVIDER_LOAD_FAILURE;
    }
    reg->init = FAILED(result) ? Registration::Init::Failed : Registration::Init::Ready;
    reg->initStatus = result;
    if (SUCCEEDED(result)) reg->services = services;
    reg->initDone.notify_all();
    return FAILED(result) ? WBEM_E_PROVIDER_LOAD_FAILURE : S_OK;
}

RegistrationPtr Core::FindRegistration(const std::wstring& nspace, const std::wstring& provider) {
    // Registrations store their namespace folded, so the argument is brought to the same form
    // once, before the lock, and then compared directly.
    std::wstring ns = FoldName(NormalizeNamespace(nspace));
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, r] : registrations_)
        if (r->nspace == ns && SameName(r->provider, provider) && !r->dropped) return r;
    return nullptr;
}

void Core::CallProvider(const Identity& who, const std::wstring& nspace, const ClassPtr& cls,
                        CallTargetPtr target, std::function<HRESULT(IWbemServices*, IWbemObjectSink*)> call,
                        std::function<bool(const ObjectData&)> filter, bool oneObject,
                        std::function<void()> onNotCapable) {
    RegistrationPtr reg = FindRegistration(nspace, cls->provider);
    if (!reg) {
        target->Complete(WBEM_E_PROVIDER_LOAD_FAILURE, {});
        return;
    }
    auto state = std::make_shared<CallState>();
    state->target = std::move(target);
    state->filter = std::move(filter);
    state->oneObject = oneObject;
    state->onNotCapable = std::move(onNotCapable);
    state->reg = reg;
    {
        std::lock_guard<std::mutex> lock(reg->mutex);
        if (!reg->dropped) reg->inflight.insert(state);
    }
    if (reg->dropped) {
        state->Finish(WBEM_E_PROVIDER_LOAD_FAILURE);
        return;
    }
    auto self = shared_from_this();
    bool posted = pool_.Post([self, reg, state, who, call = std::move(call)] {
        // Nothing reaches a provider once the machine goes away.
        if (self->ShuttingDown()) return state->Finish(WBEM_E_SHUTTING_DOWN);
        auto sink = ComPtr<ResponseSink>::Adopt(new ResponseSink(state));
        CallScope scope(who);
        HRESULT hr = self->EnsureInitialized(reg);
        if (FAILED(hr)) {
            state->Finish(hr);
            return;
        }
        ComPtr<IWbemServices> services;
        {
            std::lock_guard<std::mutex> lock(reg->mutex);
            services = reg->services;
        }
        if (!services) {
            state->Finish(WBEM_E_PROVIDER_NOT_CAPABLE);
            return;
        }
        hr = call(services.Get(), sink.Get());
        if (FAILED(hr)) state->Finish(hr);
    });
    if (!posted) state->Finish(WBEM_E_SHUTTING_DOWN);
}

namespace {

// Answers from the repository, with no provider involved. Complete follows even when there are no
// objects, and an empty list causes no Deliver at all.
void DeliverNow(const CallTargetPtr& target, std::vector<std::shared_ptr<ObjectData>> objects, HRESULT hr) {
    if (!objects.empty()) target->Deliver(std::move(objects));
    target->Complete(hr, {});
}

IWbemClassObject* NewObject(const std::shared_ptr<ObjectData>& data) {
    // Providers get a copy, so they cannot alter the caller's data. Null passes through, for a
    // method called without input parameters.
    return data ? NewClassObject(std::make_shared<ObjectData>(*data)) : nullptr;
}

// Cuts the results of a projection query down to its select list.
class ProjectingTarget final : public CallTarget {
public:
    ProjectingTarget(CallTargetPtr next, std::shared_ptr<const wql::Query> query)
        : next_(std::move(next)), query_(std::move(query)) {}
    void Deliver(std::vector<std::shared_ptr<ObjectData>> objects) override {
        for (auto& o : objects) o = Project(*o, ClassFor(o->cls));
        next_->Deliver(std::move(objects));
    }
    void Complete(HRESULT hr, std::wstring text) override { next_->Complete(hr, std::move(text)); }

private:
    ClassPtr ClassFor(const ClassPtr& cls) {
        std::lock_guard<std::mutex> lock(mutex_);
        ClassPtr& projected = classes_[cls];
        if (!projected) projected = ProjectedClass(*cls, query_->select);
        return projected;
    }

    CallTargetPtr next_;
    std::shared_ptr<const wql::Query> query_;
    std::mutex mutex_;
    std::map<ClassPtr, ClassPtr> classes_;  // by the class of the result
};

}  // namespace

void Core::GetObject(const Identity& who, const std::wstring& nspace, const ObjectPath& path,
                     CallTargetPtr target) {
    ClassPtr cls = FindClass(nspace, path.className);
    if (!cls) return target->Complete(path.IsClass() ? WBEM_E_NOT_FOUND : WBEM_E_INVALID_CLASS, {});
    if (path.IsClass()) return DeliverNow(target, {NewClassObjectData(cls)}, WBEM_S_NO_ERROR);
    if (!cls->dynamic) {
        std::shared_ptr<ObjectData> found;
        HRESULT hr = GetStored(nspace, path, cls, found);
        return DeliverNow(target, found ? std::vector{found} : std::vector<std::shared_ptr<ObjectData>>{},
                          hr);
    }
    std::wstring rel = path.relative;
    CallProvider(
        who, nspace, cls, target,
        [rel](IWbemServices* s, IWbemObjectSink* sink) {
            platform::Bstr p(rel);
            return s->GetObjectAsync(p.get(), 0, nullptr, sink);
        },
        nullptr, true);
}

void Core::EnumInstances(const Identity& who, const std::wstring& nspace, const ClassPtr& cls,
                         CallTargetPtr target) {
    if (!cls->dynamic) return DeliverNow(target, EnumStored(nspace, cls), WBEM_S_NO_ERROR);
    std::wstring name = cls->name;
    CallProvider(who, nspace, cls, target, [name](IWbemServices* s, IWbemObjectSink* sink) {
        platform::Bstr c(name);
        return s->CreateInstanceEnumAsync(c.get(), 0, nullptr, sink);
    });
}

void Core::Query(const Identity& who, const std::wstring& nspace, const std::wstring& text,
                 std::shared_ptr<const wql::Query> query, const ClassPtr& cls, CallTargetPtr target) {
    if (query->features & WMIQ_RPNF_PROJECTION) target = std::make_shared<ProjectingTarget>(target, query);
    auto matches = [query](const ObjectData& o) { return wql::Evaluate(*query, ObjectSource(o)); };
    if (!cls->dynamic) {
        auto all = EnumStored(nspace, cls);
        all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& o) { return !matches(*o); }),
                  all.end());
        return DeliverNow(target, std::move(all), WBEM_S_NO_ERROR);
    }
    // A provider that does not take queries is enumerated and its instances filtered here.
    std::weak_ptr<Core> weak = shared_from_this();
    auto fallback = [weak, who, nspace, cls, target, matches] {
        auto self = weak.lock();
        if (!self) return target->Complete(WBEM_E_SHUTTING_DOWN, {});
        std::wstring name = cls->name;
        self->CallProvider(
            who, nspace, cls, target,
            [name](IWbemServices* s, IWbemObjectSink* sink) {
                platform::Bstr c(name);
                return s->CreateInstanceEnumAsync(c.get(), 0, nullptr, sink);
            },
            matches);
    };
    CallProvider(
        who, nspace, cls, target,
        [text](IWbemServices* s, IWbemObjectSink* sink) {
            platform::Bstr lang(L"WQL"), q(text);
            return s->ExecQueryAsync(lang.get(), q.get(), 0, nullptr, sink);
        },
        nullptr, false, fallback);
}

void Core::PutInstance(const Identity& who, const std::wstring& nspace, std::shared_ptr<ObjectData> instance,
                       LONG flags, CallTargetPtr target) {
    ClassPtr cls = instance->cls;
    if (!cls->dynamic) return DeliverNow(target, {}, PutStored(nspace, instance, flags));
    LONG putFlags = flags & (WBEM_FLAG_UPDATE_ONLY | WBEM_FLAG_CREATE_ONLY);
    CallProvider(who, nspace, cls, target, [instance, putFlags](IWbemServices* s, IWbemObjectSink* sink) {
        auto obj = ComPtr<IWbemClassObject>::Adopt(NewObject(instance));
        return s->PutInstanceAsync(obj.Get(), putFlags, nullptr, sink);
    });
}

void Core::DeleteInstance(const Identity& who, const std::wstring& nspace, const ObjectPath& path,
                          const ClassPtr& cls, CallTargetPtr target) {
    if (!cls->dynamic) return DeliverNow(target, {}, DeleteStored(nspace, path, cls));
    std::wstring rel = path.relative;
    CallProvider(who, nspace, cls, target, [rel](IWbemServices* s, IWbemObjectSink* sink) {
        platform::Bstr p(rel);
        return s->DeleteInstanceAsync(p.get(), 0, nullptr, sink);
    });
}

void Core::ExecMethod(const Identity& who, const std::wstring& nspace, const ObjectPath& path,
                      const ClassPtr& cls, const std::wstring& method, std::shared_ptr<ObjectData> inParams,
                      CallTargetPtr target) {
    // Only a method the class marks [Implemented] reaches a provider.
    const MethodDef* def = cls->FindMethod(method);
    if (!cls->dynamic || !def || !HasQualifier(def->qualifiers, L"Implemented"))
        return target->Complete(WBEM_E_METHOD_NOT_IMPLEMENTED, {});
    std::wstring rel = path.relative;
    CallProvider(who, nspace, cls, target, [rel, method, inParams](IWbemServices* s, IWbemObjectSink* sink) {
        platform::Bstr p(rel), m(method);
        auto in = ComPtr<IWbemClassObject>::Adopt(NewObject(inParams));
        return s->ExecMethodAsync(p.get(), m.get(), 0, nullptr, in.Get(), sink);
    });
}

// ---- async calls -------------------------------------------------------------------------------

AsyncCallPtr Core::BeginAsyncCall(IWbemObjectSink* sink) {
    auto call = std::make_shared<AsyncCall>();
    call->sink = sink;
    call->strand = StrandFor(sink);
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids come from the counter that registrations also use, so the two kinds never share a
    // number. The entry stays until the call completes, is cancelled or the core shuts down.
    call->id = nextId_++;
    calls_[call->id] = call;
    return call;
}

void Core::EndAsyncCall(std::uint64_t id) {
    // Declared before the lock so that it is destroyed after the unlock. It may hold the last
    // reference to the client's sink, and releasing that runs client code, which must not happen
    // under the core mutex.
    AsyncCallPtr call;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find(id);
    if (it != calls_.end()) {
        call = std::move(it->second);
        calls_.erase(it);
    }
}

CallTargetPtr Core::SinkTarget(AsyncCallPtr call) {
    return std::make_shared<SinkCallTarget>(weak_from_this(), std::move(call));
}

// ---- events ------------------------------------------------------------------------------------

std::vector<RegistrationPtr> Core::ProvidersFor(const Subscription& sub) {
    std::set<std::wstring> providers;
    for (const auto& c : Classes(sub.nspace))
        if (c->isEvent && !c->provider.empty() && c->DerivesFrom(sub.eventClass->name))
            providers.insert(FoldName(c->provider));
    std::vector<RegistrationPtr> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, r] : registrations_)
        if (r->nspace == sub.nspace && !r->dropped && providers.count(FoldName(r->provider)))
            out.push_back(r);
    return out;
}

void Core::TellProvider(const RegistrationPtr& reg, const SubscriptionPtr& sub) {
    // Runs on the registration's control strand, possibly well after it was posted, so the
    // subscription or the provider may have ended in the meantime.
    if (reg->dropped || sub->cancelled || ShuttingDown()) return;
    CallScope scope(sub->client);
    if (FAILED(EnsureInitialized(reg))) return;
    ComPtr<IUnknown> object;
    bool provide = false;
    ComPtr<IWbemObjectSink> sink;
    {
        std::lock_guard<std::mutex> lock(reg->mutex);
        object = reg->object;
        if (!reg->eventsProvided) {
            // ProvideEvents is called once per registration, for the first subscription that
            // reaches it. Later subscriptions just add a query. The flag is set under the lock,
            // while the call itself is made after the lock is released.
            reg->eventsProvided = provide = true;
            if (!reg->eventSink)
                reg->eventSink = ComPtr<IWbemObjectSink>::Adopt(new EventSinkImpl(weak_from_this(), reg));
        }
        sink = reg->eventSink;
    }
    // Drop may have taken the object since the check at the top.
    if (!object) return;
    if (provide) {
        ComPtr<IWbemEventProvider> events;
        if (SUCCEEDED(object.As(&events)) && events) events->ProvideEvents(sink.Get(), 0);
    }
    ComPtr<IWbemEventProviderQuerySink> queries;
    if (SUCCEEDED(object.As(&queries)) && queries) {
        // The interface takes non-const text pointers, so the provider gets local copies and
        // cannot change the subscription's text.
        std::wstring language = L"WQL", text = sub->text;
        queries->NewQuery(sub->id, language.data(), text.data());
    }
}

std::vector<std::shared_ptr<Strand>> Core::InformProviders(const SubscriptionPtr& sub) {
    std::vector<std::shared_ptr<Strand>> used;
    for (auto& reg : ProvidersFor(*sub)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A subscription and a registration that appear at the same moment can find each other
            // from both sides, here and in InformRegistration. The first insertion wins, so the
            // provider hears of the query once.
            if (!sub->informed.insert(reg->id).second) continue;
        }
        auto self = shared_from_this();
        reg->control->Post([self, reg, sub] { self->TellProvider(reg, sub); });
        used.push_back(reg->control);
    }
    // Returns the strands that got a job here, so that Subscribe can wait for those jobs.
    return used;
}

void Core::InformRegistration(const RegistrationPtr& reg) {
    std::vector<SubscriptionPtr> subs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, s] : subscriptions_)
            if (s->nspace == reg->nspace && !s->cancelled) subs.push_back(s);
    }
    for (auto& s : subs) {
        auto regs = ProvidersFor(*s);
        // A matching namespace is not enough: the provider must also serve the subscribed event
        // class or one derived from it.
        if (std::find(regs.begin(), regs.end(), reg) == regs.end()) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!s->informed.insert(reg->id).second) continue;
        }
        auto self = shared_from_this();
        reg->control->Post([self, reg, s] { self->TellProvider(reg, s); });
    }
}

HRESULT Core::Subscribe(const Identity& who, const std::wstring& nspace, const std::wstring& text,
                        IWbemObjectSink* sink) {
    if (ShuttingDown()) return WBEM_E_SHUTTING_DOWN;
    auto sub = std::make_shared<Subscription>();
    if (FAILED(wql::Parse(text, sub->query))) return WBEM_E_INVALID_QUERY;
    if (sub->query.from.size() != 1) return WBEM_E_INVALID_QUERY;
    sub->eventClass = FindClass(nspace, sub->query.from[0]);
    if (!sub->eventClass) return WBEM_E_INVALID_CLASS;
    if (!sub->eventClass->isEvent) return WBEM_E_NOT_EVENT_CLASS;
    if (sub->query.features & WMIQ_RPNF_GROUP_BY_HAVING) return WBEM_E_NOT_SUPPORTED;
    if (!QueryNamesExist(sub->query, *sub->eventClass)) return WBEM_E_INVALID_QUERY;
    sub->nspace = FoldName(NormalizeNamespace(nspace));
    sub->text = text;
    sub->sink = sink;
    sub->strand = StrandFor(sink);
    sub->client = who;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sub->id = nextQueryId_++;
        subscriptions_[sub->id] = sub;
    }
    // The providers know the query before the call returns, so no event raised after it is lost.
    for (auto& strand : InformProviders(sub)) strand->Drain();
    return WBEM_S_NO_ERROR;
}

HRESULT Core::Cancel(IWbemObjectSink* sink) {
    std::vector<SubscriptionPtr> subs;
    std::vector<AsyncCallPtr> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
            if (it->second->sink.Get() == sink) {
                subs.push_back(it->second);
                it = subscriptions_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = calls_.begin(); it != calls_.end();) {
            if (it->second->sink.Get() == sink && !it->second->completed) {
                calls.push_back(it->second);
                it = calls_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (subs.empty() && calls.empty()) return WBEM_E_NOT_FOUND;
    std::vector<std::shared_ptr<Strand>> toDrain;
    for (auto& s : subs) {
        s->cancelled = true;
        std::set<std::uint64_t> informed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            informed.swap(s->informed);
        }
        std::vector<RegistrationPtr> regs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto id : informed) {
                auto it = registrations_.find(id);
                if (it != registrations_.end()) regs.push_back(it->second);
            }
        }
        for (auto& reg : regs) {
            ULONG queryId = s->id;
            Identity client = s->client;
            std::weak_ptr<Core> weak = weak_from_this();
            reg->control->Post([reg, queryId, client, weak] {
                auto core = weak.lock();
                if (reg->dropped || !core || core->ShuttingDown()) return;
                ComPtr<IUnknown> object;
                {
                    std::lock_guard<std::mutex> lock(reg->mutex);
                    object = reg->object;
                }
                ComPtr<IWbemEventProviderQuerySink> queries;
                CallScope scope(client);
                if (object && SUCCEEDED(object.As(&queries)) && queries) queries->CancelQuery(queryId);
            });
            toDrain.push_back(reg->control);
        }
        auto target = s;
        s->strand->Post([target] {
            target->sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr);
        });
        toDrain.push_back(s->strand);
    }
    for (auto& c : calls) {
        c->cancelled = true;
        if (!c->completed.exchange(true)) {
            auto target = c;
            c->strand->Post([target] {
                target->sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr);
            });
        }
        toDrain.push_back(c->strand);
    }
    // A delivery in flight ends before the cancel returns (unless the cancel comes from it).
    for (auto& strand : toDrain) strand->Drain();
    return WBEM_S_NO_ERROR;
}

void Core::RaiseEvents(const std::wstring& nspace, const std::vector<std::shared_ptr<ObjectData>>& events) {
    if (ShuttingDown() || events.empty()) return;
    std::vector<SubscriptionPtr> subs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, s] : subscriptions_)
            if (s->nspace == nspace && !s->cancelled) subs.push_back(s);
    }
    for (auto& s : subs) {
        std::vector<std::shared_ptr<ObjectData>> matched;
        for (const auto& e : events)
            if (e->cls->DerivesFrom(s->eventClass->name) && wql::Evaluate(s->query, ObjectSource(*e)))
                matched.push_back(e);
        if (matched.empty()) continue;
        std::weak_ptr<Core> weak = weak_from_this();
        s->strand->Post([s, weak, matched = std::move(matched)] {
            auto core = weak.lock();
            if (s->cancelled || !core || core->ShuttingDown()) return;
            std::vector<IWbemClassObject*> items;
            for (const auto& o : matched) items.push_back(NewClassObject(std::make_shared<ObjectData>(*o)));
            s->sink->Indicate(static_cast<LONG>(items.size()), items.data());
            for (auto* i : items) i->Release();
        });
    }
}

bool Core::HasSubscribers(const std::wstring& nspace, const std::wstring& provider) {
    std::vector<SubscriptionPtr> subs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, s] : subscriptions_)
            if (s->nspace == nspace && !s->cancelled) subs.push_back(s);
    }
    for (auto& s : subs)
        for (const auto& c : Classes(s->nspace))
            if (c->isEvent && SameName(c->provider, provider) && c->DerivesFrom(s->eventClass->name))
                return true;
    return false;
}

// ---- registrations -----------------------------------------------------------------------------

HRESULT Core::Register(const std::wstring& nspace, const std::wstring& provider, IUnknown* object,
                       DWORD processId, std::uint64_t& id) {
    if (ShuttingDown()) return WBEM_E_SHUTTING_DOWN;
    auto ns = FindNamespace(nspace);
    if (!ns) return WBEM_E_INVALID_NAMESPACE;
    // Only a provider that some class of the namespace names can register.
    bool declared = false;
    for (const auto& c : Classes(ns->name))
        if (SameName(c->provider, provider)) declared = true;
    if (!declared) return WBEM_E_PROVIDER_NOT_FOUND;
    auto reg = std::make_shared<Registration>();
    reg->nspace = FoldName(ns->name);
    reg->nspaceName = ns->name;
    reg->provider = provider;
    reg->processId = processId;
    reg->object = object;
    reg->control = std::make_shared<Strand>(pool_.state());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [rid, r] : registrations_)
            if (r->nspace == reg->nspace && SameName(r->provider, provider) && !r->dropped)
                return WBEM_E_PROVIDER_ALREADY_REGISTERED;
        reg->id = id = nextId_++;
        registrations_[reg->id] = reg;
    }
    InformRegistration(reg);
    return WBEM_S_NO_ERROR;
}

HRESULT Core::Unregister(std::uint64_t id) {
    RegistrationPtr reg;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = registrations_.find(id);
        if (it == registrations_.end()) return WBEM_E_PROVIDER_NOT_REGISTERED;
        reg = it->second;
        registrations_.erase(it);
    }
    // Called after the lock is released, because Drop takes the core mutex itself. Having left the
    // table, the registration can no longer be found by new calls.
    Drop(reg);
    return WBEM_S_NO_ERROR;
}

void Core::DropProcess(DWORD processId) {
    std::vector<RegistrationPtr> regs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One process may own several registrations, so the whole table is searched. Erasing
        // returns the next position, which keeps the loop valid.
        for (auto it = registrations_.begin(); it != registrations_.end();) {
            if (it->second->processId == processId) {
                regs.push_back(it->second);
                it = registrations_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& r : regs) Drop(r);
}

void Core::SetProcessIdSource(std::function<DWORD()> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    processIdSource_ = std::move(source);
}

DWORD Core::CurrentProcessId() {
    std::function<DWORD()> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied out so that the callback runs without the core mutex and may call back into the
        // core. Without a source the id is 0.
        source = processIdSource_;
    }
    return source ? source() : 0;
}

bool Core::IsRegistered(std::wstring_view nspace, std::wstring_view provider) {
    return FindRegistration(std::wstring(nspace), std::wstring(provider)) != nullptr;
}

}  // namespace platform::wmi

namespace platform::wmi {

void SetProcessIdSource(std::function<DWORD()> source) {
    CurrentCore()->SetProcessIdSource(std::move(source));
}

void DropProviderRegistrations(DWORD processId) {
    CurrentCore()->DropProcess(processId);
}

bool IsProviderRegistered(std::wstring_view nspace, std::wstring_view provider) {
    return CurrentCore()->IsRegistered(nspace, provider);
}

void WaitForIdle() {
    CurrentCore()->pool().WaitIdle();
}

}  // namespace platform::wmi
