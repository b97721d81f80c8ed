#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
    lock.Arm();                            // second exchange
    std::int32_t value = 0;
    EXPECT_FALSE(lock.WaitForResponse(&value));
    EXPECT_EQ(value, 0);
}

}  // namespace
