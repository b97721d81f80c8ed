// Message intake: a received byte array to host form (SafeArrayToByteArray) plus the structure
// (GetBufStruct), against a plain copy of the same bytes measured in the same run. The counter
// "x_copy" is intake time / copy time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "driver/FirmwareMessages.h"
#include "core/Utils.h"
#include "platform/oleauto.h"
#include "platform/testing.h"
#include "xlbus/FirmwareCodec.h"

namespace {

namespace xl = sim::xlbus;

platform::Variant ToVariant(const xl::Bytes& wire) {
    platform::SafeArrayPtr array(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(wire.size())));
    void* p = nullptr;
    SafeArrayAccessData(array.get(), &p);
    std::memcpy(p, wire.data(), wire.size());
    SafeArrayUnaccessData(array.get());
    return platform::Variant(std::move(array));
}

xl::Bytes DeviceConnectedWire() {
    xl::DeviceConnected f;
    f.device = {1, 2, 3, 4};
    f.link = 1;
    f.depth = 1;
    f.vendor = "Kelvo Corp.";
    f.model = "Veyralink Dock 4";
    return xl::Encode(xl::BuildDeviceConnected(f));
}

xl::Bytes ReadResponseWire() {
    xl::XDomainHeader h{0x1, 0, 0};
    return xl::Encode(
        xl::BuildXdReadResponse(h, {1, 2, 3, 4}, {5, 6, 7, 8}, 0, 57, 1, xl::Words(45, 0x5A5A5A5A)));
}

template <class T>
void Intake(benchmark::State& state, xl::Bytes wire) {
    platform::testing::FreshMachine();
    platform::Variant message = ToVariant(wire);
    const SAFEARRAY* array = message->parray;
    constexpr int kBatch = 64;
    double copyNs = 0, intakeNs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            // The baseline: the same bytes copied into a new vector.
            const auto* data = static_cast<const BYTE*>(array->pvData);
            std::vector<BYTE> copy(data, data + wire.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            auto s = GetBufStruct<T>(SafeArrayToByteArray(*message));
            benchmark::DoNotOptimize(s.get());
        }
        auto t2 = std::chrono::steady_clock::now();
        copyNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        intakeNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count() / kBatch);
    }
    state.counters["bytes"] = static_cast<double>(wire.size());
    state.counters["copy_ns"] = copyNs / (static_cast<double>(state.iterations()) * kBatch);
    state.counters["intake_ns"] = intakeNs / (static_cast<double>(state.iterations()) * kBatch);
    state.counters["x_copy"] = copyNs > 0 ? intakeNs / copyNs : 0;
}

void BM_DriverReady(benchmark::State& state) {
    Intake<_DRIVER_READY_RESPONSE>(state, xl::Encode(xl::BuildDriverReadyResponse({})));
}
void BM_DeviceConnected(benchmark::State& state) {
    Intake<_DEVICE_CONNECTED_NOTIFICATION>(state, DeviceConnectedWire());
}
void BM_ReadResponse(benchmark::State& state) {
    Intake<_XDOMAIN_PROPERTIES_READ_RESPONSE>(state, ReadResponseWire());
}

BENCHMARK(BM_DriverReady)->UseManualTime();
BENCHMARK(BM_DeviceConnected)->UseManualTime();
BENCHMARK(BM_ReadResponse)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
