// A command sender that records every call by name and answers the mailbox operations as told.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/DeviceKey.h"
#include "driver/IControllerCommandSender.h"
#include "topology/IDevice.h"
#include "topology/IEPDevice.h"
#include "topology/IP2PDevice.h"

class RecordingCommandSender : public IControllerCommandSender {
public:
    struct Call {
        std::string operation;
        UniqueID device;                    // the device or peer the call concerns, if any
        std::vector<std::uint32_t> values;  // numeric arguments in order
    };

    void Init(const std::wstring&) override { Record("Init"); }
    void RegisterForDriverEvents() override { Record("RegisterForDriverEvents"); }
    void EmptyOperation() override { Record("EmptyOperation"); }
    bool IsDriverRegistrationReady() override {
        Record("IsDriverRegistrationReady");
        return true;
    }
    void QueryInformation(std::wstring&, std::wstring&, std::uint8_t&, std::uint32_t&) override {
        Record("QueryInformation");
    }
    void Reserved1(std::uint32_t, std::uint32_t) override {}
    void Reserved2(std::uint32_t, std::uint32_t) override {}
    void Reserved3(std::uint32_t, std::uint32_t) override {}
    void Reserved4(std::uint32_t, std::uint32_t) override {}
    void Reserved5(std::uint32_t, std::uint32_t) override {}
    void Reserved6(std::uint32_t, std::uint32_t) override {}
    void SendAddDeviceAndKeyCommand(IEPDevice& device, const DeviceKey& key) override {
        Record("SendAddDeviceAndKeyCommand", device.GetUniqueID());
        std::lock_guard<std::mutex> lock(mutex_);
        lastKey_ = key.GetProtectedKey();
    }
    void SendApprovePCIConnection(IEPDevice& device) override {
        Record("SendApprovePCIConnection", device.GetUniqueID());
    }
    void SendChallengePCIConnection(IEPDevice& device) override {
        Record("SendChallengePCIConnection", device.GetUniqueID());
    }
    void SendVylWmiApproveP2P(IP2PDevice& device) override {
        Record("SendVylWmiApproveP2P", device.GetUniqueID());
    }
    void SendPowerCycleCommand(std::uint32_t dmaPort) override {
        Record("SendPowerCycleCommand", {}, {dmaPort});
        if (powerCycleFails) throw std::runtime_error("power cycle write refused");
    }
    void SendMessageToFW(const std::vector<std::uint32_t>& message, std::uint32_t length,
                         std::uint32_t pdf) override {
        Record("SendMessageToFW", {}, {length, pdf});
        SendHook hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(message);
            hook = onSendMessageToFW_;
        }
        if (hook) hook(message, length, pdf);
    }
    void SaveApprovedDevices() override {
        Record("SaveApprovedDevices");
        if (saveApprovedDevicesFails) throw std::runtime_error("mailbox write refused");
    }
    bool SendDriverCommand(std::uint32_t command) override {
        Record("SendDriverCommand", {}, {command});
        return true;
    }
    void SaveRemoteComputerKey(const UniqueID& peer, const DeviceKey& key) override {
        Record("SaveRemoteComputerKey", peer);
        std::lock_guard<std::mutex> lock(mutex_);
        lastRemoteComputerKey_ = key;
    }
    void SaveAcl(const AclDevice& record) override {
        Record("SaveAcl");
        if (onSaveAcl) onSaveAcl(record);
    }
    std::vector<std::uint8_t> BuildReadPropertiesResponse(IP2PDevice& peer, std::uint32_t offset,
                                                          std::uint8_t sequence) override {
        Record("BuildReadPropertiesResponse", peer.GetUniqueID(), {offset, sequence});
        return {};
    }
    void SendReadPropertiesResponse(IP2PDevice& peer, std::uint32_t offset, std::uint8_t sequence) override {
        Record("SendReadPropertiesResponse", peer.GetUniqueID(), {offset, sequence});
    }
    void SendKeyToInterDomain(IP2PDevice& peer, const DeviceKey&) override {
        Record("SendKeyToInterDomain", peer.GetUniqueID());
    }
    void SendChallengeRequestToInterDomain(IP2PDevice& peer) override {
        Record("SendChallengeRequestToInterDomain", peer.GetUniqueID());
    }
    void SendChallengeResponseToInterDomain(IP2PDevice& peer,
                                            const std::vector<std::uint8_t>& response) override {
        Record("SendChallengeResponseToInterDomain", peer.GetUniqueID());
        std::lock_guard<std::mutex> lock(mutex_);
        lastChallengeResponse_ = response;
    }
    void SendPropertiesChangeNotification(IP2PDevice& peer) override {
        Record("SendPropertiesChangeNotification", peer.GetUniqueID());
        if (onPropertiesChangeNotification) onPropertiesChangeNotification(peer);
    }
    int ReadNVM(const std::wstring&, std::vector<std::uint8_t>& data, std::uint32_t byteAddress,
                std::uint32_t byteCount) override {
        Record("ReadNVM", {}, {byteAddress, byteCount});
        if (readNvmStatus == 0) data = readNvmData;
        return readNvmStatus;
    }
    int WriteNVMBlock(const std::wstring&, const std::vector<std::uint32_t>&, std::uint32_t wordAddress,
                      bool imageBlock, std::uint32_t wordCount) override {
        Record("WriteNVMBlock", {}, {wordAddress, imageBlock ? 1u : 0u, wordCount});
        return 0;
    }
    int WriteNVMImage(const std::wstring&, std::uint32_t imageSize,
                      const std::vector<std::uint8_t>&) override {
        Record("WriteNVMImage", {}, {imageSize});
        if (writeImageThrows) throw std::runtime_error("image write failed");
        return writeImageResult;
    }
    int AuthenticateNVM(const std::wstring&) override {
        Record("AuthenticateNVM");
        return authenticateResult;
    }

    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // The protected key of the last add-device-and-key command.
    std::vector<std::uint8_t> LastKey() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastKey_;
    }
    // Forgets what was recorded so far.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        messages_.clear();
    }
    // The words of every SendMessageToFW, in order.
    std::vector<std::vector<std::uint32_t>> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    DeviceKey LastRemoteComputerKey() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastRemoteComputerKey_;
    }
    std::vector<std::uint8_t> LastChallengeResponse() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastChallengeResponse_;
    }
    std::vector<std::string> Operations() const {
        std::vector<std::string> names;
        for (const auto& c : Calls()) names.push_back(c.operation);
        return names;
    }

    // Answers, set by the test before the calls.
    int readNvmStatus = 0;
    std::vector<std::uint8_t> readNvmData;
    int writeImageResult = 0;
    bool writeImageThrows = false;
    int authenticateResult = 0;
    bool powerCycleFails = false;
    bool saveApprovedDevicesFails = false;
    // Runs inside SendPropertiesChangeNotification (a peer answering, or a failing send).
    std::function<void(IP2PDevice&)> onPropertiesChangeNotification;
    // Runs inside SaveAcl (the bus driver's write; may throw).
    std::function<void(const AclDevice&)> onSaveAcl;
    // Runs inside SendMessageToFW with its arguments (may answer or throw); may be set while senders run.
    using SendHook = std::function<void(const std::vector<std::uint32_t>&, std::uint32_t, std::uint32_t)>;
    void OnSendMessageToFW(SendHook hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        onSendMessageToFW_ = std::move(hook);
    }

private:
    SendHook onSendMessageToFW_;
    // Locks for itself, so no caller may hold the mutex. The arguments are taken by value and
    // moved into the log, which keeps entries valid after the caller's objects are gone.
    void Record(std::string operation, UniqueID device = {}, std::vector<std::uint32_t> values = {}) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({std::move(operation), std::move(device), std::move(values)});
    }

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::uint8_t> lastKey_;
    std::vector<std::vector<std::uint32_t>> messages_;
    std::vector<std::uint8_t> lastChallengeResponse_;
    DeviceKey lastRemoteComputerKey_;
};
