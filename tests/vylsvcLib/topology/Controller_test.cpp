/*
 * Drives a Controller through its ports, details, NVM reads and firmware update, with fakes in
 * place of the driver. The link between them is ConnectionManagerFactory: each test installs a
 * TestConnectionManager there, the controller's commands end up in that manager's sender, and the
 * test reads them back from its record. Log output is checked as well, through a TraceRecorder
 * created just before the calls of interest. The factory is shared by the whole process, so the
 * manager has to be installed before the controller sends a command and removed when the test
 * ends.
 */
#include "topology/Controller.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "driver/DriverCommandResponseLock.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/Port.h"
#include "fakes/FakeDevices.h"
#include "fakes/MessageBuilders.h"
#include "fakes/TestConnectionManager.h"
#include "platform/testing.h"
#include "common/trace_recorder.h"

namespace {

// Members are built in declaration order: the fresh machine first, then the manager, then the
// controller. The constructor body runs last, when manager_ already exists and can be installed in
// the factory. controller_ is never stored in the manager, so what it does with the manager goes
// through the factory.
class ControllerTest : public ::testing::Test {
protected:
    ControllerTest() : machine_(platform::testing::FreshMachine(std::nullopt, 0.001)) {
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager_);
    }
    // Runs before the members are destroyed and takes the manager out of the factory, so that the
    // next test doesn't find it there.
    ~ControllerTest() override { ConnectionManagerFactory::Reset(); }

    platform::Machine& machine_;
    std::shared_ptr<TestConnectionManager> manager_ = std::make_shared<TestConnectionManager>();
    Controller controller_{L"ctrl", std::make_shared<const ControllerDetails>(L"26.3", L"", 1u)};
};

TEST_F(ControllerTest, DetailsFromTheDriverReadyResponse) {
    // The first two arguments are the version in reverse: 3 and 26 become "26.3". The third, 2, is
    // the security level. The response gives no driver version, which therefore stays empty.
    Controller fromResponse(testmsg::DriverReady(3, 26, 2), L"VYL\\1");
    EXPECT_EQ(fromResponse.GetControllerId(), L"VYL\\1");
    EXPECT_EQ(fromResponse.GetDetails()->GetFwVersion(), L"26.3");
    EXPECT_EQ(fromResponse.GetDetails()->GetDriverVersion(), L"");
    EXPECT_EQ(fromResponse.GetSecurityLevel(), 2u);

    // Zero parts are still written out, giving "0.0" and not an empty version.
    ControllerDetails zeros(testmsg::DriverReady(0, 0, 0));
    EXPECT_EQ(zeros.GetFwVersion(), L"0.0");
}

TEST_F(ControllerTest, ResponseLockIsHeldByTheControllerNotLookedUp) {
    // Stored by a connection manager: the manager's lock, which stays with the controller when the
    // manager goes and is not replaced by whatever manager the factory holds later.
    auto stored =
        std::make_shared<Controller>(L"ctrl", std::make_shared<const ControllerDetails>(L"26.3", L"", 1u));
    // Storing is what ties the controller to the manager's lock; the address comparison below
    // proves that it is the same object and not a copy.
    manager_->StoreController(stored);
    DriverCommandResponseLock* const shared = &manager_->GetResponseLock();
    EXPECT_EQ(&stored->GetResponseLock(), shared);
    // The manager must really go away for this test to mean anything, so all references are
    // dropped in turn: the manager's hold on the controller, the factory's hold on the manager,
    // and the fixture's own.
    manager_->EraseController(L"ctrl");
    ConnectionManagerFactory::Reset();
    manager_.reset();
    auto later = std::make_shared<TestConnectionManager>();
    ConnectionManagerFactory::SetInstance(later);
    DriverCommandResponseLock& kept = stored->GetResponseLock();
    // Both locks are alive at this point, so different addresses prove that they are different
    // objects.
    EXPECT_NE(&kept, &later->GetResponseLock());
    // Using the lock, and not just comparing its address, shows that it still works without the
    // manager that supplied it.
    kept.Arm();
    kept.SetResponse(7);
    std::int32_t value = 0;
    EXPECT_TRUE(kept.WaitForResponse(&value));
    EXPECT_EQ(value, 7);

    // Never stored, with no connection manager at all: a lock of its own, and none is created.
    ConnectionManagerFactory::Reset();
    int created = 0;
    // The third creator makes connection managers on demand. Counting its calls reveals whether
    // fetching the lock goes through the factory, which would create a manager as a side effect.
    ConnectionManagerFactory::SetCreators(
        nullptr, nullptr,
        [&created](std::shared_ptr<IApplicationNotifier>, std::shared_ptr<IControllerCommandSender>) {
            ++created;
            return std::make_shared<TestConnectionManager>();
        });
    DriverCommandResponseLock& own = controller_.GetResponseLock();
    // One thread can run all three steps because a signal given after arming is kept: the wait
    // that starts later still returns true.
    own.Arm();
    own.Signal();
    EXPECT_TRUE(own.WaitForResponse());
    EXPECT_EQ(created, 0);
}

