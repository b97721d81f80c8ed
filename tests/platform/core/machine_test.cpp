/*
 * Checks fault injection, the scaled clock, events and the per-thread last error of the simulated
 * machine. Tests that touch machine state begin with a fresh machine, so faults, counts and time
 * shifts do not carry over. Where a scale is given, waits are written in machine time and take
 * only that fraction of it in real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/errors.h"
#include "platform/sync.h"
#include "platform/testing.h"

namespace {

TEST(Faults, MatchByFunctionArgumentAndCount) {
    auto& m = platform::testing::FreshMachine();
    m.faults().CountCalls("RegOpenKeyExW");
    // The filter matches part of the path and ignores case. Only matching calls use up the budget
    // of 2, so the two misses below leave it whole and the third match passes.
    m.faults().Inject("RegOpenKeyExW", ERROR_ACCESS_DENIED, 2, L"services\\xlbus");
    EXPECT_FALSE(m.faults().Check("RegOpenKeyExW", L"SYSTEM\\Other"));
    EXPECT_FALSE(m.faults().Check("RegCreateKeyExW", L"SYSTEM\\Services\\xlbus"));
    EXPECT_EQ(m.faults().Check("RegOpenKeyExW", L"SYSTEM\\Services\\XLBUS\\Parameters"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(m.faults().Check("RegOpenKeyExW", L"SYSTEM\\Services\\xlbus"), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(m.faults().Check("RegOpenKeyExW", L"SYSTEM\\Services\\xlbus"));
    // One miss, two injected failures and one call after the budget ran out: counting does not
    // depend on a fault being hit.
    EXPECT_EQ(m.faults().Calls("RegOpenKeyExW"), 4);
    EXPECT_EQ(m.faults().Calls("RegCreateKeyExW"), 0);  // not counted
    m.faults().Clear();
    EXPECT_FALSE(m.faults().Check("RegOpenKeyExW", L"SYSTEM\\Services\\xlbus"));
    EXPECT_EQ(m.faults().Calls("RegOpenKeyExW"), 0);
}

TEST(Faults, ForeverUntilCleared) {
    auto& m = platform::testing::FreshMachine();
    m.faults().Inject("CreateEventW", ERROR_NOT_ENOUGH_MEMORY, platform::Faults::kForever);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    m.faults().Clear();
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(Clock, ScaledWaitsAdvanceMachineTime) {
    platform::testing::FreshMachine(std::nullopt, 0.001);
    auto realStart = std::chrono::steady_clock::now();
    ULONGLONG before = GetTickCount64();
    Sleep(2000);
    auto realMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - realStart)
            .count();
    // At a scale of 0.001 the sleep needs about 2 ms of real time; the wide limit allows for a
    // busy host.
    EXPECT_LT(realMs, 1000);
    EXPECT_GE(GetTickCount64() - before, 1900u);
}

TEST(Clock, WallTimeShift) {
    auto& m = platform::testing::FreshMachine();
    auto before = m.clock().WallNow();
    m.clock().ShiftWallTime(std::chrono::hours(24));
    EXPECT_GE(m.clock().WallNow() - before, std::chrono::hours(24));
}

TEST(Events, ManualAndAutoReset) {
    platform::testing::FreshMachine(std::nullopt, 0.01);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 100), WAIT_TIMEOUT);
    // The setter may run before or after the wait begins; a manual-reset event stays set, so the
    // signal cannot be lost.
    std::thread setter([&] { SetEvent(manual); });
    EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays signalled
    setter.join();
    // Created signalled, so the first wait succeeds at once and takes the signal with it.
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // consumed
    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_TRUE(CloseHandle(automatic));
    EXPECT_FALSE(CloseHandle(manual));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
}

TEST(LastError, IsPerThread) {
    SetLastError(5);
    std::thread([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(7);
    }).join();
    EXPECT_EQ(GetLastError(), 5u);
}

}  // namespace

namespace {

TEST(Events, ClosingAHandleWhileAnotherThreadWaitsOnIt) {
    platform::testing::FreshMachine(std::nullopt, 0.01);
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread waiter([h] { EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_TIMEOUT); });
    // The 5000 ms wait lasts about 50 ms of real time at this scale, so a pause of 10 ms lets the
    // close fall inside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(CloseHandle(h));  // the waiter keeps the object until its wait ends
    waiter.join();
}

}  // namespace
