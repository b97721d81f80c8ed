// A decoupled instance and event provider for the core's tests. It records where and as whom each
// call ran, and serves TestDevice instances from a map.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/security.h"
#include "wmi_fixture.h"

namespace wmitest {

// Lets a test watch how the core calls a provider and what a client gets back.
// RegisterTestProvider registers a TestProvider, whose Initialize stores the namespace that
// AddDevice, Raise and ExecMethodAsync later fetch class definitions from, so those need
// Initialize to have run. The IWbemServices methods log a CallRecord first and then serve the
// request, mostly through the sink they are handed. TestProvider and RecordingSink each guard
// their lists with a mutex of their own and signal a condition variable, on which tests wait
// through WaitFor, WaitStatus or WaitItems.
struct CallRecord {
    std::string what;
    std::thread::id thread;
    std::wstring user;  // user SID text while impersonating the client; empty when that failed
    // Keeps this default when impersonation fails, so check impersonation before reading a meaning
    // into it.
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    HRESULT impersonation = E_FAIL;
    // Read before Record impersonates; false means an earlier user of this thread left a token on
    // it.
    bool tokenRestoredBefore = false;  // the thread had no token when the call began
};

// Requests may arrive on other threads than the test's, so state they share is read and written
// under mutex, and calls out to sinks are made with the mutex released.
class TestProvider final : public platform::ComObject<platform::wmi::ProviderServices, IWbemProviderInit,
                                                      IWbemEventProvider, IWbemEventProviderQuerySink> {
public:
    // ---- knobs
    HRESULT initStatus = WBEM_S_INITIALIZED;
    // A plain bool read without the lock, unlike delayMs, so set it before queries can arrive.
    bool takesQueries = false;  // ExecQueryAsync: serve (all instances, unfiltered) or refuse as not capable
    std::atomic<int> delayMs{0};     // CreateInstanceEnumAsync: pause between instances
    // Called with mutex free and after Record has reverted the impersonation, so the hook may use
    // Calls() or AddDevice. Set it before a method call can arrive.
    std::function<void()> onMethod;  // runs inside ExecMethodAsync before it answers

    // ---- observations
    std::mutex mutex;
    // Signalled by Record, ProvideEvents, NewQuery and CancelQuery; WaitFor rechecks its predicate
    // on each signal.
    std::condition_variable changed;
    std::vector<CallRecord> calls;
    int initializeCalls = 0;
    std::wstring initNamespace;
    std::thread::id initThread;
    int provideEventsCalls = 0;
    ComPtr<IWbemObjectSink> eventSink;
    std::map<ULONG, std::wstring> queries;  // active NewQuery ids
    std::vector<ULONG> cancelled;
    // -1 until the first PutInstanceAsync, which tells "no put yet" from a put with flags 0.
    LONG lastPutFlags = -1;
    ComPtr<IWbemServices> ns;

    // Guarded by mutex like the observations. Being a sorted map, it makes enumerations deliver in
    // order of Id.
    std::map<std::wstring, ComPtr<IWbemClassObject>> devices;  // by Id

    // Goes up in the constructor and down in the destructor, so a test can tell when the last
    // reference to a provider has gone.
    static std::atomic<int> alive;
    TestProvider() { ++alive; }
    ~TestProvider() override { --alive; }

    void AddDevice(const std::wstring& id, std::uint32_t level) {
        ComPtr<IWbemClassObject> cls, inst;
        Bstr name(L"TestDevice");
        // ASSERT_EQ returns from AddDevice only; the calling test runs on, without the device,
        // unless it checks for the failure.
        ASSERT_EQ(Namespace()->GetObject(name.get(), 0, nullptr, cls.GetAddressOf(), nullptr),
                  WBEM_S_NO_ERROR);
        cls->SpawnInstance(0, inst.GetAddressOf());
        PutVariant(inst.Get(), L"Id", Variant(id));
        PutVariant(inst.Get(), L"Level", Variant(level));
        // Taken only now because Namespace() locks the same non-recursive mutex; holding it from
        // the top would deadlock. An existing device with this id is replaced.
        std::lock_guard<std::mutex> lock(mutex);
        devices[id] = inst;
    }

    // Raises an event from the calling thread.
    HRESULT Raise(const wchar_t* className, const std::wstring& id, std::uint32_t code) {
        ComPtr<IWbemClassObject> cls, inst;
        Bstr name(className);
        // An unknown class name ends here with E_FAIL, before any sink is involved.
        if (FAILED(Namespace()->GetObject(name.get(), 0, nullptr, cls.GetAddressOf(), nullptr)))
            return E_FAIL;
        cls->SpawnInstance(0, inst.GetAddressOf());
        PutVariant(inst.Get(), L"Id", Variant(id));
        PutVariant(inst.Get(), L"Code", Variant(code));
        // The local reference keeps the sink alive after the lock is dropped, even if
        // ProvideEvents replaces eventSink meanwhile. Indicate then runs unlocked, so a call back
        // into the provider can take the mutex.
        ComPtr<IWbemObjectSink> sink;
        {
            std::lock_guard<std::mutex> lock(mutex);
            sink = eventSink;
        }
        // ProvideEvents has not delivered a sink yet; wait for provideEventsCalls or eventSink
        // before raising.
        if (!sink) return E_UNEXPECTED;
        IWbemClassObject* items[] = {inst.Get()};
        return sink->Indicate(1, items);
    }

    // Returns a copy, so the caller can walk it while further calls are being recorded.
    std::vector<CallRecord> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    template <class Pred>
    bool WaitFor(Pred pred) {
        // The predicate runs with mutex held: it should read the fields directly, since Calls() or
        // AddDevice inside it would lock the mutex a second time. A condition that already holds
        // returns at once; after ten seconds the result is the predicate's last value.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), pred);
    }

    // ---- IWbemProviderInit
    HRESULT Initialize(LPWSTR, LONG, LPWSTR wszNamespace, LPWSTR, IWbemServices* pNamespace, IWbemContext*,
                       IWbemProviderInitSink* pInitSink) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++initializeCalls;
            initNamespace = wszNamespace ? wszNamespace : L"";
            initThread = std::this_thread::get_id();
            // Stored before SetStatus reports the outcome, so a request that follows the report
            // finds the namespace in place.
            ns = pNamespace;
        }
        // The outcome under test travels through the sink; the return value stays a success even
        // when initStatus is a failure.
        pInitSink->SetStatus(initStatus, 0);
        return WBEM_S_NO_ERROR;
    }

    // ---- IWbemEventProvider / IWbemEventProviderQuerySink
    HRESULT ProvideEvents(IWbemObjectSink* pSink, LONG) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++provideEventsCalls;
        eventSink = pSink;
        changed.notify_all();
        return WBEM_S_NO_ERROR;
    }
    HRESULT NewQuery(ULONG dwId, WBEM_WSTR language, WBEM_WSTR query) override {
        // The call record appears before the entry in queries, and Record signals in between, so
        // wait on queries itself when its content matters.
        Record("NewQuery");
        std::lock_guard<std::mutex> lock(mutex);
        // Language and text are joined by a colon, as in "WQL:select * from TestEvent". A repeated
        // id overwrites the earlier text.
        queries[dwId] = std::wstring(language) + L":" + query;
        changed.notify_all();
        return WBEM_S_NO_ERROR;
    }
    HRESULT CancelQuery(ULONG dwId) override {
        std::lock_guard<std::mutex> lock(mutex);
        queries.erase(dwId);
        // Logged even when the id was not in queries, so unexpected and repeated cancellations
        // show up too.
        cancelled.push_back(dwId);
        changed.notify_all();
        return WBEM_S_NO_ERROR;
    }

    // ---- IWbemServices, the served part
    HRESULT GetObjectAsync(const BSTR strObjectPath, LONG, IWbemContext*,
                           IWbemObjectSink* pResponseHandler) override {
        Record("GetObjectAsync");
        std::wstring path(strObjectPath);
        auto q = path.find(L'"');
        // Takes the text between the first and last quote. For TestDevice.Id="a" the quotes are at
        // 14 and 16, so substr(15, 1) gives "a". A path without quotes gives an empty id.
        std::wstring id = q == std::wstring::npos ? L"" : path.substr(q + 1, path.rfind(L'"') - q - 1);
        ComPtr<IWbemClassObject> found;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = devices.find(id);
            // Copying the pointer under the lock holds the object through Indicate even if a put
            // replaces the map entry.
            if (it != devices.end()) found = it->second;
        }
        if (!found)
            return pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_NOT_FOUND, nullptr, nullptr);
        IWbemClassObject* items[] = {found.Get()};
        pResponseHandler->Indicate(1, items);
        return pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    }
    HRESULT CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*,
                                    IWbemObjectSink* pResponseHandler) override {
        Record("CreateInstanceEnumAsync");
        // Walks a copy of the list, so the pauses do not hold the mutex and puts made during the
        // enumeration neither disturb it nor appear in it.
        for (auto& d : Snapshot()) {
            // Read anew for each device, so a test can change the pace midway. The pause also
            // precedes the first one: three devices at 50 ms take at least 150 ms.
            if (int ms = delayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            IWbemClassObject* items[] = {d.Get()};
            pResponseHandler->Indicate(1, items);
        }
        return pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    }
    HRESULT ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                           IWbemObjectSink* pResponseHandler) override {
        Record("ExecQueryAsync");
        // Refuses through the return value alone; the sink gets neither objects nor a status.
        if (!takesQueries) return WBEM_E_PROVIDER_NOT_CAPABLE;
        for (auto& d : Snapshot()) {
            IWbemClassObject* items[] = {d.Get()};
            pResponseHandler->Indicate(1, items);
        }
        return pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    }
    HRESULT PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext*,
                             IWbemObjectSink* pResponseHandler) override {
        Record("PutInstanceAsync");
        ComPtr<IWbemClassObject> copy;
        // The clone separates the stored device from the object the caller passed, which may be
        // changed after this call.
        pInst->Clone(copy.GetAddressOf());
        {
            std::lock_guard<std::mutex> lock(mutex);
            lastPutFlags = lFlags;
            // An instance whose Id is not a string lands under the key "<not text>".
            devices[GetText(copy.Get(), L"Id")] = copy;
        }
        return pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    }
    HRESULT DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink* pResponseHandler) override {
        Record("DeleteInstanceAsync");
        // Answers later, from a thread of its own.
        ComPtr<IWbemObjectSink> sink(pResponseHandler);
        // The captured ComPtr keeps the sink alive until the detached thread has answered. The
        // call itself has succeeded by then or soon will, so the refusal reaches the client only
        // as a status; devices is left untouched.
        std::thread([sink] {
            sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_ACCESS_DENIED, nullptr, nullptr);
        }).detach();
        return WBEM_S_NO_ERROR;
    }
    HRESULT ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG, IWbemContext*,
                            IWbemClassObject* pInParams, IWbemObjectSink* pResponseHandler) override {
        Record("ExecMethodAsync");
        if (onMethod) onMethod();
        ComPtr<IWbemClassObject> cls, outSig, out;
        Bstr name(L"TestDevice");
        Namespace()->GetObject(name.get(), 0, nullptr, cls.GetAddressOf(), nullptr);
        // Only the out-parameter signature is asked for. An unknown method, or one without outputs
        // such as Ping, is refused by return value.
        if (FAILED(cls->GetMethod(strMethodName, 0, nullptr, outSig.GetAddressOf())) || !outSig)
            return WBEM_E_INVALID_METHOD;
        outSig->SpawnInstance(0, out.GetAddressOf());
        Variant mode, note;
        if (pInParams) {
            pInParams->Get(L"Mode", 0, mode.get(), nullptr, nullptr);
            pInParams->Get(L"Note", 0, note.get(), nullptr, nullptr);
        }
        // Answers that prove the inputs arrived: Mode 21 gives 42, a missing or null Mode gives
        // -1. WMI carries uint32 as VT_I4, hence the signed type.
        PutVariant(out.Get(), L"ReturnValue",
                   Variant(std::int32_t(mode.vt() == VT_I4 ? mode->lVal * 2 : -1)));
        // Note comes back as path, bar, input; with Note "hi" it ends in "|hi", and without one in
        // "|-".
        PutVariant(out.Get(), L"Note",
                   Variant(std::wstring(strObjectPath) + L"|" +
                           (note.vt() == VT_BSTR ? std::wstring(note->bstrVal) : L"-")));
        IWbemClassObject* items[] = {out.Get()};
        pResponseHandler->Indicate(1, items);
        return pResponseHandler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    }

