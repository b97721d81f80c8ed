// Message intake: a received byte array to host form (SafeArrayToByteArray) plus the structure
// (GetBufStruct). Two floors, measured in the same run:
// - raw ("x_decode" = intake / raw): the same bytes copied, swapped to host order and checksummed.
// - interface ("x_interface" = intake / interface): what the two calls' interfaces require, done
//   by hand: the array's data locked, the host form in a vector of its own (the first call returns
//   one) and a shared block owning a copy of the message (the structure's), inside
//   it up to 128 bytes. What intake adds on top: the array's type and bounds checks and each
//   structure's field checks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/FirmwareMessages.h"
#include "core/Utils.h"
#include "floor.h"
#include "platform/oleauto.h"
#include "platform/testing.h"
#include "xlbus/FirmwareCodec.h"

namespace {

namespace xl = sim::xlbus;

// Wraps the bytes in a one-dimensional VT_UI1 array. The data is unlocked before the array moves
// into the Variant, because a locked SAFEARRAY cannot be destroyed.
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
    const auto* received = static_cast<const std::uint8_t*>(message->parray->pvData);
    benchfloor::Alternate(
        state, 64, "x_decode", [&] { benchfloor::DecodeFloor(received, wire.size()); },
        [&] {
            std::vector<BYTE> host(wire.size());
            benchfloor::HostFormByHand(message->parray, host);
            auto s = std::make_shared<const benchfloor::HeldMessage>(host, T::kMinimumLength);
            benchmark::DoNotOptimize(s.get());
        },
        [&] {
            auto s = GetBufStruct<T>(SafeArrayToByteArray(*message));
            benchmark::DoNotOptimize(s.get());
        });
    state.counters["bytes"] = static_cast<double>(wire.size());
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

BENCHMARK(BM_DriverReady);
BENCHMARK(BM_DeviceConnected);
BENCHMARK(BM_ReadResponse);

}  // namespace

BENCHMARK_MAIN();
