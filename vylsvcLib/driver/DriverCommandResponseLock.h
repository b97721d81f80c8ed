// Carries one firmware answer from the event-delivery thread to the thread that sent the request.
//
// A sender arms the lock before it sends, then waits once:
//   lock.Arm(); SendMessageToFW(...); lock.WaitForResponse(&value);
// An answer that arrives between the send and the wait still ends the wait; an answer left over
// from an earlier exchange (one that timed out) does not end a later one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class DriverCommandResponseLock {
public:
    explicit DriverCommandResponseLock(std::int64_t timeoutSeconds);
    virtual ~DriverCommandResponseLock() = default;
    DriverCommandResponseLock(const DriverCommandResponseLock&) = delete;
    DriverCommandResponseLock& operator=(const DriverCommandResponseLock&) = delete;

    // An answer with a value.
    void SetResponse(std::int32_t value);
    // An answer without a value; the last value stays.
    void Signal();

    // Starts an exchange: from now on the next answer ends the next wait.
    void Arm();
    // Waits for the armed exchange's answer (arming it now if the caller did not). True when it
    // arrived, with the last value copied to `value` when given; false on time-out or failure.
    bool WaitForResponse(std::int32_t* value = nullptr);

    std::int64_t TimeoutSeconds() const { return timeout_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const std::int64_t timeout_;
    std::int32_t lastValue_ = 0;
    bool armed_ = false;
    bool answered_ = false;
};
