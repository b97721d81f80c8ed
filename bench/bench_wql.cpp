// WQL as the WMI core uses it: a query parsed and evaluated against one instance, and evaluation
// alone of a parsed query, each against a hand-written check of the same condition on the same
// instance measured in the same run. The counter "x_baseline" is WQL time / hand-written time.
#include <benchmark/benchmark.h>

#include <chrono>

#include "../platform/src/wmi/core.h"
#include "platform/testing.h"
#include "platform/wql.h"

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

}  // namespace

BENCHMARK_MAIN();
