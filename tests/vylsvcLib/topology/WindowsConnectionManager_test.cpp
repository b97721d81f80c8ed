#include "topology/WindowsConnectionManager.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "WMI/VylControllerDetails.h"
#include "WMI/VylSettings.h"
#include "common/trace_recorder.h"
#include "core/ServiceConstants.h"
#include "fakes/MessageBuilders.h"
#include "fakes/RecordingCommandSender.h"
#include "fakes/RecordingNotifier.h"
#include "persistence/RegistrySerializer.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/testing.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/Controller.h"
#include "topology/IController.h"

namespace {

using SettingsRecords = RegistrySerializer<Kelvo_WMI::VylSettings_impl>;
using ControllerRecords = RegistrySerializer<Kelvo_WMI::VylControllerDetails_impl>;

constexpr std::uint32_t kUncertified = 1u << 9;
constexpr std::uint32_t kDockAnyDepth = 1u << 10;
constexpr std::uint32_t kOverride = 1u << 11;
constexpr std::uint8_t kDmaPort = 7;

// The driver's information answers for the controller that reported ready last; the mailbox
// command and the power cycle fail on request.
class DriverSender : public RecordingCommandSender {
public:
    void QueryInformation(std::wstring& driverVersion, std::wstring& instanceName, std::uint8_t& dmaPort,
                          std::uint32_t& nvmVersionOffset) override {
        RecordingCommandSender::QueryInformation(driverVersion, instanceName, dmaPort, nvmVersionOffset);
        driverVersion = L"1.2.3.4";
        instanceName = readyController;
        dmaPort = kDmaPort;
        nvmVersionOffset = 0x1000;
    }
    bool SendDriverCommand(std::uint32_t command) override {
        RecordingCommandSender::SendDriverCommand(command);
        return !commandFails;
    }
    std::vector<std::uint32_t> Values(const std::string& operation) const {
        std::vector<std::uint32_t> values;
        for (const auto& c : Calls())
            if (c.operation == operation) values.push_back(c.values.at(0));
        return values;
    }

    std::wstring readyController = L"ctrl0";
    bool commandFails = false;
};

class Manager : public WindowsConnectionManager {
public:
    using ConnectionManagerBase::FindController;
    using ConnectionManagerBase::IsPowerCyclePending;
    using ConnectionManagerBase::StoreController;
    using WindowsConnectionManager::WindowsConnectionManager;
};

// The records' keys grant writes to the service's own identity only.
void FreshServiceMachine() {
    platform::testing::FreshMachine();
    platform::SetProcessToken(platform::MakeServiceToken(L"VeyralinkService", true));
}

class WindowsConnectionManagerTest : public ::testing::Test {
protected:
    WindowsConnectionManagerTest() {
        FreshServiceMachine();
        recorder = std::make_unique<TraceRecorder>();
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager);
    }
    ~WindowsConnectionManagerTest() override { ConnectionManagerFactory::Reset(); }

    void SaveSettings(bool certifiedOnly, bool overrideFirstDepth) {
        Kelvo_WMI::VylSettings_impl settings;
        settings.SetCertifiedOnly(certifiedOnly);
        settings.SetOverrideFirstDepth(overrideFirstDepth);
        SettingsRecords::Save(kServiceKey, settings);
    }
    void Ready(const std::wstring& id, std::uint32_t settingsBits, unsigned level = 1) {
        sender->readyController = id;
        const auto bytes = testmsg::DriverReadyBytes(2, 3, level, settingsBits);
        manager->OnDriverReadyResponse(id, _DRIVER_READY_RESPONSE(std::span<const BYTE>(bytes)));
    }
    std::vector<std::wstring> SavedControllers() {
        std::vector<std::wstring> names;
        const auto records = ControllerRecords::LoadKeys(kServiceKey, std::wstring());
        for (const auto& [name, record] : *records) names.push_back(name);
        return names;
    }

    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<DriverSender> sender = std::make_shared<DriverSender>();
    std::shared_ptr<Manager> manager = std::make_shared<Manager>(notifier, sender);
    std::unique_ptr<TraceRecorder> recorder;
};

