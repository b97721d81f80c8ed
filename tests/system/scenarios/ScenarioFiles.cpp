// The scenario files of tools/vylsim/scenarios, each played on a fresh simulated PC, and a PC
// opened twice from its state directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include "Scenario.h"
#include "SimPc.h"
#include "Verbs.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/testing.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> ScenarioFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(VYL_SOURCE_DIR) / "tools/vylsim/scenarios")) {
        if (e.path().extension() == ".vyl") names.push_back(e.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class PcTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');  // a parameterised test's name has one
        dir = fs::temp_directory_path() / ("vylsim-test-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir);
    }
    void TearDown() override {
        CoUninitialize();
        platform::testing::FreshMachine();
        fs::remove_all(dir);
    }
    // A later run of the program on the same directory: COM and the machine anew.
    void NextRun() {
        CoUninitialize();
        platform::testing::FreshMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    vylsim::PcOptions Options() const {
        vylsim::PcOptions options;
        options.directory = dir;
        return options;
    }
    // A fresh PC in `dir`, booted (what the boot printed is in `booted`).
    std::unique_ptr<vylsim::SimPc> Boot() {
        auto pc = std::make_unique<vylsim::SimPc>(booted);
        if (!pc->Start(Options())) ADD_FAILURE() << booted.str();
        return pc;
    }
    fs::path dir;
    std::ostringstream booted;
};

class ScenarioTest : public PcTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ScenarioTest, PlaysWithoutAMismatch) {
    std::string error;
    const auto text = vylsim::ReadScenario(
        fs::path(VYL_SOURCE_DIR) / "tools/vylsim/scenarios" / (GetParam() + ".vyl"), error);
    ASSERT_TRUE(text) << error;
    vylsim::PcOptions options = Options();
    ASSERT_TRUE(vylsim::ApplyHeader(*text, options, error)) << error;
    std::ostringstream out;
    int code = 1;
    {
        vylsim::SimPc pc(out);
        ASSERT_TRUE(pc.Start(options)) << out.str();
        std::istringstream scenario(*text);
        code = vylsim::RunScenario(pc, scenario, GetParam() + ".vyl", out, out);
        pc.Shutdown();
    }
    EXPECT_EQ(code, 0) << out.str();
    EXPECT_EQ(out.str().find("violation"), std::string::npos) << out.str();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ScenarioTest, ::testing::ValuesIn(ScenarioFiles()),
                         [](const ::testing::TestParamInfo<std::string>& param) { return param.param; });

