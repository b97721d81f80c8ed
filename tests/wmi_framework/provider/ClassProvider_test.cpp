// The provider object called directly, as the WMI core calls it: interfaces, initialisation,
// argument checks and the status of each served call by cause.
#include <gtest/gtest.h>

#include <new>

#include "provider_fixture.h"

namespace fwtest {
namespace {

using kelvo::wmi::ClassProvider;

TEST_F(ProviderTest, InterfacesShareOneCount) {
    auto* p = new ClassProvider(log_, policy_, registry_);
    struct Case {
        IID iid;
        HRESULT result;
    };
    const Case cases[] = {
        {IID_IUnknown, S_OK},
        {IID_IWbemServices, S_OK},
        {IID_IWbemProviderInit, S_OK},
        {IID_IWbemPropertyProvider, S_OK},
        {IID_IWbemEventProvider, S_OK},
        {IID_IWbemEventProviderQuerySink, S_OK},
        {IID_IClassFactory, E_NOINTERFACE},
        {IID_IWbemObjectSink, E_NOINTERFACE},
        {IID_IWbemEventSink, E_NOINTERFACE},
    };
    ULONG held = 0;
    std::vector<IUnknown*> faces;
    for (const auto& c : cases) {
        void* face = reinterpret_cast<void*>(1);
        EXPECT_EQ(p->QueryInterface(c.iid, &face), c.result);
        if (c.result == S_OK) {
            ++held;
            faces.push_back(static_cast<IUnknown*>(face));
        } else {
            EXPECT_EQ(face, nullptr);
        }
    }
    EXPECT_EQ(p->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(held, 6u);
    EXPECT_EQ(log_.use_count(), 2);
    // Every face counts on the same object; the last release deletes it.
    for (std::size_t i = 0; i + 1 < faces.size(); ++i) EXPECT_EQ(faces[i]->Release(), held - 1 - i);
    EXPECT_EQ(faces.back()->Release(), 0u);
    EXPECT_EQ(log_.use_count(), 1);
}

TEST_F(ProviderTest, InitializeKeepsTheNamespaceLeaf) {
    struct Case {
        std::wstring nspace;
        bool services;
        LONG sinkStatus;
        std::wstring leaf;  // as the policy sees it
    };
    const Case cases[] = {
        {L"root\\Kelvo\\Veyralink", true, WBEM_S_INITIALIZED, L"Veyralink"},
        {L"root\\Kelvo\\", true, WBEM_S_INITIALIZED, L""},
        {L"Flat", true, WBEM_S_INITIALIZED, L"Flat"},
        {L"root\\x", false, WBEM_E_FAILED, L""},
    };
    for (const auto& c : cases) {
        auto p = MakeProvider();
        auto sink = ComPtr<InitSink>::Adopt(new InitSink);
        std::wstring ns = c.nspace;
        EXPECT_EQ(p->Initialize(nullptr, 0, ns.data(), nullptr, c.services ? Services() : nullptr, nullptr,
                                sink.Get()),
                  S_OK);
        EXPECT_EQ(sink->statuses, std::vector<LONG>{c.sinkStatus});
        if (!c.services) continue;
        auto rs = ComPtr<ResponseSink>::Adopt(new ResponseSink);
        Bstr cls(L"Gadget");
        p->CreateInstanceEnumAsync(cls.get(), 0, nullptr, rs.Get());
        EXPECT_EQ(policy_->Asked().back(), L"get " + c.leaf + L" Gadget");
    }
    auto p = MakeProvider();
    std::wstring ns = L"root";
    EXPECT_EQ(p->Initialize(nullptr, 0, ns.data(), nullptr, Services(), nullptr, nullptr),
              WBEM_E_INVALID_PARAMETER);
    // A failure inside Initialize stays inside: the sink hears of it and the call returns it.
    auto failing = ComPtr<InitSink>::Adopt(new InitSink);
    failing->throwOnce = true;
    HRESULT hr = S_OK;
    EXPECT_NO_THROW(hr = p->Initialize(nullptr, 0, ns.data(), nullptr, Services(), nullptr, failing.Get()));
    EXPECT_EQ(hr, WBEM_E_FAILED);
    EXPECT_EQ(failing->statuses, (std::vector<LONG>{WBEM_S_INITIALIZED, WBEM_E_FAILED}));
}

TEST_F(ProviderTest, UnservedOperations) {
    auto p = InitializedProvider();
    IWbemServices* s = p.Get();
    Bstr text(L"Gadget");
    auto rs = ComPtr<ResponseSink>::Adopt(new ResponseSink);
    EXPECT_EQ(s->OpenNamespace(text.get(), 0, nullptr, nullptr, nullptr), WBEM_E_PROVIDER_NOT_CAPABLE);
    EXPECT_EQ(s->CancelAsyncCall(rs.Get()), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(s->GetObject(text.get(), 0, nullptr, nullptr, nullptr), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(s->PutInstance(nullptr, 0, nullptr, nullptr), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(s->DeleteInstance(text.get(), 0, nullptr, nullptr), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(s->CreateInstanceEnum(text.get(), 0, nullptr, nullptr), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(s->ExecQuery(text.get(), text.get(), 0, nullptr, nullptr), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(s->ExecNotificationQueryAsync(text.get(), text.get(), 0, nullptr, rs.Get()),
              WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(s->ExecMethod(text.get(), text.get(), 0, nullptr, nullptr, nullptr, nullptr),
              WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(s->PutClassAsync(nullptr, 0, nullptr, rs.Get()), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(p->GetProperty(0, nullptr, nullptr, nullptr, nullptr, nullptr), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(p->PutProperty(0, nullptr, nullptr, nullptr, nullptr, nullptr), WBEM_E_NOT_SUPPORTED);
    EXPECT_TRUE(rs->Statuses().empty());
}

// Each served call with one argument missing, and before Initialize.
TEST_F(ProviderTest, ArgumentChecksTouchNoHandler) {
    Store::Get().Add({L"a"});
    auto fresh = MakeProvider();
    auto ready = InitializedProvider();
    auto rs = ComPtr<ResponseSink>::Adopt(new ResponseSink);
    Bstr path(L"Gadget.Name=\"a\""), cls(L"Gadget"), q(L"SELECT * FROM Gadget"), m(L"Ping");
    auto inst = Spawn(L"Gadget");
    using Call = std::function<HRESULT(ClassProvider*)>;
    struct Case {
        const char* label;
        Call call;
        HRESULT beforeInit;  // the same call on a provider not yet initialised
    };
    const Case cases[] = {
        {"get no path", [&](ClassProvider* p) { return p->GetObjectAsync(nullptr, 0, nullptr, rs.Get()); },
         0},
        {"get no handler",
         [&](ClassProvider* p) { return p->GetObjectAsync(path.get(), 0, nullptr, nullptr); }, 0},
        {"enum no class",
         [&](ClassProvider* p) { return p->CreateInstanceEnumAsync(nullptr, 0, nullptr, rs.Get()); }, 0},
        {"query no text",
         [&](ClassProvider* p) { return p->ExecQueryAsync(q.get(), nullptr, 0, nullptr, rs.Get()); }, 0},
        {"query no handler",
         [&](ClassProvider* p) { return p->ExecQueryAsync(q.get(), q.get(), 0, nullptr, nullptr); }, 0},
        {"put no instance",
         [&](ClassProvider* p) { return p->PutInstanceAsync(nullptr, 0, nullptr, rs.Get()); }, 0},
        {"put no handler",
         [&](ClassProvider* p) { return p->PutInstanceAsync(inst.Get(), 0, nullptr, nullptr); }, 0},
        {"delete no path",
         [&](ClassProvider* p) { return p->DeleteInstanceAsync(nullptr, 0, nullptr, rs.Get()); }, 0},
        {"method no name",
         [&](ClassProvider* p) {
             return p->ExecMethodAsync(path.get(), nullptr, 0, nullptr, nullptr, rs.Get());
         },
         0},
        {"method no handler",
         [&](ClassProvider* p) {
             return p->ExecMethodAsync(path.get(), m.get(), 0, nullptr, nullptr, nullptr);
         },
         0},
        // Complete calls: served once initialised, refused before (except put).
        {"get", [&](ClassProvider* p) { return p->GetObjectAsync(path.get(), 0, nullptr, rs.Get()); }, 1},
        {"enum",
         [&](ClassProvider* p) { return p->CreateInstanceEnumAsync(cls.get(), 0, nullptr, rs.Get()); }, 1},
        {"query", [&](ClassProvider* p) { return p->ExecQueryAsync(nullptr, q.get(), 0, nullptr, rs.Get()); },
         1},
        {"method",
         [&](ClassProvider* p) {
             return p->ExecMethodAsync(path.get(), m.get(), 0, nullptr, nullptr, rs.Get());
         },
         1},
        {"delete", [&](ClassProvider* p) { return p->DeleteInstanceAsync(path.get(), 0, nullptr, rs.Get()); },
         1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(fresh.Get()), WBEM_E_INVALID_PARAMETER) << c.label;
        if (c.beforeInit == 0) {
            EXPECT_EQ(c.call(ready.Get()), WBEM_E_INVALID_PARAMETER) << c.label;
        }
    }
    EXPECT_TRUE(rs->Statuses().empty());
    for (const auto& c : cases)
        if (c.beforeInit == 1) {
            EXPECT_EQ(c.call(ready.Get()), WBEM_S_NO_ERROR) << c.label;
        }
    EXPECT_EQ(rs->Statuses(), std::vector<HRESULT>(5, WBEM_S_NO_ERROR));
    // A put needs no services; before Initialize it is served too.
    auto putSink = ComPtr<ResponseSink>::Adopt(new ResponseSink);
    Variant name(L"fresh");
    inst->Put(L"Name", 0, name.get(), 0);
    EXPECT_EQ(fresh->PutInstanceAsync(inst.Get(), 0, nullptr, putSink.Get()), WBEM_S_NO_ERROR);
    EXPECT_EQ(putSink->Statuses(), std::vector<HRESULT>{WBEM_S_NO_ERROR});
}

struct CallCase {
    const char* label;
    std::function<void()> arrange;
    std::function<HRESULT(ClassProvider*, IWbemObjectSink*)> call;
    HRESULT status;                 // what SetStatus reported last
    HRESULT returned;               // what the method returned
    std::wstring log;               // the last log line, empty for none
    std::vector<std::wstring> out;  // names of the indicated objects (or their OldName)
};

class StatusTest : public ProviderTest {
protected:
    ComPtr<IWbemClassObject> Input(const wchar_t* method, std::map<std::wstring, Variant> values) {
        ComPtr<IWbemClassObject> sig, in;
        EXPECT_EQ(Class(L"Gadget")->GetMethod(method, 0, sig.GetAddressOf(), nullptr), WBEM_S_NO_ERROR);
        sig->SpawnInstance(0, in.GetAddressOf());
        for (auto& [n, v] : values) in->Put(n.c_str(), 0, v.get(), 0);
        return in;
    }
    void Run(const std::vector<CallCase>& cases) {
        for (const auto& c : cases) {
            Store::Get().Reset();
            Store::Get().Add({L"a", 1});
            Store::Get().Add({L"b", 5});
            policy_->Reset();
            if (c.arrange) c.arrange();
            auto p = InitializedProvider();
            auto rs = ComPtr<ResponseSink>::Adopt(new ResponseSink);
            std::size_t logged = log_->Lines().size();
            EXPECT_EQ(c.call(p.Get(), rs.Get()), c.returned) << c.label;
            auto statuses = rs->Statuses();
            ASSERT_FALSE(statuses.empty()) << c.label;
            EXPECT_EQ(static_cast<unsigned>(statuses.back()), static_cast<unsigned>(c.status)) << c.label;
            auto lines = log_->Lines();
            std::wstring last = lines.size() > logged ? lines.back() : L"";
            EXPECT_EQ(kelvo::wmi::WideToUtf8(last), kelvo::wmi::WideToUtf8(c.log)) << c.label;
            std::vector<std::wstring> names;
            for (auto& o : rs->Objects()) {
                Variant n;
                if (FAILED(o->Get(L"Name", 0, n.get(), nullptr, nullptr)))
                    o->Get(L"OldName", 0, n.ReleaseAndGet(), nullptr, nullptr);
                names.push_back(n.vt() == VT_BSTR ? std::wstring(n->bstrVal) : L"<not text>");
            }
            EXPECT_EQ(names, c.out) << c.label;
        }
    }
};

HRESULT GetCall(ClassProvider* p, IWbemObjectSink* s, const wchar_t* path) {
    Bstr b(path);
    return p->GetObjectAsync(b.get(), 0, nullptr, s);
}
HRESULT EnumCall(ClassProvider* p, IWbemObjectSink* s, const wchar_t* cls) {
    Bstr b(cls);
    return p->CreateInstanceEnumAsync(b.get(), 0, nullptr, s);
}
HRESULT QueryCall(ClassProvider* p, IWbemObjectSink* s, const wchar_t* q) {
    Bstr lang(L"SQL"), b(q);
    return p->ExecQueryAsync(lang.get(), b.get(), 0, nullptr, s);
}
HRESULT DeleteCall(ClassProvider* p, IWbemObjectSink* s, const wchar_t* path) {
    Bstr b(path);
    return p->DeleteInstanceAsync(b.get(), 0, nullptr, s);
}
HRESULT MethodCall(ClassProvider* p, IWbemObjectSink* s, const wchar_t* path, const wchar_t* method,
                   IWbemClassObject* in) {
    Bstr b(path), m(method);
    return p->ExecMethodAsync(b.get(), m.get(), 0, nullptr, in, s);
}

TEST_F(StatusTest, GetEnumerateQueryDelete) {
    const HRESULT kType = static_cast<HRESULT>(0xC0001C8Cu);
    auto refuse = [this] { policy_->Refuse(L"Gadget"); };
    Provider& registry = registry_;
    registry.AddKeyable({L"Counted", type_uint, [](boost::any) { return std::shared_ptr<object>(); }});
    std::vector<CallCase> cases = {
        {"get",
         nullptr,
         [](auto p, auto s) { return GetCall(p, s, L"Gadget.Name=\"a\""); },
         0,
         0,
         L"",
         {L"a"}},
        {"get any key name",
         nullptr,
         [](auto p, auto s) { return GetCall(p, s, L"Gadget.Other='b'"); },
         0,
         0,
         L"",
         {L"b"}},
        {"get refused",
         refuse,
         [](auto p, auto s) { return GetCall(p, s, L"Gadget.Name=\"a\""); },
         WBEM_E_ACCESS_DENIED,
         WBEM_E_ACCESS_DENIED,
         L"E Access denied: 0x80041003",
         {}},
        {"get bad path",
         nullptr,
         [](auto p, auto s) { return GetCall(p, s, L"Gadget.Name=\"a'"); },
         WBEM_E_INVALID_PARAMETER,
         WBEM_E_INVALID_PARAMETER,
         L"E Invalid parameter: 0x80041008",
         {}},
        {"get unknown class",
         nullptr,
         [](auto p, auto s) { return GetCall(p, s, L"Thing.Name=\"a\""); },
         kType,
         kType,
         L"E : 0xc0001c8c",
         {}},
        {"get key not converted",
         nullptr,
         [](auto p, auto s) { return GetCall(p, s, L"Counted.Id=\"x\""); },
         kType,
         kType,
         L"E Invalid value type: 0xc0001c8c",
         {}},
        {"get not found",
         nullptr,
         [](auto p, auto s) { return GetCall(p, s, L"Gadget.Name=\"zz\""); },
         WBEM_E_NOT_FOUND,
         WBEM_E_NOT_FOUND,
         L"",
         {}},
        {"get class alone",
         nullptr,
         [](auto p, auto s) { return GetCall(p, s, L"Gadget"); },
         WBEM_E_NOT_FOUND,
         WBEM_E_NOT_FOUND,
         L"",
         {}},
        {"impersonation outside a call",
         [this] { policy_->impersonate = true; },
         [](auto p, auto s) { return GetCall(p, s, L"Gadget.Name=\"a\""); },
         RPC_E_CALL_COMPLETE,
         RPC_E_CALL_COMPLETE,
         L"E : 0x80010117",
         {}},
        {"enum", nullptr, [](auto p, auto s) { return EnumCall(p, s, L"Gadget"); }, 0, 0, L"", {L"a", L"b"}},
        {"enum unknown",
         nullptr,
         [](auto p, auto s) { return EnumCall(p, s, L"gadget"); },
         kType,
         kType,
         L"E : 0xc0001c8c",
         {}},
        {"enum out of memory",
         [] { Store::Get().onEnumerate = [] { throw std::bad_alloc(); }; },
         [](auto p, auto s) { return EnumCall(p, s, L"Gadget"); },
         WBEM_E_CRITICAL_ERROR,
         1,
         L"E Unexpected exception: std::bad_alloc",
         {}},
        {"enum odd throw",
         [] { Store::Get().onEnumerate = [] { throw 7; }; },
         [](auto p, auto s) { return EnumCall(p, s, L"Gadget"); },
         WBEM_E_CRITICAL_ERROR,
         1,
         L"E Unexpected exception!",
         {}},
        {"enum failure without a code",
         [] { Store::Get().onEnumerate = [] { throw kelvo::wmi::Exception(0, L"odd"); }; },
         [](auto p, auto s) { return EnumCall(p, s, L"Gadget"); },
         WBEM_E_FAILED,
         WBEM_E_FAILED,
         L"E odd: 0x0",
         {}},
        {"enum server gone",
         [] { Store::Get().onEnumerate = [] { throw kelvo::wmi::ServerNotAvailableException(); }; },
         [](auto p, auto s) { return EnumCall(p, s, L"Gadget"); },
         static_cast<HRESULT>(0x800706BAu),
         static_cast<HRESULT>(0x800706BAu),
         L"E The RPC server is unavailable.: 0x6ba",
         {}},
        {"query",
         nullptr,
         [](auto p, auto s) { return QueryCall(p, s, L"SELECT * FROM Gadget WHERE Level > 2"); },
         0,
         0,
         L"",
         {L"b"}},
        {"query while another class is refused",
         [this] { policy_->Refuse(L"Counted"); },
         [](auto p, auto s) { return QueryCall(p, s, L"SELECT * FROM Gadget WHERE Level > 2"); },
         0,
         0,
         L"",
         {L"b"}},
        {"query no match",
         nullptr,
         [](auto p, auto s) { return QueryCall(p, s, L"SELECT * FROM Gadget WHERE Level > 9"); },
         0,
         0,
         L"",
         {}},
        {"query refused",
         refuse,
         [](auto p, auto s) { return QueryCall(p, s, L"SELECT * FROM Gadget"); },
         WBEM_E_ACCESS_DENIED,
         WBEM_E_ACCESS_DENIED,
         L"E Access denied: 0x80041003",
         {}},
        {"query syntax",
         nullptr,
         [](auto p, auto s) { return QueryCall(p, s, L"SELECT * FRM Gadget"); },
         static_cast<HRESULT>(0xC0001C3Cu),
         static_cast<HRESULT>(0xC0001C3Cu),
         L"E failed to parse: 0xc0001c3c",
         {}},
        {"query undeclared property",
         nullptr,
         [](auto p, auto s) { return QueryCall(p, s, L"SELECT * FROM Gadget WHERE Colour = 1"); },
         kType,
         kType,
         L"E : 0xc0001c8c",
         {}},
        {"query constant",
         nullptr,
         [](auto p, auto s) { return QueryCall(p, s, L"SELECT * FROM Gadget WHERE Level = 'x'"); },
         kType,
         kType,
         L"E Invalid value type: 0xc0001c8c",
         {}},
        {"delete",
         nullptr,
         [](auto p, auto s) { return DeleteCall(p, s, L"Gadget.Name=\"a\""); },
         0,
         0,
         L"",
         {}},
        {"delete refused",
         refuse,
         [](auto p, auto s) { return DeleteCall(p, s, L"Gadget.Name=\"a\""); },
         WBEM_E_ACCESS_DENIED,
         WBEM_E_ACCESS_DENIED,
         L"E Access denied: 0x80041003",
         {}},
        {"delete not deletable",
         nullptr,
         [](auto p, auto s) { return DeleteCall(p, s, L"Counted.Id=5"); },
         kType,
         kType,
         L"E : 0xc0001c8c",
         {}},
    };
    Run(cases);
    EXPECT_EQ(Store::Get().calls, std::vector<std::wstring>{});  // the refused delete removed nothing
}

TEST_F(StatusTest, PutAndMethods) {
    const HRESULT kType = static_cast<HRESULT>(0xC0001C8Cu);
    const HRESULT kFailure = static_cast<HRESULT>(0xC0001C8Au);
    auto gadget = Spawn(L"Gadget");
    Variant name(L"new"), level(std::uint32_t{9});
    gadget->Put(L"Name", 0, name.get(), 0);
    gadget->Put(L"Level", 0, level.get(), 0);
    auto unkeyed = Spawn(L"Gadget");
    auto rename = Input(L"Rename", {{L"NewName", Variant(L"z")}});
    auto create = Input(L"Create", {{L"Name", Variant(L"c")}, {L"Level", Variant(std::uint32_t{3})}});
    auto createNoLevel = Input(L"Create", {{L"Name", Variant(L"c")}});
    std::vector<CallCase> cases = {
        {"put",
         nullptr,
         [&](auto p, auto s) { return p->PutInstanceAsync(gadget.Get(), 0, nullptr, s); },
         0,
         0,
         L"",
         {}},
        {"put refused",
         [this] { policy_->Refuse(L"Gadget"); },
         [&](auto p, auto s) { return p->PutInstanceAsync(gadget.Get(), 0, nullptr, s); },
         WBEM_E_ACCESS_DENIED,
         WBEM_E_ACCESS_DENIED,
         L"E Failed in PutInstanceAsyncAccess denied: 0x80041003",
         {}},
        {"put refused by the store",
         [] { Store::Get().putThrows = 1; },
         [&](auto p, auto s) { return p->PutInstanceAsync(gadget.Get(), 0, nullptr, s); },
         kFailure,
         kFailure,
         L"E Failed in PutInstanceAsyncstore refused: 0xc0001c8a",
         {}},
        {"put store fault",
         [] { Store::Get().putThrows = 2; },
         [&](auto p, auto s) { return p->PutInstanceAsync(gadget.Get(), 0, nullptr, s); },
         WBEM_E_CRITICAL_ERROR,
         1,
         L"E Unexpected exception: disk on fire",
         {}},
        {"put without a path",
         nullptr,
         [&](auto p, auto s) { return p->PutInstanceAsync(unkeyed.Get(), 0, nullptr, s); },
         WBEM_E_CRITICAL_ERROR,
         1,
         L"E Unexpected exception: boost::bad_any_cast: failed conversion using boost::any_cast",
         {}},
        {"static method",
         nullptr,
         [&](auto p, auto s) { return MethodCall(p, s, L"Gadget", L"Create", create.Get()); },
         0,
         0,
         L"",
         {L"<not text>"}},
        {"static method missing input",
         nullptr,
         [&](auto p, auto s) { return MethodCall(p, s, L"Gadget", L"Create", createNoLevel.Get()); },
         static_cast<HRESULT>(0x80041036u),
         static_cast<HRESULT>(0x80041036u),
         L"E Missing parameter id: 0x80041036",
         {}},
        {"method no input instance",
         nullptr,
         [&](auto p, auto s) { return MethodCall(p, s, L"Gadget.Name=\"a\"", L"Rename", nullptr); },
         kFailure,
         kFailure,
         L"E No input parameters to read: 0xc0001c8a",
         {}},
        {"method",
         nullptr,
         [&](auto p, auto s) { return MethodCall(p, s, L"Gadget.Name=\"a\"", L"Rename", rename.Get()); },
         0,
         0,
         L"",
         {L"a"}},
        {"method no object",
         nullptr,
         [&](auto p, auto s) { return MethodCall(p, s, L"Gadget.Name=\"q\"", L"Rename", rename.Get()); },
         WBEM_E_NOT_FOUND,
         WBEM_E_NOT_FOUND,
         L"E The object could not be found: 0x80041002",
         {}},
        {"method unknown",
         nullptr,
         [&](auto p, auto s) { return MethodCall(p, s, L"Gadget.Name=\"a\"", L"Explode", nullptr); },
         kType,
         kType,
         L"E : 0xc0001c8c",
         {}},
        {"static method unknown",
         nullptr,
         [&](auto p, auto s) { return MethodCall(p, s, L"Gadget", L"Rename", nullptr); },
         kType,
         kType,
         L"E : 0xc0001c8c",
         {}},
        {"method refused",
         [this] { policy_->Refuse(L"Gadget"); },
         [&](auto p, auto s) { return MethodCall(p, s, L"Gadget.Name=\"a\"", L"Ping", nullptr); },
         WBEM_E_ACCESS_DENIED,
         WBEM_E_ACCESS_DENIED,
         L"E Access denied: 0x80041003",
         {}},
        // No output parameters: success without an object.
        {"void method",
         nullptr,
         [&](auto p, auto s) { return MethodCall(p, s, L"Gadget.Name=\"a\"", L"Ping", nullptr); },
         0,
         0,
         L"",
         {}},
    };
    Run(cases);
    EXPECT_EQ(Store::Get().calls, std::vector<std::wstring>{L"ping a"});
    EXPECT_EQ(policy_->Asked().back(), L"method FwTest Gadget.Ping");
}

TEST_F(StatusTest, HandlerResultsOfAMethod) {
    Store::Get().Add({L"a"});
    auto rename = Input(L"Rename", {{L"NewName", Variant(L"z")}});
    auto p = InitializedProvider();
    // A success code from Indicate is no failure.
    auto quiet = ComPtr<ResponseSink>::Adopt(new ResponseSink);
    quiet->indicateResult = WBEM_S_FALSE;
    EXPECT_EQ(MethodCall(p.Get(), quiet.Get(), L"Gadget.Name=\"a\"", L"Rename", rename.Get()),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(quiet->Statuses(), std::vector<HRESULT>{WBEM_S_NO_ERROR});
    // A failing Indicate, and a failing final SetStatus, which is reported once more.
    auto refusing = ComPtr<ResponseSink>::Adopt(new ResponseSink);
    refusing->indicateResult = WBEM_E_OUT_OF_MEMORY;
    EXPECT_EQ(MethodCall(p.Get(), refusing.Get(), L"Gadget.Name=\"a\"", L"Rename", rename.Get()),
              WBEM_E_OUT_OF_MEMORY);
    EXPECT_EQ(refusing->Statuses(), std::vector<HRESULT>{WBEM_E_OUT_OF_MEMORY});
    auto closing = ComPtr<ResponseSink>::Adopt(new ResponseSink);
    closing->statusResult = WBEM_E_FAILED;
    EXPECT_EQ(MethodCall(p.Get(), closing.Get(), L"Gadget.Name=\"a\"", L"Rename", rename.Get()),
              WBEM_E_FAILED);
    EXPECT_EQ(closing->Statuses(), (std::vector<HRESULT>{WBEM_S_NO_ERROR, WBEM_E_FAILED}));
    EXPECT_EQ(log_->Last(), L"E Generic failure: 0x80041001");
}

}  // namespace
}  // namespace fwtest