TEST_F(ControllerTest, SavedControllerStartsWithoutDriverValues) {
    // A controller built from its details alone has had no driver-ready message, so the values
    // that come with one read as zero.
    EXPECT_EQ(controller_.GetDriverReadyTime(), 0);
    EXPECT_EQ(controller_.GetDmaPort(), 0u);
    EXPECT_EQ(controller_.GetPortsCount(), 0u);
    EXPECT_FALSE(controller_.HasDevice({1, 2, 3, 4}));
    // For a missing device HasDevice answers false, while GetDevice throws, so callers that can't
    // be sure must ask first.
    EXPECT_THROW(controller_.GetDevice({1, 2, 3, 4}), std::runtime_error);

    auto replacement = std::make_shared<const ControllerDetails>(L"1.2", L"2.5.7.8", 2u);
    controller_.SetDetails(replacement);
    // Compares pointers: the controller keeps the very object it was given. The security level is
    // read from the details, so it moves from 1 to 2 with them.
    EXPECT_EQ(controller_.GetDetails(), replacement);
    EXPECT_EQ(controller_.GetSecurityLevel(), 2u);
}

TEST_F(ControllerTest, PortBookkeeping) {
    TraceRecorder recorder;
    auto first = std::make_shared<Port>();
    auto second = std::make_shared<Port>();
    controller_.AddPort(1, first);
    // Adding a number that is already in use replaces the port and leaves a warning. The count
    // stays at 1 and the second port is the one found.
    controller_.AddPort(1, second);
    EXPECT_EQ(controller_.GetPortAt(1), std::shared_ptr<IPort>(second));
    EXPECT_EQ(controller_.GetPortsCount(), 1u);
    EXPECT_TRUE(recorder.Has(TRACE_LEVEL_WARNING, "Controller", "Controller::AddPort",
                             "Trying to add port number 1 which already exist"));

    // Emptying a port that doesn't exist is only a warning, whereas asking for it below is an
    // error that throws.
    controller_.RemovePortDevices(5);
    EXPECT_TRUE(recorder.Has(TRACE_LEVEL_WARNING, "Controller", "Controller::RemovePortDevices",
                             "Trying to remove all device from port number 5 which doesn't exist"));
    try {
        controller_.GetPortAt(5);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to get port with number that doesn't exists");
    }
    EXPECT_TRUE(recorder.Has(TRACE_LEVEL_ERROR, "Controller", "Controller::GetPortAt",
                             "Trying to get port number 5 which doesn't exists"));
    // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
    // would have different types and could not share one initializer list.
    for (auto add :
         {+[](Controller& c) { c.AddEPDevice(5, 1, std::make_shared<FakeEPDevice>(UniqueID{1}, 1)); },
          +[](Controller& c) { c.AddP2PDevice(5, std::make_shared<FakeP2PDevice>(UniqueID{1})); }}) {
        try {
            add(controller_);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Port does not exist!");
        }
    }
    // Both calls throw the same text, so the function name in the trace is what tells them apart.
    EXPECT_TRUE(
        recorder.Has(TRACE_LEVEL_ERROR, "Controller", "Controller::AddEPDevice", "Port 5 does not exist!"));
    EXPECT_TRUE(
        recorder.Has(TRACE_LEVEL_ERROR, "Controller", "Controller::AddP2PDevice", "Port 5 does not exist!"));
}

