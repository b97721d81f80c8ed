// Per-message cost of the message sink's dispatch, from the received byte array to the connection
// manager's handler, against decoding alone (SafeArrayToByteArray + GetBufStruct of the same
// message) measured in the same run. The counter "x_decode" is dispatch time / decoding time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "ConnectionManagerFactory.h"
#include "FirmwareMessages.h"
#include "Utils.h"
#include "WmiMessageFromFwEvent.h"
#include "common/firmware_wire.h"
#include "common/recording_connection_manager.h"
#include "platform/testing.h"
#include "xlbus/FirmwareCodec.h"

namespace {

namespace xl = sim::xlbus;

const wchar_t* const kCtrl = L"ctrl0";

xl::Bytes DeviceConnectedWire() {
    xl::DeviceConnected f;
    f.device = {1, 2, 3, 4};
    f.link = 1;
    f.depth = 1;
    f.vendor = "Kelvo Corp.";
    f.model = "Veyralink Dock 4";
    return xl::Encode(xl::BuildDeviceConnected(f));
}

xl::Bytes AuthenticationWire() {
    return xl::Encode(xl::BuildXdAuthentication({.route = 3ULL << 32, .type = 19}, {1, 2, 3, 4}, {5, 6, 7, 8}, 2, {}));
}

template <class T>
void Dispatch(benchmark::State& state, std::uint32_t pdf, const xl::Bytes& wire) {
    platform::testing::FreshMachine();
    auto manager = std::make_shared<RecordingConnectionManager>();
    manager->recording = false;
    manager->SetPeer(kCtrl, 1, std::make_shared<RecordingPeer>(UniqueID{1, 2, 3, 4}, UniqueID{5, 6, 7, 8}, 1));
    ConnectionManagerFactory::Reset();
    ConnectionManagerFactory::SetInstance(manager);
    platform::Variant message = testwire::ByteArrayVariant(wire);

    constexpr int kBatch = 64;
    double decodeNs = 0, dispatchNs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            auto s = GetBufStruct<T>(SafeArrayToByteArray(*message.get()));
            benchmark::DoNotOptimize(s.get());
        }
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) WmiMessageFromFwEvent::HandleMessage(kCtrl, pdf, *message.get());
        auto t2 = std::chrono::steady_clock::now();
        decodeNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        dispatchNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count() / kBatch);
    }
    if (manager->count.load() != static_cast<std::size_t>(state.iterations()) * kBatch)
        state.SkipWithError("a message did not reach its handler");
    const double messages = static_cast<double>(state.iterations()) * kBatch;
    state.counters["decode_ns"] = decodeNs / messages;
    state.counters["dispatch_ns"] = dispatchNs / messages;
    state.counters["x_decode"] = decodeNs > 0 ? dispatchNs / decodeNs : 0;
    ConnectionManagerFactory::Reset();
}

void BM_DriverReady(benchmark::State& state) {
    Dispatch<_DRIVER_READY_RESPONSE>(state, 12, xl::Encode(xl::BuildDriverReadyResponse({})));
}
void BM_DeviceConnected(benchmark::State& state) {
    Dispatch<_DEVICE_CONNECTED_NOTIFICATION>(state, 10, DeviceConnectedWire());
}
void BM_Authentication(benchmark::State& state) {
    Dispatch<P2PMessages::_XDOMAIN_AUTHENTICATION>(state, 7, AuthenticationWire());
}

BENCHMARK(BM_DriverReady)->UseManualTime();
BENCHMARK(BM_DeviceConnected)->UseManualTime();
BENCHMARK(BM_Authentication)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
