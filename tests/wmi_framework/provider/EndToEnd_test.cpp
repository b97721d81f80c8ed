// The framework registered as a decoupled provider and called as a client calls it, through the
// platform's WMI core: every served call, events, the caller's identity, and the status a client
// sees by cause.
#include <gtest/gtest.h>

#include "platform/security.h"
#include "provider_fixture.h"

namespace fwtest {
namespace {

using kelvo::wmi::RegisterDecoupledProvider;
using kelvo::wmi::WMIFailure;

class EndToEndTest : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        RegisterDecoupledProvider(log_, policy_, kNamespace, kProviderName, registry_);
    }
    void TearDown() override {
        platform::wmi::DropProviderRegistrations(0);
        ProviderTest::TearDown();
    }
    HRESULT Get(const wchar_t* path, ComPtr<IWbemClassObject>* out = nullptr, IWbemServices* s = nullptr) {
        ComPtr<IWbemClassObject> o;
        Bstr p(path);
        HRESULT hr = (s ? s : Services())->GetObject(p.get(), 0, nullptr, o.GetAddressOf(), nullptr);
        if (out) *out = o;
        return hr;
    }
    HRESULT Query(const wchar_t* text, std::vector<std::wstring>* names = nullptr) {
        ComPtr<IEnumWbemClassObject> e;
        Bstr lang(L"WQL"), q(text);
        HRESULT hr =
            Services()->ExecQuery(lang.get(), q.get(), WBEM_FLAG_FORWARD_ONLY, nullptr, e.GetAddressOf());
        if (FAILED(hr)) return hr;
        return Drain(e.Get(), names);
    }
    static HRESULT Drain(IEnumWbemClassObject* e, std::vector<std::wstring>* names) {
        while (true) {
            IWbemClassObject* item = nullptr;
            ULONG n = 0;
            HRESULT hr = e->Next(WBEM_INFINITE, 1, &item, &n);
            if (n == 0) return hr == WBEM_S_FALSE ? WBEM_S_NO_ERROR : hr;
            if (names) names->push_back(Text(item, L"Name"));
            item->Release();
        }
    }
    HRESULT Method(const wchar_t* path, const wchar_t* method, IWbemClassObject* in,
                   ComPtr<IWbemClassObject>* out = nullptr) {
        Bstr p(path), m(method);
        ComPtr<IWbemClassObject> o;
        HRESULT hr = Services()->ExecMethod(p.get(), m.get(), 0, nullptr, in, o.GetAddressOf(), nullptr);
        if (out) *out = o;
        return hr;
    }
    ComPtr<IWbemClassObject> Input(const wchar_t* method) {
        ComPtr<IWbemClassObject> sig, in;
        EXPECT_EQ(Class(L"Gadget")->GetMethod(method, 0, sig.GetAddressOf(), nullptr), WBEM_S_NO_ERROR);
        sig->SpawnInstance(0, in.GetAddressOf());
        return in;
    }
};