private:
    // The raw pointer is borrowed: ns holds the reference. It is null until Initialize has run.
    IWbemServices* Namespace() {
        std::lock_guard<std::mutex> lock(mutex);
        return ns.Get();
    }
    std::vector<ComPtr<IWbemClassObject>> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<ComPtr<IWbemClassObject>> out;
        for (auto& [id, d] : devices) out.push_back(d);
        return out;
    }
    // Call it first in a request and with mutex free, since it locks at the end. The order
    // matters: the leftover token is looked for before impersonating, and the client's identity is
    // read before reverting.
    void Record(const char* what) {
        CallRecord r;
        r.what = what;
        r.thread = std::this_thread::get_id();
        r.tokenRestoredBefore = platform::CurrentThreadToken() == nullptr;
        r.impersonation = CoImpersonateClient();
        if (auto t = platform::CurrentThreadToken(); t && r.impersonation == S_OK) {
            r.user = t->user.ToString();
            r.level = t->impersonationLevel;
        }
        // Reverts before the record is published, so the rest of the request runs without the
        // client's token.
        CoRevertToSelf();
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(r));
        changed.notify_all();
    }
};

// inline lets several test sources include this header and still share one counter.
inline std::atomic<int> TestProvider::alive{0};

// Registers a new provider as "TestProvider" in root\Test; the registrar is released at once.
inline ComPtr<TestProvider> RegisterTestProvider(HRESULT expect = WBEM_S_NO_ERROR) {
    auto provider = ComPtr<TestProvider>::Adopt(new TestProvider);
    ComPtr<IWbemDecoupledRegistrar> registrar;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemDecoupledRegistrar, nullptr, CLSCTX_INPROC_SERVER,
                               IID_PPV_ARGS(registrar.GetAddressOf())),
              S_OK);
    // The cast picks one base to reach IUnknown through; with several COM interfaces as bases the
    // conversion would otherwise be ambiguous.
    EXPECT_EQ(registrar->Register(0, nullptr, nullptr, nullptr, L"root\\Test", L"TestProvider",
                                  static_cast<IWbemServices*>(provider.Get())),
              expect);
    return provider;
}