TEST_F(ControllerTest, FindsDevicesOnTheFirstPortThatHoldsThem) {
    auto port0 = std::make_shared<Port>();
    auto port1 = std::make_shared<Port>();
    controller_.AddPort(0, port0);
    controller_.AddPort(1, port1);
    // The same identity is placed on two ports, and on port 1 first. Getting the device of port 0
    // back therefore shows that the search follows the port number and not the order of adding.
    auto onPort1 = std::make_shared<FakeEPDevice>(UniqueID{7, 7, 7, 7}, 1, 1);
    auto onPort0 = std::make_shared<FakeEPDevice>(UniqueID{7, 7, 7, 7}, 2, 0);
    controller_.AddEPDevice(1, 1, onPort1);
    controller_.AddEPDevice(0, 2, onPort0);
    EXPECT_TRUE(controller_.HasDevice({7, 7, 7, 7}));
    EXPECT_EQ(controller_.GetDevice({7, 7, 7, 7}), std::shared_ptr<IDevice>(onPort0));

    // ClearAllPorts removes the devices and leaves the two empty ports in place; Clear removes the
    // ports themselves.
    controller_.ClearAllPorts();
    EXPECT_EQ(controller_.GetPortsCount(), 2u);
    EXPECT_FALSE(controller_.HasDevice({7, 7, 7, 7}));
    controller_.Clear();
    EXPECT_EQ(controller_.GetPortsCount(), 0u);
}

