// The client side against instances the core keeps itself: connection, paths, queries,
// enumerators, asynchronous calls and proxy security.
#include "test_provider.h"

namespace wmitest {
namespace {

TEST_F(WmiTest, ConnectServerForms) {
    ComPtr<IWbemLocator> locator;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                               IID_PPV_ARGS(locator.GetAddressOf())),
              S_OK);
    struct Case {
        const wchar_t* resource;
        const wchar_t* user;
        HRESULT result;
    };
    const Case cases[] = {
        {L"root\\Test", nullptr, WBEM_S_NO_ERROR},
        {L"ROOT\\test", nullptr, WBEM_S_NO_ERROR},
        {L"\\\\.\\root\\Test", nullptr, WBEM_S_NO_ERROR},
        {L"\\\\VYL-PC\\root\\wmi", nullptr, WBEM_S_NO_ERROR},
        {L"//localhost/root/cimv2", nullptr, WBEM_S_NO_ERROR},
        {L"root\\Missing", nullptr, WBEM_E_INVALID_NAMESPACE},
        {L"", nullptr, WBEM_E_INVALID_NAMESPACE},
        {L"root\\\\Test", nullptr, WBEM_E_INVALID_NAMESPACE},
        {L"\\\\OTHER-PC\\root\\wmi", nullptr, RPC_S_SERVER_UNAVAILABLE_HR},
        {L"root\\Test", L"someone", WBEM_E_LOCAL_CREDENTIALS},
    };
    for (const auto& c : cases) {
        ComPtr<IWbemServices> s;
        Bstr resource(c.resource), user(c.user);
        EXPECT_EQ(locator->ConnectServer(resource.get(), user.get(), nullptr, nullptr, 0, nullptr, nullptr,
                                         s.GetAddressOf()),
                  c.result)
            << c.resource;
        EXPECT_EQ(s != nullptr, c.result == WBEM_S_NO_ERROR);
    }
    ComPtr<IWbemServices> s;
    EXPECT_EQ(
        locator->ConnectServer(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, s.GetAddressOf()),
        WBEM_E_INVALID_PARAMETER);
    platform::CurrentMachine().faults().Inject("ConnectServer", WBEM_E_TRANSPORT_FAILURE, 1, L"root\\wmi");
    Bstr wmi(L"root\\wmi");
    EXPECT_EQ(
        locator->ConnectServer(wmi.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, s.GetAddressOf()),
        WBEM_E_TRANSPORT_FAILURE);

