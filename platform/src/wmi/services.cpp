// The COM faces of the core: locator, services, enumerators, call results, the unsecured
// apartment, the decoupled registrar and proxy security.
#include <deque>

#include "core.h"
#include "platform/guid.h"
#include "platform/strings.h"

const CLSID CLSID_WbemLocator{0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const CLSID CLSID_UnsecuredApartment{
    0x49BD2028, 0x1523, 0x11D1, {0xAD, 0x79, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
const CLSID CLSID_WbemDecoupledRegistrar{
    0x4CFC7932, 0x0F9D, 0x4BEF, {0x9C, 0x32, 0x8E, 0xA2, 0xA6, 0xB5, 0x6F, 0xCB}};

namespace platform::wmi {
namespace {

// The security settings of a proxy.
struct IProxyBlanket_ : IUnknown {
    static constexpr IID kIID{0x3c1b8e52, 0x77a0, 0x4f0e, {0x8d, 0x64, 0x51, 0x9e, 0x0a, 0x3d, 0x2b, 0x17}};
    virtual void SetBlanket(DWORD authnLevel, DWORD impLevel) = 0;
};

std::wstring Text(const BSTR b) {
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

bool IsLocalServer(const std::wstring& server, const CorePtr& core) {
    return server.empty() || server == L"." || SameName(server, L"localhost") ||
           SameName(server, core->ServerName());
}

// Collects a call's results for a caller that waits.
class WaitTarget final : public CallTarget {
public:
    // Nobody is notified here, because Wait sleeps until completion and not until the first object
    // arrives.
    void Deliver(std::vector<std::shared_ptr<ObjectData>> objects) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& o : objects) objects_.push_back(std::move(o));
    }
    // The first completion wins; a later one leaves done_ and status_ alone. The message text is
    // dropped, since the synchronous methods report only the HRESULT.
    void Complete(HRESULT hr, std::wstring) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return;
        done_ = true;
        status_ = hr;
        cv_.notify_all();
    }
    // Blocks with no time limit until Complete has run, so the core must complete every target it
    // is handed, on failure too.
    HRESULT Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return done_; });
        return status_;
    }
    // Meant to be called after Wait, when the results are settled. Returns null if the call
    // delivered nothing, and ignores objects after the first.
    std::shared_ptr<ObjectData> First() {
        std::lock_guard<std::mutex> lock(mutex_);
        return objects_.empty() ? nullptr : objects_.front();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<ObjectData>> objects_;
    bool done_ = false;
    HRESULT status_ = S_OK;
};

}  // namespace

// Results flowing into an enumerator.
class EnumState final : public CallTarget {
public:
    // Wakes waiters on each batch, because EnumImpl::Take can continue as soon as one more item
    // exists, well before the call is done.
    void Deliver(std::vector<std::shared_ptr<ObjectData>> objects) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& o : objects) items.push_back(std::move(o));
        cv.notify_all();
    }
    void Complete(HRESULT hr, std::wstring) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (done) return;
        done = true;
        status = hr;
        cv.notify_all();
    }
    // Waits for completion only and leaves the items in place, so an enumerator built afterwards
    // still starts at the first one.
    HRESULT WaitDone() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return done; });
        return status;
    }

    // Public because EnumImpl::Take locks it across its whole loop, and waits on cv with it. It
    // guards items, done and status, and also the pos_ of the enumerator reading them.
    std::mutex mutex;
    std::condition_variable cv;
    // Grows only at the end, so a position stays valid while results arrive. A forward-only
    // enumerator nulls the entries it has passed but does not erase them.
    std::vector<std::shared_ptr<ObjectData>> items;
    bool done = false;
    // Means something only once done is true; until then it holds the initial S_OK.
    HRESULT status = S_OK;
};

namespace {

class EnumImpl final : public ComObject<IEnumWbemClassObject, IProxyBlanket_> {
public:
    EnumImpl(CorePtr core, std::shared_ptr<EnumState> state, bool forwardOnly)
        : core_(std::move(core)), state_(std::move(state)), forwardOnly_(forwardOnly) {}

    // Rewinding is refused for a forward-only enumerator, because Take has already released the
    // entries behind pos_ and a second pass would meet null pointers.
    HRESULT Reset() override {
        if (forwardOnly_) return WBEM_E_INVALID_OPERATION;
        std::lock_guard<std::mutex> lock(state_->mutex);
        pos_ = 0;
        return WBEM_S_NO_ERROR;
    }

