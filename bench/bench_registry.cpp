// Registry reads: one value through a key path (RegGetValueW) and one ACL record through the
// serializer, in memory and over a state directory, against a lookup of the same data in a
// std::map measured in the same run. The counter "x_map" is read time / map time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "keys/AclDevice.h"
#include "persistence/RegistrySerializer.h"
#include "core/ServiceConstants.h"
#include "platform/testing.h"

namespace {

const std::wstring kDevices = std::wstring(kBusDriverParametersKey) + L"\\Devices";
const std::wstring kRecord = L"00000001:00000002";

void Populate() {
    HKEY h = nullptr;
    std::wstring path = kDevices + L"\\" + kRecord;
    RegCreateKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                    nullptr);
    auto text = [&](const wchar_t* name, const std::wstring& t) {
        RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t.data()),
                       static_cast<DWORD>(t.size() * sizeof(wchar_t)));
    };
    text(L"VendorName", L"Kelvo Corp.");
    text(L"ModelName", L"Veyralink Dock 4");
    text(L"ComputerName", L"");
    DWORD level = 2;
    RegSetValueExW(h, L"ApprovedSecurityLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
    std::vector<BYTE> key(120, 0x5A);
    RegSetValueExW(h, L"Key", 0, REG_BINARY, key.data(), static_cast<DWORD>(key.size()));
    RegCloseKey(h);
}

// Times `read` against the same number of lookups in a map of the record's five values.
template <class F>
void Measure(benchmark::State& state, F read) {
    std::map<std::wstring, std::vector<BYTE>> map{{L"VendorName", std::vector<BYTE>(44)},
                                                  {L"ModelName", std::vector<BYTE>(64)},
                                                  {L"ComputerName", {}},
                                                  {L"ApprovedSecurityLevel", std::vector<BYTE>(4)},
                                                  {L"Key", std::vector<BYTE>(120)}};
    constexpr int kBatch = 16;
    double mapNs = 0, readNs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            std::vector<BYTE> copy = map.at(L"ApprovedSecurityLevel");
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) read();
        auto t2 = std::chrono::steady_clock::now();
        mapNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        readNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count() / kBatch);
    }
    state.counters["read_ns"] = readNs / (static_cast<double>(state.iterations()) * kBatch);
    state.counters["x_map"] = mapNs > 0 ? readNs / mapNs : 0;
}

void ReadDword() {
    DWORD v = 0, size = sizeof(v);
    std::wstring path = kDevices + L"\\" + kRecord;
    RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), L"ApprovedSecurityLevel", RRF_RT_REG_DWORD, nullptr, &v,
                 &size);
    benchmark::DoNotOptimize(v);
}

void ReadRecord() {
    auto record = RegistrySerializer<AclDevice>::Load(kDevices, kRecord);
    benchmark::DoNotOptimize(record.get());
}

// A machine in memory, or over a state directory.
struct BenchMachine {
    std::filesystem::path dir;
    explicit BenchMachine(bool persistent) {
        if (persistent) {
            dir = std::filesystem::temp_directory_path() / ("vyl-bench-" + std::to_string(::getpid()));
            platform::testing::FreshMachine(dir);
        } else {
            platform::testing::FreshMachine();
        }
        Populate();
    }
    ~BenchMachine() {
        platform::testing::FreshMachine();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

void BM_RegGetValue(benchmark::State& state) {
    BenchMachine m(state.range(0) != 0);
    Measure(state, ReadDword);
}
void BM_LoadAclRecord(benchmark::State& state) {
    BenchMachine m(state.range(0) != 0);
    Measure(state, ReadRecord);
}

BENCHMARK(BM_RegGetValue)->ArgName("persistent")->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_LoadAclRecord)->ArgName("persistent")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
