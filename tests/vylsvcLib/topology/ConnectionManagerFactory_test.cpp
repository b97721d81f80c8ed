#include "topology/ConnectionManagerFactory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fakes/TestConnectionManager.h"
#include "platform/testing.h"
#include "common/trace_recorder.h"

namespace {

class ConnectionManagerFactoryTest : public ::testing::Test {
protected:
    ConnectionManagerFactoryTest() {
        platform::testing::FreshMachine();
        ConnectionManagerFactory::Reset();
    }
    ~ConnectionManagerFactoryTest() override { ConnectionManagerFactory::Reset(); }

    // Registers counting creators; `failures` first creations of the manager throw.
    void RegisterCounting(int failures = 0) {
        failures_ = failures;
        ConnectionManagerFactory::SetCreators(
            [this] {
                ++senders_;
                return std::make_shared<RecordingCommandSender>();
            },
            [this] {
                ++notifiers_;
                return std::make_shared<RecordingNotifier>();
            },
            [this](std::shared_ptr<IApplicationNotifier> notifier,
                   std::shared_ptr<IControllerCommandSender> sender) -> std::shared_ptr<IConnectionManager> {
                ++managers_;
                if (failures_-- > 0) throw std::runtime_error("constructor failed");
                auto manager = std::make_shared<TestConnectionManager>(
                    std::static_pointer_cast<RecordingNotifier>(notifier),
                    std::static_pointer_cast<RecordingCommandSender>(sender));
                created_.push_back(manager);
                return manager;
            });
    }

    std::atomic<int> senders_{0}, notifiers_{0}, managers_{0};
    int failures_ = 0;
    std::vector<std::shared_ptr<TestConnectionManager>> created_;
};

TEST_F(ConnectionManagerFactoryTest, CreatesOnceInOrderAndLoadsTheAcl) {
    RegisterCounting();
    TraceRecorder recorder;
    auto first = ConnectionManagerFactory::GetInstance();
    auto again = ConnectionManagerFactory::GetInstance();
    EXPECT_EQ(first, again);
    EXPECT_EQ(senders_, 1);
    EXPECT_EQ(notifiers_, 1);
    ASSERT_EQ(created_.size(), 1u);
    EXPECT_EQ(created_[0]->initAclCalls, 1);
    const auto lines = recorder.Lines();
    ASSERT_EQ(lines.size(), 2u) << recorder.Dump();
    EXPECT_EQ(lines[0].text, "ConnectionManagerFactory creating new IConnectionManager");
    EXPECT_EQ(lines[1].text, "ConnectionManagerFactory creating new WindowsConnectionManager");
}

TEST_F(ConnectionManagerFactoryTest, ConcurrentFirstCallsShareOneInstance) {
    for (int round = 0; round < 20; ++round) {
        ConnectionManagerFactory::Reset();
        senders_ = notifiers_ = managers_ = 0;
        created_.clear();
        RegisterCounting();
        constexpr int kThreads = 8;
        std::barrier start(kThreads);
        std::vector<std::shared_ptr<IConnectionManager>> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                seen[i] = ConnectionManagerFactory::GetInstance();
            });
        for (auto& t : threads) t.join();
        for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
        EXPECT_EQ(senders_, 1);
        EXPECT_EQ(notifiers_, 1);
        EXPECT_EQ(managers_, 1);
        ASSERT_EQ(created_.size(), 1u);
        EXPECT_EQ(created_[0]->initAclCalls, 1);
    }
}

TEST_F(ConnectionManagerFactoryTest, FailedCreationLeavesNoInstanceAndIsRetried) {
    RegisterCounting(1);
    EXPECT_THROW(ConnectionManagerFactory::GetInstance(), std::runtime_error);
    auto manager = ConnectionManagerFactory::GetInstance();
    ASSERT_TRUE(manager);
    EXPECT_EQ(managers_, 2);
    EXPECT_EQ(ConnectionManagerFactory::GetInstance(), manager);
}

TEST_F(ConnectionManagerFactoryTest, ReleaseDropsTheInstanceAndALaterCallBuildsANewOne) {
    RegisterCounting();
    auto first = ConnectionManagerFactory::GetInstance();
    std::weak_ptr<IConnectionManager> weak = first;
    created_.clear();
    ConnectionManagerFactory::Release();
    EXPECT_FALSE(weak.expired()) << "a caller's copy keeps it alive";
    first.reset();
    EXPECT_TRUE(weak.expired());
    auto second = ConnectionManagerFactory::GetInstance();
    EXPECT_TRUE(second);
    EXPECT_EQ(managers_, 2);
}

// A thread that asked before sees every later change made elsewhere, and what it saw keeps no
// manager alive.
TEST_F(ConnectionManagerFactoryTest, AThreadThatAskedBeforeSeesEveryChangeAndHoldsNothing) {
    auto first = std::make_shared<TestConnectionManager>();
    auto second = std::make_shared<TestConnectionManager>();
    std::weak_ptr<IConnectionManager> weakFirst = std::shared_ptr<IConnectionManager>(first);
    ConnectionManagerFactory::SetInstance(first);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(ConnectionManagerFactory::GetInstance(), std::shared_ptr<IConnectionManager>(first));
    std::thread([&] { ConnectionManagerFactory::SetInstance(second); }).join();
    EXPECT_EQ(ConnectionManagerFactory::GetInstance(), std::shared_ptr<IConnectionManager>(second));
    first.reset();
    EXPECT_TRUE(weakFirst.expired());
    std::thread([] { ConnectionManagerFactory::SetInstance(nullptr); }).join();
    EXPECT_THROW(ConnectionManagerFactory::GetInstance(), std::logic_error);
}

TEST_F(ConnectionManagerFactoryTest, InjectedInstanceAndMissingCreators) {
    EXPECT_THROW(ConnectionManagerFactory::GetInstance(), std::logic_error);
    auto injected = std::make_shared<TestConnectionManager>();
    ConnectionManagerFactory::SetInstance(injected);
    EXPECT_EQ(ConnectionManagerFactory::GetInstance(), std::shared_ptr<IConnectionManager>(injected));
    EXPECT_EQ(injected->initAclCalls, 0);
    ConnectionManagerFactory::Reset();
    EXPECT_THROW(ConnectionManagerFactory::GetInstance(), std::logic_error);
}

TEST_F(ConnectionManagerFactoryTest, InjectingOnlyTheSenderKeepsTheOtherCreators) {
    RegisterCounting();
    auto sender = std::make_shared<RecordingCommandSender>();
    ConnectionManagerFactory::SetCreators([sender] { return sender; }, nullptr, nullptr);
    auto manager = ConnectionManagerFactory::GetInstance();
    EXPECT_EQ(manager->GetCommandSender(), sender.get());
    EXPECT_EQ(senders_, 0);
    EXPECT_EQ(notifiers_, 1);
}

}  // namespace
