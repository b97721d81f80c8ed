// The NVM mailbox end to end: the command sender's configuration-register requests go through
// the simulated bus driver to the firmware, whose answers come back as driver events to the
// connection manager's response lock. The machine clock runs fast, so the 60 s answer time-out
// and the protocol's pauses take milliseconds.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "topology/Controller.h"
#include "topology/ControllerDetails.h"
#include "topology/IController.h"
#include "SystemFixture.h"
#include "platform/machine.h"
#include "platform/sync.h"

namespace {

using namespace systemtest;

constexpr double kClockScale = 0.01;

std::vector<std::uint8_t> Pattern(size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 7 * i + (i >> 8));
    return bytes;
}

// The image's bytes [from, from + 4 * count) as NVM words (memory order, little-endian).
std::vector<std::uint32_t> WordsOf(const std::vector<std::uint8_t>& bytes, size_t from, size_t count) {
    std::vector<std::uint32_t> words(count);
    std::memcpy(words.data(), bytes.data() + from, 4 * count);
    return words;
}

class FirmwareUpdate : public SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        platform::CurrentMachine().clock().SetDurationScale(kClockScale);
        fw = &Start(1);
        controller = manager->FindController(kCtrl);
        ASSERT_TRUE(controller);
        TakeDriverInformation();
        nvm = Pattern(1 << 20, 0x31);
        fw->SetNvm(nvm);
    }
    // What the Windows connection manager takes from the driver after a driver-ready response, for
    // the controller object the last one made.
    void TakeDriverInformation() {
        std::shared_ptr<IController> current = manager->FindController(kCtrl);
        ASSERT_TRUE(current);
        std::wstring version, name;
        std::uint8_t dma = 0;
        std::uint32_t nvmOffset = 0;
        sender->QueryInformation(version, name, dma, nvmOffset);
        current->SetDmaPort(dma);
        current->SetNvmVersionOffset(nvmOffset);
    }
    void Knobs(const sx::AnswerKnobs& knobs) { fw->SetKnobs(knobs); }
    bool Logged(unsigned level, const char* function, const std::string& text) {
        return trace().Has(level, "WindowsControllerCommandSender", function, text);
    }

    sx::Firmware* fw = nullptr;
    std::shared_ptr<IController> controller;
    std::vector<std::uint8_t> nvm;
};

TEST_F(FirmwareUpdate, ReadsTheNvmWordHoldingTheAddressedByte) {
    std::uint8_t version = 0;
    ASSERT_EQ(controller->GetNvmVersion(version), 0);
    EXPECT_EQ(version, nvm[0x9]);  // the driver's NVM version offset

    for (std::uint32_t address : {0x1006u, 0x1004u, 0xFFFFFu}) {
        std::vector<std::uint8_t> data;
        ASSERT_EQ(sender->ReadNVM(kCtrl, data, address, 1), 0) << address;
        const size_t word = address & ~3u;
        EXPECT_EQ(data, std::vector<std::uint8_t>(nvm.begin() + word, nvm.begin() + word + 4)) << address;
    }
    // Addresses beyond the command's 24 bits and counts beyond its word field are refused.
    std::vector<std::uint8_t> untouched{1, 2};
    EXPECT_EQ(sender->ReadNVM(kCtrl, untouched, 0x1000000, 1), 1);
    EXPECT_EQ(sender->ReadNVM(kCtrl, untouched, 0x1000, 0), 1);
    EXPECT_EQ(sender->ReadNVM(kCtrl, untouched, 0x1003, 0xFFFFFFFF), 1);
    EXPECT_EQ(untouched, (std::vector<std::uint8_t>{1, 2}));
    // A word beyond the firmware's 1 MiB NVM: its status says the read failed.
    EXPECT_EQ(sender->ReadNVM(kCtrl, untouched, 0x200000, 1), 1);
    EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "WindowsControllerCommandSender::ReadNVM",
                       "NVM read of 1 bytes at 0x200000 failed with status 1"));
    EXPECT_EQ(untouched, (std::vector<std::uint8_t>{1, 2}));

    // Without the driver's DMA port nothing is sent to the controller (a request for port 0 would
    // be a violation at the firmware).
    controller->SetDmaPort(0);
    EXPECT_EQ(sender->ReadNVM(kCtrl, untouched, 0x1000, 1), 1);
    EXPECT_EQ(sender->WriteNVMBlock(kCtrl, {1}, 0x100, true, 1), 1);
    EXPECT_EQ(sender->AuthenticateNVM(kCtrl), 1);
    EXPECT_THROW(sender->SendPowerCycleCommand(0), std::runtime_error);
    EXPECT_EQ(fw->PowerCycles(), 0u);
}