// A second run on the same directory boots the same PC: nothing is installed again, and the ACL,
// the settings and the event log are there.
TEST_F(PcTest, ASecondRunBootsTheSamePcFromItsDirectory) {
    const vylsim::PcOptions options = Options();
    {
        std::ostringstream out;
        vylsim::SimPc pc(out);
        ASSERT_TRUE(pc.Start(options)) << out.str();
        EXPECT_NE(out.str().find("installing the service"), std::string::npos) << out.str();
        pc.Execute("answer Kelvo Dock always", out);
        pc.Execute("plug 0 dock", out);
        EXPECT_EQ(pc.Execute("settings --certified-only on", out), 0) << out.str();
        pc.Shutdown();
    }
    NextRun();
    std::ostringstream out;
    vylsim::SimPc pc(out);
    ASSERT_TRUE(pc.Start(options)) << out.str();
    EXPECT_EQ(out.str().find("installing the service"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("boots again"), std::string::npos) << out.str();
    // The dock is still plugged and passes its challenge with the key it kept.
    EXPECT_NE(out.str().find("[fw] challenge 8086a001"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("waits for a decision"), std::string::npos) << out.str();
    std::ostringstream acl, settings, devices;
    EXPECT_EQ(pc.Execute("acl", acl), 0);
    EXPECT_NE(acl.str().find("8086a001:00010001:12345601:9abcde01  Kelvo Dock  2"), std::string::npos)
        << acl.str();
    EXPECT_EQ(pc.Execute("settings", settings), 0);
    EXPECT_NE(settings.str().find("certified-only        on"), std::string::npos) << settings.str();
    EXPECT_EQ(pc.Execute("devices", devices), 0);
    EXPECT_NE(devices.str().find("Kelvo Dock  always    yes"), std::string::npos) << devices.str();
    pc.Shutdown();
}

// An installer killed after its first step leaves the service without its tasks: the next start
// installs again, and the PC boots.
TEST_F(PcTest, AnInstallationThatDidNotFinishIsRunAgain) {
    platform::testing::FreshMachine(dir);
    InstallServiceProgramImage();
    ASSERT_EQ(platform::process::RunProgram(kServiceExecutablePath, {L"install"}), 0);
    NextRun();
    std::ostringstream out;
    vylsim::SimPc pc(out);
    ASSERT_TRUE(pc.Start(Options())) << out.str();
    EXPECT_NE(out.str().find("did not finish; installing the service"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("install 0, ScheduleTasks 0"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("boot task ran"), std::string::npos) << out.str();
    pc.Shutdown();
}

TEST_F(PcTest, FirmwareImageWritesOnlyInsideTheMachineDirectory) {
    auto machine = Boot();
    vylsim::SimPc& pc = *machine;
    const fs::path outside = dir.parent_path() / (dir.filename().string() + "-outside.bin");
    struct Case {
        std::string file;
        int code;
        const char* says;
        fs::path written;  // empty: nothing is written
    };
    const Case cases[] = {
        {"image.bin", 0, "8340 bytes, version 2, in image.bin", dir / "image.bin"},
        {"sub/../second.bin", 0, "in sub/../second.bin", dir / "second.bin"},
        {outside.string(), 1, "only inside the machine's directory", {}},
        {"../" + outside.filename().string(), 1, "only inside the machine's directory", {}},
        {".", 1, "only inside the machine's directory", {}},
        {"no-such-folder/image.bin", 1, "cannot write the firmware image", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::ostringstream out;
        EXPECT_EQ(pc.Execute("firmware-image " + c.file, out), c.code);
        EXPECT_NE(out.str().find(c.says), std::string::npos) << out.str();
        if (!c.written.empty()) {
            EXPECT_EQ(fs::file_size(c.written), 8340u);
        }
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
    pc.Shutdown();
    fs::remove(outside);
}

// The shell's watch runs beside the next commands and ends at its count or at the end of the input.
TEST_F(PcTest, TheShellsWatchEndsAtItsCountAndAtTheEndOfTheInput) {
    auto machine = Boot();
    vylsim::SimPc& pc = *machine;
    auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };

    std::ostringstream first;
    EXPECT_EQ(pc.Execute("watch --count 1", first), 0) << first.str();
    EXPECT_TRUE(vylsim::SimPc::Watching());
    pc.Execute("answer Kelvo Dock none", first);
    pc.Execute("plug 0 dock", first);
    EXPECT_EQ(count(first.str(), "[watch] topology change: controller ctrl0, port 0"), 1u) << first.str();
    EXPECT_EQ(count(first.str(), "[watch] the watch ended"), 1u) << first.str();
    EXPECT_FALSE(vylsim::SimPc::Watching());

    std::ostringstream bad;
    EXPECT_EQ(pc.Execute("watch --count twice", bad), 2) << bad.str();
    EXPECT_FALSE(vylsim::SimPc::Watching());

    std::ostringstream second;
    EXPECT_EQ(pc.Execute("watch", second), 0) << second.str();
    EXPECT_EQ(pc.Execute("watch", second), 1) << second.str();  // one at a time
    pc.Execute("unplug 0", second);
    EXPECT_TRUE(vylsim::SimPc::Watching());
    pc.EndOfInput(second);
    EXPECT_FALSE(vylsim::SimPc::Watching());
    EXPECT_EQ(count(second.str(), "[watch] the watch ended"), 1u) << second.str();
    pc.Shutdown();
}

// Each of `order` is in `text`, one after the other.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& order) {
    std::size_t at = 0;
    for (const auto& line : order) {
        const auto next = text.find(line, at);
        ASSERT_NE(next, std::string::npos) << "\"" << line << "\" is not where it happened in:\n" << text;
        at = next + line.size();
    }
}

// What `command` printed after the `setup` commands ran.
std::string OutputAfter(vylsim::SimPc& pc, const std::vector<std::string>& setup,
                        const std::string& command) {
    std::ostringstream before, out;
    for (const auto& line : setup) pc.Execute(line, before);
    EXPECT_EQ(pc.Execute(command, out), 0) << out.str();
    return out.str();
}

// One timeline in the order things happened: the impostor's challenge and its failure before the
// application asks the user; the shell's own looks at the devices leave no trace lines.
TEST_F(PcTest, TheOutputIsOneTimelineInTheOrderThingsHappened) {
    auto machine = Boot();
    vylsim::SimPc& pc = *machine;
    const std::string text =
        OutputAfter(pc, {"answer Kelvo Dock always", "plug 0 dock", "unplug 0", "answer Kelvo Dock reject"},
                    "plug 0 impostor");
    const std::vector<std::string> order = {
        "[fw] challenge 8086a001:00010001:12345601:9abcde01",
        "[fw] the challenge's answer does not match the key: the service asks the user",
        "[app] device Kelvo Dock on port 0 depth 1 waits for a decision",
        "[app] the user answers reject",
        "[app] user chose reject for Kelvo Dock",
    };
    ExpectInOrder(text, order);

    std::ostringstream quiet;
    pc.Execute("trace on", quiet);
    pc.Execute("service status", quiet);
    EXPECT_EQ(quiet.str().find("GetAll"), std::string::npos) << quiet.str();
    // Trace messages of many lines stay indented in the timeline, without empty lines.
    std::istringstream traced(OutputAfter(pc, {}, "plug 1 drive"));
    for (std::string line; std::getline(traced, line);)
        EXPECT_EQ(line.rfind("  ", 0), 0u) << "'" << line << "'";
    pc.Execute("trace off", quiet);
    pc.Shutdown();
}

// At boot the service's first events may go out before the shell listens: they leave no line,
// and the events of the display's approval, which the user gives after the boot, stand after it.
TEST_F(PcTest, EventsSentBeforeTheShellListensTakeNoLaterEventsPlace) {
    auto machine = Boot();
    vylsim::SimPc& pc = *machine;
    const std::string text = OutputAfter(
        pc, {"answer Kelvo Dock always", "plug 0 dock", "answer Kelvo Display once", "plug 0 display"},
        "reboot");
    ExpectInOrder(
        text, {"[app] user chose once for Kelvo Display", "[fw] approve 8086a002:00010002:12345602:9abcde02",
               "[event] topology change: controller ctrl0, port 0"});
    pc.Shutdown();
}

}  // namespace
