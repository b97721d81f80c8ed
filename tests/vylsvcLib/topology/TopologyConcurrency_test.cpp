// Readers walk the topology (as the served classes and actions do) while a driver-event thread
// changes it and a provider thread changes device bitmaps and settings. Run under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "topology/ConnectionManagerFactory.h"
#include "topology/Controller.h"
#include "topology/EPDevice.h"
#include "topology/IEPDevice.h"
#include "topology/IP2PDevice.h"
#include "topology/Port.h"
#include "fakes/FakeDevices.h"
#include "fakes/MessageBuilders.h"
#include "fakes/TestConnectionManager.h"
#include "platform/testing.h"

namespace {

TEST(TopologyConcurrencyTest, ReadersWalkWhileEventsChangeTheTopology) {
    platform::testing::FreshMachine();
    ConnectionManagerFactory::Reset();
    auto manager = std::make_shared<TestConnectionManager>();
    ConnectionManagerFactory::SetInstance(manager);

    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    std::atomic<long> devicesSeen{0};

    // The driver-event thread: handlers run one at a time, as the dispatch guarantees.
    std::thread events([&] {
        for (int round = 0; round < kRounds; ++round) {
            const std::wstring id = round % 2 ? L"B" : L"A";
            auto controller = std::make_shared<Controller>(testmsg::DriverReady(3, 26, 1), id);
            if (auto backup = manager->FindController(id)) controller->TakePorts(backup->GetPorts());
            manager->StoreController(controller);
            controller->SetDriverReadyTime(round);
            for (unsigned port = 0; port < 2; ++port) {
                if (!controller->HasPort(port)) controller->AddPort(port, std::make_shared<Port>());
                for (unsigned depth = 1; depth <= 3; ++depth) {
                    testmsg::DeviceConnected fields;
                    fields.id = {static_cast<std::uint32_t>(round), port, depth, 7};
                    fields.link = 2 * port + 1;
                    fields.depth = depth;
                    const auto& portObject = controller->GetPortAt(port);
                    auto device = manager->CreateEPDevice(id, 1, fields.Message(),
                                                          portObject->IsPreviousDeviceSwRejected(depth),
                                                          portObject->IsPreviousDeviceRejected(depth));
                    controller->AddEPDevice(port, depth, device);
                }
                if (round % 3 == 0)
                    controller->AddP2PDevice(
                        port, std::make_shared<FakeP2PDevice>(
                                  UniqueID{9, static_cast<std::uint32_t>(round), port, 9}, 1, port, id));
            }
            controller->GetPortAt(0)->RemoveDevice(2);
            controller->SetDetails(std::make_shared<const ControllerDetails>(L"26.3", L"2.5.7.8", 1u));
            if (round % 5 == 0) controller->RemovePortDevices(1);
            if (round % 7 == 0) controller->GetPortAt(1)->RemoveP2PDevice();
            if (round % 11 == 0) manager->TakeControllers();    // sleep
            if (round % 13 == 0) manager->EraseController(id);  // controller down
        }
        done = true;
    });

    // A provider thread: the application's requests change bitmaps and settings.
    std::thread provider([&] {
        bool flip = false;
        while (!done) {
            flip = !flip;
            manager->SetControllerSettings(
                std::make_unique<ControllerSettings>(ControllerSettings{flip, !flip, false}));
            for (const auto& [id, controller] : manager->GetControllers())
                for (const auto& [number, port] : controller->GetPorts())
                    for (const auto& [depth, device] : port->GetDevices()) {
                        device->AddUserNotified(0x01);
                        device->SetUserNotified(static_cast<std::uint8_t>(device->GetUserNotified() | 0x02));
                        device->MarkPreviousRejected();
                        device->SetChallenge({1, 2, 3});
                    }
            manager->AddToRejectionList({1, 2, 3, 4});
            manager->RemoveFromRejectionList({1, 2, 3, 4});
        }
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                try {
                    manager->GetController(L"any")->GetDetails()->GetFwVersion();
                } catch (const std::runtime_error&) {
                }
                for (const auto& [id, controller] : manager->GetControllers()) {
                    EXPECT_EQ(controller->GetControllerId(), id);
                    controller->GetSecurityLevel();
                    for (const auto& [number, port] : controller->GetPorts()) {
                        for (const auto& [depth, device] : port->GetDevices()) {
                            EXPECT_EQ(device->GetDepth(), depth);
                            EXPECT_EQ(device->GetUniqueID().size(), 4u);
                            device->GetControllerId();
                            device->GetState();
                            device->GetWarnings();
                            device->GetErrors();
                            device->GetUserNotified();
                            device->GetChallenge();
                            device->GetVendorName();
                            ++devicesSeen;
                            try {
                                port->IsNewInChain(0, depth);
                            } catch (const std::runtime_error&) {  // removed meanwhile
                            }
                        }
                        if (port->HasP2PDevice()) {
                            try {
                                port->getP2PDevice()->GetComputerName();
                            } catch (const std::runtime_error&) {
                            }
                        }
                    }
                    controller->HasDevice({1, 1, 1, 7});
                }
                try {
                    manager->GetDevice({0, 0, 1, 7});
                } catch (const std::runtime_error&) {
                }
                manager->GetControllerSettings();
            }
        });

    events.join();
    provider.join();
    for (auto& r : readers) r.join();
    EXPECT_GT(devicesSeen.load(), 0);
    ConnectionManagerFactory::Reset();
}

// Readers copy a device's controller id while it changes: each copy is one of the ids it had.
TEST(TopologyConcurrencyTest, ControllerIdChangesWhileReadersCopyIt) {
    auto device = std::make_shared<FakeP2PDevice>(UniqueID{1, 2, 3, 4}, 1, 0, L"A");
    const std::wstring ids[] = {L"first controller, a name longer than any inline text",
                                L"second controller, a name longer than any inline text"};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const std::wstring id = device->GetControllerId();
            if (id != L"A" && id != ids[0] && id != ids[1]) ADD_FAILURE() << "torn id";
        }
    });
    for (int i = 0; i < 2000; ++i) device->SetControllerId(ids[i % 2]);
    done = true;
    reader.join();
    EXPECT_EQ(device->GetControllerId(), ids[1]);
    device->SetControllerId(L"A");
    EXPECT_EQ(device->GetControllerId(), L"A");
}

}  // namespace