TEST_F(FirmwareUpdate, WritesBlocksAndReportsAFailedWrite) {
    const std::vector<std::uint32_t> words = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555};
    ASSERT_EQ(sender->WriteNVMBlock(kCtrl, words, 0x100, true, 3), 0);
    EXPECT_EQ(fw->NvmWord(0x100), 0x11111111u);
    EXPECT_EQ(fw->NvmWord(0x102), 0x33333333u);
    EXPECT_EQ(fw->NvmWord(0x103), WordsOf(nvm, 0x103 * 4, 1)[0]);  // only the counted words

    // The firmware's NVM ends at 1 MiB: a block beyond it fails with a status the write reports.
    EXPECT_EQ(sender->WriteNVMBlock(kCtrl, words, 0x40000, true, 1), 1);
    EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "WindowsControllerCommandSender::WriteNVMBlock",
                       "NVM write of 1 words at word 0x40000 failed with status 1"))
        << trace().Dump();

    // Counts outside 1-16 or beyond the words given, and addresses beyond 22 bits, never reach the
    // firmware.
    EXPECT_EQ(sender->WriteNVMBlock(kCtrl, words, 0x100, true, 0), 1);
    EXPECT_EQ(sender->WriteNVMBlock(kCtrl, std::vector<std::uint32_t>(17), 0x100, true, 17), 1);
    EXPECT_EQ(sender->WriteNVMBlock(kCtrl, words, 0x100, true, 6), 1);
    EXPECT_EQ(sender->WriteNVMBlock(kCtrl, words, 0x400000, true, 1), 1);
    EXPECT_EQ(fw->NvmWord(0x103), WordsOf(nvm, 0x103 * 4, 1)[0]);
}

TEST_F(FirmwareUpdate, AuthenticationResults) {
    struct Case {
        const char* name;
        sx::AnswerKnobs knobs;
        int expected;
        unsigned minimumSeconds;  // machine time the operation takes at least
    };
    auto knobs = [](auto set) {
        sx::AnswerKnobs k;
        set(k);
        return k;
    };
    const Case cases[] = {
        {"success", {}, 0, 21},
        {"the firmware rejects the image", knobs([](auto& k) { k.authenticateFails = true; }), 2, 21},
        {"busy twice, then done: three pauses", knobs([](auto& k) { k.busyAnswers = 2; }), 0, 23},
        {"busy for 100 answers", knobs([](auto& k) { k.busyAnswers = 100; }), 1, 120},
        {"pending for 4 answers", knobs([](auto& k) { k.pendingAnswers = 4; }), 0, 21},
        {"pending for 5 answers", knobs([](auto& k) { k.pendingAnswers = 5; }), 1, 20},
        {"a status answer with a code above 2 never reaches the waiter",
         knobs([](auto& k) { k.mailboxStatusCode = 3; }), 1, 80},
        {"a silent firmware", knobs([](auto& k) { k.silent = true; }), 1, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Knobs(c.knobs);
        const ULONGLONG start = GetTickCount64();
        EXPECT_EQ(sender->AuthenticateNVM(kCtrl), c.expected);
        EXPECT_GE(GetTickCount64() - start, 1000ull * c.minimumSeconds);
        Idle();
    }
    EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "WindowsControllerCommandSender::AuthenticateNVM",
                       "Authentication still busy after 100 status answers"));
    EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "WindowsControllerCommandSender::AuthenticateNVM",
                       "Mailbox command still pending after 5 answers"));
}

