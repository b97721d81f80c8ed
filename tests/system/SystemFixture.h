// The end-to-end fixture: the simulated bus driver in root\wmi, the real command sender and its
// event sinks, and the service's connection manager with a recording notifier. Every test ends
// with the simulator idle and no violation recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keys/AclDevice.h"
#include "topology/ConnectionManagerFactory.h"
#include "keys/CryptUtl.h"
#include "core/DetachedThreads.h"
#include "keys/DeviceKey.h"
#include "topology/IController.h"
#include "topology/IEPDevice.h"
#include "topology/IPort.h"
#include "statemachine/StateMachine.h"
#include "SystemConnectionManager.h"
#include "driver/WindowsControllerCommandSender.h"
#include "common/numbered_device.h"
#include "common/trace_recorder.h"
#include "platform/com.h"
#include "platform/security.h"
#include "platform/testing.h"
#include "xlbus/BusDriver.h"

namespace systemtest {

namespace sx = sim::xlbus;

// Start uses this name by default and At looks the controller up by it, so a controller started
// under another name is not found by At or StateAt.
inline constexpr const wchar_t* kCtrl = L"ctrl0";

using testdevices::Id;
inline UniqueID ServiceId(std::uint32_t n) {
    const auto id = Id(n);
    return UniqueID({id[0], id[1], id[2], id[3]});
}
inline sx::Block32 Key(std::uint8_t seed) {
    sx::Block32 key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 3 * i);
    return key;
}
using testdevices::Dock;

class SystemFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        // The service's records are written under its own identity.
        platform::SetProcessToken(platform::MakeServiceToken(L"VeyralinkService", true));
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        bus = sx::BusDriver::Load();
        ASSERT_TRUE(bus);
        sender = std::make_shared<WindowsControllerCommandSender>();
        manager = std::make_shared<SystemConnectionManager>(std::make_shared<RecordingNotifier>(), sender);
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager);
        sender->Init(L"Root\\Wmi");
        sender->RegisterForDriverEvents();
        ASSERT_TRUE(bus->HasEventSink());
        recorder = std::make_unique<TraceRecorder>();
    }
    void TearDown() override {
        if (bus) {
            Idle();
            EXPECT_EQ(bus->Violations(), std::vector<std::string>{});
        }
        EXPECT_TRUE(DetachedThreads::Drain(std::chrono::seconds(10)));
        recorder.reset();
        ConnectionManagerFactory::Reset();
        manager.reset();
        sender.reset();
        platform::wmi::WaitForIdle();
        bus.reset();
        CoUninitialize();
        // The WMI core's threads end with their machine, while the process's crypto library still
        // runs, so what it keeps per thread goes with them.
        platform::testing::FreshMachine();
    }

    void Idle() { bus->WaitIdle(); }
    sx::Firmware& Start(std::uint8_t level, const std::wstring& name = kCtrl) {
        sx::FirmwareSettings settings;
        settings.securityLevel = level;
        settings.ports = 4;
        sx::Firmware& fw = bus->StartController(name, settings);
        Idle();
        return fw;
    }
    std::shared_ptr<IEPDevice> At(unsigned port, unsigned depth) {
        auto controller = manager->FindController(kCtrl);
        if (!controller || !controller->HasPort(port)) return nullptr;
        auto p = controller->GetPortAt(port);
        return p->HasDeviceAt(depth) ? p->GetDeviceAt(depth) : nullptr;
    }
    int StateAt(unsigned port, unsigned depth) {
        auto device = At(port, depth);
        return device ? device->GetState() : -1;
    }
    // The user's decision, as the served Device class hands it to the device the connection
    // manager finds.
    void Decide(std::uint32_t n, int event) {
        manager->GetDevice(ServiceId(n))->OnEventArrive(event);
        Idle();
    }
    void Approve(std::uint32_t n, unsigned level, std::optional<sx::Block32> key = std::nullopt) {
        DeviceKey protectedKey;
        if (key) protectedKey = DeviceKey(SecureBuffer(key->begin(), key->end()));
        manager->SetAclEntry(
            std::make_shared<AclDevice>(ServiceId(n), L"Kelvo", L"Dock", L"", level, protectedKey));
    }
    std::vector<std::uint8_t> Codes(const sx::Firmware& fw) {
        std::vector<std::uint8_t> codes;
        for (const auto& c : fw.Commands()) codes.push_back(c.command.code);
        return codes;
    }
    TraceRecorder& trace() { return *recorder; }

    std::unique_ptr<sx::BusDriver> bus;
    std::shared_ptr<WindowsControllerCommandSender> sender;
    std::shared_ptr<SystemConnectionManager> manager;
    std::unique_ptr<TraceRecorder> recorder;
};

}  // namespace systemtest
