// The application's image as the scheduled tasks start it.
#include <gtest/gtest.h>

#include <mutex>

#include "AppFixture.h"
#include "VeyralinkApp.h"

namespace apptest {
namespace {

// Answers by model name; records what the user was told and asked.
class ScriptedUser final : public veyralink::UserInterface {
public:
    explicit ScriptedUser(std::map<std::string, veyralink::Decision> answers)
        : answers_(std::move(answers)) {}
    void Tell(const std::string& line) override {
        // The lock lets the test poll Told and Asked while the running application still adds to
        // the lists; both return copies, so the test never reads a list that is growing.
        std::lock_guard<std::mutex> lock(mutex_);
        told_.push_back(line);
    }
    std::optional<veyralink::Decision> Ask(const veyralink::DeviceInfo& d) override {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back(d.model);
        auto it = answers_.find(d.model);
        // A model missing from the script gets no answer, which leaves the device undecided: Dock
        // 2 in the first test relies on this.
        return it == answers_.end() ? std::nullopt : std::optional(it->second);
    }
    std::vector<std::string> Told() {
        std::lock_guard<std::mutex> lock(mutex_);
        return told_;
    }
    std::vector<std::string> Asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, veyralink::Decision> answers_;
    std::vector<std::string> told_, asked_;
};

class VeyralinkAppTest : public AppFixture {};

TEST_F(VeyralinkAppTest, StartedForNewHardwareItAsksOnceAndHandsInTheAnswer) {
    auto user = std::make_shared<ScriptedUser>(
        std::map<std::string, veyralink::Decision>{{"Dock 1", veyralink::Decision::Always}});
    veyralink::InstallApplicationImage(user);
    StartService();
    sx::Firmware& fw = StartController();
    const DWORD pid = platform::process::StartProgram(veyralink::kApplicationImage, {L"RUN_YOURSELF"},
                                                      TokenOf(Caller::Elevated));
    ASSERT_NE(pid, 0u);
    // Waiting for the first told line before anything is plugged in fixes the order of the
    // expected list: the start comes ahead of the first device.
    ASSERT_TRUE(bus->WaitUntil([&] { return veyralink::ApplicationRunning() && !user->Told().empty(); }));
    fw.Plug(1, Dock(1));
    ASSERT_TRUE(bus->WaitUntil([&] { return fw.IsTunneled(1, 1); }));
    fw.Plug(1, Dock(2));
    ASSERT_TRUE(bus->WaitUntil([&] { return user->Asked().size() == 2; }));
    // Letting the bus go idle first gives a wrong approval time to show up, so that the missing
    // tunnel at depth 2 means something.
    bus->WaitIdle();
    EXPECT_FALSE(fw.IsTunneled(1, 2));
    // A second start while one runs ends at once.
    EXPECT_EQ(platform::process::RunProgram(veyralink::kApplicationImage, {L"RUN_YOURSELF"}), 0);

    // The service stops and comes back: the application waits for it and goes on.
    StopService();
    StartService();
    // Six lines make up the whole expected list, the last one being the return of the service; the
    // application is stopped only once it is idle as well.
    ASSERT_TRUE(bus->WaitUntil([&] { return user->Told().size() >= 6 && veyralink::ApplicationIdle(); }));
    veyralink::StopApplications();
    EXPECT_EQ(platform::process::WaitForProgramExit(pid, 60000), 0);
    const std::vector<std::string> told = user->Told();
    const std::vector<std::string> expected = {
        "application started",
        "device Kelvo Dock 1 on port 1 depth 1 waits for a decision",
        "user chose always for Kelvo Dock 1",
        "device Kelvo Dock 2 on port 1 depth 2 waits for a decision",
        "the service stopped",
        "the service is back",
    };
    EXPECT_EQ(told, expected);
    // Dock 2 was left undecided, yet the restart of the service brings no second question about
    // it.
    EXPECT_EQ(user->Asked(), (std::vector<std::string>{"Dock 1", "Dock 2"}));
}

TEST_F(VeyralinkAppTest, CommandLines) {
    auto user = std::make_shared<ScriptedUser>(std::map<std::string, veyralink::Decision>{});
    veyralink::InstallApplicationImage(user);
    struct Case {
        std::vector<std::wstring> args;
        int code;
    };
    // The service is installed but not running: IF_SERVICE does nothing.
    const Case cases[] = {{{L"IF_SERVICE"}, 0}, {{L"RUN_ME"}, 2}, {{}, 2}, {{L"RUN_YOURSELF", L"x"}, 2}};
    // IF_SERVICE ends with 0; an unknown word, no word at all and an extra word after RUN_YOURSELF
    // each end with 2.
    for (const auto& c : cases) {
        EXPECT_EQ(platform::process::RunProgram(veyralink::kApplicationImage, c.args), c.code);
    }
    // No run in the table may reach the user, not even IF_SERVICE, which succeeds.
    EXPECT_TRUE(user->Told().empty());
    EXPECT_FALSE(veyralink::ApplicationRunning());
}

}  // namespace
}  // namespace apptest
