// WQL as the WMI core uses it: a query parsed and evaluated against one instance, and evaluation
// alone of a parsed query. And as the framework serves it: a WHERE query over 1000 served objects
// through the provider object (parse, policy, enumeration, evaluation of every object, an instance
// for each of the 10 that match, handed to the sink).
//
// Each against two floors, measured in the same run:
// - raw (x_baseline / x_floor = WQL / raw): for parsing, one scan of the text's characters into
//   tokens (nothing kept); for evaluation, the same condition written out by hand against the
//   stored values; for the served query, the parse and the condition written out by hand over the
//   objects' fields, and for each match an instance spawned, its four values put and indicated.
// - interface ("x_interface" = WQL / interface), what the interfaces require, done by hand: for
//   parsing, the scan and the parsed form the parser hands out (a token per condition and
//   operator, each name and text constant a string of its own); for evaluation, one property
//   lookup through the source interface per condition; for the served query, the parse, the
//   policy's call, the class's object list from its enumeration function (copied, as it is
//   returned by value), per object and condition a property found in its table and its getter
//   called (a boost::any), and per match the class object, an instance spawned and each of its
//   properties got and put as a VARIANT, indicated, and the status set.
// What the service adds on top: for parsing, the grammar's checks, quotas and feature mask; for
// the served query, the framework's exception guards, the constant's text per comparison (the
// served Compare takes it by value), and a value map per result instance.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/any.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../platform/src/wmi/core.h"
#include "floor.h"
#include "platform/oleauto.h"
#include "platform/testing.h"
#include "platform/wql.h"
#include "provider/ClassProvider.h"
#include "query/WQL.h"
#include "reflection/Object.h"