    HRESULT Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) override {
        if (!puReturned || (uCount > 0 && !apObjects) || lTimeout < WBEM_INFINITE)
            return WBEM_E_INVALID_PARAMETER;
        *puReturned = 0;
        return Take(lTimeout, uCount, [&](const std::shared_ptr<ObjectData>& o) {
            apObjects[(*puReturned)++] = NewClassObject(std::make_shared<ObjectData>(*o));
        });
    }

    HRESULT Skip(LONG lTimeout, ULONG nCount) override {
        if (lTimeout < WBEM_INFINITE) return WBEM_E_INVALID_PARAMETER;
        // Runs the same loop as Next with an action that does nothing, so waiting, releasing
        // passed entries and the return codes are identical.
        return Take(lTimeout, nCount, [](const std::shared_ptr<ObjectData>&) {});
    }

    // Accepted and ignored: the identity was handed to the core when the call began, so nothing
    // here is left to change.
    void SetBlanket(DWORD, DWORD) override {}

private:
    template <class F>
    HRESULT Take(LONG lTimeout, ULONG count, F&& take) {
        auto deadline =
            std::chrono::steady_clock::now() +
            (lTimeout > 0 ? core_->Real(std::chrono::milliseconds(lTimeout)) : std::chrono::nanoseconds(0));
        std::unique_lock<std::mutex> lock(state_->mutex);
        ULONG got = 0;
        while (got < count) {
            if (pos_ < state_->items.size()) {
                take(state_->items[pos_]);
                if (forwardOnly_) state_->items[pos_].reset();
                ++pos_;
                ++got;
                continue;
            }
            if (state_->done || lTimeout == 0) break;
            auto ready = [&] { return pos_ < state_->items.size() || state_->done; };
            if (lTimeout == WBEM_INFINITE) {
                state_->cv.wait(lock, ready);
            } else if (!state_->cv.wait_until(lock, deadline, ready)) {
                break;
            }
        }
        if (got == count) return WBEM_S_NO_ERROR;
        if (state_->done && pos_ >= state_->items.size())
            return (got == 0 && FAILED(state_->status)) ? state_->status : WBEM_S_FALSE;
        return WBEM_S_TIMEDOUT;
    }

    CorePtr core_;
    std::shared_ptr<EnumState> state_;
    bool forwardOnly_;
    std::size_t pos_ = 0;
};

class CallResultImpl final : public ComObject<IWbemCallResult> {
public:
    CallResultImpl(HRESULT status, std::shared_ptr<ObjectData> object, std::wstring text,
                   ComPtr<IWbemServices> services)
        : status_(status),
          object_(std::move(object)),
          text_(std::move(text)),
          services_(std::move(services)) {}
    HRESULT GetResultObject(LONG, IWbemClassObject** ppResultObject) override {
        if (!ppResultObject) return WBEM_E_INVALID_PARAMETER;
        *ppResultObject = nullptr;
        if (FAILED(status_)) return status_;
        if (!object_) return WBEM_E_INVALID_OPERATION;
        *ppResultObject = NewClassObject(std::make_shared<ObjectData>(*object_));
        return WBEM_S_NO_ERROR;
    }
    HRESULT GetResultString(LONG, BSTR* pstrResultString) override {
        if (!pstrResultString) return WBEM_E_INVALID_PARAMETER;
        *pstrResultString = nullptr;
        if (FAILED(status_)) return status_;
        if (text_.empty()) return WBEM_E_INVALID_OPERATION;
        *pstrResultString = SysAllocStringLen(text_.data(), static_cast<UINT>(text_.size()));
        return WBEM_S_NO_ERROR;
    }
    HRESULT GetResultServices(LONG, IWbemServices** ppServices) override {
        if (!ppServices) return WBEM_E_INVALID_PARAMETER;
        *ppServices = nullptr;
        if (FAILED(status_)) return status_;
        if (!services_) return WBEM_E_INVALID_OPERATION;
        *ppServices = services_.Get();
        (*ppServices)->AddRef();
        return WBEM_S_NO_ERROR;
    }
    HRESULT GetCallStatus(LONG, LONG* plStatus) override {
        if (!plStatus) return WBEM_E_INVALID_PARAMETER;
        *plStatus = status_;
        return WBEM_S_NO_ERROR;
    }

private:
    HRESULT status_;
    std::shared_ptr<ObjectData> object_;
    std::wstring text_;
    ComPtr<IWbemServices> services_;
};

// Does nothing when the caller did not ask for a result object. Otherwise it stores a new one
// holding a single reference, which the caller owns. Failed calls get one too, so the status can
// be read from it.
void SetCallResult(IWbemCallResult** pp, HRESULT hr, std::shared_ptr<ObjectData> object = nullptr,
                   std::wstring text = {}, ComPtr<IWbemServices> services = nullptr) {
    if (pp) *pp = new CallResultImpl(hr, std::move(object), std::move(text), std::move(services));
}