    // Proxy security applies to the core's proxies only.
    auto services = Connect();
    EXPECT_EQ(CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
    EXPECT_EQ(CoSetProxyBlanket(locator.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              E_NOINTERFACE);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              S_OK);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
}

ComPtr<IWbemClassObject> StoredInstance(WmiTest& t, IWbemClassObject* cls, const wchar_t* name,
                                        std::int32_t slot, const wchar_t* value) {
    (void)t;
    ComPtr<IWbemClassObject> inst;
    cls->SpawnInstance(0, inst.GetAddressOf());
    PutVariant(inst.Get(), L"Name", Variant(name));
    PutVariant(inst.Get(), L"Slot", Variant(slot));
    if (value) PutVariant(inst.Get(), L"Value", Variant(value));
    return inst;
}

// Reads an enumerator to its end, two objects at a time, and returns one property of each. Three
// objects arrive as a full batch with WBEM_S_NO_ERROR and then one object with WBEM_S_FALSE, so
// the items must be taken before the result is tested. Testing first would lose the last odd one.
std::vector<std::wstring> Drain(IEnumWbemClassObject* e, const wchar_t* property) {
    std::vector<std::wstring> out;
    while (true) {
        IWbemClassObject* items[2] = {};
        ULONG n = 0;
        HRESULT hr = e->Next(WBEM_INFINITE, 2, items, &n);
        for (ULONG i = 0; i < n; ++i) {
            out.push_back(GetText(items[i], property));
            // Next hands over a reference with each object, and this gives it back.
            items[i]->Release();
        }
        if (hr != WBEM_S_NO_ERROR) break;
    }
    return out;
}

TEST_F(WmiTest, StoredInstancesThroughPathsAndQueries) {
    auto cls = Class(L"Stored");
    auto* s = Services();
    ASSERT_EQ(s->PutInstance(StoredInstance(*this, cls.Get(), L"alpha", 1, L"one").Get(),
                             WBEM_FLAG_CREATE_ONLY, nullptr, nullptr),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(s->PutInstance(StoredInstance(*this, cls.Get(), L"beta", 2, L"two").Get(), 0, nullptr, nullptr),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(s->PutInstance(StoredInstance(*this, cls.Get(), L"ALPHA", 1, L"x").Get(), WBEM_FLAG_CREATE_ONLY,
                             nullptr, nullptr),
              WBEM_E_ALREADY_EXISTS);
    EXPECT_EQ(s->PutInstance(StoredInstance(*this, cls.Get(), L"gamma", 3, nullptr).Get(),
                             WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr),
              WBEM_E_NOT_FOUND);
    ComPtr<IWbemClassObject> keyless;
    cls->SpawnInstance(0, keyless.GetAddressOf());
    PutVariant(keyless.Get(), L"Name", Variant(L"half"));
    EXPECT_EQ(s->PutInstance(keyless.Get(), 0, nullptr, nullptr), WBEM_E_ILLEGAL_NULL);
    EXPECT_EQ(s->PutInstance(cls.Get(), 0, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
    ComPtr<IWbemCallResult> result;
    ASSERT_EQ(s->PutInstance(StoredInstance(*this, cls.Get(), L"beta", 2, L"TWO").Get(),
                             WBEM_FLAG_UPDATE_ONLY, nullptr, result.GetAddressOf()),
              WBEM_S_NO_ERROR);
    BSTR rel = nullptr;
    ASSERT_EQ(result->GetResultString(0, &rel), WBEM_S_NO_ERROR);
    EXPECT_EQ(std::wstring(rel), L"Stored.Name=\"beta\",Slot=2");
    SysFreeString(rel);

    struct Get {
        const wchar_t* path;
        HRESULT result;
        const wchar_t* value;
    };
    const Get gets[] = {
        {L"Stored.Name=\"alpha\",Slot=1", WBEM_S_NO_ERROR, L"one"},
        {L"Stored.Slot=2,Name='BETA'", WBEM_S_NO_ERROR, L"TWO"},
        {L"root\\Test:Stored.Name=\"alpha\",Slot=1", WBEM_S_NO_ERROR, L"one"},
        {L"\\\\.\\root\\Test:Stored.Name=\"alpha\",Slot=1", WBEM_S_NO_ERROR, L"one"},
        {L"Stored.Name=\"alpha\",Slot=2", WBEM_E_NOT_FOUND, nullptr},
        {L"Stored.Name=\"alpha\"", WBEM_E_INVALID_OBJECT_PATH, nullptr},
        {L"Stored.Name=\"alpha\",Other=1", WBEM_E_INVALID_OBJECT_PATH, nullptr},
        {L"Stored.Name=", WBEM_E_INVALID_OBJECT_PATH, nullptr},
        {L"Nothing.Name=\"x\"", WBEM_E_INVALID_CLASS, nullptr},
        {L"Nothing", WBEM_E_NOT_FOUND, nullptr},
        {L"root\\Elsewhere:Stored", WBEM_E_INVALID_NAMESPACE, nullptr},
        {L"\\\\FAR\\root\\Test:Stored", RPC_S_SERVER_UNAVAILABLE_HR, nullptr},
    };
    for (const auto& g : gets) {
        ComPtr<IWbemClassObject> o;
        Bstr path(g.path);
        EXPECT_EQ(s->GetObject(path.get(), 0, nullptr, o.GetAddressOf(), nullptr), g.result) << g.path;
        if (g.value) {
            ASSERT_TRUE(o) << g.path;
            EXPECT_EQ(GetText(o.Get(), L"Value"), g.value);
            EXPECT_EQ(GetText(o.Get(), L"__PATH").substr(0, 19), L"\\\\VYL-PC\\root\\Test:");
        }
    }

    auto query = [&](const wchar_t* text) {
        ComPtr<IEnumWbemClassObject> e;
        Bstr lang(L"WQL"), q(text);
        EXPECT_EQ(s->ExecQuery(lang.get(), q.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                               nullptr, e.GetAddressOf()),
                  WBEM_S_NO_ERROR)
            << text;
        return e ? Drain(e.Get(), L"Name") : std::vector<std::wstring>{L"<failed>"};
    };
    using V = std::vector<std::wstring>;
    EXPECT_EQ(query(L"SELECT * FROM Stored"), (V{L"alpha", L"beta"}));
    EXPECT_EQ(query(L"SELECT * FROM Stored WHERE Slot > 1"), (V{L"beta"}));
    EXPECT_EQ(query(L"SELECT * FROM Stored WHERE Value = 'ONE' OR Name LIKE 'b%'"), (V{L"alpha", L"beta"}));
    EXPECT_EQ(query(L"SELECT * FROM Stored WHERE __RELPATH = 'Stored.Name=\"alpha\",Slot=1'"), (V{L"alpha"}));
    EXPECT_EQ(query(L"SELECT * FROM Stored WHERE Value IS NULL"), (V{}));

    const std::pair<const wchar_t*, HRESULT> badQueries[] = {
        {L"SELECT * FROM", WBEM_E_INVALID_QUERY},
        {L"SELECT * FROM Nothing", WBEM_E_INVALID_CLASS},
        {L"SELECT * FROM Stored WHERE Missing = 1", WBEM_E_INVALID_QUERY},
        {L"SELECT * FROM Stored, TestDevice", WBEM_E_INVALID_QUERY},
        {L"SELECT COUNT(*) FROM Stored", WBEM_E_INVALID_QUERY},
    };
    for (const auto& [text, code] : badQueries) {
        ComPtr<IEnumWbemClassObject> e;
        Bstr lang(L"WQL"), q(text);
        EXPECT_EQ(s->ExecQuery(lang.get(), q.get(), 0, nullptr, e.GetAddressOf()), code) << text;
    }
    ComPtr<IEnumWbemClassObject> e;
    Bstr sql(L"SQL"), all(L"SELECT * FROM Stored");
    EXPECT_EQ(s->ExecQuery(sql.get(), all.get(), 0, nullptr, e.GetAddressOf()), WBEM_E_INVALID_QUERY_TYPE);

    Bstr gone(L"Stored.Name=\"alpha\",Slot=1");
    EXPECT_EQ(s->DeleteInstance(gone.get(), 0, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(s->DeleteInstance(gone.get(), 0, nullptr, nullptr), WBEM_E_NOT_FOUND);
    Bstr classOnly(L"Stored");
    EXPECT_EQ(s->DeleteInstance(classOnly.get(), 0, nullptr, nullptr), WBEM_E_INVALID_OBJECT_PATH);
    EXPECT_EQ(query(L"SELECT * FROM Stored"), (V{L"beta"}));
}

TEST_F(WmiTest, EnumeratorsAndClassEnumeration) {
    auto cls = Class(L"Stored");
    auto* s = Services();
    for (int i = 0; i < 3; ++i)
        s->PutInstance(
            StoredInstance(*this, cls.Get(), (L"n" + std::to_wstring(i)).c_str(), i, nullptr).Get(), 0,
            nullptr, nullptr);
    ComPtr<IEnumWbemClassObject> e;
    Bstr name(L"Stored");
    ASSERT_EQ(s->CreateInstanceEnum(name.get(), 0, nullptr, e.GetAddressOf()), WBEM_S_NO_ERROR);
    IWbemClassObject* items[5] = {};
    ULONG n = 0;
    EXPECT_EQ(e->Next(0, 2, items, &n), WBEM_S_NO_ERROR);
    EXPECT_EQ(n, 2u);
    for (ULONG i = 0; i < n; ++i) items[i]->Release();
    EXPECT_EQ(e->Next(WBEM_INFINITE, 5, items, &n), WBEM_S_FALSE);
    EXPECT_EQ(n, 1u);
    items[0]->Release();
    EXPECT_EQ(e->Next(WBEM_INFINITE, 1, items, &n), WBEM_S_FALSE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e->Reset(), WBEM_S_NO_ERROR);
    EXPECT_EQ(e->Skip(WBEM_INFINITE, 2), WBEM_S_NO_ERROR);
    EXPECT_EQ(e->Next(WBEM_INFINITE, 1, items, &n), WBEM_S_NO_ERROR);
    items[0]->Release();
    EXPECT_EQ(e->Next(-2, 1, items, &n), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(e->Next(0, 1, nullptr, &n), WBEM_E_INVALID_PARAMETER);

    ComPtr<IEnumWbemClassObject> forward;
    ASSERT_EQ(s->CreateInstanceEnum(name.get(), WBEM_FLAG_FORWARD_ONLY, nullptr, forward.GetAddressOf()),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(forward->Reset(), WBEM_E_INVALID_OPERATION);
    Bstr missing(L"Missing");
    EXPECT_EQ(s->CreateInstanceEnum(missing.get(), 0, nullptr, forward.ReleaseAndGetAddressOf()),
              WBEM_E_INVALID_CLASS);

    ComPtr<IEnumWbemClassObject> classes;
    Bstr event(L"TestEvent");
    ASSERT_EQ(s->CreateClassEnum(event.get(), 0, nullptr, classes.GetAddressOf()), WBEM_S_NO_ERROR);
    EXPECT_EQ(Drain(classes.Get(), L"__CLASS"), (std::vector<std::wstring>{L"TestSubEvent"}));
    Bstr extrinsic(L"__ExtrinsicEvent");
    ASSERT_EQ(
        s->CreateClassEnum(extrinsic.get(), WBEM_FLAG_SHALLOW, nullptr, classes.ReleaseAndGetAddressOf()),
        WBEM_S_NO_ERROR);
    EXPECT_EQ(Drain(classes.Get(), L"__CLASS"), (std::vector<std::wstring>{L"TestEvent"}));
}

TEST_F(WmiTest, AsyncCallsReportOnCoreThreadsInOrder) {
    auto cls = Class(L"Stored");
    auto* s = Services();
    for (int i = 0; i < 20; ++i)
        s->PutInstance(
            StoredInstance(*this, cls.Get(), (L"n" + std::to_wstring(100 + i)).c_str(), i, nullptr).Get(), 0,
            nullptr, nullptr);
    auto sink = ComPtr<RecordingSink>::Adopt(new RecordingSink);
    Bstr lang(L"WQL"), q(L"SELECT * FROM Stored WHERE Slot >= 10");
    ASSERT_EQ(s->ExecQueryAsync(lang.get(), q.get(), 0, nullptr, sink.Get()), WBEM_S_NO_ERROR);
    ASSERT_TRUE(sink->WaitStatus());
    platform::wmi::WaitForIdle();
    std::lock_guard<std::mutex> lock(sink->mutex);
    EXPECT_EQ(sink->statuses, (std::vector<HRESULT>{WBEM_S_NO_ERROR}));
    EXPECT_EQ(sink->items.size(), 10u);
    for (auto& t : sink->threads) EXPECT_NE(t, std::this_thread::get_id());

    // Errors found before the call starts come back at once; later ones through the sink.
    auto sink2 = ComPtr<RecordingSink>::Adopt(new RecordingSink);
    Bstr bad(L"SELECT * FROM Nothing");
    EXPECT_EQ(s->ExecQueryAsync(lang.get(), bad.get(), 0, nullptr, sink2.Get()), WBEM_E_INVALID_CLASS);
    Bstr path(L"Stored.Name=\"none\",Slot=0");
    ASSERT_EQ(s->GetObjectAsync(path.get(), 0, nullptr, sink2.Get()), WBEM_S_NO_ERROR);
    ASSERT_TRUE(sink2->WaitStatus());
    EXPECT_EQ(sink2->statuses, (std::vector<HRESULT>{WBEM_E_NOT_FOUND}));
    EXPECT_EQ(s->GetObjectAsync(path.get(), 0, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
    platform::wmi::WaitForIdle();
    EXPECT_EQ(s->CancelAsyncCall(sink2.Get()), WBEM_E_NOT_FOUND);  // it completed
}

}  // namespace
}  // namespace wmitest
