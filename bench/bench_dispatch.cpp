// Dispatch of each message kind: the message sink's Indicate with one VylWmiMessageFromFW event
// object, through the WMI object's Get of the message, host form and structure, to the return of
// the connection manager's handler (no trace session listening). Kinds whose handler runs on a
// thread of its own (changed notification, read response, authentication response) are left out:
// their cost is the thread's.
//
// Two floors, measured in the same run:
// - raw ("x_decode" = dispatch / raw): the same bytes copied, swapped to host order and checksummed.
// - interface ("x_interface" = dispatch / interface): what the event object's and the service's
//   interfaces require, done by hand: the object's three Get calls (a BSTR, a number, a copy of
//   the SAFEARRAY), the instance name as a std::wstring, the host form, the message's shared
//   structure, the connection manager from the factory (a shared_ptr), its answers whether the
//   service is shutting down and whether a firmware update runs (messages are dropped in both
//   cases), its handler's call, and the
//   wiping of both copies of the message (they may carry a key). For packets that name
//   their ends, also the port's peer (a shared_ptr, the controller id passed by value) and its two
//   identities (copies) compared with the packet's. What dispatch adds on top: the sink's
//   exception guards, the type and code lookup, the length checks before the structure, the
//   driver-ready flag, and a second manager from the factory: the sink asks for the shutdown test,
//   then the handler of the message's type asks again, since each handler is an entry point of
//   its own (peer threads and the service call them directly). That second lookup is most of what
//   keeps some kinds near 1.2 times their interface floor.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string>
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
#include "topology/IConnectionManager.h"
#include "topology/IP2PDevice.h"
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

// What the interface floor works on.
struct ByHand {
    IWbemClassObject* object = nullptr;
    bool dropsDuringUpdate = true;  // every kind but the inter-domain responses
    std::wstring name;
    std::size_t handled = 0;
};

// The interface floor of one message whose structure is T and whose handler is `kHandler` (see the
// opening comment).
template <class T, auto kHandler, bool kNamesPeer>
void LeastDispatch(ByHand& c) {
    Variant name, pdf, message;
    c.object->Get(L"InstanceName", 0, name.get(), nullptr, nullptr);
    c.object->Get(L"PDF", 0, pdf.get(), nullptr, nullptr);
    c.object->Get(L"Message", 0, message.get(), nullptr, nullptr);
    c.name.assign(name->bstrVal, SysStringLen(name->bstrVal));
    std::array<std::uint8_t, 256> buffer;
    auto host = benchfloor::HostFormByHand(message->parray,
                                           std::span(buffer).first(message->parray->rgsabound[0].cElements));
    auto structure = std::make_shared<const T>(host);
    std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    if (manager->IsShuttingDown()) return;
    if (c.dropsDuringUpdate && manager->IsFwUpdateInProgress()) return;
    if constexpr (kNamesPeer) {
        std::shared_ptr<IP2PDevice> peer = manager->GetP2PDevice(c.name, 1);
        const UniqueID source = peer->GetUniqueID(), destination = peer->GetLocalUniqueID();
        auto word = [&](std::size_t i) {
            std::uint32_t w;
            std::memcpy(&w, host.data() + 4 * i, 4);
            return w;
        };
        bool same = source.size() == 4 && destination.size() == 4;
        for (std::size_t i = 0; same && i < 4; ++i)
            same = word(8 + i) == source[i] && word(12 + i) == destination[i];
        if (!same) return;
    }
    (manager.get()->*kHandler)(c.name, *structure);
    ++c.handled;
    SecureZeroMemory(host.data(), host.size());
    void* data = nullptr;
    SafeArrayAccessData(message->parray, &data);
    SecureZeroMemory(data, host.size());
    SafeArrayUnaccessData(message->parray);
}

using Least = void (*)(ByHand&);