namespace {

using platform::wmi::CimValue;
using platform::wmi::ObjectData;

constexpr const wchar_t* kQuery =
    L"SELECT * FROM Device WHERE (SecurityLevel >= 2 AND Vendor LIKE 'kelvo%') OR UUID = 'ab:cd:ef' AND NOT "
    L"Flag = FALSE";

std::shared_ptr<ObjectData> MakeDevice() {
    platform::testing::FreshMachine();
    platform::wmi::CompileMof(
        L"#pragma namespace(\"root\\\\Bench\") class Device { [key] string UUID; uint32 SecurityLevel; "
        L"string Vendor; boolean Flag; };");
    auto core = platform::wmi::CurrentCore();
    auto d = ObjectData::Instance(core->FindClass(L"root\\Bench", L"Device"), L"PC");
    d->values[0] = CimValue::Of(std::wstring(L"ab:cd:ef"));
    d->values[1] = CimValue::Of(std::uint64_t{3});
    d->values[2] = CimValue::Of(std::wstring(L"Kelvo Corp."));
    d->values[3] = CimValue::Of(true);
    return d;
}

// The raw floor of evaluation: the same condition written out by hand against the stored values.
bool HandWritten(const ObjectData& d) {
    auto text = [&](std::size_t i) -> const std::wstring& {
        return std::get<std::wstring>(d.values[i].scalar);
    };
    auto lowerStarts = [](const std::wstring& s, std::wstring_view prefix) {
        if (s.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if ((s[i] >= L'A' && s[i] <= L'Z' ? s[i] + 32 : s[i]) != prefix[i]) return false;
        return true;
    };
    bool level = std::get<std::uint64_t>(d.values[1].scalar) >= 2;
    bool vendor = lowerStarts(text(2), L"kelvo");
    bool uuid = platform::wmi::SameName(text(0), L"ab:cd:ef");
    bool flag = !(std::get<bool>(d.values[3].scalar) == false);
    return (level && vendor) || (uuid && flag);
}

bool Word(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
}

// The raw floor of parsing: the text's characters read once and classified into tokens.
std::size_t ScanTokens(std::wstring_view text) {
    std::size_t tokens = 0;
    for (std::size_t i = 0; i < text.size();) {
        const wchar_t c = text[i];
        if (c == L' ') {
            ++i;
        } else if (c == L'\'') {
            i = text.find(L'\'', i + 1);
            i = i == std::wstring_view::npos ? text.size() : i + 1;
            ++tokens;
        } else if (Word(c)) {
            while (i < text.size() && Word(text[i])) ++i;
            ++tokens;
        } else {
            ++i;
            if (i < text.size() && (text[i] == L'=' || text[i] == L'>')) ++i;
            ++tokens;
        }
    }
    return tokens;
}

platform::wql::Token Leaf(const wchar_t* name, ULONG op, std::wstring text) {
    platform::wql::Token t;
    t.shape = WMIQ_RPN_LEFT_PROPERTY_NAME | WMIQ_RPN_CONST | WMIQ_RPN_RELOP;
    t.op = op;
    t.left = {name};
    t.c.type = platform::wql::kConstString;
    t.c.s = std::move(text);
    return t;
}

platform::wql::Token Operator(ULONG type) {
    platform::wql::Token t;
    t.type = type;
    return t;
}

// The parsed form of kQuery as the parser hands it out, built by hand.
platform::wql::Query ParsedByHand() {
    platform::wql::Query q;
    q.features = WMIQ_RPNF_WHERE_CLAUSE_PRESENT | WMIQ_RPNF_FEATURE_SELECT_STAR;
    q.from.emplace_back(L"Device");
    q.where.reserve(8);
    q.where.push_back(Leaf(L"SecurityLevel", WMIQ_RPN_OP_GE, L"2"));
    q.where.push_back(Leaf(L"Vendor", WMIQ_RPN_OP_LIKE, L"kelvo%"));
    q.where.push_back(Operator(WMIQ_RPN_TOKEN_AND));
    q.where.push_back(Leaf(L"UUID", WMIQ_RPN_OP_EQ, L"ab:cd:ef"));
    q.where.push_back(Leaf(L"Flag", WMIQ_RPN_OP_EQ, L"0"));
    q.where.push_back(Operator(WMIQ_RPN_TOKEN_NOT));
    q.where.push_back(Operator(WMIQ_RPN_TOKEN_AND));
    q.where.push_back(Operator(WMIQ_RPN_TOKEN_OR));
    return q;
}

// The condition evaluated by hand through the source interface: one lookup per condition.
bool EvaluatedByHand(const platform::wql::PropertySource& source) {
    static const platform::wql::Name kLevel{L"SecurityLevel"}, kVendor{L"Vendor"}, kUuid{L"UUID"},
        kFlag{L"Flag"};
    platform::wql::Value v;
    bool level = source.Lookup(kLevel, v) && v.u >= 2;
    bool vendor = source.Lookup(kVendor, v) && platform::wql::Like(v.s, L"kelvo%");
    bool uuid = source.Lookup(kUuid, v) && platform::wmi::SameName(v.s, L"ab:cd:ef");
    bool flag = source.Lookup(kFlag, v) && !(v.b == false);
    return (level && vendor) || (uuid && flag);
}

template <class Raw, class Interface, class Work>
void Measure(benchmark::State& state, Raw raw, Interface least, Work work) {
    benchfloor::Alternate(
        state, 64, "x_baseline", [&] { benchmark::DoNotOptimize(raw()); },
        [&] { benchmark::DoNotOptimize(least()); }, [&] { benchmark::DoNotOptimize(work()); });
}

void BM_ParseAndEvaluate(benchmark::State& state) {
    auto device = MakeDevice();
    Measure(
        state, [&] { return ScanTokens(kQuery) + HandWritten(*device); },
        [&] {
            const std::size_t tokens = ScanTokens(kQuery);
            platform::wql::Query q = ParsedByHand();
            benchmark::DoNotOptimize(q.where.data());
            return tokens + EvaluatedByHand(platform::wmi::ObjectSource(*device));
        },
        [&] {
            platform::wql::Query q;
            platform::wql::Parse(kQuery, q);
            return platform::wql::Evaluate(q, platform::wmi::ObjectSource(*device));
        });
}

void BM_Evaluate(benchmark::State& state) {
    auto device = MakeDevice();
    platform::wql::Query q;
    platform::wql::Parse(kQuery, q);
    if (!platform::wql::Evaluate(q, platform::wmi::ObjectSource(*device)) ||
        !EvaluatedByHand(platform::wmi::ObjectSource(*device)) || !HandWritten(*device))
        state.SkipWithError("the floors and the query disagree");
    Measure(
        state, [&] { return HandWritten(*device); },
        [&] { return EvaluatedByHand(platform::wmi::ObjectSource(*device)); },
        [&] { return platform::wql::Evaluate(q, platform::wmi::ObjectSource(*device)); });
}

BENCHMARK(BM_ParseAndEvaluate);
BENCHMARK(BM_Evaluate);

// ---- the framework's query path ----------------------------------------------------------------

constexpr const wchar_t* kServedQuery =
    L"SELECT * FROM Device WHERE SecurityLevel >= 2 AND Vendor LIKE 'kelvo%'";
constexpr int kServed = 1000;

class ServedDevice : public kelvo::wmi::reflection::object {
public:
    std::wstring uuid, vendor;
    unsigned int level = 0;
    bool flag = false;
    kelvo::wmi::reflection::PropertyTable DeclareProperties() override {
        kelvo::wmi::reflection::PropertyTable t;
        t[L"UUID"] = {[this] { return boost::any(uuid); }, [](boost::any) {}};
        t[L"SecurityLevel"] = {[this] { return boost::any(level); }, [](boost::any) {}};
        t[L"Vendor"] = {[this] { return boost::any(vendor); }, [](boost::any) {}};
        t[L"Flag"] = {[this] { return boost::any(flag); }, [](boost::any) {}};
        return t;
    }
    kelvo::wmi::reflection::MethodTable DeclareMethods() override { return NoMethods(); }
};

class AllowAll final : public kelvo::wmi::policy {
public:
    bool GetAllowed(const std::wstring&, const std::wstring&) override { return true; }
    bool PutAllowed(const std::wstring&, const std::wstring&) override { return true; }
    bool DeleteAllowed(const std::wstring&, std::wstring) override { return true; }
    bool MethodAllowed(const std::wstring&, const std::wstring&, const std::wstring&) override {
        return true;
    }
    bool ImpersonationRequired() override { return false; }
    bool MakeShared() override { return false; }
};

class Quiet final : public kelvo::wmi::logger {
public:
    void LogError(const std::wstring&) override {}
    void LogWarning(const std::wstring&) override {}
    void LogInfo(const std::wstring&) override {}
    void LogDebug(const std::wstring&) override {}
};

class CountingSink final : public platform::ComObject<IWbemObjectSink> {
public:
    std::atomic<int> indicated{0};
    HRESULT status = E_FAIL;
    HRESULT Indicate(LONG n, IWbemClassObject**) override {
        indicated += n;
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG, HRESULT hr, BSTR, IWbemClassObject*) override {
        status = hr;
        return WBEM_S_NO_ERROR;
    }
};

bool StartsNoCase(const std::wstring& s, std::wstring_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if ((s[i] >= L'A' && s[i] <= L'Z' ? s[i] + 32 : s[i]) != prefix[i]) return false;
    return true;
}

void BM_ProviderQuery(benchmark::State& state) {
    platform::testing::FreshMachine();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    platform::wmi::CompileMof(
        L"#pragma namespace(\"root\\\\Served\") [dynamic, provider(\"Bench\")] class Device { [key] string "
        L"UUID; "
        L"uint32 SecurityLevel; string Vendor; boolean Flag; };");
    // The served objects: one in a hundred matches.
    auto objects = std::make_shared<kelvo::wmi::reflection::ObjectList>();
    std::vector<std::shared_ptr<ServedDevice>> devices;
    for (int i = 0; i < kServed; ++i) {
        auto d = std::make_shared<ServedDevice>();
        d->uuid = L"00000000:" + std::to_wstring(i);
        d->level = i % 10 == 0 ? 3u : 1u;
        d->vendor = i % 100 == 0 ? L"Kelvo Corp." : L"Other Inc.";
        d->flag = i % 2 == 0;
        devices.push_back(d);
        objects->push_back(d);
    }
    kelvo::wmi::reflection::Provider registry;
    registry.AddEnumerable({L"Device", [objects] { return *objects; }});
    platform::ComPtr<IWbemServices> services;
    {
        platform::ComPtr<IWbemLocator> locator;
        CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                         IID_PPV_ARGS(locator.GetAddressOf()));
        platform::Bstr ns(L"root\\Served");
        locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                               services.GetAddressOf());
    }
    auto* provider =
        new kelvo::wmi::ClassProvider(std::make_shared<Quiet>(), std::make_shared<AllowAll>(), registry);
    provider->AddRef();
    class Init final : public platform::ComObject<IWbemProviderInitSink> {
    public:
        HRESULT SetStatus(LONG, LONG) override { return WBEM_S_NO_ERROR; }
    };
    auto init = platform::ComPtr<Init>::Adopt(new Init);
    std::wstring nsName = L"root\\Served";
    provider->Initialize(nullptr, 0, nsName.data(), nullptr, services.Get(), nullptr, init.Get());
    platform::Bstr lang(L"WQL"), text(kServedQuery);