class ServicesImpl final : public ComObject<IWbemServices, IProxyBlanket_> {
public:
    ServicesImpl(CorePtr core, std::wstring nspace, Identity who)
        : core_(std::move(core)),
          ns_(std::move(nspace)),
          token_(std::move(who.token)),
          imp_(who.impersonationLevel) {}

    // The authentication level is ignored. The default level is stored as IDENTIFY, so the core is
    // handed a concrete level. Calls already started keep the level they began with, because Who
    // copies it.
    void SetBlanket(DWORD, DWORD impLevel) override {
        imp_ = impLevel == RPC_C_IMP_LEVEL_DEFAULT ? RPC_C_IMP_LEVEL_IDENTIFY : impLevel;
    }

    HRESULT OpenNamespace(const BSTR strNamespace, LONG, IWbemContext*, IWbemServices** ppWorkingNamespace,
                          IWbemCallResult** ppResult) override {
        if (!strNamespace || (!ppWorkingNamespace && !ppResult)) return WBEM_E_INVALID_PARAMETER;
        if (ppWorkingNamespace) *ppWorkingNamespace = nullptr;
        if (HRESULT hr = Alive(); FAILED(hr)) return hr;
        // Normalized before the empty test, so text that reduces to nothing is refused instead of
        // opening the current namespace again.
        std::wstring rel = NormalizeNamespace(Text(strNamespace));
        if (rel.empty()) return WBEM_E_INVALID_NAMESPACE;
        // The name is taken relative to this connection: with ns_ root and rel cimv2, the lookup
        // is for root\cimv2.
        auto ns = core_->FindNamespace(ns_ + L"\\" + rel);
        if (!ns) return WBEM_E_INVALID_NAMESPACE;
        // The child starts with this object's token and its present impersonation level, not with
        // the level a fresh ConnectServer would give. Adopt takes over the reference from new.
        auto services = ComPtr<IWbemServices>::Adopt(new ServicesImpl(core_, ns->name, Who()));
        if (ppWorkingNamespace) {
            *ppWorkingNamespace = services.Get();
            // This reference belongs to the caller. The local pointer drops its own on return, and
            // the call result keeps a separate one.
            services->AddRef();
        }
        SetCallResult(ppResult, WBEM_S_NO_ERROR, nullptr, {}, services);
        return WBEM_S_NO_ERROR;
    }

    HRESULT CancelAsyncCall(IWbemObjectSink* pSink) override {
        if (!pSink) return WBEM_E_INVALID_PARAMETER;
        // The call is named by the sink pointer it was started with, the same pointer that Async
        // passes to BeginAsyncCall, so the caller must pass that very interface pointer.
        return core_->Cancel(pSink);
    }

    HRESULT QueryObjectSink(LONG, IWbemObjectSink** ppResponseHandler) override {
        if (ppResponseHandler) *ppResponseHandler = nullptr;
        return WBEM_E_NOT_SUPPORTED;
    }

    HRESULT GetObject(const BSTR strObjectPath, LONG, IWbemContext*, IWbemClassObject** ppObject,
                      IWbemCallResult** ppCallResult) override {
        if (ppObject) *ppObject = nullptr;
        if (ppCallResult) *ppCallResult = nullptr;
        // The outputs are nulled first, so every error return leaves them null. At least one must
        // be wanted, or the result would have nowhere to go.
        if (!ppObject && !ppCallResult) return WBEM_E_INVALID_PARAMETER;
        ObjectPath path;
        std::wstring ns;
        if (HRESULT hr = Resolve(strObjectPath, path, ns); FAILED(hr)) return hr;
        auto wait = std::make_shared<WaitTarget>();
        core_->GetObject(Who(), ns, path, wait);
        HRESULT hr = wait->Wait();
        auto object = wait->First();
        // Filled in before the failure return, so a caller that asked for a call result can read
        // the failed status there too. Errors from Resolve come earlier and leave it null.
        SetCallResult(ppCallResult, hr, object);
        if (FAILED(hr)) return hr;
        if (ppObject) *ppObject = NewClassObject(object);
        return WBEM_S_NO_ERROR;
    }

    HRESULT GetObjectAsync(const BSTR strObjectPath, LONG, IWbemContext*,
                           IWbemObjectSink* pResponseHandler) override {
        if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
        ObjectPath path;
        std::wstring ns;
        if (HRESULT hr = Resolve(strObjectPath, path, ns); FAILED(hr)) return hr;
        core_->GetObject(Who(), ns, path, Async(pResponseHandler));
        return WBEM_S_NO_ERROR;
    }