TEST_F(WindowsConnectionManagerTest, FirstStartSavesTheDefaultSettings) {
    manager->LoadRegistryData();
    EXPECT_TRUE(manager->GetControllers().empty());
    ASSERT_TRUE(SettingsRecords::IsExist(kServiceKey, kSettingsInstanceName));
    auto saved = SettingsRecords::Load(kServiceKey, kSettingsInstanceName);
    EXPECT_FALSE(saved->GetCertifiedOnly());
    EXPECT_TRUE(saved->GetOverrideFirstDepth());
    EXPECT_TRUE(recorder->Has(TRACE_LEVEL_INFORMATION, "WindowsConnectionManager",
                              "WindowsConnectionManager::LoadRegistryData",
                              "Loading service registry data done"));
}

TEST_F(WindowsConnectionManagerTest, LoadsSavedControllersAndSettings) {
    for (const wchar_t* id : {L"ctrl1", L"ctrl0"}) {
        Kelvo_WMI::VylControllerDetails_impl record(id, ControllerDetails(L"2.3", L"1.0.0.1", 2));
        ControllerRecords::Save(kServiceKey, record);
    }
    SaveSettings(true, false);
    manager->LoadRegistryData();

    const auto controllers = manager->GetControllers();
    ASSERT_EQ(controllers.size(), 2u);
    for (const auto& [id, controller] : controllers) {
        EXPECT_EQ(controller->GetControllerId(), id);
        EXPECT_EQ(controller->GetDetails()->GetFwVersion(), L"2.3");
        EXPECT_EQ(controller->GetDetails()->GetDriverVersion(), L"1.0.0.1");
        EXPECT_EQ(controller->GetDetails()->GetSecurityLevel(), 2u);
    }
    EXPECT_EQ(manager->GetControllerSettings(), (ControllerSettings{true, false, false}));
}

TEST_F(WindowsConnectionManagerTest, LoadFailureKeepsWhatLoaded) {
    SaveSettings(true, true);
    platform::CurrentMachine().faults().Inject("RegOpenKeyExW", ERROR_ACCESS_DENIED, 1,
                                               L"VylSettings_impl\\Default");
    manager->LoadRegistryData();
    EXPECT_EQ(manager->GetControllerSettings(), (ControllerSettings{false, true, false}));
    EXPECT_TRUE(recorder->Has(TRACE_LEVEL_INFORMATION, "WindowsConnectionManager",
                              "WindowsConnectionManager::LoadRegistryData",
                              "Loading service registry data failed"));
}

