// The detached threads: one thread per lane with a short queue behind it, the stop's cancelling of
// the waits, and draining.
#include "core/DetachedThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/testing.h"

namespace {

// A gate the bodies wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate lets a body that arrives after Open pass straight through and sends a
        // spurious wakeup back to sleep.
        cv.wait(lock, [this] { return open; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

class DetachedThreadsTest : public ::testing::Test {
protected:
    DetachedThreadsTest() { platform::testing::FreshMachine(); }
    ~DetachedThreadsTest() override {
        // Bodies left over from a test must end here, before the next test starts. The waits are
        // resumed only afterwards, because the cancelled state is static and would otherwise carry
        // over into the next test.
        EXPECT_TRUE(DetachedThreads::Drain(std::chrono::seconds(10)));
        DetachedThreads::ResumeWaits();
    }
};

TEST_F(DetachedThreadsTest, ALaneRunsOneThreadAndQueuesAFewBehindIt) {
    auto gate = std::make_shared<Gate>();
    auto order = std::make_shared<std::vector<int>>();
    auto orderMutex = std::make_shared<std::mutex>();
    // The inner lambda copies the shared pointers, so a body that outlives the test function still
    // has its gate, vector and mutex.
    const auto body = [&](int n) {
        return [gate, order, orderMutex, n] {
            gate->Wait();
            std::lock_guard<std::mutex> lock(*orderMutex);
            order->push_back(n);
        };
    };
    std::vector<bool> taken;
    // With the gate shut, body 0 takes the lane's thread, 1 to 3 fill the queue of three, and 4 to
    // 9 are refused.
    for (int n = 0; n < 10; ++n) taken.push_back(DetachedThreads::StartInLane("read:ctrl0:1", 3, body(n)));
    // Another lane is not held up by the first.
    EXPECT_TRUE(DetachedThreads::StartInLane("read:ctrl0:2", 3, body(100)));

    EXPECT_EQ(taken, (std::vector<bool>{true, true, true, true, false, false, false, false, false, false}));
    EXPECT_EQ(DetachedThreads::Running(), 2u);
    EXPECT_EQ(DetachedThreads::Queued(), 3u);
    gate->Open();
    ASSERT_TRUE(DetachedThreads::Drain(std::chrono::seconds(10)));
    EXPECT_EQ(DetachedThreads::Queued(), 0u);
    std::vector<int> lane;
    // Body 100 runs on another lane's thread and may land anywhere in the vector, so it is
    // filtered out before the order is compared.
    for (int n : *order)
        if (n < 100) lane.push_back(n);
    EXPECT_EQ(lane, (std::vector<int>{0, 1, 2, 3}));  // in the order they came
    EXPECT_EQ(order->size(), 5u);

    // An idle lane starts a thread again.
    EXPECT_TRUE(DetachedThreads::StartInLane("read:ctrl0:1", 3, [] {}));
}

TEST_F(DetachedThreadsTest, CancellingTheWaitsWakesEveryScopeAndLaterWaitsDoNotWait) {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        std::atomic<bool> ended{false};
    };
    std::vector<std::shared_ptr<Waiter>> waiters;
    for (int i = 0; i < 3; ++i) {
        auto w = std::make_shared<Waiter>();
        waiters.push_back(w);
        DetachedThreads::Start([w] {
            DetachedThreads::CancelScope scope([&w] {
                // Taking the waiter's mutex before notifying keeps the wakeup from falling between
                // the predicate's check and the sleep, where it would be lost.
                std::lock_guard<std::mutex> lock(w->mutex);
                w->cv.notify_all();
            });
            std::unique_lock<std::mutex> lock(w->mutex);
            w->cv.wait(lock, [] { return DetachedThreads::WaitsCancelled(); });
            w->ended = true;
        });
    }
    EXPECT_FALSE(DetachedThreads::WaitsCancelled());
    // All three bodies are still waiting, so this short drain has to run into its timeout.
    EXPECT_FALSE(DetachedThreads::Drain(std::chrono::milliseconds(20)));
    DetachedThreads::CancelWaits();
    // Returns once the bodies have ended, so the flags can be read next; a scope that was not
    // woken would hang the test here.
    DetachedThreads::DrainAll();
    for (const auto& w : waiters) EXPECT_TRUE(w->ended);
    EXPECT_TRUE(DetachedThreads::WaitsCancelled());
    DetachedThreads::ResumeWaits();
    EXPECT_FALSE(DetachedThreads::WaitsCancelled());
}

}  // namespace
