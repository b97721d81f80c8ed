// The bus driver's event objects over arbitrary input, through the service's real sinks into the
// service's connection manager, its handlers and state machines, and the real command sender against
// the simulated driver and firmware (a controller at level 2 with a chain of two devices on port
// 0 and a peer computer on port 1). Each input is one batch for one sink: byte 0 picks the sink
// and the number of objects; per object and property a byte says whether the property is there
// and what it holds: the controller's name or any text, a message type, the message bytes, or a
// value of any other VARIANT type. Nothing may crash, leak or read outside a value.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DetachedThreads.h"
#include "driver/WindowsControllerCommandSender.h"
#include "fakes/RecordingNotifier.h"
#include "fuzz_input.h"
#include "peer/PeerComputer.h"
#include "platform/com.h"
#include "platform/testing.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/WindowsConnectionManager.h"
#include "xlbus/BusDriver.h"

namespace {

namespace sx = sim::xlbus;
namespace sp = sim::peer;

const std::vector<std::wstring> kNames = {L"ctrl0", L"CTRL0", L"ctrl1", L""};
constexpr std::uint32_t kTypes[] = {1, 2, 6, 7, 10, 11, 12, 0};

struct World {
    std::unique_ptr<sx::BusDriver> bus;
    std::shared_ptr<WindowsControllerCommandSender> sender;
    std::shared_ptr<WindowsConnectionManager> manager;
    std::shared_ptr<sp::PeerComputer> peer;
};

World* g_world = nullptr;

// At exit, as the service stops: the manager's threads end, then the driver and the machine go.
void TearDown() {
    World* w = g_world;
    ConnectionManagerFactory::Release();
    DetachedThreads::Drain(std::chrono::hours(2));
    w->manager.reset();
    w->sender.reset();
    platform::wmi::WaitForIdle();
    w->bus.reset();
    w->peer.reset();
    CoUninitialize();
    platform::testing::FreshMachine();
}

World& Setup() {
    static World* world = [] {
        platform::testing::FreshMachine(std::nullopt, 0.001);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        auto* w = new World;
        w->bus = sx::BusDriver::Load();
        w->sender = std::make_shared<WindowsControllerCommandSender>();
        w->manager =
            std::make_shared<WindowsConnectionManager>(std::make_shared<RecordingNotifier>(), w->sender);
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(w->manager);
        w->sender->Init(L"Root\\Wmi");
        w->sender->RegisterForDriverEvents();
        sx::FirmwareSettings settings;
        settings.securityLevel = 2;
        settings.ports = 4;
        sx::Firmware& fw = w->bus->StartController(L"ctrl0", settings);
        w->bus->WaitIdle();
        sx::DeviceSpec dock;
        dock.id = {0xA001, 0xB001, 0xC001, 0xD001};
        dock.dock = true;
        fw.Plug(0, dock);
        sx::DeviceSpec display;
        display.id = {0xA002, 0xB002, 0xC002, 0xD002};
        fw.Plug(0, display);
        sp::Identity identity;
        identity.id = {0xA003, 0xB003, 0xC003, 0xD003};
        identity.hostId = {0x0D0D0001, 0x0D0D0002, 0x0D0D0003, 0x0D0D0004};
        identity.route = {0x00005A03u, 0};
        w->peer = std::make_shared<sp::PeerComputer>(identity, "PEER-PC");
        fw.ConnectPeer(1, w->peer);
        w->bus->WaitIdle();
        DetachedThreads::Drain(std::chrono::hours(2));
        g_world = w;
        std::atexit(TearDown);
        return w;
    }();
    return *world;
}

platform::Variant Property(fuzzin::Input& in, const std::wstring& name) {
    const std::uint8_t pick = in.Byte();
    if (pick % 4 != 0) {
        if (name == L"InstanceName")
            return platform::Variant(std::wstring_view(kNames[(pick >> 2) % kNames.size()]));
        if (name == L"PDF") return platform::Variant(static_cast<std::int32_t>(kTypes[(pick >> 2) % 8]));
        if (name == L"Message") return platform::Variant(fuzzin::ByteArray(in.Bytes()));
    }
    return fuzzin::AnyVariant(in, kNames);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = Setup();
    fuzzin::Input in(data, size);
    const std::uint8_t head = in.Byte();
    const bool controllerDown = (head & 0x80) != 0;
    const unsigned count = 1 + head % 3;
    std::vector<platform::ComPtr<IWbemClassObject>> objects;
    for (unsigned i = 0; i < count; ++i) {
        std::map<std::wstring, platform::Variant> values;
        for (const wchar_t* name : {L"InstanceName", L"PDF", L"Message"}) {
            if (controllerDown && std::wstring(name) != L"InstanceName") continue;
            const std::uint8_t present = in.Byte();
            if (present % 16 == 0) continue;  // the object lacks the property
            values.emplace(name, Property(in, name));
        }
        objects.push_back(in.Byte() % 32 == 0 ? nullptr : fuzzin::Object::Make(std::move(values)));
    }
    std::vector<IWbemClassObject*> batch;
    for (auto& o : objects) batch.push_back(o.Get());

    auto creators = DriverEventSinkCreators();
    WmiEventSinkBase* sink = creators[controllerDown ? 1 : 0]();
    sink->AddRef();
    sink->Indicate(static_cast<LONG>(batch.size()), batch.data());
    sink->Release();
    // Machine time runs 1000 times fast here: two hours are about seven seconds.
    if (!DetachedThreads::Drain(std::chrono::hours(2))) __builtin_trap();
    w.bus->WaitIdle();
    // A controller taken down comes back, so later inputs find one.
    if (w.manager->GetControllers().count(L"ctrl0") == 0) {
        if (sx::Firmware* fw = w.bus->Controller(L"ctrl0")) fw->Start();
        w.bus->WaitIdle();
    }
    return 0;
}
