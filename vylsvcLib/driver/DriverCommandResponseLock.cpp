#include "driver/DriverCommandResponseLock.h"

#include <chrono>
#include <exception>

#include "core/Trace.h"
#include "platform/machine.h"

DriverCommandResponseLock::DriverCommandResponseLock(std::int64_t timeoutSeconds)
    : timeout_(timeoutSeconds) {}

void DriverCommandResponseLock::SetResponse(std::int32_t value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastValue_ = value;
        if (armed_) answered_ = true;
    }
    cv_.notify_all();
}

void DriverCommandResponseLock::Signal() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (armed_) answered_ = true;
    }
    cv_.notify_all();
}

void DriverCommandResponseLock::Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    answered_ = false;
}

bool DriverCommandResponseLock::WaitForResponse(std::int32_t* value) {
    try {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_) {
            armed_ = true;
            answered_ = false;
        }
        auto real = platform::CurrentMachine().clock().RealDuration(std::chrono::seconds(timeout_));
        bool got = cv_.wait_for(lock, real, [this] { return answered_; });
        armed_ = false;
        answered_ = false;
        if (!got) return false;
        if (value != nullptr) *value = lastValue_;
        return true;
    } catch (const std::exception& e) {
        WppTraceEntryError("DriverCommandResponseLock", "DriverCommandResponseLock::WaitForResponse",
                           __LINE__, "WaitForResponse failed: %s", e.what());
    } catch (...) {
        WppTraceEntryError("DriverCommandResponseLock", "DriverCommandResponseLock::WaitForResponse",
                           __LINE__, "WaitForResponse failed");
    }
    return false;
}
