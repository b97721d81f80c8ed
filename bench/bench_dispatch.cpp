// Dispatch of each message kind: the message sink's Indicate with one VylWmiMessageFromFW event
// object, through the WMI object's Get of the message, host form and structure, to the return of
// the connection manager's handler (no trace session listening), against the floor of the same
// bytes (copy + word swap + CRC-32C) measured in the same run. Counter "x_decode" = dispatch /
// floor. Kinds whose handler runs on a thread of its own (changed notification, read response,
// authentication response) are left out: their cost is the thread's.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/firmware_wire.h"
#include "common/recording_connection_manager.h"
#include "driver/FirmwareMessages.h"
#include "driver/WmiMessageFromFwEvent.h"
#include "floor.h"
#include "platform/com.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi_mof.h"
#include "topology/ConnectionManagerFactory.h"
#include "xlbus/FirmwareCodec.h"

namespace {

namespace xl = sim::xlbus;
using platform::ComPtr;
using platform::Variant;

const wchar_t* const kCtrl = L"ctrl0";
const xl::UniqueId kPeer = {1, 2, 3, 4};
const xl::UniqueId kLocal = {5, 6, 7, 8};
const xl::XDomainHeader kRoute{3ULL << 32, 0, 0};  // link 3: port 1, where the peer is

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
    if (!definition) return nullptr;
    definition->SpawnInstance(0, object.GetAddressOf());
    Variant name(kCtrl), type(static_cast<std::int32_t>(pdf)), message = testwire::ByteArrayVariant(wire);
    object->Put(L"InstanceName", 0, name.get(), 0);
    object->Put(L"PDF", 0, type.get(), 0);
    object->Put(L"Message", 0, message.get(), 0);
    return object;
}

void Dispatch(benchmark::State& state, std::uint32_t pdf, const xl::Words& payload) {
    const xl::Bytes wire = xl::Encode(payload);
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
        benchfloor::Alternate(
            state, kBatch, "x_decode", [&] { benchfloor::DecodeFloor(wire.data(), wire.size()); },
            [&] { sink->Indicate(1, batch); });
        if (manager->count.load() != static_cast<std::size_t>(state.iterations()) * kBatch)
            state.SkipWithError("a message did not reach its handler");
        state.counters["bytes"] = static_cast<double>(wire.size());
    }
    ConnectionManagerFactory::Reset();
    platform::wmi::WaitForIdle();
    CoUninitialize();
}

xl::DeviceConnected Dock() {
    xl::DeviceConnected f;
    f.device = {1, 2, 3, 4};
    f.vendor = "Kelvo Corp.";
    f.model = "Veyralink Dock 4";
    return f;
}

xl::InterDomainConnected PeerLink() {
    xl::InterDomainConnected f;
    f.peer = kPeer;
    f.local = kLocal;
    f.route = {0, 3};
    return f;
}

xl::XDomainHeader Typed(std::uint32_t type) {
    xl::XDomainHeader h = kRoute;
    h.type = type;
    return h;
}

BENCHMARK_CAPTURE(Dispatch, DriverReady, PDF_FW_TO_SW_RESPONSE, xl::BuildDriverReadyResponse({}));
BENCHMARK_CAPTURE(Dispatch, ApproveResponse, PDF_FW_TO_SW_RESPONSE,
                  xl::BuildDeviceCommandResponse(4, false, {1, 2, 3, 4}));
BENCHMARK_CAPTURE(Dispatch, ChallengeResponse, PDF_FW_TO_SW_RESPONSE,
                  xl::BuildChallengeResponse({.device = {1, 2, 3, 4}}));
BENCHMARK_CAPTURE(Dispatch, AddKeyResponse, PDF_FW_TO_SW_RESPONSE,
                  xl::BuildDeviceCommandResponse(6, false, {1, 2, 3, 4}));
BENCHMARK_CAPTURE(Dispatch, ApproveInterDomainResponse, PDF_FW_TO_SW_RESPONSE,
                  xl::BuildApproveInterDomainResponse(false, 3));
BENCHMARK_CAPTURE(Dispatch, DeviceConnected, PDF_FW_TO_SW_NOTIFICATION, xl::BuildDeviceConnected(Dock()));
BENCHMARK_CAPTURE(Dispatch, DeviceDisconnected, PDF_FW_TO_SW_NOTIFICATION, xl::BuildDeviceDisconnected(1, 1));
BENCHMARK_CAPTURE(Dispatch, InterDomainConnected, PDF_FW_TO_SW_NOTIFICATION,
                  xl::BuildInterDomainConnected(PeerLink()));
BENCHMARK_CAPTURE(Dispatch, InterDomainDisconnected, PDF_FW_TO_SW_NOTIFICATION,
                  xl::BuildInterDomainDisconnected(3));
BENCHMARK_CAPTURE(Dispatch, PropertiesReadRequest, PDF_INTER_DOMAIN_REQUEST,
                  xl::BuildXdReadRequest(Typed(xl::kXdPropertiesReadRequest), kPeer, kLocal, 0));
BENCHMARK_CAPTURE(Dispatch, AuthenticationRequest, PDF_INTER_DOMAIN_REQUEST,
                  xl::BuildXdAuthentication(Typed(xl::kXdAuthentication), kPeer, kLocal, 0, {}));
BENCHMARK_CAPTURE(Dispatch, PropertiesChangedResponse, PDF_INTER_DOMAIN_RESPONSE,
                  xl::BuildXdChangedResponse(Typed(xl::kXdPropertiesChangedResponse)));

}  // namespace

BENCHMARK_MAIN();
