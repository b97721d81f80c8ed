#include "DriverCommandResponseLock.h"

#include <chrono>
#include <exception>

#include "Trace.h"
#include "platform/machine.h"

DriverCommandResponseLock::DriverCommandResponseLock(std::int64_t timeoutSeconds) : timeoutSeconds_(timeoutSeconds) {}

void DriverCommandResponseLock::Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_ = false;
}

void DriverCommandResponseLock::SetResponse(std::int32_t value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastValue_ = value;
        answered_ = true;
    }
    cv_.notify_all();
}

void DriverCommandResponseLock::Signal() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answered_ = true;
    }
    cv_.notify_all();
}

bool DriverCommandResponseLock::WaitForResponse(std::int32_t* value) {
    try {
        const auto wait = platform::CurrentMachine().clock().RealDuration(std::chrono::seconds(timeoutSeconds_));
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, wait, [this] { return answered_; })) return false;
        answered_ = false;
        if (value) *value = lastValue_;
        return true;
    } catch (const std::exception& e) {
        WppTraceEntryError("DriverCommandResponseLock", "DriverCommandResponseLock::WaitForResponse", __LINE__,
                           "WaitForResponse failed: %s", e.what());
    } catch (...) {
        WppTraceEntryError("DriverCommandResponseLock", "DriverCommandResponseLock::WaitForResponse", __LINE__,
                           "WaitForResponse failed");
    }
    return false;
}
