// What endpoint devices and peer computers share: identity, position, state, bitmaps, challenge.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "topology/IDevice.h"

// Every field that changes after construction is atomic or guarded, so readers walking the topology
// never race with event handlers and actions.
class DeviceBase : public virtual IDevice {
public:
    DeviceBase(const std::wstring& controllerId, unsigned securityLevel, const UniqueID& uniqueId,
               unsigned portNumber, unsigned depth);

    unsigned GetSecurityLevel() const override { return securityLevel_; }
    int GetState() const override { return state_.load(); }
    UniqueID GetUniqueID() const override { return uniqueId_; }
    void SetUserDecision(const int decision) override;
    void Reserved1() override;
    void Reserved2() override;
    void Reserved3() override;
    std::vector<std::uint8_t> GetChallenge() const override;
    void SetChallenge(const std::vector<std::uint8_t>& challenge) override;
    std::uint8_t GetReserved() const override { return reserved_; }
    std::uint8_t GetWarnings() const override { return warnings_.load(); }
    void SetWarnings(std::uint8_t warnings) override { warnings_.store(warnings); }
    std::uint8_t GetErrors() const override { return errors_.load(); }
    void SetErrors(std::uint8_t errors) override { errors_.store(errors); }
    std::uint8_t GetUserNotified() const override { return userNotified_.load(); }
    void SetUserNotified(std::uint8_t userNotified) override { userNotified_.store(userNotified); }
    void AddUserNotified(std::uint8_t bits) override { userNotified_.fetch_or(bits); }
    unsigned GetPortNumber() const override { return portNumber_.load(); }
    void SetPortNumber(unsigned port) override { portNumber_.store(port); }
    unsigned GetDepth() const override { return depth_; }
    std::wstring GetControllerId() const override;
    void SetControllerId(const std::wstring& controllerId) override;
    std::int64_t GetConnectTime() const override { return connectTime_.load(); }
    void SetConnectTime(std::int64_t connectTime) override { connectTime_.store(connectTime); }
    bool IsTunneled() const override;

    // For the state machine: the lock held from the transition lookup to the state store, and the
    // store itself.
    std::recursive_mutex& DeviceLock() { return deviceLock_; }
    void StoreState(int state) { state_.store(state, std::memory_order_release); }

protected:
    void OrWarnings(std::uint8_t bits) { warnings_.fetch_or(bits); }
    void OrErrors(std::uint8_t bits) { errors_.fetch_or(bits); }

private:
    const unsigned securityLevel_;
    const UniqueID uniqueId_;
    std::atomic<std::int32_t> state_;
    mutable std::mutex textMutex_;  // guards controllerIds_ and challenge_
    // Every distinct controller id the device had, each immutable; `controllerId_` points at the
    // current one. The others stay while the device lives, so a reader copies the text without
    // a lock.
    std::vector<std::unique_ptr<const std::wstring>> controllerIds_;
    std::atomic<const std::wstring*> controllerId_;
    const std::uint8_t reserved_ = 0;
    std::atomic<unsigned> portNumber_;
    const unsigned depth_;
    std::atomic<std::uint8_t> warnings_{0};
    std::atomic<std::uint8_t> errors_{0};
    std::atomic<std::uint8_t> userNotified_{0};
    std::atomic<std::int64_t> connectTime_;
    std::vector<std::uint8_t> challenge_;
    std::recursive_mutex deviceLock_;
};