    // Classes come only from MOF.
    HRESULT PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult** ppCallResult) override {
        if (ppCallResult) *ppCallResult = nullptr;
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult** ppCallResult) override {
        if (ppCallResult) *ppCallResult = nullptr;
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

    HRESULT CreateClassEnum(const BSTR strSuperclass, LONG lFlags, IWbemContext*,
                            IEnumWbemClassObject** ppEnum) override {
        if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        auto state = std::make_shared<EnumState>();
        if (HRESULT hr = ClassEnum(strSuperclass, lFlags, state); FAILED(hr)) return hr;
        *ppEnum = new EnumImpl(core_, state, (lFlags & WBEM_FLAG_FORWARD_ONLY) != 0);
        return WBEM_S_NO_ERROR;
    }
    HRESULT CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags, IWbemContext*,
                                 IWbemObjectSink* pResponseHandler) override {
        if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
        auto state = std::make_shared<EnumState>();
        if (HRESULT hr = ClassEnum(strSuperclass, lFlags, state); FAILED(hr)) return hr;
        auto target = Async(pResponseHandler);
        target->Deliver(state->items);
        target->Complete(WBEM_S_NO_ERROR, {});
        return WBEM_S_NO_ERROR;
    }

    HRESULT PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext*,
                        IWbemCallResult** ppCallResult) override {
        if (ppCallResult) *ppCallResult = nullptr;
        std::shared_ptr<ObjectData> inst;
        if (HRESULT hr = CheckInstance(pInst, lFlags, inst); FAILED(hr)) return hr;
        auto wait = std::make_shared<WaitTarget>();
        core_->PutInstance(Who(), ns_, inst, lFlags, wait);
        HRESULT hr = wait->Wait();
        SetCallResult(ppCallResult, hr, nullptr, inst->RelPath().value_or(L""));
        return hr;
    }
    HRESULT PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext*,
                             IWbemObjectSink* pResponseHandler) override {
        if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
        std::shared_ptr<ObjectData> inst;
        if (HRESULT hr = CheckInstance(pInst, lFlags, inst); FAILED(hr)) return hr;
        core_->PutInstance(Who(), ns_, inst, lFlags, Async(pResponseHandler));
        return WBEM_S_NO_ERROR;
    }

    HRESULT DeleteInstance(const BSTR strObjectPath, LONG, IWbemContext*,
                           IWbemCallResult** ppCallResult) override {
        if (ppCallResult) *ppCallResult = nullptr;
        ObjectPath path;
        std::wstring ns;
        ClassPtr cls;
        if (HRESULT hr = ResolveInstance(strObjectPath, path, ns, cls); FAILED(hr)) return hr;
        auto wait = std::make_shared<WaitTarget>();
        core_->DeleteInstance(Who(), ns, path, cls, wait);
        HRESULT hr = wait->Wait();
        SetCallResult(ppCallResult, hr);
        return hr;
    }
    HRESULT DeleteInstanceAsync(const BSTR strObjectPath, LONG, IWbemContext*,
                                IWbemObjectSink* pResponseHandler) override {
        if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
        ObjectPath path;
        std::wstring ns;
        ClassPtr cls;
        if (HRESULT hr = ResolveInstance(strObjectPath, path, ns, cls); FAILED(hr)) return hr;
        core_->DeleteInstance(Who(), ns, path, cls, Async(pResponseHandler));
        return WBEM_S_NO_ERROR;
    }

    HRESULT CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext*,
                               IEnumWbemClassObject** ppEnum) override {
        if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        if (!strFilter) return WBEM_E_INVALID_PARAMETER;
        ClassPtr cls;
        auto state = std::make_shared<EnumState>();
        if (HRESULT hr = ResolveClass(strFilter, cls); FAILED(hr))
            return LateFailure(hr, state, lFlags, ppEnum);
        core_->EnumInstances(Who(), ns_, cls, state);
        return Enumerator(state, lFlags, ppEnum);
    }
    HRESULT CreateInstanceEnumAsync(const BSTR strFilter, LONG, IWbemContext*,
                                    IWbemObjectSink* pResponseHandler) override {
        if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
        ClassPtr cls;
        if (HRESULT hr = ResolveClass(strFilter, cls); FAILED(hr)) return hr;
        core_->EnumInstances(Who(), ns_, cls, Async(pResponseHandler));
        return WBEM_S_NO_ERROR;
    }

    HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags, IWbemContext*,
                      IEnumWbemClassObject** ppEnum) override {
        if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        if (HRESULT hr = CheckQueryArguments(strQueryLanguage, strQuery); FAILED(hr)) return hr;
        std::shared_ptr<wql::Query> query;
        ClassPtr cls;
        auto state = std::make_shared<EnumState>();
        if (HRESULT hr = CheckQuery(strQueryLanguage, strQuery, query, cls); FAILED(hr))
            return LateFailure(hr, state, lFlags, ppEnum);
        core_->Query(Who(), ns_, Text(strQuery), query, cls, state);
        return Enumerator(state, lFlags, ppEnum);
    }
    HRESULT ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG, IWbemContext*,
                           IWbemObjectSink* pResponseHandler) override {
        if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = CheckQueryArguments(strQueryLanguage, strQuery); FAILED(hr)) return hr;
        std::shared_ptr<wql::Query> query;
        ClassPtr cls;
        if (HRESULT hr = CheckQuery(strQueryLanguage, strQuery, query, cls); FAILED(hr)) return hr;
        core_->Query(Who(), ns_, Text(strQuery), query, cls, Async(pResponseHandler));
        return WBEM_S_NO_ERROR;
    }

    HRESULT ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                  IEnumWbemClassObject** ppEnum) override {
        if (ppEnum) *ppEnum = nullptr;
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG, IWbemContext*,
                                       IWbemObjectSink* pResponseHandler) override {
        if (!pResponseHandler || !strQuery) return WBEM_E_INVALID_PARAMETER;
        if (!strQueryLanguage || !SameName(Text(strQueryLanguage), L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
        if (HRESULT hr = Alive(); FAILED(hr)) return hr;
        return core_->Subscribe(Who(), ns_, Text(strQuery), pResponseHandler);
    }

    HRESULT ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG, IWbemContext*,
                       IWbemClassObject* pInParams, IWbemClassObject** ppOutParams,
                       IWbemCallResult** ppCallResult) override {
        if (ppOutParams) *ppOutParams = nullptr;
        if (ppCallResult) *ppCallResult = nullptr;
        ObjectPath path;
        std::wstring ns;
        ClassPtr cls;
        std::shared_ptr<ObjectData> in;
        if (HRESULT hr = CheckMethod(strObjectPath, strMethodName, pInParams, path, ns, cls, in); FAILED(hr))
            return hr;
        auto wait = std::make_shared<WaitTarget>();
        core_->ExecMethod(Who(), ns, path, cls, Text(strMethodName), in, wait);
        HRESULT hr = wait->Wait();
        auto out = wait->First();
        SetCallResult(ppCallResult, hr, out);
        if (FAILED(hr)) return hr;
        if (ppOutParams && out) *ppOutParams = NewClassObject(out);
        return WBEM_S_NO_ERROR;
    }
    HRESULT ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG, IWbemContext*,
                            IWbemClassObject* pInParams, IWbemObjectSink* pResponseHandler) override {
        if (!pResponseHandler) return WBEM_E_INVALID_PARAMETER;
        ObjectPath path;
        std::wstring ns;
        ClassPtr cls;
        std::shared_ptr<ObjectData> in;
        if (HRESULT hr = CheckMethod(strObjectPath, strMethodName, pInParams, path, ns, cls, in); FAILED(hr))
            return hr;
        core_->ExecMethod(Who(), ns, path, cls, Text(strMethodName), in, Async(pResponseHandler));
        return WBEM_S_NO_ERROR;
    }