    platform::ComPtr<IWbemClassObject> cls;
    {
        platform::Bstr name(L"Device");
        services->GetObject(name.get(), 0, nullptr, cls.GetAddressOf(), nullptr);
    }
    if (!cls) {
        state.SkipWithError("the served class is missing");
        return;
    }
    // An instance of a match, indicated to the sink: both floors build the results too.
    auto indicate = [&](IWbemClassObject* classObject, IWbemObjectSink* sink, const auto& put) {
        platform::ComPtr<IWbemClassObject> instance;
        classObject->SpawnInstance(0, instance.GetAddressOf());
        put(instance.Get());
        IWbemClassObject* items[] = {instance.Get()};
        sink->Indicate(1, items);
    };

    auto raw = [&] {
        kelvo::wmi::query::WQL parsed(kServedQuery);
        benchmark::DoNotOptimize(parsed.GetWhere());
        auto sink = platform::ComPtr<CountingSink>::Adopt(new CountingSink);
        for (const auto& d : devices)
            if (d->level >= 2 && StartsNoCase(d->vendor, L"kelvo"))
                indicate(cls.Get(), sink.Get(), [&](IWbemClassObject* instance) {
                    platform::Variant uuid(d->uuid.c_str()), vendor(d->vendor.c_str()),
                        level(static_cast<std::int32_t>(d->level)), flag(d->flag);
                    instance->Put(L"UUID", 0, uuid.get(), 0);
                    instance->Put(L"SecurityLevel", 0, level.get(), 0);
                    instance->Put(L"Vendor", 0, vendor.get(), 0);
                    instance->Put(L"Flag", 0, flag.get(), 0);
                });
        return sink->indicated.load();
    };