// After a sleep: the old controller's ports are the new one's backup ports.
TEST_F(ControllerTest, ReconnectAfterSleepKeepsUserNotifiedOnlyForAnUnchangedChain) {
    // The connect time is compared with a driver-ready time of 1000. A device at 1002 is still in
    // time and one at 1003 is too late, so the 2-second limit is inclusive. A matching time
    // doesn't help a different identity: 9,9,9,9 at exactly 1000 still counts as changed.
    struct Case {
        const char* name;
        UniqueID newId;
        int connectOffset;  // new device's connect time relative to the driver-ready time
        bool keeps;
    } cases[] = {
        {"same identity within 2 s", {1, 2, 3, 4}, 2, true},
        {"same identity, 3 s late", {1, 2, 3, 4}, 3, false},
        {"different identity", {9, 9, 9, 9}, 0, false},
    };
    for (const auto& c : cases) {
        auto oldPort = std::make_shared<Port>();
        auto oldDevice = std::make_shared<FakeEPDevice>(UniqueID{1, 2, 3, 4}, 1);
        // The old value 0x5 differs from the 0xff given to the new device, so the result shows
        // where it came from: 0x5 was carried over, 0 was reset, and 0xff would mean that nothing
        // was done.
        oldDevice->SetUserNotified(0x5);
        oldPort->AddEPDevice(1, oldDevice);
        // A second device deeper in the chain shows that a mismatch at depth 1 empties the whole
        // backup port, not just the entry that was compared.
        oldPort->AddEPDevice(2, std::make_shared<FakeEPDevice>(UniqueID{2}, 2));
        auto otherBackup = std::make_shared<Port>();
        otherBackup->AddEPDevice(1, std::make_shared<FakeEPDevice>(UniqueID{3}, 1));
        auto predecessor =
            std::make_shared<Controller>(L"ctrl", std::make_shared<const ControllerDetails>(L"1.0", L"", 1u));
        predecessor->AddPort(0, oldPort);
        predecessor->AddPort(1, otherBackup);

        Controller successor(L"ctrl", std::make_shared<const ControllerDetails>(L"1.0", L"", 1u));
        // The predecessor's live ports become backup ports here, separate from the live port 0
        // added below. The new device is compared with the device at the same port and depth in
        // the backup.
        successor.TakePorts(predecessor->GetPorts());
        predecessor.reset();  // the backup ports outlive the controller they came from
        // Has to be set before the device is added, because AddEPDevice measures the connect time
        // against it.
        successor.SetDriverReadyTime(1'000);
        successor.AddPort(0, std::make_shared<Port>());
        auto device = std::make_shared<FakeEPDevice>(c.newId, 1);
        device->SetConnectTime(1'000 + c.connectOffset);
        device->SetUserNotified(0xff);

        TraceRecorder recorder;
        successor.AddEPDevice(0, 1, device);
        EXPECT_EQ(device->GetUserNotified(), c.keeps ? 0x5 : 0) << c.name;
        // The device joins the live port in all three cases; the comparison only decides what
        // happens to its notified flags and the backup.
        EXPECT_EQ(successor.GetPortAt(0)->GetDeviceAt(1), device) << c.name;
        // An unchanged chain leaves both backup devices, a changed one leaves none. The backup of
        // port 1 is untouched either way.
        EXPECT_EQ(oldPort->GetDevicesCount(), c.keeps ? 2u : 0u) << c.name << ": backup of the port";
        EXPECT_EQ(otherBackup->GetDevicesCount(), 1u) << c.name << ": other backup ports stay";
        EXPECT_TRUE(recorder.Has(TRACE_LEVEL_INFORMATION, "Controller", "Controller::AddEPDevice",
                                 c.keeps ? "Chain of port 0 wasn't changed, device: 1"
                                         : "Chain of port 0 has been changed, device: 1"))
            << c.name << recorder.Dump();
        EXPECT_EQ(recorder.HasText("Controller backup was cleared"), !c.keeps) << c.name;
    }
}

TEST_F(ControllerTest, DeviceWithoutBackupStartsWithNothingNotified) {
    controller_.AddPort(0, std::make_shared<Port>());
    auto device = std::make_shared<FakeEPDevice>(UniqueID{1}, 1);
    device->SetUserNotified(0x3);
    TraceRecorder recorder;
    controller_.AddEPDevice(0, 1, device);
    EXPECT_EQ(device->GetUserNotified(), 0);
    // Both parts of the comparison are reported as failed at once: no driver-ready time was set,
    // and there is no backup device to match.
    EXPECT_TRUE(recorder.HasText("TimeStampFail: 1, NewDevice: 1")) << recorder.Dump();
    // With no backup for the port there is nothing to clear, so the message must not appear.
    EXPECT_FALSE(recorder.HasText("Controller backup was cleared"));
}

TEST_F(ControllerTest, TakePortsSharesThePortsAndClearBackupDropsThem) {
    // Port 2 is known only as a backup. HasPort looks at live ports alone, so taking over ports
    // doesn't make them usable as live ones.
    IController::PortsMap ports{{2, std::make_shared<Port>()}};
    controller_.TakePorts(ports);
    EXPECT_TRUE(controller_.HasBackupPort(2));
    EXPECT_FALSE(controller_.HasPort(2));
    TraceRecorder recorder;
    controller_.ClearBackup();
    EXPECT_FALSE(controller_.HasBackupPort(2));
    // This text is written "ControllerBackup", while the one logged by AddEPDevice has a space,
    // "Controller backup". A search for one doesn't find the other.
    EXPECT_TRUE(recorder.Has(TRACE_LEVEL_INFORMATION, "Controller", "Controller::ClearBackup",
                             "ControllerBackup was cleared"));
}

// The answer is a 4-byte word and the low two bits of the offset choose the byte. Offset 0x1001
// picks index 1, which is 0x21, and 0x1003 picks index 3, which is 0x43. With only two bytes
// returned, index 3 is out of range and the call reports 1.
TEST_F(ControllerTest, NvmVersionIsTheAddressedByteOfTheWordRead) {
    struct Case {
        std::uint32_t offset;
        int status;
        std::vector<std::uint8_t> data;
        int expectedStatus;
        std::uint8_t expectedVersion;
    } cases[] = {
        {0x1001, 0, {0x10, 0x21, 0x32, 0x43}, 0, 0x21},
        {0x1000, 0, {0x10, 0x21, 0x32, 0x43}, 0, 0x10},
        {0x1003, 0, {0x10, 0x21, 0x32, 0x43}, 0, 0x43},
        {0x1001, 1, {}, 1, 0xEE},
        {0x1003, 0, {0x10, 0x21}, 1, 0xEE},  // a short answer is a failure, never an over-read
    };
    for (const auto& c : cases) {
        manager_->sender->readNvmStatus = c.status;
        manager_->sender->readNvmData = c.data;
        controller_.SetNvmVersionOffset(c.offset);
        // A marker value that no successful case returns. If it is still there after a failure,
        // the output argument was left alone.
        std::uint8_t version = 0xEE;
        EXPECT_EQ(controller_.GetNvmVersion(version), c.expectedStatus) << c.offset;
        EXPECT_EQ(version, c.expectedVersion) << c.offset;
        const auto calls = manager_->sender->Calls();
        // Stops the test here if nothing was sent, since back() on an empty vector is undefined.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().operation, "ReadNVM");
        // The offset is passed on as it was set, without rounding down to a word boundary.
        EXPECT_EQ(calls.back().values, (std::vector<std::uint32_t>{c.offset, 1}));
    }
}

TEST_F(ControllerTest, FirmwareUpdateNeedsTheDriver) {
    // An image of 4 bytes would be refused with 2 once the driver is ready. Getting 1 shows that
    // the driver is checked before the image.
    EXPECT_EQ(controller_.FwUpdatePerformUpdate(4, {0, 0, 0, 0}), 1);
    EXPECT_TRUE(manager_->sender->Calls().empty());
    EXPECT_FALSE(manager_->IsFwUpdateInProgress());
}

// The smallest image the update takes: the CSS header in bytes 16-143, the body from byte 8192 on.
const std::vector<std::uint8_t> kImage(8192 + 148);

// Two rules run through the cases. A failed or throwing write skips authentication but still ends
// in the power cycle, and the update returns the first failure: the 1 of the write, or the 2 of
// the authentication unchanged.
TEST_F(ControllerTest, FirmwareUpdateSequence) {
    struct Case {
        const char* name;
        int writeResult;
        bool writeThrows;
        int authenticateResult;
        int expected;
        std::vector<std::string> operations;
    } cases[] = {
        {"success",
         0,
         false,
         0,
         0,
         {"SendDriverCommand", "SendDriverCommand", "WriteNVMImage", "AuthenticateNVM",
          "SendPowerCycleCommand"}},
        {"rejected authentication",
         0,
         false,
         2,
         2,
         {"SendDriverCommand", "SendDriverCommand", "WriteNVMImage", "AuthenticateNVM",
          "SendPowerCycleCommand"}},
        {"failed image write",
         1,
         false,
         0,
         1,
         {"SendDriverCommand", "SendDriverCommand", "WriteNVMImage", "SendPowerCycleCommand"}},
        {"throwing image write",
         0,
         true,
         0,
         1,
         {"SendDriverCommand", "SendDriverCommand", "WriteNVMImage", "SendPowerCycleCommand"}},
    };
    for (const auto& c : cases) {
        // A new manager for each case gives an empty command record and cleared flags, so no case
        // sees the commands of the one before.
        auto manager = std::make_shared<TestConnectionManager>();
        ConnectionManagerFactory::SetInstance(manager);
        manager->SetDriverReady(true);
        manager->sender->writeImageResult = c.writeResult;
        manager->sender->writeImageThrows = c.writeThrows;
        manager->sender->authenticateResult = c.authenticateResult;
        Controller controller(L"ctrl", std::make_shared<const ControllerDetails>(L"1.0", L"", 1u));
        controller.SetDmaPort(5);
        auto withPeer = std::make_shared<Port>();
        withPeer->SetP2PDevice(std::make_shared<FakeP2PDevice>(UniqueID{4}));
        // One port has a peer and the other has none, so the update has to cope with both kinds.
        // Two driver commands are expected here; a controller without ports sends only one, as the
        // flags test below shows.
        controller.AddPort(0, std::make_shared<Port>());
        controller.AddPort(3, withPeer);

        TraceRecorder recorder;
        EXPECT_EQ(controller.FwUpdatePerformUpdate(static_cast<std::uint32_t>(kImage.size()), kImage),
                  c.expected)
            << c.name;
        EXPECT_EQ(manager->sender->Operations(), c.operations) << c.name;
        const auto calls = manager->sender->Calls();
        // Guards the fixed indexes 0 and 1 used next.
        ASSERT_GE(calls.size(), 3u) << c.name;
        EXPECT_EQ(calls[0].values, std::vector<std::uint32_t>{6}) << c.name;
        EXPECT_EQ(calls[1].values, std::vector<std::uint32_t>{0x13}) << c.name;
        // This is the DMA port set above, and the power cycle is the last command in each case.
        EXPECT_EQ(calls.back().values, std::vector<std::uint32_t>{5}) << c.name;
        // The peer is gone even when the write failed, because it is removed before the outcome is
        // known.
        EXPECT_FALSE(withPeer->HasP2PDevice()) << c.name;
        // Both flags must be down on each way out, the exception included; a flag left set would
        // make the manager look busy for good.
        EXPECT_FALSE(manager->IsFwUpdateInProgress()) << c.name;
        EXPECT_FALSE(manager->IsFwUpdateRunning()) << c.name;
        // The exception doesn't reach the caller: it becomes the return value 1 and an error in
        // the trace.
        if (c.writeThrows) {
            EXPECT_TRUE(recorder.Has(TRACE_LEVEL_ERROR, "Controller", "Controller::FwUpdatePerformUpdate",
                                     "FW update failed with exception: image write failed"))
                << recorder.Dump();
        }
    }
}

// A wrong image is refused before anything reaches the controller: no path is cut, no peer
// removed, no power cycle.
TEST_F(ControllerTest, RefusedImageLeavesTheControllerAlone) {
    // The first case uses 8340 and 8344, both multiples of 4 and long enough, so only the mismatch
    // can be the reason for refusal. Zero is a multiple of 4 too, yet it fails for being too
    // short.
    const struct Case {
        const char* name;
        std::uint32_t size;
        size_t bytes;
    } cases[] = {
        {"size differs from the buffer", 8192 + 148, 8192 + 152},
        {"not a multiple of 4", 8194, 8194},
        {"shorter than the header and body offset", 4096, 4096},
        {"empty", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = std::make_shared<TestConnectionManager>();
        ConnectionManagerFactory::SetInstance(manager);
        manager->SetDriverReady(true);
        Controller controller(L"ctrl", std::make_shared<const ControllerDetails>(L"1.0", L"", 1u));
        controller.SetDmaPort(5);
        auto withPeer = std::make_shared<Port>();
        withPeer->SetP2PDevice(std::make_shared<FakeP2PDevice>(UniqueID{4}));
        controller.AddPort(1, withPeer);
        // Rejected authentication also returns 2, so the empty command record and the surviving
        // peer are what prove an early refusal.
        EXPECT_EQ(controller.FwUpdatePerformUpdate(c.size, std::vector<std::uint8_t>(c.bytes)), 2);
        EXPECT_TRUE(manager->sender->Calls().empty());
        EXPECT_TRUE(withPeer->HasP2PDevice());
        EXPECT_FALSE(manager->IsFwUpdateInProgress());
        EXPECT_FALSE(manager->IsFwUpdateRunning());
    }
}

// What the update's stages see of the connection manager: the firmware-update flag while the
// image is written, the power-cycle-pending flag while its own power cycle is sent, and a second
// update refused at once while it runs.
TEST_F(ControllerTest, FirmwareUpdateFlagsAroundItsStages) {
    // The using declarations make IsPowerCyclePending callable from the test and inherit the
    // constructor that takes a notifier and a sender.
    struct Manager : TestConnectionManager {
        using ConnectionManagerBase::IsPowerCyclePending;
        using TestConnectionManager::TestConnectionManager;
    };
    // Looks at the manager from inside the update's own calls, the only moment when the flags are
    // up. The starting values are the opposite of what is expected, so a stage that never runs
    // fails the test.
    struct ObservingSender : RecordingCommandSender {
        std::shared_ptr<Manager> manager;
        Controller* controller = nullptr;
        bool flagDuringWrite = false;
        int secondUpdate = -1;
        bool pendingDuringPowerCycle = false;
        bool flagDuringPowerCycle = true;
        int WriteNVMImage(const std::wstring& id, std::uint32_t size,
                          const std::vector<std::uint8_t>& image) override {
            flagDuringWrite = manager->IsFwUpdateInProgress();
            // Called on the same thread, in the middle of the first update. It has to return at
            // once: if it waited for the first update to finish, neither could ever go on.
            secondUpdate = controller->FwUpdatePerformUpdate(size, image);
            return RecordingCommandSender::WriteNVMImage(id, size, image);
        }
        void SendPowerCycleCommand(std::uint32_t dmaPort) override {
            pendingDuringPowerCycle = manager->IsPowerCyclePending();
            // The update flag must already be down here, while the power-cycle flag is up.
            flagDuringPowerCycle = manager->IsFwUpdateInProgress();
            RecordingCommandSender::SendPowerCycleCommand(dmaPort);
        }
    };
    auto sender = std::make_shared<ObservingSender>();
    auto manager = std::make_shared<Manager>(std::make_shared<RecordingNotifier>(), sender);
    // The manager is constructed with the sender, so the way back can only be set afterwards. That
    // makes the two own each other.
    sender->manager = manager;
    sender->controller = &controller_;
    ConnectionManagerFactory::SetInstance(manager);
    manager->SetDriverReady(true);
    EXPECT_EQ(controller_.FwUpdatePerformUpdate(static_cast<std::uint32_t>(kImage.size()), kImage), 0);
    EXPECT_TRUE(sender->flagDuringWrite);
    EXPECT_EQ(sender->secondUpdate, 1);
    EXPECT_TRUE(sender->pendingDuringPowerCycle);
    EXPECT_FALSE(sender->flagDuringPowerCycle);
    // Each operation appears once, so the refused second update sent nothing of its own.
    EXPECT_EQ(sender->Operations(), (std::vector<std::string>{"SendDriverCommand", "WriteNVMImage",
                                                              "AuthenticateNVM", "SendPowerCycleCommand"}));
    EXPECT_FALSE(manager->IsFwUpdateInProgress());
    EXPECT_FALSE(manager->IsFwUpdateRunning());
    // Breaks the ownership loop between sender and manager; without this neither would be
    // destroyed.
    sender->manager.reset();
}

}  // namespace