private:
    // Takes a copy for each call, so a later SetBlanket cannot change the identity of work in
    // progress.
    Identity Who() const { return Identity{token_, imp_.load()}; }

    // Run on each request and not only at connect time, since the namespace may be gone by then.
    // Shutdown is tested first so that it is reported under its own code.
    HRESULT Alive() {
        if (core_->ShuttingDown()) return WBEM_E_SHUTTING_DOWN;
        if (!core_->NamespaceExists(ns_)) return WBEM_E_INVALID_NAMESPACE;
        return WBEM_S_NO_ERROR;
    }

    // Begins the asynchronous call and wraps it as a target. Call it only when all checks have
    // passed, because from then on the outcome is reported through the sink.
    CallTargetPtr Async(IWbemObjectSink* sink) { return core_->SinkTarget(core_->BeginAsyncCall(sink)); }

    // Without WBEM_FLAG_RETURN_IMMEDIATELY this waits for the full result, and a failure becomes
    // the return value with no enumerator created. With the flag the enumerator comes back at once
    // and the same failure appears later, from Next or Skip.
    HRESULT Enumerator(const std::shared_ptr<EnumState>& state, LONG flags, IEnumWbemClassObject** ppEnum) {
        if (!(flags & WBEM_FLAG_RETURN_IMMEDIATELY)) {
            HRESULT hr = state->WaitDone();
            if (FAILED(hr)) return hr;
        }
        *ppEnum = new EnumImpl(core_, state, (flags & WBEM_FLAG_FORWARD_ONLY) != 0);
        return WBEM_S_NO_ERROR;
    }

    // A semisynchronous call reports what the core finds wrong with it through its enumerator, as
    // the first Next; a synchronous one fails at once. Transport faults come back at once in both.
    HRESULT LateFailure(HRESULT hr, const std::shared_ptr<EnumState>& state, LONG flags,
                        IEnumWbemClassObject** ppEnum) {
        if (!(flags & WBEM_FLAG_RETURN_IMMEDIATELY) || hr == WBEM_E_SHUTTING_DOWN ||
            hr == WBEM_E_INVALID_NAMESPACE)
            return hr;
        state->Complete(hr, {});
        return Enumerator(state, flags, ppEnum);
    }

    // Turns path text into a parsed path and the namespace to use. The path's class is not looked
    // up here; ResolveInstance and CheckMethod add that.
    HRESULT Resolve(const BSTR text, ObjectPath& path, std::wstring& ns) {
        if (!text) return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = Alive(); FAILED(hr)) return hr;
        if (FAILED(ParseObjectPath(Text(text), path))) return WBEM_E_INVALID_OBJECT_PATH;
        if (!IsLocalServer(path.server, core_)) return RPC_S_SERVER_UNAVAILABLE_HR;
        // A path without a namespace stays in this connection's. One that names a namespace is
        // looked up from the top and not below ns_, unlike in OpenNamespace. The name the core has
        // stored replaces the caller's spelling.
        if (path.nspace.empty()) {
            ns = ns_;
        } else {
            auto found = core_->FindNamespace(path.nspace);
            if (!found) return WBEM_E_INVALID_NAMESPACE;
            ns = found->name;
        }
        return WBEM_S_NO_ERROR;
    }

    HRESULT ResolveInstance(const BSTR text, ObjectPath& path, std::wstring& ns, ClassPtr& cls) {
        if (HRESULT hr = Resolve(text, path, ns); FAILED(hr)) return hr;
        // Deleting needs one particular instance, so a path that names just a class is refused
        // before the class lookup.
        if (path.IsClass()) return WBEM_E_INVALID_OBJECT_PATH;
        cls = core_->FindClass(ns, path.className);
        return cls ? WBEM_S_NO_ERROR : WBEM_E_INVALID_CLASS;
    }

    HRESULT ResolveClass(const BSTR name, ClassPtr& cls) {
        if (!name) return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = Alive(); FAILED(hr)) return hr;
        cls = core_->FindClass(ns_, Text(name));
        return cls ? WBEM_S_NO_ERROR : WBEM_E_INVALID_CLASS;
    }

    HRESULT ClassEnum(const BSTR superclass, LONG flags, const std::shared_ptr<EnumState>& state) {
        if (HRESULT hr = Alive(); FAILED(hr)) return hr;
        std::wstring super = Text(superclass);
        if (!super.empty() && !core_->FindClass(ns_, super)) return WBEM_E_INVALID_CLASS;
        bool shallow = flags & WBEM_FLAG_SHALLOW;
        std::vector<std::shared_ptr<ObjectData>> out;
        for (const auto& c : core_->Classes(ns_)) {
            bool match;
            if (super.empty())
                match = !shallow || c->superclass.empty();
            else if (shallow)
                match = SameName(c->superclass, super);
            else
                match = !SameName(c->name, super) && c->DerivesFrom(super);
            if (match) out.push_back(core_->NewClassObjectData(c));
        }
        state->Deliver(std::move(out));
        state->Complete(WBEM_S_NO_ERROR, {});
        return WBEM_S_NO_ERROR;
    }

    HRESULT CheckInstance(IWbemClassObject* object, LONG flags, std::shared_ptr<ObjectData>& inst) {
        if (!object) return WBEM_E_INVALID_PARAMETER;
        if ((flags & WBEM_FLAG_UPDATE_ONLY) && (flags & WBEM_FLAG_CREATE_ONLY))
            return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = Alive(); FAILED(hr)) return hr;
        inst = SnapshotOf(object);
        if (!inst || inst->isClass) return WBEM_E_INVALID_PARAMETER;
        // A projection query's result lacks the properties it was not asked for.
        if (inst->cls->projection) return WBEM_E_INVALID_OPERATION;
        if (!core_->FindClass(ns_, inst->cls->name)) return WBEM_E_INVALID_CLASS;
        return WBEM_S_NO_ERROR;
    }

    static HRESULT CheckQueryArguments(const BSTR language, const BSTR text) {
        return SysStringLen(language) == 0 || SysStringLen(text) == 0 ? WBEM_E_INVALID_PARAMETER
                                                                      : WBEM_S_NO_ERROR;
    }

    HRESULT CheckQuery(const BSTR language, const BSTR text, std::shared_ptr<wql::Query>& query,
                       ClassPtr& cls) {
        if (!SameName(Text(language), L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
        if (HRESULT hr = Alive(); FAILED(hr)) return hr;
        query = std::make_shared<wql::Query>();
        if (FAILED(wql::Parse(Text(text), *query))) return WBEM_E_INVALID_QUERY;
        if (query->from.size() != 1 || (query->features & (WMIQ_RPNF_COUNT_STAR | WMIQ_RPNF_GROUP_BY_HAVING)))
            return WBEM_E_INVALID_QUERY;
        cls = core_->FindClass(ns_, query->from[0]);
        if (!cls) return WBEM_E_INVALID_CLASS;
        if (!QueryNamesExist(*query, *cls)) return WBEM_E_INVALID_QUERY;
        return WBEM_S_NO_ERROR;
    }

    // Unlike ResolveInstance it accepts a path that names only a class. The method must exist on
    // the class before the input is looked at, and in stays null when the caller passes no
    // parameters.
    HRESULT CheckMethod(const BSTR pathText, const BSTR method, IWbemClassObject* inParams, ObjectPath& path,
                        std::wstring& ns, ClassPtr& cls, std::shared_ptr<ObjectData>& in) {
        if (!method) return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = Resolve(pathText, path, ns); FAILED(hr)) return hr;
        cls = core_->FindClass(ns, path.className);
        if (!cls) return WBEM_E_INVALID_CLASS;
        if (!cls->FindMethod(Text(method))) return WBEM_E_INVALID_METHOD;
        if (inParams) {
            in = SnapshotOf(inParams);
            if (!in) return WBEM_E_INVALID_PARAMETER;
        }
        return WBEM_S_NO_ERROR;
    }

    CorePtr core_;
    // Fixed at construction from the name the core stores, so each relative lookup starts from the
    // same place.
    std::wstring ns_;
    TokenPtr token_;
    // Atomic because SetBlanket may run on one thread while another is starting a call through
    // Who.
    std::atomic<DWORD> imp_;
};

