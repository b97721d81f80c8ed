// Carries one firmware answer (a 32-bit value, or just the news that it came) from the thread that
// receives it to the thread that waits for it, with a time-out in whole seconds.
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

    // Called before the request is sent: an answer left over from an earlier exchange no longer
    // counts, while an answer that arrives between the send and the wait still ends the wait.
    void Arm();
    // An answer with a value.
    void SetResponse(std::int32_t value);
    // An answer without a value; the last value stays.
    void Signal();
    // True when an answer arrived within the time-out (the value is copied to `value` when given);
    // false on time-out or failure, `value` untouched. A returned answer is consumed.
    bool WaitForResponse(std::int32_t* value = nullptr);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const std::int64_t timeoutSeconds_;
    std::int32_t lastValue_ = 0;
    bool answered_ = false;
};
