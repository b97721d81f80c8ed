// The application's commands against the running service.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AppFixture.h"

namespace apptest {
namespace {

class VeyralinkCliTest : public AppFixture {};

TEST_F(VeyralinkCliTest, ListsDecidesAndRemovesAnEntry) {
    StartService();
    sx::Firmware& fw = StartController();
    // Both docks go on port 1 and form a chain: Dock 1 at depth 1, Dock 2 behind it at depth 2.
    fw.Plug(1, Dock(1));
    fw.Plug(1, Dock(2));
    bus->WaitIdle();

    auto devices = Cli({"devices"});
    ASSERT_EQ(devices.code, 0) << devices.err;
    // An id is four groups of eight digits and three colons, 35 characters, so with two blanks
    // after it the next column starts at offset 37.
    EXPECT_TRUE(
        Has(devices.out, "ID                                   CONTROLLER  PORT  DEPTH  KIND    NAME"));
    EXPECT_TRUE(
        Has(devices.out, DockId(1) + "  ctrl0       1     1      device  Kelvo Dock 1  waiting   no"));
    EXPECT_TRUE(
        Has(devices.out, DockId(2) + "  ctrl0       1     2      device  Kelvo Dock 2  waiting   no"));
    auto json = Cli({"devices", "--json"});
    EXPECT_TRUE(
        Has(json.out, "{\"id\":\"" + DockId(1) + "\",\"controller\":\"ctrl0\",\"port\":1,\"depth\":1"));
    EXPECT_TRUE(Has(json.out, "\"waitsForDecision\":true"));

    auto always = Cli({"decide", DockId(1), "always"});
    EXPECT_EQ(always.code, 0) << always.err;
    EXPECT_EQ(always.out, "decided always for " + DockId(1) + "\n");
    // The command can return before the tunnel is up, so the test waits for it, and only then
    // decides the dock further down the chain.
    ASSERT_TRUE(bus->WaitUntil([&] { return fw.IsTunneled(1, 1); }));
    EXPECT_EQ(Cli({"decide", DockId(2), "once"}).code, 0);
    ASSERT_TRUE(bus->WaitUntil([&] { return fw.IsTunneled(1, 2); }));
    devices = Cli({"devices"});
    EXPECT_TRUE(Has(devices.out, "Kelvo Dock 1  always    yes"));
    EXPECT_TRUE(Has(devices.out, "Kelvo Dock 2  once      yes"));

    // The exact text shows that only Dock 1 was entered: a device decided with once gets a tunnel
    // but no ACL entry.
    auto acl = Cli({"acl"});
    EXPECT_EQ(acl.out, "ID                                   NAME          LEVEL\n" + DockId(1) +
                           "  Kelvo Dock 1  1\n");
    // Upper-case digits name the same entry.
    std::string upper = DockId(1);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    auto removed = Cli({"acl", "remove", upper});
    EXPECT_EQ(removed.code, 0) << removed.err;
    // The reply gives the id in its lower-case form, although the command was given A001 where the
    // entry has a001.
    EXPECT_EQ(removed.out, "removed " + DockId(1) + " from the ACL\n");
    EXPECT_EQ(Cli({"acl"}).out, "the ACL is empty\n");
    // With --json an empty list is still a JSON value, not the sentence printed for a reader.
    EXPECT_EQ(Cli({"acl", "--json"}).out, "[]\n");

    auto controllers = Cli({"controllers"});
    EXPECT_TRUE(Has(controllers.out, "CONTROLLER  FIRMWARE"));
    EXPECT_TRUE(Has(controllers.out, "ctrl0"));
    EXPECT_TRUE(Has(Cli({"controllers", "--json"}).out, "\"id\":\"ctrl0\""));
}

// Wrong ids, gone devices, unreadable files and unknown words: a clear error, a non-zero exit and
// nothing sent to the firmware.
TEST_F(VeyralinkCliTest, BadInputSaysWhatWentWrongAndChangesNothing) {
    StartService();
    sx::Firmware& fw = StartController();
    fw.Plug(0, Dock(1));
    fw.Plug(2, Dock(3));
    bus->WaitIdle();
    fw.Unplug(2, 1);  // Dock 3 is gone
    bus->WaitIdle();
    // Counted after the bus is idle, so that the traffic caused by plugging and unplugging is not
    // taken for the work of a refused command.
    const auto commandsBefore = fw.Commands().size();

    struct Case {
        std::vector<std::string> args;
        Caller caller;
        int code;
        std::string error;
    };
    // Exit code 2 marks a command line that is not understood, 1 a request that fails on its id,
    // its file or the caller's rights. A malformed id thus gives 1, while the decision 'maybe'
    // gives 2. The id dead:0:0:0 is well formed: the error repeats it padded to full length. Dock
    // 1 does wait for a decision, so the standard user's attempt on it fails for lack of rights
    // and not because of the device's state.
    const Case cases[] = {
        {{"decide", "dead:0:0:0", "once"},
         Caller::Elevated,
         1,
         "no device with id 0000dead:00000000:00000000:00000000 is connected"},
        {{"decide", DockId(3), "always"},
         Caller::Elevated,
         1,
         "no device with id " + DockId(3) + " is connected"},
        {{"decide", "dock-1", "once"}, Caller::Elevated, 1, "malformed device id 'dock-1'"},
        {{"decide", DockId(1), "maybe"}, Caller::Elevated, 2, "'maybe' is not once, always or reject"},
        {{"decide", DockId(1)}, Caller::Elevated, 2, "decide needs a device id and once, always or reject"},
        {{"decide", DockId(1), "always"}, Caller::StandardUser, 1, "access denied"},
        {{"acl", "remove", DockId(1)}, Caller::Elevated, 1, "no ACL entry has the id " + DockId(1)},
        {{"acl", "remove", "1::2"}, Caller::Elevated, 1, "malformed device id '1::2'"},
        {{"acl", "drop"}, Caller::Elevated, 2, "unknown acl command 'drop'"},
        {{"firmware", "update", "/nonexistent/fw.bin"},
         Caller::Elevated,
         1,
         "cannot read the firmware file '/nonexistent/fw.bin'"},
        {{"firmware", "read", "twelve"}, Caller::Elevated, 2, "the offset 'twelve' is not a number"},
        {{"settings", "--certified-only", "maybe"}, Caller::Elevated, 2, "--certified-only takes on or off"},
        {{"settings", "--override-first-depth", "off"}, Caller::StandardUser, 1, "access denied"},
        {{"settings", "--colour", "on"}, Caller::Elevated, 2, "unknown option --colour"},
        {{"frobnicate"}, Caller::Elevated, 2, "unknown command 'frobnicate'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        auto r = Cli(c.args, c.caller);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(Has(r.err, c.error));
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(fw.Commands().size(), commandsBefore);
    EXPECT_TRUE(fw.MailboxCommands().empty());
    EXPECT_EQ(fw.PowerCycles(), 0u);
    EXPECT_FALSE(fw.IsTunneled(0, 1));
    // Dock 1 must still be waiting: neither the standard user's always nor the incomplete
    // decisions may have changed its state.
    EXPECT_TRUE(Has(Cli({"devices"}).out, "Kelvo Dock 1  waiting"));
    EXPECT_EQ(Cli({"acl"}).out, "the ACL is empty\n");
}

// A decision goes only to a device that waits for one; for any other the command says the
// device's state and what to do instead, and sends nothing.
TEST_F(VeyralinkCliTest, ADecisionGoesOnlyToADeviceThatWaits) {
    StartService();
    sx::Firmware& fw = StartController();
    // The setup brings one dock into each state: Dock 1 approved always and Dock 2 connected once
    // on port 0, Dock 3 rejected on port 1, and Dock 4 left waiting at the end of the chain on
    // port 0.
    fw.Plug(0, Dock(1));
    bus->WaitIdle();
    ASSERT_EQ(Cli({"decide", DockId(1), "always"}).code, 0);
    ASSERT_TRUE(bus->WaitUntil([&] { return fw.IsTunneled(0, 1); }));
    fw.Plug(0, Dock(2));
    bus->WaitIdle();
    ASSERT_EQ(Cli({"decide", DockId(2), "once"}).code, 0);
    ASSERT_TRUE(bus->WaitUntil([&] { return fw.IsTunneled(0, 2); }));
    fw.Plug(1, Dock(3));
    bus->WaitIdle();
    ASSERT_EQ(Cli({"decide", DockId(3), "reject"}).code, 0);
    fw.Plug(0, Dock(4));
    bus->WaitIdle();
    // The listings are kept as whole texts, so that a change to any device or entry shows up in
    // the comparison after the loop, not just one to the dock a case names.
    const auto devicesBefore = Cli({"devices"}).out;
    const auto aclBefore = Cli({"acl"}).out;
    const auto commandsBefore = fw.Commands().size();

    struct Case {
        std::uint32_t dock;
        const char* decision;
        std::string error;
    };
    // The first case for each state holds the whole message with its advice; the later ones check
    // only the part that names the state. Even repeating the decision a device already has, as
    // always for Dock 1, is refused.
    const Case cases[] = {
        {1, "reject",
         "device Kelvo Dock 1 (" + DockId(1) +
             ") is approved always and waits for no decision; use "
             "'veyralink acl remove " +
             DockId(1) + "' to forget it"},
        {1, "once", "is approved always and waits for no decision"},
        {1, "always", "is approved always and waits for no decision"},
        {2, "reject",
         "device Kelvo Dock 2 (" + DockId(2) +
             ") is connected once and waits for no decision; it is "
             "asked about again when it is plugged in next"},
        {2, "always", "is connected once and waits for no decision"},
        {3, "once",
         "device Kelvo Dock 3 (" + DockId(3) +
             ") was rejected and waits for no decision; it is asked "
             "about again when it is plugged in next"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(DockId(c.dock) + " " + c.decision);
        auto r = Cli({"decide", DockId(c.dock), c.decision});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(Has(r.err, c.error));
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(fw.Commands().size(), commandsBefore);
    EXPECT_EQ(Cli({"devices"}).out, devicesBefore);
    EXPECT_EQ(Cli({"acl"}).out, aclBefore);

    // Dock 4 is the counterpart: the same command succeeds for a device that waits, and the
    // refusals before it have not used up its turn.
    auto waiting = Cli({"decide", DockId(4), "once"});
    EXPECT_EQ(waiting.code, 0) << waiting.err;
    EXPECT_EQ(waiting.out, "decided once for " + DockId(4) + "\n");
    // Dock 4 is at depth 3 on port 0, behind Docks 1 and 2; Dock 3 does not count, as it is on
    // port 1.
    EXPECT_TRUE(bus->WaitUntil([&] { return fw.IsTunneled(0, 3); }));
}

TEST_F(VeyralinkCliTest, UnderSecurityLevelZeroNobodyIsAskedToDecide) {
    StartService();
    sx::FirmwareSettings level0;
    // The level has to be in the settings before the controller starts, since StartController
    // takes them as its argument.
    level0.securityLevel = 0;
    sx::Firmware& fw = StartController(level0);
    fw.Plug(0, Dock(1));
    bus->WaitIdle();
    const auto commandsBefore = fw.Commands().size();
    auto r = Cli({"decide", DockId(1), "always"});
    // The command line itself is valid, so the refusal gives 1 and not 2; the message names the
    // controller because the reason lies there and not in the dock.
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Has(r.err, "device Kelvo Dock 1 (" + DockId(1) +
                               ") waits for no decision: controller ctrl0 is at security level 0, where "
                               "the firmware alone decides"));
    EXPECT_EQ(fw.Commands().size(), commandsBefore);
    // An always that was refused must not leave an entry behind for later connections.
    EXPECT_EQ(Cli({"acl"}).out, "the ACL is empty\n");
}

TEST_F(VeyralinkCliTest, WithoutTheServiceEveryCommandSaysItIsNotRunning) {
    // StartService is not called here, so the service is installed but stops short of running.
    // Each command fails at its first query, and the error names what that query was to list.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"devices"}, "cannot list Device"},
        {{"acl"}, "cannot list AclEntry"},
        {{"settings"}, "cannot list VylSettings"},
        {{"watch", "--count", "1"}, "cannot list Device"},  // the devices that wait for a decision
    };
    for (const auto& [args, what] : cases) {
        SCOPED_TRACE(args[0]);
        auto r = Cli(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(Has(r.err, what + ": the Veyralink service is not running")) << r.err;
    }
}

TEST_F(VeyralinkCliTest, ASettingsChangeGoesToTheFirmwareWhichPowerCycles) {
    StartService();
    sx::Firmware& fw = StartController();
    auto before = Cli({"settings"});
    EXPECT_EQ(before.out,
              "SETTING               VALUE\n"
              "certified-only        off\n"
              "override-first-depth  on\n");
    // Only one of the two settings is given; the reply shows the other one still on, so a change
    // leaves unnamed settings as they were.
    auto changed = Cli({"settings", "--certified-only", "on", "--json"});
    ASSERT_EQ(changed.code, 0) << changed.err;
    EXPECT_EQ(changed.out, "{\"certifiedOnly\":true,\"overrideFirstDepth\":true}\n");
    ASSERT_TRUE(bus->WaitUntil([&] { return fw.PowerCycles() == 1u; }));
    bus->WaitIdle();
    // Comparing the whole list proves that the change took exactly one mailbox command, with none
    // repeated around the power cycle.
    EXPECT_EQ(fw.MailboxCommands(), std::vector<std::uint32_t>{0x24});
    // The settings are read again until they show the new value after the power cycle. Position 1
    // is right behind the opening brace, so the key must come first; output without it gives npos
    // and the wait goes on.
    ASSERT_TRUE(bus->WaitUntil([&] {
        return Cli({"settings", "--json"}).out.find("\"certifiedOnly\":true") == 1;
    }));
}

TEST_F(VeyralinkCliTest, WatchPrintsEventsAndDecidesByItsFlag) {
    StartService();
    sx::Firmware& fw = StartController();
    fw.Plug(1, Dock(1));
    bus->WaitIdle();
    // The waiting dock is decided at once; the decision's own topology change is the one event.
    auto r = Cli({"watch", "--count", "1", "--decide", "always"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "decided always for Kelvo Dock 1 (" + DockId(1) + ")\n"));
    EXPECT_TRUE(Has(r.out, "topology change: controller ctrl0, port 1\n"));
    ASSERT_TRUE(bus->WaitUntil([&] { return fw.IsTunneled(1, 1); }));
    // There is no --count here: the command ends by refusing the word, with the exit code for a
    // line that is not understood.
    EXPECT_EQ(Cli({"watch", "--decide", "sometimes"}).code, 2);
}

// On a terminal the update's progress redraws one line; elsewhere the update prints its steps.
class VeyralinkCliUpdateTest : public AppFixture {
protected:
    void SetUp() override { Install(0.01); }  // the update's pauses pass quickly
};

TEST_F(VeyralinkCliUpdateTest, ProgressRedrawsOneLineOnlyOnATerminal) {
    StartService();
    StartController();
    // The process id in the name keeps test processes that run at the same time from writing to
    // one another's file.
    const auto file = std::filesystem::temp_directory_path() / ("vyl-image-" + std::to_string(::getpid()));
    // 8192 + 148 = 8340 bytes, the size that both outputs below must report.
    std::vector<char> image(8192 + 148);
    // The cast keeps the low 8 bits, giving 0x61, 0x64, 0x67 and so on; as 3 is odd, the pattern
    // repeats only after 256 bytes.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(0x61 + 3 * i);
    // The stream is a temporary and closes at the end of this statement, so the image is
    // completely on disk before the command opens it.
    std::ofstream(file, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));

    auto plain = Cli({"firmware", "update", file.string()});
    EXPECT_EQ(plain.code, 0) << plain.err;
    // The exact comparison also rules out carriage returns and bars when the output is not a
    // terminal.
    EXPECT_EQ(plain.out,
              "updating ctrl0: writing 8340 bytes, then the controller restarts\n"
              "firmware of ctrl0 updated (8340 bytes)\n");

    auto terminal = Cli({"firmware", "update", file.string()}, Caller::Elevated, true);
    EXPECT_EQ(terminal.code, 0) << terminal.err;
    // Searching backwards from position 0 can match only at the start, so 0 means the output
    // begins with the empty bar of 20 dots.
    EXPECT_EQ(terminal.out.rfind("\rupdating ctrl0 [....................] 0%", 0), 0u) << terminal.out;
    const std::string end =
        "\rupdating ctrl0 [####################] 100%\nfirmware of ctrl0 updated (8340 bytes)\n";
    // Without this check a shorter output would make the unsigned subtraction in the next
    // statement wrap around, and substr would throw instead of the test failing clearly.
    ASSERT_GE(terminal.out.size(), end.size());
    EXPECT_EQ(terminal.out.substr(terminal.out.size() - end.size()), end);
    // One line feed follows the full bar and one the closing message; a redraw on a new line would
    // raise the count above 2.
    EXPECT_EQ(std::count(terminal.out.begin(), terminal.out.end(), '\n'), 2);
    std::filesystem::remove(file);
}

TEST_F(VeyralinkCliTest, HelpForEveryCommand) {
    for (const char* cmd : {"devices", "decide", "acl", "controllers", "settings", "firmware", "watch"}) {
        SCOPED_TRACE(cmd);
        // The service has not been started, so this also shows that help does not depend on it.
        auto r = Cli({cmd, "--help"});
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(Has(r.out, std::string("usage: veyralink ") + cmd));
    }
    EXPECT_TRUE(Has(Cli({"--help"}).out, "usage: veyralink COMMAND"));
    // Without a command the usage goes to the error stream, as for any line not understood.
    auto none = Cli({});
    // Asking for help succeeds and prints to the normal output; leaving the command out prints the
    // same usage line but counts as an error, with code 2.
    EXPECT_EQ(none.code, 2);
    EXPECT_TRUE(none.out.empty()) << none.out;
    EXPECT_TRUE(Has(none.err, "usage: veyralink COMMAND"));
}

}  // namespace
}  // namespace apptest