class LocatorImpl final : public ComObject<IWbemLocator> {
public:
    HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR strUser, const BSTR strPassword,
                          const BSTR, LONG, const BSTR, IWbemContext*, IWbemServices** ppNamespace) override {
        if (!ppNamespace) return WBEM_E_INVALID_PARAMETER;
        *ppNamespace = nullptr;
        if (!strNetworkResource) return WBEM_E_INVALID_PARAMETER;
        std::wstring resource = Text(strNetworkResource);
        if (auto err = platform::InjectedFault("ConnectServer", resource)) return static_cast<HRESULT>(*err);
        auto core = CurrentCore();
        if (core->ShuttingDown()) return WBEM_E_SHUTTING_DOWN;
        std::wstring_view rest = resource;
        auto isSep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
        if (rest.size() >= 2 && isSep(rest[0]) && isSep(rest[1])) {
            std::size_t e = 2;
            while (e < rest.size() && !isSep(rest[e])) ++e;
            std::wstring server(rest.substr(2, e - 2));
            if (server.empty() || e >= rest.size()) return WBEM_E_INVALID_NAMESPACE;
            if (!IsLocalServer(server, core)) return RPC_S_SERVER_UNAVAILABLE_HR;
            rest = rest.substr(e + 1);
        }
        if (SysStringLen(strUser) > 0 || SysStringLen(strPassword) > 0) return WBEM_E_LOCAL_CREDENTIALS;
        auto ns = core->FindNamespace(rest);
        if (!ns) return WBEM_E_INVALID_NAMESPACE;
        *ppNamespace = NewServices(core, ns->name, Identity{EffectiveToken(), RPC_C_IMP_LEVEL_IDENTIFY});
        return WBEM_S_NO_ERROR;
    }
};

