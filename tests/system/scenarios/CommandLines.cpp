// vylsim's command line and the scenario header: one sentence for every line that is not understood.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "CommandLine.h"
#include "Scenario.h"

namespace {

TEST(VylsimCommandLine, EveryBadLineGetsOneSentence) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"shell", "--level"}, "--level needs a value"},
        {{"--machine"}, "--machine needs a value"},
        {{"shell", "--machine", "--level", "1"}, "--machine needs a value"},
        {{"--machine="}, "--machine needs a directory"},
        {{"demo", "extra"}, "demo takes no argument, not 'extra'"},
        {{"shell", "--level", "1", "more"}, "shell takes no argument, not 'more'"},
        {{"run"}, "run needs a scenario file"},
        {{"run", "a.vyl", "b.vyl"}, "run takes one scenario file, not 'b.vyl'"},
        {{"run", "a.vyl", "--level", "4"}, "--level takes 0, 1, 2 or 3, not '4'"},
        {{"shell", "--level=12"}, "--level takes 0, 1, 2 or 3, not '12'"},
        {{"shell", "--release1x=4294967296,1"},
         "--release1x takes two numbers of 32 bits, ALLOW_ANY,FIRST_DEPTH, not '4294967296,1'"},
        {{"shell", "--release1x", "1,"}, "--release1x takes two numbers of 32 bits"},
        {{"shell", "--release1x", "-1,0"}, "--release1x takes two numbers of 32 bits"},
        {{"run", "a.vyl", "--release1x=1,2,3"}, "--release1x takes two numbers of 32 bits"},
        {{"demo", "--release1x=1,0"}, "demo takes no option --release1x"},
        {{"--level", "1"}, "demo takes no option --level"},
        {{"intake", "--machine", "dir"}, "intake takes no option --machine"},
        {{"shell", "--level", "1", "--level", "2"}, "--level is given twice"},
        {{"--colour"}, "unknown option --colour"},
        {{"-x"}, "unknown option -x"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::string error;
        EXPECT_FALSE(vylsim::ParseCommandLine(c.args, error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }

    std::string error;
    auto line = vylsim::ParseCommandLine(
        {"run", "--machine=dir", "a.vyl", "--level", "0", "--release1x", "4294967295,7"}, error);
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(line->command, "run");
    EXPECT_EQ(line->machine, std::filesystem::path("dir"));
    EXPECT_EQ(line->level, 0u);
    EXPECT_EQ(line->release1x, std::make_pair(DWORD{4294967295u}, DWORD{7}));
    EXPECT_EQ(line->arguments, std::vector<std::string>{"a.vyl"});
    line = vylsim::ParseCommandLine({}, error);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->command, "demo");
    // Help needs nothing else.
    EXPECT_TRUE(vylsim::ParseCommandLine({"run", "--help"}, error));
}

