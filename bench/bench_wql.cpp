// WQL as the WMI core uses it: a query parsed and evaluated against one instance, and evaluation
// alone of a parsed query, each against a hand-written check of the same condition on the same
// instance measured in the same run. The counter "x_baseline" is WQL time / hand-written time.
//
// And as the framework serves it: a WHERE query over 1000 served objects through the provider
// object (parse, policy, enumeration, evaluation of every object, an instance for each of the 10
// that match), against one parse of the same text plus a hand-written predicate over the same
// objects.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "../platform/src/wmi/core.h"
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

// The same condition written out by hand against the stored values.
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

template <class Work>
void Measure(benchmark::State& state, const ObjectData& device, Work work) {
    constexpr int kBatch = 64;
    double baseNs = 0, wqlNs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(HandWritten(device));
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(work());
        auto t2 = std::chrono::steady_clock::now();
        baseNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        wqlNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count() / kBatch);
    }
    double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["baseline_ns"] = baseNs / n;
    state.counters["wql_ns"] = wqlNs / n;
    state.counters["x_baseline"] = baseNs > 0 ? wqlNs / baseNs : 0;
}

void BM_ParseAndEvaluate(benchmark::State& state) {
    auto device = MakeDevice();
    Measure(state, *device, [&] {
        platform::wql::Query q;
        platform::wql::Parse(kQuery, q);
        return platform::wql::Evaluate(q, platform::wmi::ObjectSource(*device));
    });
}

void BM_Evaluate(benchmark::State& state) {
    auto device = MakeDevice();
    platform::wql::Query q;
    platform::wql::Parse(kQuery, q);
    Measure(state, *device, [&] { return platform::wql::Evaluate(q, platform::wmi::ObjectSource(*device)); });
}

BENCHMARK(BM_ParseAndEvaluate)->UseManualTime();
BENCHMARK(BM_Evaluate)->UseManualTime();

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

    auto floor = [&] {
        kelvo::wmi::query::WQL parsed(kServedQuery);
        benchmark::DoNotOptimize(parsed.GetWhere());
        int matched = 0;
        for (const auto& d : devices)
            if (d->level >= 2 && StartsNoCase(d->vendor, L"kelvo")) ++matched;
        return matched;
    };
    auto served = [&] {
        auto sink = platform::ComPtr<CountingSink>::Adopt(new CountingSink);
        provider->ExecQueryAsync(lang.get(), text.get(), 0, nullptr, sink.Get());
        if (sink->status != WBEM_S_NO_ERROR) state.SkipWithError("the query failed");
        return sink->indicated.load();
    };
    if (floor() != kServed / 100 || served() != kServed / 100) state.SkipWithError("wrong number of matches");

    double floorNs = 0, servedNs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(floor());
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(served());
        auto t2 = std::chrono::steady_clock::now();
        floorNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        servedNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    double n = static_cast<double>(state.iterations());
    state.counters["floor_ns"] = floorNs / n;
    state.counters["served_ns"] = servedNs / n;
    state.counters["x_floor"] = floorNs > 0 ? servedNs / floorNs : 0;
    provider->Release();
    services.Reset();
    CoUninitialize();
}

BENCHMARK(BM_ProviderQuery)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
