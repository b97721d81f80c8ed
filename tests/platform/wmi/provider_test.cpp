// The provider side: decoupled registration, Initialize, calls on core threads with the client's
// identity, query fallback, events with their subscriptions and cancellation, and registrations
// that end with their process.
#include "test_provider.h"

namespace wmitest {
namespace {

class ProviderTest : public WmiTest {
protected:
    // The core must be idle before the base class tears down, or deliveries still queued could run
    // during the teardown.
    void TearDown() override {
        platform::wmi::WaitForIdle();
        WmiTest::TearDown();
    }
};

// Fetches a device by key and checks the status without stopping the test, so a caller that needs
// the object must test the pointer itself. The id goes between the quotes unescaped and so must
// hold no quote or backslash.
ComPtr<IWbemClassObject> GetDevice(IWbemServices* s, const wchar_t* id, HRESULT expect = WBEM_S_NO_ERROR) {
    ComPtr<IWbemClassObject> o;
    std::wstring path = std::wstring(L"TestDevice.Id=\"") + id + L"\"";
    Bstr p(path);
    EXPECT_EQ(s->GetObject(p.get(), 0, nullptr, o.GetAddressOf(), nullptr), expect) << path;
    return o;
}

TEST_F(ProviderTest, RegistrarChecksAndProviderLoadFailure) {
    GetDevice(Services(), L"a", WBEM_E_PROVIDER_LOAD_FAILURE);  // nobody serves the class yet
    ComPtr<IWbemDecoupledRegistrar> r;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemDecoupledRegistrar, nullptr, CLSCTX_INPROC_SERVER,
                               IID_PPV_ARGS(r.GetAddressOf())),
              S_OK);
    auto p = ComPtr<TestProvider>::Adopt(new TestProvider);
    IUnknown* object = static_cast<IWbemServices*>(p.Get());
    EXPECT_EQ(r->UnRegister(), WBEM_E_PROVIDER_NOT_REGISTERED);
    EXPECT_EQ(r->Register(0, nullptr, nullptr, nullptr, L"root\\Test", L"TestProvider", nullptr),
              WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(r->Register(0, nullptr, nullptr, nullptr, nullptr, L"TestProvider", object),
              WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(r->Register(0, nullptr, nullptr, nullptr, L"root\\Test", L"", object),
              WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(r->Register(0, nullptr, nullptr, nullptr, L"root\\Nowhere", L"TestProvider", object),
              WBEM_E_INVALID_NAMESPACE);
    EXPECT_EQ(r->Register(0, nullptr, nullptr, nullptr, L"root\\wmi", L"TestProvider", object),
              WBEM_E_PROVIDER_NOT_FOUND);
    EXPECT_EQ(r->Register(0, nullptr, nullptr, nullptr, L"root\\Test", L"Undeclared", object),
              WBEM_E_PROVIDER_NOT_FOUND);
    platform::CurrentMachine().faults().Inject("IWbemDecoupledRegistrar::Register", WBEM_E_ACCESS_DENIED, 1,
                                               L"TestProvider");
    EXPECT_EQ(r->Register(0, nullptr, nullptr, nullptr, L"root\\Test", L"TestProvider", object),
              WBEM_E_ACCESS_DENIED);
    ASSERT_EQ(r->Register(0, nullptr, nullptr, nullptr, L"root\\Test", L"TestProvider", object),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(r->Register(0, nullptr, nullptr, nullptr, L"root\\Test", L"TestProvider", object),
              WBEM_E_FAILED);
    RegisterTestProvider(WBEM_E_PROVIDER_ALREADY_REGISTERED);
    EXPECT_TRUE(platform::wmi::IsProviderRegistered(L"ROOT\\test", L"testprovider"));
    r.Reset();  // the registration outlives the registrar
    EXPECT_TRUE(platform::wmi::IsProviderRegistered(L"root\\Test", L"TestProvider"));
    EXPECT_EQ(p->initializeCalls, 0);  // initialised on first use

    // A provider whose initialisation fails is not used.
    platform::wmi::DropProviderRegistrations(0);
    auto failing = ComPtr<TestProvider>::Adopt(new TestProvider);
    failing->initStatus = WBEM_E_FAILED;
    ComPtr<IWbemDecoupledRegistrar> r2;
    CoCreateInstance(CLSID_WbemDecoupledRegistrar, nullptr, CLSCTX_INPROC_SERVER,
                     IID_PPV_ARGS(r2.GetAddressOf()));
    ASSERT_EQ(r2->Register(0, nullptr, nullptr, nullptr, L"root\\Test", L"TestProvider",
                           static_cast<IWbemServices*>(failing.Get())),
              WBEM_S_NO_ERROR);
    GetDevice(Services(), L"a", WBEM_E_PROVIDER_LOAD_FAILURE);
    GetDevice(Services(), L"a", WBEM_E_PROVIDER_LOAD_FAILURE);
    EXPECT_EQ(failing->initializeCalls, 1);
    EXPECT_TRUE(failing->Calls().empty());
    EXPECT_EQ(r2->UnRegister(), WBEM_S_NO_ERROR);
    EXPECT_FALSE(platform::wmi::IsProviderRegistered(L"root\\Test", L"TestProvider"));
}

TEST_F(ProviderTest, InstanceCallsRunOnCoreThreads) {
    auto p = RegisterTestProvider();
    auto* s = Services();
    GetDevice(s, L"none", WBEM_E_NOT_FOUND);  // also initialises the provider
    p->AddDevice(L"d1", 1);
    p->AddDevice(L"d2", 5);
    p->AddDevice(L"d3", 9);
    EXPECT_EQ(p->initializeCalls, 1);
    EXPECT_EQ(p->initNamespace, L"root\\Test");
    EXPECT_NE(p->initThread, std::this_thread::get_id());

    auto d2 = GetDevice(s, L"d2");
    ASSERT_TRUE(d2);
    EXPECT_EQ(GetText(d2.Get(), L"__RELPATH"), L"TestDevice.Id=\"d2\"");

    // A provider that takes no queries is enumerated and filtered by the core.
    ComPtr<IEnumWbemClassObject> e;
    Bstr lang(L"WQL"), q(L"SELECT * FROM TestDevice WHERE Level >= 5");
    ASSERT_EQ(s->ExecQuery(lang.get(), q.get(), WBEM_FLAG_FORWARD_ONLY, nullptr, e.GetAddressOf()),
              WBEM_S_NO_ERROR);
    IWbemClassObject* items[4] = {};
    ULONG n = 0;
    EXPECT_EQ(e->Next(WBEM_INFINITE, 4, items, &n), WBEM_S_FALSE);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(GetText(items[0], L"Id"), L"d2");
    EXPECT_EQ(GetText(items[1], L"Id"), L"d3");
    for (ULONG i = 0; i < n; ++i) items[i]->Release();
    // One that takes them answers for itself.
    p->takesQueries = true;
    ASSERT_EQ(s->ExecQuery(lang.get(), q.get(), 0, nullptr, e.ReleaseAndGetAddressOf()), WBEM_S_NO_ERROR);
    EXPECT_EQ(e->Next(WBEM_INFINITE, 4, items, &n), WBEM_S_FALSE);
    EXPECT_EQ(n, 3u);
    for (ULONG i = 0; i < n; ++i) items[i]->Release();

    // Put and method calls carry their arguments; a failure reported later still reaches the caller.
    auto inst = Spawn(L"TestDevice");
    PutVariant(inst.Get(), L"Id", Variant(L"new"));
    ASSERT_EQ(s->PutInstance(inst.Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(p->lastPutFlags, WBEM_FLAG_UPDATE_ONLY);
    EXPECT_TRUE(GetDevice(s, L"new"));
    Bstr del(L"TestDevice.Id=\"new\"");
    EXPECT_EQ(s->DeleteInstance(del.get(), 0, nullptr, nullptr), WBEM_E_ACCESS_DENIED);

    ComPtr<IWbemClassObject> cls = Class(L"TestDevice"), inSig, in, out;
    ASSERT_EQ(cls->GetMethod(L"Reset", 0, inSig.GetAddressOf(), nullptr), WBEM_S_NO_ERROR);
    inSig->SpawnInstance(0, in.GetAddressOf());
    PutVariant(in.Get(), L"Mode", Variant(std::uint32_t{21}));
    PutVariant(in.Get(), L"Note", Variant(L"hi"));
    Bstr path(L"TestDevice"), method(L"Reset");
    ASSERT_EQ(s->ExecMethod(path.get(), method.get(), 0, nullptr, in.Get(), out.GetAddressOf(), nullptr),
              WBEM_S_NO_ERROR);
    ASSERT_TRUE(out);
    Variant rv;
    out->Get(L"ReturnValue", 0, rv.get(), nullptr, nullptr);
    EXPECT_EQ(rv->lVal, 42);
    EXPECT_EQ(GetText(out.Get(), L"Note"), L"TestDevice|hi");
    Bstr unknown(L"Explode");
    EXPECT_EQ(
        s->ExecMethod(path.get(), unknown.get(), 0, nullptr, nullptr, out.ReleaseAndGetAddressOf(), nullptr),
        WBEM_E_INVALID_METHOD);
    Bstr storedPath(L"Stored.Name=\"x\",Slot=1"), ping(L"Ping");
    EXPECT_EQ(s->ExecMethod(storedPath.get(), ping.get(), 0, nullptr, nullptr, nullptr, nullptr),
              WBEM_E_INVALID_METHOD);
    // A method the class does not mark [Implemented] is refused before any provider sees it.
    auto calls = p->Calls().size();
    Bstr device(L"TestDevice.Id=\"d1\"");
    EXPECT_EQ(s->ExecMethod(device.get(), ping.get(), 0, nullptr, nullptr, nullptr, nullptr),
              WBEM_E_METHOD_NOT_IMPLEMENTED);
    auto sink = ComPtr<RecordingSink>::Adopt(new RecordingSink);
    ASSERT_EQ(s->ExecMethodAsync(device.get(), ping.get(), 0, nullptr, nullptr, sink.Get()), WBEM_S_NO_ERROR);
    ASSERT_TRUE(sink->WaitStatus());
    EXPECT_EQ(sink->statuses, (std::vector<HRESULT>{WBEM_E_METHOD_NOT_IMPLEMENTED}));
    EXPECT_EQ(p->Calls().size(), calls);

    for (const auto& c : p->Calls()) {
        EXPECT_NE(c.thread, std::this_thread::get_id()) << c.what;
        EXPECT_TRUE(c.tokenRestoredBefore) << c.what;
    }
}

TEST_F(ProviderTest, CallsCarryTheCallersIdentity) {
    auto p = RegisterTestProvider();
    auto alice = platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-1-2-3-1001"), false, false);
    auto bob = platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-1-2-3-1002"), true, true);
    ComPtr<IWbemServices> asAlice, asBob;
    {
        platform::ImpersonationScope scope(alice);
        asAlice = Connect();
    }
    {
        platform::ImpersonationScope scope(bob);
        asBob = Connect();
    }
    ASSERT_EQ(CoSetProxyBlanket(asAlice.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
    // Calls run as the identity of the connection, whoever makes them, on threads of their own at once.
    std::thread t1([&] {
        for (int i = 0; i < 5; ++i) GetDevice(asAlice.Get(), L"x", WBEM_E_NOT_FOUND);
    });
    std::thread t2([&] {
        for (int i = 0; i < 5; ++i) GetDevice(asBob.Get(), L"x", WBEM_E_NOT_FOUND);
    });
    t1.join();
    t2.join();
    int aliceCalls = 0, bobCalls = 0;
    for (const auto& c : p->Calls()) {
        ASSERT_EQ(c.impersonation, S_OK);
        if (c.user == L"S-1-5-21-1-2-3-1001") {
            ++aliceCalls;
            EXPECT_EQ(c.level, SecurityImpersonation);
        } else {
            EXPECT_EQ(c.user, L"S-1-5-21-1-2-3-1002");
            EXPECT_EQ(c.level, SecurityIdentification);  // no blanket: identify only
            ++bobCalls;
        }
    }
    EXPECT_EQ(aliceCalls, 5);
    EXPECT_EQ(bobCalls, 5);
    // Outside a provider call there is no client.
    EXPECT_EQ(CoImpersonateClient(), RPC_E_CALL_COMPLETE);
    EXPECT_EQ(CoRevertToSelf(), RPC_E_CALL_COMPLETE);
    // A failing impersonation is what the provider sees.
    platform::CurrentMachine().faults().Inject("CoImpersonateClient", E_ACCESSDENIED);
    GetDevice(asAlice.Get(), L"x", WBEM_E_NOT_FOUND);
    EXPECT_EQ(p->Calls().back().impersonation, E_ACCESSDENIED);
    EXPECT_EQ(platform::CurrentThreadToken(), nullptr);
}

ComPtr<RecordingSink> Subscribe(IWbemServices* s, const wchar_t* query, HRESULT expect = WBEM_S_NO_ERROR) {
    auto sink = ComPtr<RecordingSink>::Adopt(new RecordingSink);
    Bstr lang(L"WQL"), q(query);
    EXPECT_EQ(s->ExecNotificationQueryAsync(lang.get(), q.get(), WBEM_FLAG_SEND_STATUS, nullptr, sink.Get()),
              expect)
        << query;
    return sink;
}

TEST_F(ProviderTest, EventsReachMatchingSubscriptionsInOrder) {
    auto p = RegisterTestProvider();
    auto* s = Services();
    auto all = Subscribe(s, L"SELECT * FROM TestEvent");
    // The provider knows the query when the call returns.
    EXPECT_EQ(p->provideEventsCalls, 1);
    ASSERT_EQ(p->queries.size(), 1u);
    EXPECT_EQ(p->queries.begin()->second, L"WQL:SELECT * FROM TestEvent");
    auto filtered = Subscribe(s, L"SELECT * FROM TestEvent WHERE Code = 2 AND Id LIKE 'e%'");
    auto sub = Subscribe(s, L"SELECT * FROM TestSubEvent");
    EXPECT_EQ(p->provideEventsCalls, 1);
    EXPECT_EQ(p->queries.size(), 3u);
    auto* eventSink = p->eventSink.Get();
    ComPtr<IWbemEventSink> es;
    ASSERT_EQ(eventSink->QueryInterface(IID_PPV_ARGS(es.GetAddressOf())), S_OK);
    EXPECT_EQ(es->IsActive(), WBEM_S_NO_ERROR);

    std::thread raiser([&] {
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(p->Raise(L"TestEvent", L"e" + std::to_wstring(i), i % 3), WBEM_S_NO_ERROR);
        ASSERT_EQ(p->Raise(L"TestSubEvent", L"sub", 2), WBEM_S_NO_ERROR);
    });
    raiser.join();
    ASSERT_TRUE(all->WaitItems(51));
    ASSERT_TRUE(sub->WaitItems(1));
    platform::wmi::WaitForIdle();
    auto items = all->Items();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(items[static_cast<std::size_t>(i)], L"e" + std::to_wstring(i));
    EXPECT_EQ(items[50], L"sub");  // derived events reach the base class's subscribers
    EXPECT_FALSE(all->overlapped);
    for (auto& t : all->threads) EXPECT_NE(t, raiser.get_id());
    auto picked = filtered->Items();
    ASSERT_EQ(picked.size(), 16u);  // codes 2 among 50, none from the sub event (its Id fails the LIKE)
    EXPECT_EQ(picked.front(), L"e2");
    EXPECT_EQ(sub->Items(), (std::vector<std::wstring>{L"sub"}));

    // Only event instances go through an event sink.
    auto device = Spawn(L"TestDevice");
    IWbemClassObject* wrong[] = {device.Get()};
    EXPECT_EQ(eventSink->Indicate(1, wrong), WBEM_E_INVALID_PARAMETER);

    // Cancelling stops deliveries, tells the provider and ends the call with WBEM_E_CALL_CANCELLED.
    ULONG firstId = p->queries.begin()->first;
    ASSERT_EQ(s->CancelAsyncCall(all.Get()), WBEM_S_NO_ERROR);
    EXPECT_EQ(p->cancelled, (std::vector<ULONG>{firstId}));
    EXPECT_EQ(all->statuses, (std::vector<HRESULT>{WBEM_E_CALL_CANCELLED}));
    ASSERT_EQ(p->Raise(L"TestEvent", L"late", 0), WBEM_S_NO_ERROR);
    platform::wmi::WaitForIdle();
    EXPECT_EQ(all->Items().size(), 51u);
    EXPECT_EQ(s->CancelAsyncCall(all.Get()), WBEM_E_NOT_FOUND);
    s->CancelAsyncCall(filtered.Get());
    s->CancelAsyncCall(sub.Get());
    EXPECT_EQ(es->IsActive(), WBEM_S_FALSE);
}

TEST_F(ProviderTest, SubscriptionRefusals) {
    auto* s = Services();
    Subscribe(s, L"SELECT * FROM Stored", WBEM_E_NOT_EVENT_CLASS);
    Subscribe(s, L"SELECT * FROM Nothing", WBEM_E_INVALID_CLASS);
    Subscribe(s, L"SELECT * FROM TestEvent WHERE", WBEM_E_INVALID_QUERY);
    Subscribe(s, L"SELECT * FROM TestEvent WHERE Missing = 1", WBEM_E_INVALID_QUERY);
    Subscribe(s, L"SELECT * FROM TestEvent GROUP WITHIN 5", WBEM_E_NOT_SUPPORTED);
    auto sink = ComPtr<RecordingSink>::Adopt(new RecordingSink);
    Bstr sql(L"SQL"), q(L"SELECT * FROM TestEvent");
    EXPECT_EQ(s->ExecNotificationQueryAsync(sql.get(), q.get(), 0, nullptr, sink.Get()),
              WBEM_E_INVALID_QUERY_TYPE);
    EXPECT_EQ(s->ExecNotificationQueryAsync(nullptr, q.get(), 0, nullptr, sink.Get()),
              WBEM_E_INVALID_QUERY_TYPE);
    Bstr wql(L"WQL");
    EXPECT_EQ(s->ExecNotificationQueryAsync(wql.get(), q.get(), 0, nullptr, nullptr),
              WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(s->CancelAsyncCall(nullptr), WBEM_E_INVALID_PARAMETER);
}

// Holds a delivery open inside the sink and checks that a cancel from another thread returns only
// after it has ended, so a client may free what its sink uses once the cancel is back.
TEST_F(ProviderTest, CancelWaitsForTheDeliveryInFlight) {
    auto p = RegisterTestProvider();
    auto* s = Services();
    auto sink = Subscribe(s, L"SELECT * FROM TestEvent");
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<bool> finished{false};
    // Runs on the delivering thread. It reports that it has entered, then blocks until the test
    // lets it go; the wait gives up the mutex, which the test needs to set the flag.
    sink->onIndicate = [&] {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        finished = true;
    };
    ASSERT_EQ(p->Raise(L"TestEvent", L"slow", 1), WBEM_S_NO_ERROR);
    {
        std::unique_lock<std::mutex> lock(m);
        // The cancel must not start before the delivery is under way. The time limit turns a
        // delivery that never comes into a failure instead of a hang.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    std::atomic<bool> cancelled{false};
    // The cancel blocks, so it needs a thread of its own. Called from the test's thread it would
    // wait for a release that only this thread can give.
    std::thread canceller([&] {
        EXPECT_EQ(s->CancelAsyncCall(sink.Get()), WBEM_S_NO_ERROR);
        EXPECT_TRUE(finished);  // the delivery ended before the cancel returned
        cancelled = true;
    });
    // Gives the cancel time to return too early. The check of finished inside the thread is the
    // one that does not depend on timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(cancelled);
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under the mutex, so the waiting delivery cannot miss the change between its test of
        // the flag and its sleep.
        release = true;
    }
    cv.notify_all();
    canceller.join();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(sink->statuses, (std::vector<HRESULT>{WBEM_E_CALL_CANCELLED}));
}

TEST_F(ProviderTest, CancelFromInsideTheSinkAndThroughTheUnsecuredApartment) {
    auto p = RegisterTestProvider();
    auto* s = Services();
    ComPtr<IUnsecuredApartment> apartment;
    ASSERT_EQ(CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER,
                               IID_PPV_ARGS(apartment.GetAddressOf())),
              S_OK);
    auto sink = ComPtr<RecordingSink>::Adopt(new RecordingSink);
    ComPtr<IUnknown> stubObject;
    ASSERT_EQ(
        apartment->CreateObjectStub(static_cast<IWbemObjectSink*>(sink.Get()), stubObject.GetAddressOf()),
        S_OK);
    ComPtr<IWbemObjectSink> stub;
    ASSERT_EQ(stubObject.As(&stub), S_OK);
    EXPECT_NE(static_cast<void*>(stub.Get()), static_cast<void*>(sink.Get()));
    Bstr lang(L"WQL"), q(L"SELECT * FROM TestEvent");
    ASSERT_EQ(s->ExecNotificationQueryAsync(lang.get(), q.get(), 0, nullptr, stub.Get()), WBEM_S_NO_ERROR);
    std::atomic<HRESULT> inner{E_FAIL};
    sink->onIndicate = [&] { inner = s->CancelAsyncCall(stub.Get()); };
    ASSERT_EQ(p->Raise(L"TestEvent", L"once", 1), WBEM_S_NO_ERROR);
    ASSERT_TRUE(sink->WaitStatus());
    EXPECT_EQ(inner, WBEM_S_NO_ERROR);
    EXPECT_EQ(sink->Items(), (std::vector<std::wstring>{L"once"}));
    EXPECT_EQ(sink->statuses, (std::vector<HRESULT>{WBEM_E_CALL_CANCELLED}));
    EXPECT_EQ(s->CancelAsyncCall(static_cast<IWbemObjectSink*>(sink.Get())), WBEM_E_NOT_FOUND);
    EXPECT_EQ(apartment->CreateObjectStub(nullptr, stubObject.ReleaseAndGetAddressOf()), E_POINTER);
    EXPECT_EQ(apartment->CreateObjectStub(s, stubObject.ReleaseAndGetAddressOf()), E_NOINTERFACE);
}

// Registers a provider as process 7, ends that process, and registers again as process 9 while the
// client's subscription stays open throughout.
TEST_F(ProviderTest, RegistrationsEndWithTheirProcess) {
    std::atomic<DWORD> process{7};
    // The lambda refers to the local variable, so a later change of its value changes the process
    // that new registrations belong to. The source must be taken out again before the variable
    // goes away.
    platform::wmi::SetProcessIdSource([&] { return process.load(); });
    auto first = RegisterTestProvider();
    auto* s = Services();
    auto sink = Subscribe(s, L"SELECT * FROM TestEvent WHERE Code = 1");
    EXPECT_EQ(first->queries.size(), 1u);
    GetDevice(s, L"x", WBEM_E_NOT_FOUND);

    platform::wmi::DropProviderRegistrations(8);  // another process
    EXPECT_TRUE(platform::wmi::IsProviderRegistered(L"root\\Test", L"TestProvider"));
    platform::wmi::DropProviderRegistrations(7);
    EXPECT_FALSE(platform::wmi::IsProviderRegistered(L"root\\Test", L"TestProvider"));
    // With the registration gone the class is unserved again, which is a load failure, no longer a
    // missing instance.
    GetDevice(s, L"x", WBEM_E_PROVIDER_LOAD_FAILURE);
    // The old provider still holds its event sink, but the sink refuses events once the
    // registration has ended.
    EXPECT_EQ(first->Raise(L"TestEvent", L"stale", 1), WBEM_E_PROVIDER_NOT_REGISTERED);
    // The provider's references to core objects go first, then the test's own two references to
    // the provider. After that only the core could keep it alive, and the wait lets the core
    // finish before the count is read.
    first->eventSink.Reset();
    first->ns.Reset();
    ComPtr<TestProvider> keep = first;
    first.Reset();
    keep.Reset();
    platform::wmi::WaitForIdle();
    EXPECT_EQ(TestProvider::alive, 0);  // the core let go of it

    // The next registration of the provider gets the subscriptions that are still there.
    process = 9;
    auto second = RegisterTestProvider();
    // The open subscription may be handed over after Register has returned, so the test waits for
    // it. An event raised earlier might find no query.
    ASSERT_TRUE(second->WaitFor([&] { return second->queries.size() == 1; }));
    ASSERT_EQ(second->Raise(L"TestEvent", L"fresh", 1), WBEM_S_NO_ERROR);
    ASSERT_TRUE(sink->WaitItems(1));
    // Only the new event arrives; the stale one was refused and not kept for later.
    EXPECT_EQ(sink->Items(), (std::vector<std::wstring>{L"fresh"}));
    s->CancelAsyncCall(sink.Get());
    // Removes the lambda while the variable it reads still exists.
    platform::wmi::SetProcessIdSource(nullptr);
}

// A provider call that waits for an event delivered on another core thread does not starve it.
TEST_F(ProviderTest, ProviderCallWaitingForADeliveryCompletes) {
    auto p = RegisterTestProvider();
    auto* s = Services();
    auto sink = Subscribe(s, L"SELECT * FROM TestEvent");
    std::atomic<bool> delivered{false};
    p->onMethod = [&] {
        for (int i = 0; i < 8; ++i) p->Raise(L"TestEvent", L"during" + std::to_wstring(i), 1);
        delivered = sink->WaitItems(8);
    };
    // Several such calls at once, each holding a core thread while it waits.
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            Bstr path(L"TestDevice"), method(L"Reset");
            EXPECT_EQ(s->ExecMethod(path.get(), method.get(), 0, nullptr, nullptr, nullptr, nullptr),
                      WBEM_S_NO_ERROR);
        });
    for (auto& t : callers) t.join();
    EXPECT_TRUE(delivered);
    s->CancelAsyncCall(sink.Get());
}

// Shows that a slow provider delays Next, not the call that creates the enumerator, and that a
// timeout loses no objects.
TEST_F(ProviderTest, SemisynchronousEnumerationTimesOut) {
    auto p = RegisterTestProvider();
    auto* s = Services();
    // Initialises the provider and fills it before the delay is set, so only the enumeration is
    // slow.
    GetDevice(s, L"init", WBEM_E_NOT_FOUND);
    p->AddDevice(L"a", 1);
    p->AddDevice(L"b", 2);
    p->delayMs = 200;
    ComPtr<IEnumWbemClassObject> e;
    Bstr cls(L"TestDevice");
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(s->CreateInstanceEnum(cls.get(), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr,
                                    e.GetAddressOf()),
              WBEM_S_NO_ERROR);
    // The limit of 150 ms lies below the provider's delay of 200 ms, so a call that waited for the
    // provider would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    IWbemClassObject* items[2] = {};
    ULONG n = 0;
    // Waiting 10 ms is too short for the provider, so nothing is handed out. The enumerator stays
    // usable and the next call gets both devices.
    EXPECT_EQ(e->Next(10, 1, items, &n), WBEM_S_TIMEDOUT);
    EXPECT_EQ(n, 0u);
    // Two were asked for and two delivered, so the status is full success. Only the further call
    // below finds the end and returns WBEM_S_FALSE.
    EXPECT_EQ(e->Next(WBEM_INFINITE, 2, items, &n), WBEM_S_NO_ERROR);
    EXPECT_EQ(n, 2u);
    for (ULONG i = 0; i < n; ++i) items[i]->Release();
    EXPECT_EQ(e->Next(WBEM_INFINITE, 1, items, &n), WBEM_S_FALSE);
}

}  // namespace
}  // namespace wmitest