// The header's values are read as the options' are.
TEST(VylsimCommandLine, TheScenarioHeaderTakesWhatTheOptionsTake) {
    struct Case {
        std::string header;
        bool ok;
    };
    const Case cases[] = {
        {"#! release1x 4294967296,1", false},
        {"#! release1x 1,-1", false},
        {"#! release1x 1", false},
        {"#! release1x 1,2 3", false},
        {"#! level 4", false},
        {"#! level", false},
        {"#! colour red", false},
        {"#! level 0", true},
        {"#! release1x 4294967295,0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        vylsim::PcOptions options;
        std::string error;
        EXPECT_EQ(vylsim::ApplyHeader(c.header + "\nplug 0 dock\n", options, error), c.ok);
        EXPECT_EQ(error.empty(), c.ok) << error;
    }
    // Only at the top.
    for (const char* late : {"plug 0 dock\n#! level 1\n", "# a step\n#! level 1\n"}) {
        SCOPED_TRACE(late);
        vylsim::PcOptions options;
        std::string error;
        EXPECT_FALSE(vylsim::ApplyHeader(late, options, error));
        EXPECT_EQ(error, "header line '#! level 1' is not at the top");
        EXPECT_EQ(options.securityLevel, 2u);
    }
    vylsim::PcOptions options;
    std::string error;
    ASSERT_TRUE(vylsim::ApplyHeader("#! level 1\n#! release1x 4294967295,3\n", options, error)) << error;
    EXPECT_EQ(options.securityLevel, 1u);
    EXPECT_EQ(options.release1x, std::make_pair(DWORD{4294967295u}, DWORD{3}));
}

// A scenario is a file that can be read; a directory or a missing file is refused.
TEST(VylsimCommandLine, AScenarioIsAFileThatCanBeRead) {
    const auto dir = std::filesystem::temp_directory_path() / ("vylsim-read-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "a.vyl") << "devices\nexpect no devices\n";
    std::ofstream(dir / "empty.vyl").flush();
    std::string error;
    EXPECT_EQ(vylsim::ReadScenario(dir / "a.vyl", error), "devices\nexpect no devices\n");
    EXPECT_EQ(vylsim::ReadScenario(dir / "empty.vyl", error), "");
    for (const auto& bad : {dir, dir / "missing.vyl"}) {
        SCOPED_TRACE(bad.string());
        error.clear();
        EXPECT_FALSE(vylsim::ReadScenario(bad, error));
        EXPECT_EQ(error, "cannot read the scenario '" + bad.string() + "'");
    }
    std::filesystem::remove_all(dir);
}

// A mismatch names its line, and the command before it when there was one.
TEST(VylsimCommandLine, AMismatchBeforeAnyCommandNamesNoCommand) {
    vylsim::SimPc pc(std::cout);
    std::istringstream scenario("# a heading\nexpect-exit 1\n");
    std::ostringstream out, err;
    EXPECT_EQ(vylsim::RunScenario(pc, scenario, "s.vyl", out, err), 1);
    EXPECT_EQ(err.str(), "s.vyl:2: mismatch: exit code 0, expected 1\n");
}

TEST(VylsimCommandLine, FreshMachineOptionsOnAnExistingMachineAreRefused) {
    const auto dir = std::filesystem::temp_directory_path() / ("vylsim-cl-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::string error;
    auto line = vylsim::ParseCommandLine({"shell", "--machine", dir.string(), "--level", "1"}, error);
    ASSERT_TRUE(line) << error;
    EXPECT_FALSE(vylsim::FreshMachineOptionProblem(*line));  // no directory yet
    std::filesystem::create_directories(dir);
    EXPECT_FALSE(vylsim::FreshMachineOptionProblem(*line));  // an empty one
    std::ofstream(dir / "state") << "x";
    EXPECT_EQ(vylsim::FreshMachineOptionProblem(*line),
              "--level sets up a fresh machine, and " + dir.string() + " holds one already");
    line = vylsim::ParseCommandLine({"shell", "--machine", dir.string()}, error);
    EXPECT_FALSE(vylsim::FreshMachineOptionProblem(*line));
    line = vylsim::ParseCommandLine({"demo", "--machine", dir.string()}, error);
    EXPECT_EQ(vylsim::FreshMachineOptionProblem(*line),
              "the demo sets up a fresh machine, and " + dir.string() + " holds one already");

    // VYL_MACHINE is the directory of the commands that take one; `boot` runs on a machine of its own.
    ::setenv("VYL_MACHINE", dir.string().c_str(), 1);
    for (const auto& [command, option] : {std::pair{"shell", "--level=1"}, {"boot", "--release1x=1,1"}}) {
        SCOPED_TRACE(command);
        line = vylsim::ParseCommandLine({command, option}, error);
        ASSERT_TRUE(line) << error;
        vylsim::MachineFromEnvironment(*line);
        EXPECT_EQ(vylsim::FreshMachineOptionProblem(*line).has_value(), std::string(command) == "shell");
    }
    ::unsetenv("VYL_MACHINE");
    std::filesystem::remove_all(dir);
}

}  // namespace