TEST_F(FirmwareUpdate, TimeOutsEndReadsAndWrites) {
    // Silent: the first request gets no answer. A status code above 2: the status read does not.
    struct Case {
        const char* name;
        sx::AnswerKnobs knobs;
    };
    sx::AnswerKnobs silent, code;
    silent.silent = true;
    code.mailboxStatusCode = 3;
    for (const Case& c : {Case{"silent", silent}, Case{"status code 3", code}}) {
        SCOPED_TRACE(c.name);
        Knobs(c.knobs);
        std::vector<std::uint8_t> data;
        EXPECT_EQ(sender->ReadNVM(kCtrl, data, 0x100, 1), 1);
        EXPECT_TRUE(data.empty());
        EXPECT_EQ(sender->WriteNVMBlock(kCtrl, {1}, 0x100, true, 1), 1);
        Idle();
    }
    EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "WindowsControllerCommandSender::ReadNVM",
                       "No answer from FW to the write of configuration register 0x4F within 60 s"));
    EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "WindowsControllerCommandSender::WriteNVMBlock",
                       "No answer from FW to the read of configuration register 0x50 within 60 s"));
    // Once the firmware answers again, so do the operations.
    Knobs({});
    std::vector<std::uint8_t> data;
    EXPECT_EQ(sender->ReadNVM(kCtrl, data, 0x100, 1), 0);
    EXPECT_EQ(data, std::vector<std::uint8_t>(nvm.begin() + 0x100, nvm.begin() + 0x104));
}

TEST_F(FirmwareUpdate, TheWholeUpdateWritesTheImageAuthenticatesAndPowerCycles) {
    int stops = 0;
    manager->SetStopServiceCallback([&stops] { ++stops; });
    fw->Plug(0, Dock(1));
    Idle();
    Decide(1, USER_APPROVED_ONCE);
    ASSERT_TRUE(fw->IsTunneled(0, 1));

    // The authentication answers busy twice, then done.
    sx::AnswerKnobs busy;
    busy.busyAnswers = 2;
    Knobs(busy);
    // The CSS header in bytes 16-143, the body of 148 bytes from 8192 on: blocks of 16, 16, 5 words.
    const std::vector<std::uint8_t> image = Pattern(8192 + 148, 0x5A);
    EXPECT_EQ(controller->FwUpdatePerformUpdate(static_cast<std::uint32_t>(image.size()), image), 0);
    EXPECT_FALSE(manager->IsFwUpdateInProgress());
    EXPECT_FALSE(manager->IsFwUpdateRunning());
    EXPECT_EQ(fw->CssHeader(), WordsOf(image, 16, 32));
    for (std::uint32_t w = 0; w < 37; ++w) ASSERT_EQ(fw->NvmWord(w), WordsOf(image, 8192 + 4 * w, 1)[0]) << w;
    EXPECT_EQ(fw->NvmWord(37), WordsOf(nvm, 4 * 37, 1)[0]);
    // The paths went down first; the update ended with the power cycle.
    EXPECT_EQ(fw->MailboxCommands().front(), 6u);
    EXPECT_FALSE(fw->IsTunneled(0, 1));
    EXPECT_EQ(fw->PowerCycles(), 1u);
    for (const char* progress :
         {"FwUpdate: Writing CSS header - part 1", "FwUpdate: Writing CSS header - part 2",
          "FwUpdate: Writing FW image", "FwUpdate: Writing FW image, 148 bytes left",
          "FwUpdate: Writing FW image, 84 bytes left", "FwUpdate: Writing FW image, 20 bytes left"})
        EXPECT_TRUE(trace().Has(TRACE_LEVEL_INFORMATION, "ControllerCommandSenderBase",
                                "ControllerCommandSenderBase::WriteNVMImage", progress))
            << progress;
    EXPECT_TRUE(trace().Has(TRACE_LEVEL_INFORMATION, "WindowsControllerCommandSender",
                            "WindowsControllerCommandSender::SendPowerCycleCommand",
                            "Sending power cycle request to FW"));
    // The controller went down for its restart and came back; the service kept running.
    Idle();
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(manager->FindController(kCtrl));
    EXPECT_TRUE(manager->IsDriverReady());
}