    // The objects' property tables, as each object builds its own once.
    std::vector<kelvo::wmi::reflection::PropertyTable> tables;
    for (const auto& d : devices) tables.push_back(d->DeclareProperties());
    std::map<kelvo::wmi::reflection::object*, const kelvo::wmi::reflection::PropertyTable*> tableOf;
    for (std::size_t i = 0; i < devices.size(); ++i) tableOf[devices[i].get()] = &tables[i];
    AllowAll policy;
    const std::function<kelvo::wmi::reflection::ObjectList()> enumerate = [objects] { return *objects; };
    const std::wstring kLevel = L"SecurityLevel", kVendor = L"Vendor";
    auto least = [&] {
        kelvo::wmi::query::WQL parsed(kServedQuery);
        if (!policy.GetAllowed(L"Served", parsed.GetClassName())) return 0;
        auto sink = platform::ComPtr<CountingSink>::Adopt(new CountingSink);
        platform::ComPtr<IWbemClassObject> classObject;
        for (const auto& obj : enumerate()) {
            const auto& table = *tableOf.find(obj.get())->second;
            if (boost::any_cast<unsigned int>(table.find(kLevel)->second.getter()) < 2) continue;
            if (!StartsNoCase(boost::any_cast<const std::wstring&>(table.find(kVendor)->second.getter()),
                              L"kelvo"))
                continue;
            if (!classObject) {
                platform::Bstr name(parsed.GetClassName().c_str());
                services->GetObject(name.get(), 0, nullptr, classObject.GetAddressOf(), nullptr);
            }
            indicate(classObject.Get(), sink.Get(), [&](IWbemClassObject* instance) {
                for (const auto& [name, accessor] : table) {
                    boost::any value = accessor.getter();
                    platform::Variant v;
                    if (const auto* held = boost::any_cast<std::wstring>(&value))
                        v = platform::Variant(held->c_str());
                    else if (const auto* number = boost::any_cast<unsigned int>(&value))
                        v = platform::Variant(static_cast<std::int32_t>(*number));
                    else
                        v = platform::Variant(boost::any_cast<bool>(value));
                    instance->Put(name.c_str(), 0, v.get(), 0);
                }
            });
        }
        sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
        return sink->indicated.load();
    };
    auto served = [&] {
        auto sink = platform::ComPtr<CountingSink>::Adopt(new CountingSink);
        provider->ExecQueryAsync(lang.get(), text.get(), 0, nullptr, sink.Get());
        if (sink->status != WBEM_S_NO_ERROR) state.SkipWithError("the query failed");
        return sink->indicated.load();
    };
    if (raw() != kServed / 100 || least() != kServed / 100 || served() != kServed / 100)
        state.SkipWithError("wrong number of matches");

    benchfloor::Alternate(
        state, 1, "x_floor", [&] { benchmark::DoNotOptimize(raw()); },
        [&] { benchmark::DoNotOptimize(least()); }, [&] { benchmark::DoNotOptimize(served()); });
    provider->Release();
    services.Reset();
    CoUninitialize();
}

BENCHMARK(BM_ProviderQuery);

}  // namespace

BENCHMARK_MAIN();