// Passes every call on to the wrapped sink.
class SinkStub final : public ComObject<IWbemObjectSink> {
public:
    explicit SinkStub(ComPtr<IWbemObjectSink> target) : target_(std::move(target)) {}
    HRESULT Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override {
        return target_->Indicate(lObjectCount, apObjArray);
    }
    HRESULT SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam, IWbemClassObject* pObjParam) override {
        return target_->SetStatus(lFlags, hResult, strParam, pObjParam);
    }

private:
    ComPtr<IWbemObjectSink> target_;
};

class ApartmentImpl final : public ComObject<IUnsecuredApartment> {
public:
    HRESULT CreateObjectStub(IUnknown* pObject, IUnknown** ppStub) override {
        if (!ppStub) return E_POINTER;
        *ppStub = nullptr;
        if (!pObject) return E_POINTER;
        if (auto err = platform::InjectedFault("CreateObjectStub")) return static_cast<HRESULT>(*err);
        ComPtr<IWbemObjectSink> sink;
        HRESULT hr = pObject->QueryInterface(IWbemObjectSink::kIID,
                                             reinterpret_cast<void**>(sink.ReleaseAndGetAddressOf()));
        if (FAILED(hr) || !sink) return E_NOINTERFACE;
        *ppStub = static_cast<IWbemObjectSink*>(new SinkStub(std::move(sink)));
        return S_OK;
    }
};