TEST_F(WindowsConnectionManagerTest, DriverReadyReplacesTheControllerInMapAndRegistry) {
    manager->LoadRegistryData();
    Ready(L"ctrl0", kUncertified | kOverride);
    auto first = manager->FindController(L"ctrl0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetDmaPort(), kDmaPort);
    EXPECT_EQ(first->GetDetails()->GetDriverVersion(), L"1.2.3.4");
    EXPECT_EQ(SavedControllers(), std::vector<std::wstring>{L"ctrl0"});

    Ready(L"ctrl1", kUncertified | kOverride);
    EXPECT_EQ(manager->GetControllers().size(), 1u);
    EXPECT_TRUE(manager->FindController(L"ctrl1"));
    EXPECT_EQ(SavedControllers(), std::vector<std::wstring>{L"ctrl1"});
    auto saved = ControllerRecords::Load(kServiceKey, L"ctrl1");
    EXPECT_EQ(saved->GetDriverVersion(), L"1.2.3.4");
    EXPECT_EQ(saved->GetSecurityLevel(), 1u);
}

// The settings check after a driver-ready response: what the firmware reports against the saved
// settings decides whether the saved ones are sent, and the send decides the power cycle.
struct SettingsCase {
    const char* name;
    std::optional<std::pair<bool, bool>> saved;  // CertifiedOnly, OverrideFirstDepth
    std::uint32_t firmwareBits;
    bool commandFails;
    bool powerCycleFails;
    std::vector<std::uint32_t> commands;
    bool powerCycled;
    bool pending;
};

TEST_F(WindowsConnectionManagerTest, SettingsCheckTable) {
    const SettingsCase cases[] = {
        {"equal settings", std::pair{false, true}, kUncertified | kOverride, false, false, {}, false, false},
        {"equal, certified only", std::pair{true, false}, 0, false, false, {}, false, false},
        {"dock at any depth",
         std::pair{false, true},
         kUncertified | kOverride | kDockAnyDepth,
         false,
         false,
         {0x25},
         true,
         true},
        {"saved certified only",
         std::pair{true, false},
         kUncertified | kOverride,
         false,
         false,
         {0x20},
         true,
         true},
        {"saved override", std::pair{true, true}, 0, false, false, {0x24}, true, true},
        {"saved uncertified", std::pair{false, false}, 0, false, false, {0x21}, true, true},
        {"no saved record", std::nullopt, kDockAnyDepth, false, false, {}, false, false},
        {"command not written", std::pair{true, true}, 0, true, false, {0x24}, false, false},
        {"power cycle refused", std::pair{true, true}, 0, false, true, {0x24}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshServiceMachine();
        sender = std::make_shared<DriverSender>();
        notifier = std::make_shared<RecordingNotifier>();
        manager = std::make_shared<Manager>(notifier, sender);
        ConnectionManagerFactory::SetInstance(manager);
        if (c.saved) SaveSettings(c.saved->first, c.saved->second);
        sender->commandFails = c.commandFails;
        sender->powerCycleFails = c.powerCycleFails;

        Ready(L"ctrl0", c.firmwareBits);

        EXPECT_EQ(sender->Values("SendDriverCommand"), c.commands);
        EXPECT_EQ(sender->Values("SendPowerCycleCommand"),
                  c.powerCycled ? std::vector<std::uint32_t>{kDmaPort} : std::vector<std::uint32_t>{});
        EXPECT_EQ(notifier->InstableCauses(),
                  c.pending ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
        EXPECT_EQ(manager->IsPowerCyclePending(), c.pending);
        // The controller going down for the cycle leaves the service running.
        if (c.pending) {
            bool stopped = false;
            manager->SetStopServiceCallback([&stopped] { stopped = true; });
            manager->OnControllerDown(L"ctrl0");
            EXPECT_FALSE(stopped);
        }
    }
}

TEST_F(WindowsConnectionManagerTest, SettingsNotAdoptedAfterOwnPowerCycleAreNotSentAgain) {
    SaveSettings(false, true);
    Ready(L"ctrl0", kUncertified | kOverride | kDockAnyDepth);
    EXPECT_EQ(sender->Values("SendDriverCommand"), std::vector<std::uint32_t>{0x25});
    manager->OnControllerDown(L"ctrl0");

    // Back from the cycle, still admitting docks at any depth: no second cycle.
    Ready(L"ctrl0", kUncertified | kOverride | kDockAnyDepth);
    EXPECT_EQ(sender->Values("SendDriverCommand"), std::vector<std::uint32_t>{0x25});
    EXPECT_EQ(sender->Values("SendPowerCycleCommand").size(), 1u);
    EXPECT_FALSE(manager->IsPowerCyclePending());
    EXPECT_TRUE(recorder->Has(TRACE_LEVEL_ERROR, "WindowsConnectionManager",
                              "WindowsConnectionManager::CheckAndUpdateControllerSettings",
                              "The FW of controller ctrl0 did not adopt the saved settings after the "
                              "power cycle; they are not sent again"))
        << recorder->Dump();

    // A later driver-ready (not after a cycle of ours) tries again.
    Ready(L"ctrl0", kUncertified | kOverride | kDockAnyDepth);
    EXPECT_EQ(sender->Values("SendDriverCommand"), (std::vector<std::uint32_t>{0x25, 0x25}));
}

// A put that lands during the power cycle of the previous one saves other settings: the driver-ready
// response that ends the first cycle reports the first settings, and the saved ones are sent.
TEST_F(WindowsConnectionManagerTest, SettingsSavedDuringOwnPowerCycleAreSentWhenItEnds) {
    SaveSettings(false, true);
    Ready(L"ctrl0", kUncertified | kOverride | kDockAnyDepth);
    EXPECT_EQ(sender->Values("SendDriverCommand"), std::vector<std::uint32_t>{0x25});
    SaveSettings(true, true);
    manager->OnControllerDown(L"ctrl0");

    Ready(L"ctrl0", kUncertified | kOverride);
    EXPECT_EQ(sender->Values("SendDriverCommand"), (std::vector<std::uint32_t>{0x25, 0x24}));
    EXPECT_EQ(sender->Values("SendPowerCycleCommand").size(), 2u);
    manager->OnControllerDown(L"ctrl0");
    // That cycle ends with the firmware on them: nothing more.
    Ready(L"ctrl0", kOverride);
    EXPECT_EQ(sender->Values("SendDriverCommand"), (std::vector<std::uint32_t>{0x25, 0x24}));
    EXPECT_FALSE(manager->IsPowerCyclePending());
}

TEST_F(WindowsConnectionManagerTest, SendDriverCommandTable) {
    struct Case {
        const char* name;
        bool driverReady;
        bool controllerKnown;
        unsigned command;
        std::wstring id;
        std::vector<std::uint32_t> commands;
        bool powerCycled;
    };
    const Case cases[] = {
        {"driver not up", false, true, 0x25, L"ctrl0", {}, false},
        {"port paths", true, true, 0x10 + 2, L"ctrl0", {0x12}, false},
        {"settings, controller id", true, true, 0x21, L"ctrl0", {0x21}, true},
        {"settings, instance name", true, true, 0x24, L"Default", {0x24}, true},
        {"settings, no controller", true, false, 0x24, L"Default", {0x24}, false},
        {"beyond the settings", true, true, 0x28, L"ctrl0", {0x28}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshServiceMachine();
        TraceRecorder trace;
        sender = std::make_shared<DriverSender>();
        notifier = std::make_shared<RecordingNotifier>();
        manager = std::make_shared<Manager>(notifier, sender);
        if (c.controllerKnown) {
            auto controller = std::make_shared<Controller>(
                L"ctrl0", std::make_shared<const ControllerDetails>(L"1.0", L"", 1));
            controller->SetDmaPort(kDmaPort);
            manager->StoreController(controller);
        }
        manager->SetDriverReady(c.driverReady);

        manager->SendDriverCommand(c.command, c.id);

        EXPECT_EQ(sender->Values("SendDriverCommand"), c.commands);
        EXPECT_EQ(sender->Values("SendPowerCycleCommand").size(), c.powerCycled ? 1u : 0u);
        EXPECT_EQ(notifier->InstableCauses().size(), c.powerCycled ? 1u : 0u);
        EXPECT_EQ(manager->IsPowerCyclePending(), c.powerCycled);
        EXPECT_EQ(trace.Has(TRACE_LEVEL_WARNING, "WindowsConnectionManager",
                            "WindowsConnectionManager::SendDriverCommand", "Driver is not up"),
                  !c.driverReady);
    }
}

TEST_F(WindowsConnectionManagerTest, InitalizeDriverConnectsAndSubscribes) {
    manager->InitalizeDriver();
    std::vector<std::string> operations;
    for (const auto& call : sender->Calls()) operations.push_back(call.operation);
    EXPECT_EQ(operations, (std::vector<std::string>{"Init", "RegisterForDriverEvents"}));
}

TEST_F(WindowsConnectionManagerTest, LocalHostName) {
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"VYL-PC", "VYL-PC"},
        {L"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
        {L"a-rather-long-host-name.example", "A-RATHER-LONG-H"},
    };
    for (const auto& [machineName, expected] : cases) {
        platform::CurrentMachine().SetComputerName(machineName);
        EXPECT_EQ(manager->GetLocalHostName(), expected);
    }
    platform::CurrentMachine().faults().Inject("GetComputerNameW", ERROR_NOT_ENOUGH_MEMORY);
    try {
        manager->GetLocalHostName();
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed getting local host name");
    }
}

TEST_F(WindowsConnectionManagerTest, ReservedOperationsAreNotImplemented) {
    for (auto reserved : {&IConnectionManager::Reserved4, &IConnectionManager::Reserved5}) {
        try {
            (manager.get()->*reserved)();
            ADD_FAILURE();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "The method or operation is not implemented.");
        }
    }
}

}  // namespace
