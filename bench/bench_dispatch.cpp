// Per-message cost of the message sink, from Indicate with one VylWmiMessageFromFW event object to
// the connection manager's handler, against decoding alone (reading the Message property,
// SafeArrayToByteArray and GetBufStruct of the same message) measured in the same run. The counter
// "x_decode" is sink time / decoding time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "topology/ConnectionManagerFactory.h"
#include "driver/FirmwareMessages.h"
#include "core/Utils.h"
#include "driver/WmiMessageFromFwEvent.h"
#include "common/firmware_wire.h"
#include "common/recording_connection_manager.h"
#include "platform/com.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi_mof.h"
#include "xlbus/FirmwareCodec.h"

namespace {

namespace xl = sim::xlbus;
using platform::ComPtr;
using platform::Variant;

const wchar_t* const kCtrl = L"ctrl0";

constexpr const wchar_t* kEventMof =
    L"#pragma namespace(\"\\\\\\\\.\\\\root\\\\wmi\")\n"
    L"class VylWmiMessageFromFW : __ExtrinsicEvent {\n  string InstanceName;\n  uint32 PDF;\n  uint8 "
    L"Message[];\n};\n";

// One event object as the driver raises it.
ComPtr<IWbemClassObject> EventObject(std::uint32_t pdf, const xl::Bytes& wire) {
    ComPtr<IWbemLocator> locator;
    CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(locator.GetAddressOf()));
    ComPtr<IWbemServices> services;
    platform::Bstr ns(L"Root\\Wmi"), cls(L"VylWmiMessageFromFW");
    locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.GetAddressOf());
    ComPtr<IWbemClassObject> definition, object;
    services->GetObject(cls.get(), 0, nullptr, definition.GetAddressOf(), nullptr);
    definition->SpawnInstance(0, object.GetAddressOf());
    Variant name(kCtrl), type(static_cast<std::int32_t>(pdf)), message = testwire::ByteArrayVariant(wire);
    object->Put(L"InstanceName", 0, name.get(), 0);
    object->Put(L"PDF", 0, type.get(), 0);
    object->Put(L"Message", 0, message.get(), 0);
    return object;
}

template <class T>
void Sink(benchmark::State& state, std::uint32_t pdf, const xl::Bytes& wire) {
    platform::testing::FreshMachine();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(platform::wmi::CompileMof(kEventMof))) {
        state.SkipWithError("the event class does not compile");
        return;
    }
    auto manager = std::make_shared<RecordingConnectionManager>();
    manager->recording = false;
    manager->SetPeer(kCtrl, 1,
                     std::make_shared<RecordingPeer>(UniqueID{1, 2, 3, 4}, UniqueID{5, 6, 7, 8}, 1));
    ConnectionManagerFactory::Reset();
    ConnectionManagerFactory::SetInstance(manager);
    {
        ComPtr<IWbemClassObject> object = EventObject(pdf, wire);
        auto sink = ComPtr<WmiMessageFromFwEvent>(new WmiMessageFromFwEvent);
        IWbemClassObject* batch[] = {object.Get()};

        constexpr int kBatch = 64;
        double decodeNs = 0, sinkNs = 0;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; ++i) {
                Variant message;
                object->Get(L"Message", 0, message.get(), nullptr, nullptr);
                auto s = GetBufStruct<T>(SafeArrayToByteArray(*message));
                benchmark::DoNotOptimize(s.get());
            }
            auto t1 = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; ++i) sink->Indicate(1, batch);
            auto t2 = std::chrono::steady_clock::now();
            decodeNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
            sinkNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
            state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count() / kBatch);
        }
        if (manager->count.load() != static_cast<std::size_t>(state.iterations()) * kBatch)
            state.SkipWithError("a message did not reach its handler");
        const double messages = static_cast<double>(state.iterations()) * kBatch;
        state.counters["decode_ns"] = decodeNs / messages;
        state.counters["sink_ns"] = sinkNs / messages;
        state.counters["x_decode"] = decodeNs > 0 ? sinkNs / decodeNs : 0;
    }
    ConnectionManagerFactory::Reset();
    platform::wmi::WaitForIdle();
    CoUninitialize();
}

void BM_DriverReady(benchmark::State& state) {
    Sink<_DRIVER_READY_RESPONSE>(state, 12, xl::Encode(xl::BuildDriverReadyResponse({})));
}
void BM_DeviceConnected(benchmark::State& state) {
    xl::DeviceConnected f;
    f.device = {1, 2, 3, 4};
    f.vendor = "Kelvo Corp.";
    f.model = "Veyralink Dock 4";
    Sink<_DEVICE_CONNECTED_NOTIFICATION>(state, 10, xl::Encode(xl::BuildDeviceConnected(f)));
}
void BM_Authentication(benchmark::State& state) {
    Sink<P2PMessages::_XDOMAIN_AUTHENTICATION>(
        state, 7,
        xl::Encode(
            xl::BuildXdAuthentication({.route = 3ULL << 32, .type = 19}, {1, 2, 3, 4}, {5, 6, 7, 8}, 2, {})));
}

BENCHMARK(BM_DriverReady)->UseManualTime();
BENCHMARK(BM_DeviceConnected)->UseManualTime();
BENCHMARK(BM_Authentication)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