void Dispatch(benchmark::State& state, std::uint32_t pdf, const xl::Words& payload, Least least) {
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
        ByHand byHand{object.Get(), pdf != PDF_INTER_DOMAIN_RESPONSE};
        constexpr int kBatch = 64;
        benchfloor::Alternate(
            state, kBatch, "x_decode", [&] { benchfloor::DecodeFloor(wire.data(), wire.size()); },
            [&] { least(byHand); }, [&] { sink->Indicate(1, batch); });
        const auto calls = static_cast<std::size_t>(state.iterations()) * kBatch;
        // Both the floor's calls and the dispatched messages reach the handler.
        if (manager->count.load() != 2 * calls || byHand.handled != calls)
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

BENCHMARK_CAPTURE(Dispatch, DriverReady, PDF_FW_TO_SW_RESPONSE, xl::BuildDriverReadyResponse({}),
                  &LeastDispatch<_DRIVER_READY_RESPONSE, &IConnectionManager::OnDriverReadyResponse, false>);
BENCHMARK_CAPTURE(Dispatch, ApproveResponse, PDF_FW_TO_SW_RESPONSE,
                  xl::BuildDeviceCommandResponse(4, false, {1, 2, 3, 4}),
                  &LeastDispatch<_APPROVE_PCI_CONNECTION_RESPONSE,
                                 &IConnectionManager::OnApprovePCIconnectionResponse, false>);
BENCHMARK_CAPTURE(Dispatch, ChallengeResponse, PDF_FW_TO_SW_RESPONSE,
                  xl::BuildChallengeResponse({.device = {1, 2, 3, 4}}),
                  &LeastDispatch<_CHALLENGE_PCI_CONNECTION_RESPONSE,
                                 &IConnectionManager::OnPCIConnectionChallengeResponse, false>);
BENCHMARK_CAPTURE(
    Dispatch, AddKeyResponse, PDF_FW_TO_SW_RESPONSE, xl::BuildDeviceCommandResponse(6, false, {1, 2, 3, 4}),
    &LeastDispatch<_ADD_DEVICE_AND_KEY_RESPONSE, &IConnectionManager::OnAddDeviceAndKeyResponse, false>);
BENCHMARK_CAPTURE(Dispatch, ApproveInterDomainResponse, PDF_FW_TO_SW_RESPONSE,
                  xl::BuildApproveInterDomainResponse(false, 3),
                  &LeastDispatch<_APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE,
                                 &IConnectionManager::OnApproveInterDomainConnectionResponse, false>);
BENCHMARK_CAPTURE(
    Dispatch, DeviceConnected, PDF_FW_TO_SW_NOTIFICATION, xl::BuildDeviceConnected(Dock()),
    &LeastDispatch<_DEVICE_CONNECTED_NOTIFICATION, &IConnectionManager::OnDeviceConnect, false>);
BENCHMARK_CAPTURE(
    Dispatch, DeviceDisconnected, PDF_FW_TO_SW_NOTIFICATION, xl::BuildDeviceDisconnected(1, 1),
    &LeastDispatch<_DEVICE_DISCONNECTED_NOTIFICATION, &IConnectionManager::OnDeviceDisconnected, false>);
BENCHMARK_CAPTURE(
    Dispatch, InterDomainConnected, PDF_FW_TO_SW_NOTIFICATION, xl::BuildInterDomainConnected(PeerLink()),
    &LeastDispatch<_INTER_DOMAIN_CONNECTED_NOTIFICATION, &IConnectionManager::OnInterDomainConnect, false>);
BENCHMARK_CAPTURE(Dispatch, InterDomainDisconnected, PDF_FW_TO_SW_NOTIFICATION,
                  xl::BuildInterDomainDisconnected(3),
                  &LeastDispatch<_INTER_DOMAIN_DISCONNECTED_NOTIFICATION,
                                 &IConnectionManager::OnInterDomainDisconnected, false>);
BENCHMARK_CAPTURE(
    Dispatch, PropertiesReadRequest, PDF_INTER_DOMAIN_REQUEST,
    xl::BuildXdReadRequest(Typed(xl::kXdPropertiesReadRequest), kPeer, kLocal, 0),
    &LeastDispatch<_XDOMAIN_PROPERTIES_READ_REQUEST, &IConnectionManager::OnPropertiesReadRequest, true>);
BENCHMARK_CAPTURE(Dispatch, AuthenticationRequest, PDF_INTER_DOMAIN_REQUEST,
                  xl::BuildXdAuthentication(Typed(xl::kXdAuthentication), kPeer, kLocal, 0, {}),
                  &LeastDispatch<P2PMessages::_XDOMAIN_AUTHENTICATION,
                                 &IConnectionManager::OnInterDomainAuthenticationRequest, true>);
BENCHMARK_CAPTURE(Dispatch, PropertiesChangedResponse, PDF_INTER_DOMAIN_RESPONSE,
                  xl::BuildXdChangedResponse(Typed(xl::kXdPropertiesChangedResponse)),
                  &LeastDispatch<_XDOMAIN_PROPERTIES_CHANGED_RESPONSE,
                                 &IConnectionManager::OnPropertiesChangeResponse, false>);

}  // namespace

BENCHMARK_MAIN();
