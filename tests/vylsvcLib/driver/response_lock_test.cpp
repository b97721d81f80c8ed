#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "common/trace_recorder.h"

#include "driver/DriverCommandResponseLock.h"
#include "platform/testing.h"

namespace {

class ResponseLock : public ::testing::Test {
protected:
    // 60 s of machine time pass in 60 ms.
    void SetUp() override { platform::testing::FreshMachine(std::nullopt, 0.001); }
};

TEST_F(ResponseLock, AnswerWithValueEndsTheWait) {
    DriverCommandResponseLock lock(60);
    lock.Arm();
    std::thread answer([&] { lock.SetResponse(7); });
    std::int32_t value = 0;
    EXPECT_TRUE(lock.WaitForResponse(&value));
    EXPECT_EQ(value, 7);
    answer.join();
}

TEST_F(ResponseLock, SignalKeepsTheLastValue) {
    DriverCommandResponseLock lock(60);
    lock.Arm();
    lock.SetResponse(3);
    ASSERT_TRUE(lock.WaitForResponse());
    lock.Arm();
    lock.Signal();
    std::int32_t value = -1;
    EXPECT_TRUE(lock.WaitForResponse(&value));
    EXPECT_EQ(value, 3);
}

TEST_F(ResponseLock, TimeoutLeavesTheOutParameter) {
    DriverCommandResponseLock lock(1);
    std::int32_t value = 42;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.WaitForResponse(&value));
    EXPECT_EQ(value, 42);
    // The limit of 1 s of machine time is 1 ms of real time, and steady_clock measures real time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));  // scaled
}

TEST_F(ResponseLock, AnswerBeforeTheWaitIsNotLost) {
    DriverCommandResponseLock lock(60);
    lock.Arm();
    lock.SetResponse(5);  // the firmware was quicker than the sender
    std::int32_t value = 0;
    EXPECT_TRUE(lock.WaitForResponse(&value));
    EXPECT_EQ(value, 5);
}

TEST_F(ResponseLock, StaleAnswerDoesNotEndALaterWait) {
    DriverCommandResponseLock lock(1);
    EXPECT_FALSE(lock.WaitForResponse());  // first exchange times out
    lock.SetResponse(9);                   // its answer arrives late
    // Arm discards the late 9. The second wait then runs out and value stays 0.
    lock.Arm();                            // second exchange
    std::int32_t value = 0;
    EXPECT_FALSE(lock.WaitForResponse(&value));
    EXPECT_EQ(value, 0);
}

using Access = DriverCommandResponseLock::RegisterAccess;

// Register exchanges: each answer goes to the exchange that asked for that register, in the order
// the requests left; an answer of a timed-out exchange or for a register nobody reads is dropped.
TEST_F(ResponseLock, RegisterAnswersReachOnlyTheirOwnExchange) {
    struct Answer {
        Access access;
        std::uint32_t offset;
        std::int32_t value;
    };
    const struct Case {
        const char* name;
        std::vector<std::pair<Access, std::uint32_t>> timedOut;  // exchanges that gave up first
        Access access;
        std::uint32_t offset;
        std::vector<Answer> answers;
        bool wakes;
        std::int32_t value;
        size_t dropped;
    } cases[] = {
        {"own answer", {}, Access::Read, 0x50, {{Access::Read, 0x50, 3}}, true, 3, 0},
        {"another register", {}, Access::Read, 0x50, {{Access::Read, 0x3F, 9}}, false, 0, 1},
        {"a write answer for a read", {}, Access::Read, 0x4F, {{Access::Write, 0x4F, 0}}, false, 0, 1},
        {"late answer, then its own",
         {{Access::Read, 0x4F}},
         Access::Read,
         0x4F,
         {{Access::Read, 0x4F, 1}, {Access::Read, 0x4F, 0}},
         true,
         0,
         1},
        {"late data word, then the status",
         {{Access::Read, 0x3F}},
         Access::Read,
         0x50,
         {{Access::Read, 0x3F, 0x51}, {Access::Read, 0x50, 2}},
         true,
         2,
         1},
        {"two lost answers: only the last exchange that gave up is remembered",
         {{Access::Write, 0x4F}, {Access::Read, 0x3F}},
         Access::Write,
         0x4F,
         {{Access::Write, 0x4F, 0}},
         true,
         7,
         0},
        {"a lost answer does not shift later ones",
         {{Access::Read, 0x3F}},
         Access::Write,
         0x3F,
         {{Access::Write, 0x3F, 0}},
         true,
         7,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceRecorder rec;
        DriverCommandResponseLock lock(1);
        lock.Arm();
        lock.SetResponse(7);
        ASSERT_TRUE(lock.WaitForResponse());
        for (const auto& [access, offset] : c.timedOut) {
            lock.Arm(access, offset);
            ASSERT_FALSE(lock.WaitForResponse());
        }
        lock.Arm(c.access, c.offset);
        for (const auto& a : c.answers) {
            if (a.access == Access::Write) {
                lock.SignalRegisterWrite(a.offset);
            } else {
                lock.SetRegisterResponse(a.offset, a.value);
            }
        }
        std::int32_t value = -1;
        EXPECT_EQ(lock.WaitForResponse(&value), c.wakes);
        if (c.wakes) {
            EXPECT_EQ(value, c.value);
        }
        size_t dropped = 0;
        for (const auto& l : rec.Lines())
            if (l.level == TRACE_LEVEL_WARNING && l.file == "DriverCommandResponseLock" &&
                l.text.rfind("Dropped ", 0) == 0)
                ++dropped;
        EXPECT_EQ(dropped, c.dropped);
    }
}

// An answer lost for good costs one exchange of the same register, not every later one.
TEST_F(ResponseLock, ALostAnswerCostsOneExchange) {
    DriverCommandResponseLock lock(1);
    lock.Arm(Access::Read, 0x4F);
    ASSERT_FALSE(lock.WaitForResponse());  // its answer never comes
    lock.Arm(Access::Read, 0x4F);
    lock.SetRegisterResponse(0x4F, 1);  // taken for the late answer of the first
    EXPECT_FALSE(lock.WaitForResponse());
    lock.Arm(Access::Read, 0x4F);
    lock.SetRegisterResponse(0x4F, 0);
    std::int32_t value = -1;
    EXPECT_TRUE(lock.WaitForResponse(&value));
    EXPECT_EQ(value, 0);
}

// A status answer that carries nothing to take ends its exchange's turn: the waiter is not woken,
// and the next status read gets the next answer.
TEST_F(ResponseLock, DiscardedStatusKeepsTheOrder) {
    DriverCommandResponseLock lock(1);
    lock.Arm(Access::Read, 0x50);
    lock.DiscardRegisterResponse(0x50);
    EXPECT_FALSE(lock.WaitForResponse());
    lock.Arm(Access::Read, 0x50);
    lock.SetRegisterResponse(0x50, 0);
    std::int32_t value = -1;
    EXPECT_TRUE(lock.WaitForResponse(&value));
    EXPECT_EQ(value, 0);
}

}  // namespace