// A client sink that records what arrives, with the thread it arrived on.
class RecordingSink final : public platform::ComObject<IWbemObjectSink> {
public:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::wstring> items;  // Id of each object (or its class)
    // One entry per Indicate or SetStatus call, not per object, so its size need not match items.
    std::vector<std::thread::id> threads;
    std::vector<HRESULT> statuses;
    std::atomic<bool> inIndicate{false};
    std::atomic<bool> overlapped{false};
    std::function<void()> onIndicate;  // runs inside Indicate

    HRESULT Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override {
        // A true old value means another Indicate has not finished. overlapped then stays set for
        // the life of the sink.
        if (inIndicate.exchange(true)) overlapped = true;
        // Runs without the lock but with inIndicate set, so a hook that blocks widens the window
        // in which an overlap is noticed.
        if (onIndicate) onIndicate();
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (LONG i = 0; i < lObjectCount; ++i) {
                std::wstring id = GetText(apObjArray[i], L"Id");
                // Objects without a text Id, such as a Settings instance, are listed by class
                // name.
                items.push_back(id == L"<not text>" ? GetText(apObjArray[i], L"__CLASS") : id);
            }
            threads.push_back(std::this_thread::get_id());
        }
        inIndicate = false;
        changed.notify_all();
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG lFlags, HRESULT hResult, BSTR, IWbemClassObject*) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Progress reports are left out of statuses, so WaitStatus counts completions only.
        if (lFlags == WBEM_STATUS_COMPLETE) statuses.push_back(hResult);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
        return WBEM_S_NO_ERROR;
    }
    // False after ten seconds without enough completions. Pass 2 to wait for a second operation on
    // the same sink, as statuses is not cleared.
    bool WaitStatus(std::size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return statuses.size() >= count; });
    }
    bool WaitItems(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return items.size() >= count; });
    }
    std::vector<std::wstring> Items() {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
};

}  // namespace wmitest
