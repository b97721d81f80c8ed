#include "topology/ConnectionManagerBase.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "topology/ConnectionManagerFactory.h"
#include "topology/Controller.h"
#include "topology/EPDevice.h"
#include "topology/Port.h"
#include "fakes/FakeDevices.h"
#include "fakes/MessageBuilders.h"
#include "fakes/TestConnectionManager.h"
#include "platform/testing.h"

namespace {

// The id given here is also the name under which the tests later find or erase the stored
// controller. The details carry firmware version 1.0, an empty driver version and the chosen
// security level.
std::shared_ptr<Controller> MakeController(const std::wstring& id, unsigned level = 1) {
    return std::make_shared<Controller>(id, std::make_shared<const ControllerDetails>(L"1.0", L"", level));
}

class ConnectionManagerBaseTest : public ::testing::Test {
protected:
    ConnectionManagerBaseTest() {
        platform::testing::FreshMachine();
        ConnectionManagerFactory::Reset();
        // Members are initialised before the constructor body runs, so manager_ already exists
        // here although it is declared further down.
        ConnectionManagerFactory::SetInstance(manager_);
    }
    ~ConnectionManagerBaseTest() override { ConnectionManagerFactory::Reset(); }

    std::shared_ptr<TestConnectionManager> manager_ = std::make_shared<TestConnectionManager>();
};

TEST_F(ConnectionManagerBaseTest, FreshManagerDefaults) {
    EXPECT_EQ(manager_->GetControllerSettings(), (ControllerSettings{false, true, false}));
    EXPECT_FALSE(manager_->IsDriverReady());
    EXPECT_FALSE(manager_->IsShuttingDown());
    EXPECT_FALSE(manager_->IsFwUpdateInProgress());
    EXPECT_TRUE(manager_->GetControllers().empty());
    EXPECT_FALSE(manager_->GetStopServiceCallback());
    EXPECT_EQ(manager_->GetApplicationNotifier(), manager_->notifier.get());
    EXPECT_EQ(manager_->GetCommandSender(), manager_->sender.get());
    EXPECT_EQ(manager_->GetControllerCommandSender(), manager_->sender.get());
    for (auto reserved :
         {&IConnectionManager::Reserved1, &IConnectionManager::Reserved2, &IConnectionManager::Reserved3}) {
        try {
            (manager_.get()->*reserved)();
            ADD_FAILURE();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "The method or operation is not implemented.");
        }
    }
}

TEST_F(ConnectionManagerBaseTest, FlagsAndSettings) {
    manager_->SetDriverReady(true);
    manager_->SetFwUpdateInProgress(true);
    EXPECT_TRUE(manager_->IsDriverReady());
    EXPECT_TRUE(manager_->IsFwUpdateInProgress());
    manager_->SetDriverReady(false);
    manager_->SetFwUpdateInProgress(false);
    EXPECT_FALSE(manager_->IsDriverReady());
    EXPECT_FALSE(manager_->IsFwUpdateInProgress());
    manager_->SetShuttingDown();
    manager_->SetShuttingDown();
    EXPECT_TRUE(manager_->IsShuttingDown());

    manager_->SetControllerSettings(
        std::make_unique<ControllerSettings>(ControllerSettings{true, false, true}));
    EXPECT_EQ(manager_->GetControllerSettings(), (ControllerSettings{true, false, true}));
    manager_->SetControllerSettings(nullptr);
    EXPECT_EQ(manager_->GetControllerSettings(), (ControllerSettings{true, false, true}));

    int calls = 0;
    manager_->SetStopServiceCallback([&calls] { ++calls; });
    manager_->GetStopServiceCallback()();
    EXPECT_EQ(calls, 1);
}

TEST_F(ConnectionManagerBaseTest, GetControllerReturnsTheFirstWhateverTheId) {
    // The try block is used instead of EXPECT_THROW because the message is checked as well as the
    // type. ADD_FAILURE catches the case where nothing is thrown.
    try {
        manager_->GetController(L"any");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed getting controller: The Controller map contains no controllers");
    }
    auto b = MakeController(L"B");
    auto a = MakeController(L"A");
    // B is stored before A, yet A is returned for both ids below. The first controller is
    // therefore the one with the lowest key, not the one stored first.
    manager_->StoreController(b);
    manager_->StoreController(a);
    EXPECT_EQ(manager_->GetController(L"B"), std::shared_ptr<IController>(a));
    EXPECT_EQ(manager_->GetController(L"nothing"), std::shared_ptr<IController>(a));

    auto copy = manager_->GetControllers();
    manager_->EraseController(L"A");
    EXPECT_EQ(copy.size(), 2u);  // a copy, not the live map
    EXPECT_EQ(manager_->GetControllers().size(), 1u);
}