// Two saved controllers: the update's mailbox operations and its power cycle go to the controller
// it was asked for, not to the one whose id sorts first.
TEST_F(FirmwareUpdate, WithTwoControllersTheUpdateActsOnTheNamedOne) {
    auto saved = std::make_shared<Controller>(L"ctrl-saved",
                                              std::make_shared<const ControllerDetails>(L"1.1", L"", 1));
    saved->SetDmaPort(9);
    manager->StoreController(saved);
    ASSERT_EQ(manager->GetControllers().begin()->first, L"ctrl-saved");

    std::uint8_t version = 0;
    EXPECT_EQ(controller->GetNvmVersion(version), 0);
    const std::vector<std::uint8_t> image = Pattern(8192 + 148, 0x5A);
    EXPECT_EQ(controller->FwUpdatePerformUpdate(static_cast<std::uint32_t>(image.size()), image), 0);
    EXPECT_EQ(fw->CssHeader(), WordsOf(image, 16, 32));
    EXPECT_EQ(fw->NvmWord(0), WordsOf(image, 8192, 1)[0]);
    EXPECT_EQ(fw->PowerCycles(), 1u);
    Idle();
    EXPECT_EQ(bus->Violations(), std::vector<std::string>{});
}

// A refused image never reaches the controller: its tunnels stay up and it is not power-cycled.
TEST_F(FirmwareUpdate, RefusedImagesLeaveTheControllerAlone) {
    fw->Plug(0, Dock(1));
    Idle();
    Decide(1, USER_APPROVED_ONCE);
    ASSERT_TRUE(fw->IsTunneled(0, 1));
    const std::vector<std::uint8_t> image = Pattern(8192 + 64, 0x77);
    const struct Case {
        const char* name;
        std::uint32_t size;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"a size that is not the image's", 8192 + 68, image},
        {"a size not a multiple of 4", 8194, std::vector<std::uint8_t>(8194)},
        {"an image too short for its header and body", 4096, std::vector<std::uint8_t>(4096)},
    };
    const size_t commands = fw->MailboxCommands().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(controller->FwUpdatePerformUpdate(c.size, c.bytes), 2);
        Idle();
        EXPECT_TRUE(fw->IsTunneled(0, 1));
        EXPECT_EQ(fw->PowerCycles(), 0u);
        EXPECT_EQ(fw->MailboxCommands().size(), commands);
        EXPECT_TRUE(fw->CssHeader().empty());
        EXPECT_FALSE(manager->IsFwUpdateInProgress());
    }
    // Without the driver the update does not touch the controller.
    manager->SetDriverReady(false);
    EXPECT_EQ(controller->FwUpdatePerformUpdate(static_cast<std::uint32_t>(image.size()), image), 1);
    EXPECT_EQ(fw->PowerCycles(), 0u);
}

// An update that fails at the firmware still power-cycles the controller, and the service keeps
// running while it restarts.
TEST_F(FirmwareUpdate, AFailedUpdateStillPowerCycles) {
    int stops = 0;
    manager->SetStopServiceCallback([&stops] { ++stops; });
    const std::vector<std::uint8_t> image = Pattern(8192 + 64, 0x77);
    auto knobs = [](auto set) {
        sx::AnswerKnobs k;
        set(k);
        return k;
    };
    const struct Case {
        const char* name;
        sx::AnswerKnobs knobs;
        int expected;
        unsigned minimumSeconds;  // machine time the update takes at least
    } cases[] = {
        {"the firmware rejects the new image", knobs([](auto& k) { k.authenticateFails = true; }), 2, 25},
        {"a command stays pending", knobs([](auto& k) { k.pendingAnswers = 5; }), 1, 5},
        {"an answer is dropped", knobs([](auto& k) { k.silent = true; }), 1, 65},
    };
    unsigned cycles = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Knobs(c.knobs);
        // The controller object as it was before the power cycles.
        const ULONGLONG start = GetTickCount64();
        EXPECT_EQ(controller->FwUpdatePerformUpdate(static_cast<std::uint32_t>(image.size()), image),
                  c.expected);
        EXPECT_GE(GetTickCount64() - start, 1000ull * c.minimumSeconds);
        EXPECT_EQ(fw->PowerCycles(), ++cycles);
        EXPECT_FALSE(manager->IsFwUpdateInProgress());
        Knobs({});
        Idle();
        // The controller went down and came back, in that order.
        EXPECT_TRUE(manager->FindController(kCtrl));
        EXPECT_EQ(stops, 0);
        TakeDriverInformation();
    }
    EXPECT_EQ(fw->NvmWord(0), WordsOf(image, 8192, 1)[0]);  // the rejected image was written
}

