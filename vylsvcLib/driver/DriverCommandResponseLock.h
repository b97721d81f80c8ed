// Carries one firmware answer from the event-delivery thread to the thread that sent the request.
//
// A sender arms the lock before it sends, then waits once:
//   lock.Arm(); SendMessageToFW(...); lock.WaitForResponse(&value);
// An answer that arrives between the send and the wait still ends the wait; an answer left over
// from an earlier exchange (one that timed out) does not end a later one.
//
// Configuration-register exchanges arm with the register they access. Each gets a sequence of its
// own, and the firmware answers register requests in the order they were sent: an answer belongs
// to the oldest exchange still without one for that register. An answer that belongs to an exchange
// that gave up waiting, or that no exchange asked for, is dropped with a log line. Only the last
// exchange that gave up is remembered; when the answer taken for its late one proves to have been
// the next exchange's own (that one then gets none), the next exchange is forgotten too, so a lost
// answer costs one exchange at most.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

class DriverCommandResponseLock {
public:
    enum class RegisterAccess { Read, Write };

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

    // Starts an exchange that reads or writes configuration register `offset`.
    void Arm(RegisterAccess access, std::uint32_t offset);
    // The answer to a read of `offset`, with the value to hand over.
    void SetRegisterResponse(std::uint32_t offset, std::int32_t value);
    // The answer to a read of `offset` that carries nothing to hand over: it ends its exchange's
    // turn in the order of answers but wakes nobody.
    void DiscardRegisterResponse(std::uint32_t offset);
    // The answer to a write of `offset`: wakes its exchange; the last value stays.
    void SignalRegisterWrite(std::uint32_t offset);

    std::int64_t TimeoutSeconds() const { return timeout_; }

private:
    struct RegisterExchange {
        std::uint64_t sequence;
        RegisterAccess access;
        std::uint32_t offset;
    };
    // Register exchanges without their answer, oldest first: the one that gave up last and the waiter.
    static constexpr size_t kMaxOutstanding = 2;

    void RegisterAnswer(RegisterAccess access, std::uint32_t offset, const std::int32_t* value, bool wakes);

    std::mutex mutex_;
    std::condition_variable cv_;
    const std::int64_t timeout_;
    std::int32_t lastValue_ = 0;
    bool armed_ = false;
    bool answered_ = false;
    std::uint64_t nextSequence_ = 0;
    std::uint64_t waitingSequence_ = 0;  // 0: the armed exchange is not a register exchange
    bool waiterAnswerDropped_ = false;   // an answer like the waiter's was dropped as late
    std::deque<RegisterExchange> outstanding_;
};
