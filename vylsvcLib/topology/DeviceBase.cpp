#include "topology/DeviceBase.h"

#include <stdexcept>

#include "core/TimeUtils.h"
#include "core/Trace.h"

namespace {
constexpr int kStateInitial = 2;
constexpr int kStateTunneled = 4;
}  // namespace

DeviceBase::DeviceBase(const std::wstring& controllerId, unsigned securityLevel, const UniqueID& uniqueId,
                       unsigned portNumber, unsigned depth)
    : securityLevel_(securityLevel),
      uniqueId_(uniqueId),
      state_(kStateInitial),
      portNumber_(portNumber),
      depth_(depth),
      connectTime_(CurrentTime64()) {
    controllerIds_.push_back(std::make_unique<const std::wstring>(controllerId));
    controllerId_.store(controllerIds_.back().get(), std::memory_order_release);
}

void DeviceBase::SetUserDecision(const int decision) {
    switch (decision) {
        case 0:
            WppTraceEntryInfo("DeviceBase", "DeviceBase::SetUserDecision", __LINE__,
                              "SetUserDecision: USER_REJECT");
            break;
        case 1:
            WppTraceEntryInfo("DeviceBase", "DeviceBase::SetUserDecision", __LINE__,
                              "SetUserDecision: USER_CONNECT_ONE");
            break;
        case 2:
            WppTraceEntryInfo("DeviceBase", "DeviceBase::SetUserDecision", __LINE__,
                              "SetUserDecision: USER_CONNECT_ALWAYS");
            break;
        default:
            WppTraceEntryError("DeviceBase", "DeviceBase::SetUserDecision", __LINE__,
                               "Unknown user decision");
            break;
    }
}

void DeviceBase::Reserved1() {
    throw std::logic_error("The method or operation is not implemented.");
}

void DeviceBase::Reserved2() {
    throw std::logic_error("The method or operation is not implemented.");
}

void DeviceBase::Reserved3() {
    throw std::logic_error("The method or operation is not implemented.");
}

std::vector<std::uint8_t> DeviceBase::GetChallenge() const {
    std::lock_guard<std::mutex> lock(textMutex_);
    return challenge_;
}

void DeviceBase::SetChallenge(const std::vector<std::uint8_t>& challenge) {
    std::lock_guard<std::mutex> lock(textMutex_);
    challenge_ = challenge;
}

std::wstring DeviceBase::GetControllerId() const {
    return *controllerId_.load(std::memory_order_acquire);
}

void DeviceBase::SetControllerId(const std::wstring& controllerId) {
    std::lock_guard<std::mutex> lock(textMutex_);
    // A text the device had before is published again, so only distinct ids are kept.
    for (const auto& id : controllerIds_) {
        if (*id == controllerId) {
            controllerId_.store(id.get(), std::memory_order_release);
            return;
        }
    }
    controllerIds_.push_back(std::make_unique<const std::wstring>(controllerId));
    controllerId_.store(controllerIds_.back().get(), std::memory_order_release);
}

bool DeviceBase::IsTunneled() const {
    return state_.load() == kStateTunneled;
}
