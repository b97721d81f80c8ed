#include "topology/ConnectionManagerFactory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/DetachedThreads.h"
#include "events/EventsTestManager.h"
#include "fakes/TestConnectionManager.h"
#include "topology/IP2PDevice.h"
#include "XDomainProperties/XDomainPropertiesManager.h"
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

    // The counters are atomic because creators run on whichever thread asks first. failures_ and
    // created_ are plain and rely on the factory running one creation at a time.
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
    // Two requests leave just two trace lines, so the second request created nothing. The size is
    // asserted because the lines are indexed next.
    ASSERT_EQ(lines.size(), 2u) << recorder.Dump();
    EXPECT_EQ(lines[0].text, "ConnectionManagerFactory creating new IConnectionManager");
    EXPECT_EQ(lines[1].text, "ConnectionManagerFactory creating new WindowsConnectionManager");
}

TEST_F(ConnectionManagerFactoryTest, ConcurrentFirstCallsShareOneInstance) {
    // A race may not show in a single run, so the contest is repeated with a new factory state
    // each round.
    for (int round = 0; round < 20; ++round) {
        ConnectionManagerFactory::Reset();
        // The counts and the list must start empty in each round, or the checks for exactly one
        // creation would fail from the second round on.
        senders_ = notifiers_ = managers_ = 0;
        created_.clear();
        RegisterCounting();
        constexpr int kThreads = 8;
        std::barrier start(kThreads);
        std::vector<std::shared_ptr<IConnectionManager>> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                // The barrier holds the threads until the last one arrives, so that their first
                // calls overlap as far as possible.
                start.arrive_and_wait();
                // Each thread writes only its own element and the vector is never resized, so no
                // lock is needed. The results are read after the joins.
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
    // One failed attempt plus one successful attempt makes two. The next call returns the stored
    // manager and does not add a third.
    EXPECT_EQ(managers_, 2);
    EXPECT_EQ(ConnectionManagerFactory::GetInstance(), manager);
}

TEST_F(ConnectionManagerFactoryTest, ReleaseDropsTheInstanceAndALaterCallBuildsANewOne) {
    RegisterCounting();
    auto first = ConnectionManagerFactory::GetInstance();
    std::weak_ptr<IConnectionManager> weak = first;
    // The list holds a strong reference of its own. Without this line the weak pointer could not
    // expire when first is reset.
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
    // The factory initialises the access list only for a manager it creates, so an injected one is
    // handed out untouched.
    EXPECT_EQ(injected->initAclCalls, 0);
    ConnectionManagerFactory::Reset();
    EXPECT_THROW(ConnectionManagerFactory::GetInstance(), std::logic_error);
}

TEST_F(ConnectionManagerFactoryTest, InjectingOnlyTheSenderKeepsTheOtherCreators) {
    RegisterCounting();
    auto sender = std::make_shared<RecordingCommandSender>();
    // A null creator means that the earlier one stays. The counting sender creator is replaced and
    // stays at 0 calls, while the counting notifier creator still runs once.
    ConnectionManagerFactory::SetCreators([sender] { return sender; }, nullptr, nullptr);
    auto manager = ConnectionManagerFactory::GetInstance();
    EXPECT_EQ(manager->GetCommandSender(), sender.get());
    EXPECT_EQ(senders_, 0);
    EXPECT_EQ(notifiers_, 1);
}

// A manager that notes the thread it is destroyed on.
class WatchedManager : public EventsTestManager {
public:
    explicit WatchedManager(std::atomic<std::thread::id>& destroyedOn) : destroyedOn_(destroyedOn) {}
    ~WatchedManager() override { destroyedOn_ = std::this_thread::get_id(); }

private:
    std::atomic<std::thread::id>& destroyedOn_;
};

// Release lets no thread outlive the manager or drop it last, and no caller gets a manager while
// it goes: a detached thread holding a copy and a peer's request thread inside its send, each
// asking the factory until it answers with no manager or another one, end before Release returns;
// the manager goes on the releasing thread, and none was built meanwhile.
TEST_F(ConnectionManagerFactoryTest, ReleaseEndsTheThreadsThatReachTheManagerBeforeItGoes) {
    namespace sx = sim::xlbus;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::atomic<std::thread::id> destroyedOn{};
        std::weak_ptr<IConnectionManager> weak;
        std::atomic<int> sending{0}, detached{0}, built{0}, refused{0};
        ConnectionManagerFactory::Reset();
        auto manager = std::make_shared<WatchedManager>(destroyedOn);
        weak = manager;
        ConnectionManagerFactory::SetCreators(
            [] { return std::make_shared<RecordingCommandSender>(); },
            [] { return std::make_shared<RecordingNotifier>(); },
            [&](std::shared_ptr<IApplicationNotifier>, std::shared_ptr<IControllerCommandSender>) {
                ++built;
                return std::make_shared<TestConnectionManager>();
            });
        ConnectionManagerFactory::SetInstance(manager);
        IConnectionManager* const original = manager.get();
        // Whether the factory has stopped handing out the original manager (and how).
        auto letGo = [&] {
            try {
                if (ConnectionManagerFactory::GetInstance().get() == original) return false;
            } catch (const std::logic_error&) {
                ++refused;
            }
            return true;
        };
        // Set before any request thread sends; each holds its sender's thread until the factory lets go.
        const std::thread::id tester = std::this_thread::get_id();
        manager->sender->OnSendMessageToFW(
            [&](const std::vector<std::uint32_t>&, std::uint32_t, std::uint32_t) {
                if (std::this_thread::get_id() == tester) return;
                ++sending;
                while (!letGo()) std::this_thread::yield();
            });
        sx::DriverReady ready;
        ready.securityLevel = 2;
        manager->OnDriverReadyResponse(
            L"ctrl0", *eventstest::Message<_DRIVER_READY_RESPONSE>(sx::BuildDriverReadyResponse(ready)));
        sx::InterDomainConnected link;
        link.link = 3;
        link.peer = {1, 2, 3, 4};
        link.local = {5, 6, 7, 8};
        link.route = {0, 3};
        manager->OnInterDomainConnect(L"ctrl0", *eventstest::Message<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(
                                                    sx::BuildInterDomainConnected(link)));
        DetachedThreads::Start([&] {
            try {
                auto copy = ConnectionManagerFactory::GetInstance();
                ++detached;
                while (!letGo()) std::this_thread::yield();
            } catch (const std::exception&) {
            }
        });
        manager->GetP2PDevice(L"ctrl0", 1)
            ->GetPropertiesManager()
            .StartRequest(std::vector<std::uint32_t>(18, 0));
        while (sending == 0 || detached == 0) std::this_thread::yield();
        manager.reset();

        ConnectionManagerFactory::Release();
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(destroyedOn.load(), std::this_thread::get_id());
        EXPECT_EQ(DetachedThreads::Running(), 0u);
        DetachedThreads::DrainAll();
        EXPECT_EQ(built, 0) << "no manager is built while one goes";
        EXPECT_GE(refused, 2);
        ConnectionManagerFactory::Reset();
    }
}

}  // namespace