TEST_F(EndToEndTest, ServesEveryCall) {
    GadgetData dock;
    dock.name = L"dock";
    dock.level = 2;
    dock.big = 1ull << 40;
    dock.flag = true;
    dock.bytes = {1, 2, 3};
    Store::Get().Add(dock);
    Store::Get().Add({L"hub", 7});

    ComPtr<IWbemClassObject> got;
    ASSERT_EQ(Get(L"Gadget.Name=\"dock\"", &got), WBEM_S_NO_ERROR);
    EXPECT_EQ(Text(got.Get(), L"Big"), L"1099511627776");
    EXPECT_EQ(fwtest::Get(got.Get(), L"Level")->lVal, 2);
    EXPECT_EQ(fwtest::Get(got.Get(), L"Flag")->boolVal, VARIANT_TRUE);
    EXPECT_EQ(Text(got.Get(), L"__PATH"),
              L"\\\\" + Text(got.Get(), L"__SERVER") + L"\\root\\Kelvo\\FwTest:Gadget.Name=\"dock\"");
    EXPECT_EQ(Get(L"Gadget.Name=\"none\""), WBEM_E_NOT_FOUND);

    ComPtr<IEnumWbemClassObject> e;
    Bstr cls(L"Gadget");
    ASSERT_EQ(Services()->CreateInstanceEnum(cls.get(), WBEM_FLAG_FORWARD_ONLY, nullptr, e.GetAddressOf()),
              WBEM_S_NO_ERROR);
    std::vector<std::wstring> names;
    EXPECT_EQ(Drain(e.Get(), &names), WBEM_S_NO_ERROR);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"dock", L"hub"}));
    names.clear();
    EXPECT_EQ(Query(L"SELECT * FROM Gadget WHERE Level > 5 OR Name LIKE 'DO%'", &names), WBEM_S_NO_ERROR);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"dock", L"hub"}));
    names.clear();
    EXPECT_EQ(Query(L"SELECT * FROM Gadget WHERE Level > 5", &names), WBEM_S_NO_ERROR);
    EXPECT_EQ(names, std::vector<std::wstring>{L"hub"});

    // Put reads every declared property of the instance into a new object.
    auto inst = Spawn(L"Gadget");
    Variant name(L"new"), level(std::uint32_t{4000000000u}), flag(true);
    inst->Put(L"Name", 0, name.get(), 0);
    inst->Put(L"Level", 0, level.get(), 0);
    inst->Put(L"Flag", 0, flag.get(), 0);
    ASSERT_EQ(Services()->PutInstance(inst.Get(), 0, nullptr, nullptr), WBEM_S_NO_ERROR);
    {
        std::lock_guard<std::mutex> lock(Store::Get().mutex);
        ASSERT_EQ(Store::Get().gadgets.count(L"new"), 1u);
        EXPECT_EQ(Store::Get().gadgets[L"new"].level, 4000000000u);
        EXPECT_TRUE(Store::Get().gadgets[L"new"].flag);
    }
    Bstr path(L"Gadget.Name=\"hub\"");
    ASSERT_EQ(Services()->DeleteInstance(path.get(), 0, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(Get(L"Gadget.Name=\"hub\""), WBEM_E_NOT_FOUND);

    // Methods: static, instance, and one without outputs.
    auto create = Input(L"Create");
    Variant cname(L"made"), clevel(std::uint32_t{3});
    create->Put(L"Name", 0, cname.get(), 0);
    create->Put(L"Level", 0, clevel.get(), 0);
    ComPtr<IWbemClassObject> out;
    ASSERT_EQ(Method(L"Gadget", L"Create", create.Get(), &out), WBEM_S_NO_ERROR);
    ASSERT_TRUE(out);
    EXPECT_EQ(fwtest::Get(out.Get(), L"Count")->lVal, 3);
    EXPECT_EQ(fwtest::Get(out.Get(), L"ReturnValue")->lVal, 0);
    auto rename = Input(L"Rename");
    Variant nn(L"renamed");
    rename->Put(L"NewName", 0, nn.get(), 0);
    ASSERT_EQ(Method(L"Gadget.Name=\"dock\"", L"Rename", rename.Get(), &out), WBEM_S_NO_ERROR);
    EXPECT_EQ(Text(out.Get(), L"OldName"), L"dock");
    EXPECT_EQ(Method(L"Gadget.Name=\"dock\"", L"Ping", nullptr, &out), WBEM_S_NO_ERROR);
    EXPECT_EQ(Store::Get().calls,
              (std::vector<std::wstring>{L"put new", L"delete hub", L"rename dock renamed", L"ping dock"}));
    EXPECT_EQ(policy_->Asked().front(), L"get FwTest Gadget");
}

TEST_F(EndToEndTest, StatusByCause) {
    Store::Get().Add({L"a", 1});
    auto createNoLevel = Input(L"Create");
    Variant cname(L"c");
    createNoLevel->Put(L"Name", 0, cname.get(), 0);
    auto gadget = Spawn(L"Gadget");
    Variant name(L"p");
    gadget->Put(L"Name", 0, name.get(), 0);
    Bstr path(L"Gadget.Name=\"a\"");
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::function<HRESULT()> call;
        unsigned status;
    };
    auto refuse = [this] { policy_->Refuse(L"Gadget"); };
    const Case cases[] = {
        {"get refused", refuse, [&] { return Get(L"Gadget.Name=\"a\""); }, 0x80041003},
        {"enum refused", refuse, [&] { return Query(L"SELECT * FROM Gadget"); }, 0x80041003},
        {"put refused", refuse, [&] { return Services()->PutInstance(gadget.Get(), 0, nullptr, nullptr); },
         0x80041003},
        {"delete refused", refuse,
         [&] { return Services()->DeleteInstance(path.get(), 0, nullptr, nullptr); }, 0x80041003},
        {"method refused", refuse, [&] { return Method(L"Gadget.Name=\"a\"", L"Ping", nullptr); },
         0x80041003},
        {"not found", nullptr, [&] { return Get(L"Gadget.Name=\"b\""); }, 0x80041002},
        {"method without object", nullptr, [&] { return Method(L"Gadget.Name=\"b\"", L"Ping", nullptr); },
         0x80041002},
        {"method input missing", nullptr, [&] { return Method(L"Gadget", L"Create", createNoLevel.Get()); },
         0x80041036},
        {"no input instance", nullptr, [&] { return Method(L"Gadget.Name=\"a\"", L"Rename", nullptr); },
         0xC0001C8A},
        {"query refused by the framework", nullptr, [&] { return Query(L"SELECT Name FROM Gadget"); },
         0xC0001C3C},
        {"query constant", nullptr, [&] { return Query(L"SELECT * FROM Gadget WHERE Level = 1.5"); },
         0xC0001C3C},
        {"query wrong constant", nullptr, [&] { return Query(L"SELECT * FROM Gadget WHERE Level = 'x'"); },
         0xC0001C8C},
        {"enumeration fault", [] { Store::Get().onEnumerate = [] { throw std::bad_alloc(); }; },
         [&] { return Query(L"SELECT * FROM Gadget"); }, 0x8004100A},
        {"put fault", [] { Store::Get().putThrows = 2; },
         [&] { return Services()->PutInstance(gadget.Get(), 0, nullptr, nullptr); }, 0x8004100A},
        {"impersonation at identify level", [this] { policy_->impersonate = true; },
         [&] { return Get(L"Gadget.Name=\"a\""); }, 0x80041003},
    };
    for (const auto& c : cases) {
        policy_->Reset();
        Store::Get().onEnumerate = nullptr;
        Store::Get().putThrows = 0;
        if (c.arrange) c.arrange();
        EXPECT_EQ(static_cast<unsigned>(c.call()), c.status) << c.label;
    }
}