TEST_F(ConnectionManagerBaseTest, GetDeviceWalksControllersPortsDepthsThenThePeer) {
    auto first = MakeController(L"A");
    auto second = MakeController(L"B");
    for (auto& c : {first, second})
        for (unsigned p : {0u, 1u}) c->AddPort(p, std::make_shared<Port>());
    manager_->StoreController(first);
    manager_->StoreController(second);

    // Several devices share one id on purpose, so that only the search order decides which of them
    // is returned.
    const UniqueID shared{5, 5, 5, 5};
    auto peerA1 = std::make_shared<FakeP2PDevice>(shared, 1, 1, L"A");
    first->AddP2PDevice(1, peerA1);
    auto deviceB0 = std::make_shared<FakeEPDevice>(shared, 1, 0, L"B");
    second->AddEPDevice(0, 1, deviceB0);
    // The match on A is a peer on port 1 and the match on B is an endpoint on port 0. A still
    // wins, so one controller is searched completely before the next is looked at.
    EXPECT_EQ(manager_->GetDevice(shared), std::shared_ptr<IDevice>(peerA1)) << "earlier controller wins";

    auto deviceA1 = std::make_shared<FakeEPDevice>(shared, 2, 1, L"A");
    first->AddEPDevice(1, 2, deviceA1);
    // Within port 1 of A, the endpoint at depth 2 now hides the peer that was found a moment ago.
    EXPECT_EQ(manager_->GetDevice(shared), std::shared_ptr<IDevice>(deviceA1)) << "endpoint before the peer";

    auto peerOnly = std::make_shared<FakeP2PDevice>(UniqueID{8, 8, 8, 8}, 1, 0, L"B");
    second->AddP2PDevice(0, peerOnly);
    // This id exists only as a peer on the second controller, so the walk has to go past the first
    // controller and past the endpoints.
    EXPECT_EQ(manager_->GetDevice({8, 8, 8, 8}), std::shared_ptr<IDevice>(peerOnly));
    try {
        manager_->GetDevice({1, 2, 3});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Device not found");
    }
}

TEST_F(ConnectionManagerBaseTest, P2PDeviceLookupFailures) {
    auto controller = MakeController(L"A");
    controller->AddPort(0, std::make_shared<Port>());
    manager_->StoreController(controller);
    auto peer = std::make_shared<FakeP2PDevice>(UniqueID{1, 2, 3, 4});
    controller->AddP2PDevice(0, peer);
    EXPECT_EQ(manager_->GetP2PDevice(L"A", 0), std::shared_ptr<IP2PDevice>(peer));
    EXPECT_EQ(manager_->GetPortP2PDevice(L"A", 0), std::shared_ptr<IP2PDevice>(peer));

    // The two failures come from different levels: an unknown controller fails in the map lookup,
    // an unknown port in the controller.
    struct Case {
        std::wstring id;
        unsigned port;
        std::string text;
    } cases[] = {
        {L"missing", 0, "invalid map<K, T> key"},
        {L"A", 3, "Trying to get port with number that doesn't exists"},
    };
    for (const auto& c : cases) {
        try {
            manager_->GetP2PDevice(c.id, c.port);
            ADD_FAILURE();
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
    // The port itself stays, so this covers the third failure: controller and port are found but
    // no peer is attached.
    controller->GetPortAt(0)->RemoveP2PDevice();
    EXPECT_THROW(manager_->GetP2PDevice(L"A", 0), std::runtime_error);
}

TEST_F(ConnectionManagerBaseTest, RejectionList) {
    const UniqueID id{1, 2, 3, 4};
    EXPECT_FALSE(manager_->IsInRejectionList(id));
    manager_->AddToRejectionList(id);
    // Repeating the add, and later the remove, must not throw or disturb the result.
    manager_->AddToRejectionList(id);
    EXPECT_TRUE(manager_->IsInRejectionList(id));
    // A shorter id that is a prefix of the listed one does not match, so ids are compared in full.
    EXPECT_FALSE(manager_->IsInRejectionList({1, 2, 3}));
    manager_->RemoveFromRejectionList(id);
    manager_->RemoveFromRejectionList(id);
    EXPECT_FALSE(manager_->IsInRejectionList(id));
}

TEST_F(ConnectionManagerBaseTest, CreateEPDeviceMakesAnEndpointWithTheGivenLevel) {
    testmsg::DeviceConnected fields;
    fields.securityCapability = 1;
    auto device = manager_->CreateEPDevice(L"A", 2, fields.Message(), false, true);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetSecurityLevel(), 2u);
    EXPECT_EQ(device->GetControllerId(), L"A");
    // The value is 0x20 for the rejected previous device plus 0x10 for capability 1 under level 2,
    // which gives 0x30.
    EXPECT_EQ(device->GetErrors(), 0x30);  // previous rejected, capability below the level
    // shared_from_this works only on an object already owned by a shared_ptr, so this also proves
    // that the returned pointer is that owner.
    EXPECT_EQ(std::dynamic_pointer_cast<EPDevice>(device)->shared_from_this(), device);
}

}  // namespace
