// What the core answers to query texts, argument combinations and object paths, synchronously
// and semisynchronously (where the enumerator carries the fault).
#include "test_provider.h"

namespace wmitest {
namespace {

constexpr LONG kSemisync = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY;

class QueryAnswersTest : public WmiTest {
protected:
    void SetUp() override {
        WmiTest::SetUp();
        auto cls = Class(L"Stored");
        for (auto [name, slot] : {std::pair{L"alpha", 1}, std::pair{L"it's \\ \"here\"", 2}}) {
            ComPtr<IWbemClassObject> inst;
            ASSERT_EQ(cls->SpawnInstance(0, inst.GetAddressOf()), WBEM_S_NO_ERROR);
            PutVariant(inst.Get(), L"Name", Variant(name));
            PutVariant(inst.Get(), L"Slot", Variant(std::int32_t{slot}));
            PutVariant(inst.Get(), L"Value", Variant(L"v"));
            ASSERT_EQ(Services()->PutInstance(inst.Get(), 0, nullptr, nullptr), WBEM_S_NO_ERROR);
        }
    }

    // The answer of ExecQuery, then that of the enumerator's Next calls (its final one) with the
    // number of objects they took.
    struct Answer {
        HRESULT call;
        HRESULT next = E_UNEXPECTED;  // no enumerator
        std::size_t count = 0;
    };
    Answer Run(const wchar_t* language, const wchar_t* text, LONG flags) {
        Bstr lang(language), q(text);
        ComPtr<IEnumWbemClassObject> e;
        Answer a{Services()->ExecQuery(lang.get(), q.get(), flags, nullptr, e.GetAddressOf())};
        while (e) {
            ComPtr<IWbemClassObject> item;
            ULONG n = 0;
            a.next = e->Next(WBEM_INFINITE, 1, item.GetAddressOf(), &n);
            a.count += n;
            if (a.next != WBEM_S_NO_ERROR) break;
        }
        return a;
    }
};

// A registered test provider, initialised, that serves the device d1.
ComPtr<TestProvider> ServedDevice(IWbemServices* s) {
    auto provider = RegisterTestProvider();
    Bstr path(L"TestDevice.Id=\"d1\"");
    ComPtr<IWbemClassObject> none;
    EXPECT_EQ(s->GetObject(path.get(), 0, nullptr, none.GetAddressOf(), nullptr), WBEM_E_NOT_FOUND);
    provider->AddDevice(L"d1", 7);
    return provider;
}

TEST_F(QueryAnswersTest, QueryTextsAndArguments) {
    struct Case {
        const wchar_t* language;
        const wchar_t* text;
        HRESULT answer;
        std::size_t count;  // objects of a query that succeeds
    };
    const Case cases[] = {
        {L"WQL", L"SELECT * FROM Stored", WBEM_S_NO_ERROR, 2},
        {L"wql", L"SELECT * FROM Stored WHERE Slot = 3", WBEM_S_NO_ERROR, 0},
        {L"WQL", L"SELECT * FROM Stored WHERE Name = 'it\\'s \\\\ \"here\"'", WBEM_S_NO_ERROR, 1},
        {L"WQL", L"SELECT * FROM Stored WHERE Name = \"it\\'s \\\\ \\\"here\\\"\"", WBEM_S_NO_ERROR, 1},
        {L"WQL", L"SELECT Value FROM Stored", WBEM_S_NO_ERROR, 2},
        // Faults the core finds: at once, or semisynchronously through the enumerator.
        {L"WQL", L"SELECT * FROM Nothing", WBEM_E_INVALID_CLASS, 0},
        {L"WQL", L"SELECT * FROM", WBEM_E_INVALID_QUERY, 0},
        {L"WQL", L"SELECT * FROM Stored WHERE Name LIKE \"PCI\\%\"", WBEM_E_INVALID_QUERY, 0},
        {L"WQL", L"SELECT * FROM Stored WHERE Name = 'a\\nb'", WBEM_E_INVALID_QUERY, 0},
        {L"WQL", L"SELECT * FROM Stored WHERE Missing = 1", WBEM_E_INVALID_QUERY, 0},
        {L"WQL", L"SELECT Missing FROM Stored", WBEM_E_INVALID_QUERY, 0},
        {L"WQL", L"SELECT COUNT(*) FROM Stored", WBEM_E_INVALID_QUERY, 0},
        {L"SQL", L"SELECT * FROM Stored", WBEM_E_INVALID_QUERY_TYPE, 0},
        // Missing arguments fail at once in every mode.
        {nullptr, L"SELECT * FROM Stored", WBEM_E_INVALID_PARAMETER, 0},
        {L"", L"SELECT * FROM Stored", WBEM_E_INVALID_PARAMETER, 0},
        {L"WQL", nullptr, WBEM_E_INVALID_PARAMETER, 0},
        {L"WQL", L"", WBEM_E_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        const std::wstring what =
            std::wstring(c.language ? c.language : L"<null>") + L" | " + (c.text ? c.text : L"<null>");
        const bool ok = SUCCEEDED(c.answer);
        auto sync = Run(c.language, c.text, 0);
        EXPECT_EQ(sync.call, c.answer) << what;
        EXPECT_EQ(sync.next, ok ? WBEM_S_FALSE : E_UNEXPECTED) << what;
        EXPECT_EQ(sync.count, c.count) << what;

        auto semi = Run(c.language, c.text, kSemisync);
        const bool late = !ok && c.answer != WBEM_E_INVALID_PARAMETER;
        EXPECT_EQ(semi.call, late ? WBEM_S_NO_ERROR : c.answer) << what;
        EXPECT_EQ(semi.next, ok ? WBEM_S_FALSE : late ? c.answer : E_UNEXPECTED) << what;
        EXPECT_EQ(semi.count, c.count) << what;

        // The asynchronous call refuses at once what the synchronous one refuses.
        auto sink = ComPtr<RecordingSink>::Adopt(new RecordingSink);
        Bstr lang(c.language), q(c.text);
        EXPECT_EQ(Services()->ExecQueryAsync(lang.get(), q.get(), 0, nullptr, sink.Get()), c.answer) << what;
        if (ok) {
            ASSERT_TRUE(sink->WaitStatus()) << what;
            std::lock_guard<std::mutex> lock(sink->mutex);
            EXPECT_EQ(sink->statuses, (std::vector<HRESULT>{WBEM_S_NO_ERROR})) << what;
            EXPECT_EQ(sink->items.size(), c.count) << what;
        }
    }

    // An enumeration of a missing class behaves as its query.
    Bstr missing(L"Nothing");
    ComPtr<IEnumWbemClassObject> e;
    EXPECT_EQ(Services()->CreateInstanceEnum(missing.get(), 0, nullptr, e.GetAddressOf()),
              WBEM_E_INVALID_CLASS);
    ASSERT_EQ(Services()->CreateInstanceEnum(missing.get(), kSemisync, nullptr, e.GetAddressOf()),
              WBEM_S_NO_ERROR);
    ComPtr<IWbemClassObject> first;
    ULONG n = 1;
    EXPECT_EQ(e->Next(WBEM_INFINITE, 1, first.GetAddressOf(), &n), WBEM_E_INVALID_CLASS);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Services()->CreateInstanceEnum(nullptr, kSemisync, nullptr, e.ReleaseAndGetAddressOf()),
              WBEM_E_INVALID_PARAMETER);
}

// The names GetNames lists without the system properties.
std::vector<std::wstring> NonSystemNames(IWbemClassObject* o) {
    SAFEARRAY* names = nullptr;
    std::vector<std::wstring> out;
    if (FAILED(o->GetNames(nullptr, WBEM_FLAG_NONSYSTEM_ONLY, nullptr, &names))) return {L"<failed>"};
    for (LONG i = 0; i < static_cast<LONG>(names->rgsabound[0].cElements); ++i) {
        BSTR name = nullptr;
        SafeArrayGetElement(names, &i, &name);
        out.emplace_back(name);
        SysFreeString(name);
    }
    SafeArrayDestroy(names);
    return out;
}

VARTYPE TypeOf(IWbemClassObject* o, const wchar_t* name) {
    Variant v;
    return SUCCEEDED(o->Get(name, 0, v.get(), nullptr, nullptr)) ? v.vt() : VARTYPE{0xFFFF};
}

// The first object a synchronous query gives.
ComPtr<IWbemClassObject> First(IWbemServices* s, const wchar_t* text) {
    Bstr lang(L"WQL"), q(text);
    ComPtr<IEnumWbemClassObject> e;
    ComPtr<IWbemClassObject> o;
    ULONG n = 0;
    if (SUCCEEDED(s->ExecQuery(lang.get(), q.get(), 0, nullptr, e.GetAddressOf())))
        e->Next(WBEM_INFINITE, 1, o.GetAddressOf(), &n);
    return o;
}

TEST_F(QueryAnswersTest, AProjectionHoldsTheSelectedPropertiesAndNoPath) {
    auto whole = First(Services(), L"SELECT * FROM Stored WHERE Name = 'alpha'");
    ASSERT_TRUE(whole);
    EXPECT_EQ(NonSystemNames(whole.Get()), (std::vector<std::wstring>{L"Name", L"Slot", L"Value"}));
    EXPECT_EQ(GetText(whole.Get(), L"__RELPATH"), L"Stored.Name=\"alpha\",Slot=1");

    // The WHERE clause still sees every property; the result holds the selected ones.
    auto cut = First(Services(), L"SELECT Value, slot FROM Stored WHERE Name = 'alpha'");
    ASSERT_TRUE(cut);
    EXPECT_EQ(NonSystemNames(cut.Get()), (std::vector<std::wstring>{L"Slot", L"Value"}));
    EXPECT_EQ(GetText(cut.Get(), L"Value"), L"v");
    EXPECT_EQ(cut->Get(L"Name", 0, nullptr, nullptr, nullptr), WBEM_E_NOT_FOUND);
    EXPECT_EQ(GetText(cut.Get(), L"__CLASS"), L"Stored");
    Variant genus, count;
    cut->Get(L"__GENUS", 0, genus.get(), nullptr, nullptr);
    cut->Get(L"__PROPERTY_COUNT", 0, count.get(), nullptr, nullptr);
    EXPECT_EQ(genus->lVal, WBEM_GENUS_INSTANCE);
    EXPECT_EQ(count->lVal, 2);
    for (const wchar_t* name : {L"__PATH", L"__RELPATH", L"__NAMESPACE", L"__SERVER"})
        EXPECT_EQ(TypeOf(cut.Get(), name), VT_NULL) << name;

    // A cut-down object cannot overwrite the whole one.
    EXPECT_EQ(Services()->PutInstance(cut.Get(), 0, nullptr, nullptr), WBEM_E_INVALID_OPERATION);
    EXPECT_EQ(Run(L"WQL", L"SELECT * FROM Stored WHERE Name = 'alpha'", 0).count, 1u);

    // Results of a provider are cut down too, whether it answers the query or is enumerated.
    auto provider = ServedDevice(Services());
    for (bool takesQueries : {false, true}) {
        provider->takesQueries = takesQueries;
        auto device = First(Services(), L"SELECT Level FROM TestDevice");
        ASSERT_TRUE(device) << takesQueries;
        EXPECT_EQ(NonSystemNames(device.Get()), (std::vector<std::wstring>{L"Level"})) << takesQueries;
        EXPECT_EQ(TypeOf(device.Get(), L"__RELPATH"), VT_NULL) << takesQueries;
    }
    platform::wmi::WaitForIdle();
}

TEST_F(QueryAnswersTest, ObjectPaths) {
    auto provider = ServedDevice(Services());
    const std::pair<const wchar_t*, HRESULT> cases[] = {
        {L"TestDevice.Id=\"d1\"", WBEM_S_NO_ERROR},
        {L"TestDevice.Id = \"d1\"", WBEM_S_NO_ERROR},
        {L"TestDevice=\"d1\"", WBEM_S_NO_ERROR},
        {L"TestDevice = \"d1\"", WBEM_E_INVALID_OBJECT_PATH},
        {L"TestDevice =\"d1\"", WBEM_E_INVALID_OBJECT_PATH},
        {L"TestDevice= \"d1\"", WBEM_E_INVALID_OBJECT_PATH},
        {L"Settings = @", WBEM_E_INVALID_OBJECT_PATH},
        {L"TestDevice.Id=\"d2\"", WBEM_E_NOT_FOUND},
    };
    for (const auto& [path, answer] : cases) {
        Bstr p(path);
        ComPtr<IWbemClassObject> o;
        EXPECT_EQ(Services()->GetObject(p.get(), 0, nullptr, o.GetAddressOf(), nullptr), answer) << path;
    }
    platform::wmi::WaitForIdle();
}

}  // namespace
}  // namespace wmitest