// The answer to an exchange that timed out comes late, while the next exchange waits for the same
// register: it is dropped, and the next exchange gets its own answer.
TEST_F(FirmwareUpdate, ALateAnswerIsDroppedAndTheNextExchangeGetsItsOwn) {
    // 60 s of machine time take 1.2 s; the late answer comes 0.6 s after the first exchange gave
    // up, and as long before the second one would.
    platform::CurrentMachine().clock().SetDurationScale(0.02);
    sx::AnswerKnobs late;
    late.delay = std::chrono::milliseconds(1800);
    Knobs(late);
    std::vector<std::uint8_t> data;
    EXPECT_EQ(sender->ReadNVM(kCtrl, data, 0x2000, 1), 1);
    Knobs({});
    EXPECT_EQ(sender->ReadNVM(kCtrl, data, 0x2000, 1), 0);
    EXPECT_EQ(data, std::vector<std::uint8_t>(nvm.begin() + 0x2000, nvm.begin() + 0x2004));
    EXPECT_TRUE(trace().Has(TRACE_LEVEL_WARNING, "DriverCommandResponseLock",
                            "DriverCommandResponseLock::RegisterAnswer",
                            "Dropped a late answer to the write of configuration register 0x4F"))
        << trace().Dump();
}

// While an update runs, a second update and NVM reads are refused at once, a device's notification
// is dropped, and the register answers still reach the update.
TEST_F(FirmwareUpdate, OneUpdateAtATime) {
    const std::vector<std::uint8_t> image = Pattern(8192 + 148, 0x3C);
    int first = -1;
    std::thread update(
        [&] { first = controller->FwUpdatePerformUpdate(static_cast<std::uint32_t>(image.size()), image); });
    while (!manager->IsFwUpdateInProgress()) Sleep(1);

    EXPECT_EQ(controller->FwUpdatePerformUpdate(static_cast<std::uint32_t>(image.size()), image), 1);
    std::vector<std::uint8_t> data;
    EXPECT_EQ(sender->ReadNVM(kCtrl, data, 0x1000, 1), 1);
    std::uint8_t version = 0xEE;
    EXPECT_EQ(controller->GetNvmVersion(version), 1);
    fw->Plug(1, Dock(2));
    update.join();

    EXPECT_EQ(first, 0);
    EXPECT_EQ(fw->PowerCycles(), 1u);
    EXPECT_EQ(fw->CssHeader(), WordsOf(image, 16, 32));
    EXPECT_TRUE(trace().Has(TRACE_LEVEL_ERROR, "Controller", "Controller::FwUpdatePerformUpdate",
                            "FwUpdate: Another FW update is in progress"));
    EXPECT_TRUE(trace().Has(TRACE_LEVEL_INFORMATION, "WmiMessageFromFwEvent",
                            "WmiMessageFromFwEvent::HandleFwToSwNotification",
                            "FW in progress, ignoring message"))
        << trace().Dump();
    // After its restart the controller reports the device again, and reads work.
    Idle();
    EXPECT_TRUE(At(1, 1));
    TakeDriverInformation();
    EXPECT_EQ(sender->ReadNVM(kCtrl, data, 0x1000, 1), 0);
}

// A power cycle asked for while an update runs (the settings thread's) waits for the mailbox
// operation under way only, not for the rest of the update.
TEST_F(FirmwareUpdate, APowerCycleDuringAnUpdateWaitsForOneOperationOnly) {
    const std::vector<std::uint8_t> image = Pattern(8192 + 148, 0x3C);
    std::thread update(
        [&] { controller->FwUpdatePerformUpdate(static_cast<std::uint32_t>(image.size()), image); });
    while (!manager->IsFwUpdateInProgress()) Sleep(1);
    sender->SendPowerCycleCommand(controller->GetDmaPort());
    EXPECT_TRUE(manager->IsFwUpdateRunning());
    update.join();
    EXPECT_FALSE(manager->IsFwUpdateRunning());
    EXPECT_EQ(fw->PowerCycles(), 2u);
    Idle();
}

}  // namespace