TEST_F(EndToEndTest, CallsRunAsTheClientWhenThePolicySaysSo) {
    Store::Get().Add({L"a", 1});
    policy_->impersonate = true;
    auto alice = platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-1-2-3-1001"), false, false);
    ComPtr<IWbemServices> asAlice;
    {
        platform::ImpersonationScope scope(alice);
        asAlice = Connect();
    }
    EXPECT_EQ(Get(L"Gadget.Name=\"a\"", nullptr, asAlice.Get()), WBEM_E_ACCESS_DENIED);  // identify only
    ASSERT_EQ(CoSetProxyBlanket(asAlice.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
    std::wstring user;
    Store::Get().onEnumerate = [&] {
        if (auto t = platform::CurrentThreadToken()) user = t->user.ToString();
    };
    Bstr q(L"SELECT * FROM Gadget"), lang(L"WQL");
    ComPtr<IEnumWbemClassObject> e;
    ASSERT_EQ(asAlice->ExecQuery(lang.get(), q.get(), WBEM_FLAG_FORWARD_ONLY, nullptr, e.GetAddressOf()),
              WBEM_S_NO_ERROR);
    std::vector<std::wstring> names;
    EXPECT_EQ(Drain(e.Get(), &names), WBEM_S_NO_ERROR);
    EXPECT_EQ(names, std::vector<std::wstring>{L"a"});
    EXPECT_EQ(user, L"S-1-5-21-1-2-3-1001");
}

TEST_F(EndToEndTest, EventsReachSubscribers) {
    auto sink = ComPtr<ResponseSink>::Adopt(new ResponseSink);
    Bstr lang(L"WQL"), q(L"SELECT * FROM GadgetEvent WHERE Code > 1");
    ASSERT_EQ(Services()->ExecNotificationQueryAsync(lang.get(), q.get(), 0, nullptr, sink.Get()),
              WBEM_S_NO_ERROR);
    for (unsigned code : {1u, 2u, 3u}) {
        GadgetEvent e(L"e" + std::to_wstring(code), code);
        registry_.DispatchEvent(L"GadgetEvent", e);
    }
    ASSERT_TRUE(sink->WaitObjects(2));
    platform::wmi::WaitForIdle();
    EXPECT_EQ(sink->Names(), (std::vector<std::wstring>{L"e2", L"e3"}));
    auto lines = log_->Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), L"D In ProvideEvents"), lines.end());
    ASSERT_EQ(Services()->CancelAsyncCall(sink.Get()), WBEM_S_NO_ERROR);
    platform::wmi::WaitForIdle();
    GadgetEvent late(L"late", 5);
    registry_.DispatchEvent(L"GadgetEvent", late);
    platform::wmi::WaitForIdle();
    EXPECT_EQ(sink->Names().size(), 2u);
}

TEST_F(EndToEndTest, RegistrationFailures) {
    // The same name again: the core refuses it.
    try {
        RegisterDecoupledProvider(log_, policy_, kNamespace, kProviderName, registry_);
        ADD_FAILURE();
    } catch (const WMIFailure& e) {
        EXPECT_STREQ(e.what(), "Failed to register provider instance: 0xc0001c8a");
    }
    platform::CurrentMachine().faults().Inject("CoCreateInstance", REGDB_E_CLASSNOTREG);
    try {
        RegisterDecoupledProvider(log_, policy_, kNamespace, kProviderName, registry_);
        ADD_FAILURE();
    } catch (const WMIFailure& e) {
        EXPECT_STREQ(e.what(), "Failed to get registrar: 0xc0001c8a");
    }
    EXPECT_TRUE(platform::wmi::IsProviderRegistered(kNamespace, kProviderName));
}

}  // namespace
}  // namespace fwtest
