#include "driver/DriverCommandResponseLock.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/Trace.h"
#include "platform/machine.h"

namespace {
constexpr const char* kFile = "DriverCommandResponseLock";

const char* AccessName(DriverCommandResponseLock::RegisterAccess access) {
    return access == DriverCommandResponseLock::RegisterAccess::Read ? "read" : "write";
}
}  // namespace

DriverCommandResponseLock::DriverCommandResponseLock(std::int64_t timeoutSeconds)
    : timeout_(timeoutSeconds) {}

void DriverCommandResponseLock::SetResponse(std::int32_t value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastValue_ = value;
        if (armed_ && waitingSequence_ == 0) answered_ = true;
    }
    cv_.notify_all();
}

void DriverCommandResponseLock::Signal() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (armed_ && waitingSequence_ == 0) answered_ = true;
    }
    cv_.notify_all();
}

void DriverCommandResponseLock::Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    answered_ = false;
    waitingSequence_ = 0;
}

void DriverCommandResponseLock::Arm(RegisterAccess access, std::uint32_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (outstanding_.size() >= kMaxOutstanding) outstanding_.pop_front();
    outstanding_.push_back(RegisterExchange{++nextSequence_, access, offset});
    armed_ = true;
    answered_ = false;
    waitingSequence_ = nextSequence_;
    waiterAnswerDropped_ = false;
}

void DriverCommandResponseLock::SetRegisterResponse(std::uint32_t offset, std::int32_t value) {
    RegisterAnswer(RegisterAccess::Read, offset, &value, true);
}

void DriverCommandResponseLock::DiscardRegisterResponse(std::uint32_t offset) {
    RegisterAnswer(RegisterAccess::Read, offset, nullptr, false);
}

void DriverCommandResponseLock::SignalRegisterWrite(std::uint32_t offset) {
    RegisterAnswer(RegisterAccess::Write, offset, nullptr, true);
}

void DriverCommandResponseLock::RegisterAnswer(RegisterAccess access, std::uint32_t offset,
                                               const std::int32_t* value, bool wakes) {
    enum class Outcome { Taken, Late, Unasked } outcome;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto match = std::find_if(outstanding_.begin(), outstanding_.end(), [&](const RegisterExchange& e) {
            return e.access == access && e.offset == offset;
        });
        if (match == outstanding_.end()) {
            outcome = Outcome::Unasked;
        } else {
            const std::uint64_t sequence = match->sequence;
            // Older exchanges still listed before it lost their answers.
            outstanding_.erase(outstanding_.begin(), match + 1);
            if (armed_ && sequence == waitingSequence_) {
                outcome = Outcome::Taken;
                if (value != nullptr) lastValue_ = *value;
                if (wakes) answered_ = true;
            } else {
                outcome = Outcome::Late;
                const auto waiter =
                    std::find_if(outstanding_.begin(), outstanding_.end(),
                                 [&](const RegisterExchange& e) { return e.sequence == waitingSequence_; });
                if (armed_ && waiter != outstanding_.end() && waiter->access == access &&
                    waiter->offset == offset)
                    waiterAnswerDropped_ = true;
            }
        }
    }
    if (outcome == Outcome::Taken) {
        cv_.notify_all();
    } else if (outcome == Outcome::Late) {
        WppTraceEntryWarning(kFile, "DriverCommandResponseLock::RegisterAnswer", __LINE__,
                             "Dropped a late answer to the %s of configuration register 0x%X",
                             AccessName(access), offset);
    } else {
        WppTraceEntryWarning(
            kFile, "DriverCommandResponseLock::RegisterAnswer", __LINE__,
            "Dropped an answer to a %s of configuration register 0x%X that no exchange waits for",
            AccessName(access), offset);
    }
}

bool DriverCommandResponseLock::WaitForResponse(std::int32_t* value) {
    try {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_) {
            armed_ = true;
            answered_ = false;
            waitingSequence_ = 0;
        }
        auto real = platform::CurrentMachine().clock().RealDuration(std::chrono::seconds(timeout_));
        bool got = cv_.wait_for(lock, real, [this] { return answered_; });
        // A register exchange that timed out stays listed: its late answer is recognised and dropped.
        // Unless the answer dropped as late meanwhile was its own: then the earlier one was lost.
        if (!got && waitingSequence_ != 0 && waiterAnswerDropped_) {
            const std::uint64_t sequence = waitingSequence_;
            std::erase_if(outstanding_, [&](const RegisterExchange& e) { return e.sequence == sequence; });
        }
        waiterAnswerDropped_ = false;
        armed_ = false;
        answered_ = false;
        waitingSequence_ = 0;
        if (!got) return false;
        if (value != nullptr) *value = lastValue_;
        return true;
    } catch (const std::exception& e) {
        WppTraceEntryError(kFile, "DriverCommandResponseLock::WaitForResponse", __LINE__,
                           "WaitForResponse failed: %s", e.what());
    } catch (...) {
        WppTraceEntryError(kFile, "DriverCommandResponseLock::WaitForResponse", __LINE__,
                           "WaitForResponse failed");
    }
    return false;
}