// Manages at most one registration at a time. The core is fixed when the object is created, so
// UnRegister reaches the same core that Register used.
class RegistrarImpl final : public ComObject<IWbemDecoupledRegistrar> {
public:
    explicit RegistrarImpl(CorePtr core) : core_(std::move(core)) {}
    HRESULT Register(LONG, IWbemContext*, LPCWSTR, LPCWSTR, LPCWSTR a_Scope, LPCWSTR a_Registration,
                     IUnknown* pIUnknown) override {
        if (!a_Scope || !a_Registration || !*a_Registration || !pIUnknown) return WBEM_E_INVALID_PARAMETER;
        if (auto err = platform::InjectedFault("IWbemDecoupledRegistrar::Register", a_Registration))
            return static_cast<HRESULT>(*err);
        // Held across the core call, so two threads cannot both find registered_ false and
        // register twice.
        std::lock_guard<std::mutex> lock(mutex_);
        if (registered_) return WBEM_E_FAILED;
        std::uint64_t id = 0;
        HRESULT hr = core_->Register(a_Scope, a_Registration, pIUnknown, core_->CurrentProcessId(), id);
        if (FAILED(hr)) return hr;
        // Set only after the core has accepted, so a failed attempt can be repeated on the same
        // object.
        registered_ = true;
        id_ = id;
        return WBEM_S_NO_ERROR;
    }
    HRESULT UnRegister() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!registered_) return WBEM_E_PROVIDER_NOT_REGISTERED;
        // Cleared before the core is asked, so a second UnRegister reports "not registered"
        // whatever the first one returned. Register may then be used again.
        registered_ = false;
        return core_->Unregister(id_);
    }

private:
    CorePtr core_;
    std::mutex mutex_;
    bool registered_ = false;
    std::uint64_t id_ = 0;
};

// A new object starts with one reference. QueryInterface adds the caller's, and Release drops the
// first; if the interface is not supported, that Release destroys the object.
template <class T>
HRESULT Create(T* object, REFIID riid, void** ppv) {
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

[[maybe_unused]] const bool registered = [] {
    RegisterBuiltinClass(CLSID_WbemLocator,
                         [](REFIID riid, void** ppv) { return Create(new LocatorImpl, riid, ppv); });
    RegisterBuiltinClass(CLSID_UnsecuredApartment,
                         [](REFIID riid, void** ppv) { return Create(new ApartmentImpl, riid, ppv); });
    RegisterBuiltinClass(CLSID_WbemDecoupledRegistrar, [](REFIID riid, void** ppv) {
        return Create(new RegistrarImpl(CurrentCore()), riid, ppv);
    });
    return true;
}();

}  // namespace

IWbemServices* NewServices(CorePtr core, std::wstring nspace, Identity identity) {
    return new ServicesImpl(std::move(core), std::move(nspace), std::move(identity));
}

}  // namespace platform::wmi

HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD, DWORD, OLECHAR*, DWORD dwAuthnLevel, DWORD dwImpLevel,
                          RPC_AUTH_IDENTITY_HANDLE, DWORD) {
    if (!pProxy) return E_INVALIDARG;
    if (auto err = platform::InjectedFault("CoSetProxyBlanket")) return static_cast<HRESULT>(*err);
    platform::wmi::IProxyBlanket_* blanket = nullptr;
    if (FAILED(pProxy->QueryInterface(platform::wmi::IProxyBlanket_::kIID,
                                      reinterpret_cast<void**>(&blanket))) ||
        !blanket)
        return E_NOINTERFACE;
    blanket->SetBlanket(dwAuthnLevel, dwImpLevel);
    blanket->Release();
    return S_OK;
}
