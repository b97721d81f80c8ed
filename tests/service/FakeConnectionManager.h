// A connection manager for the service host's tests: the real base (flags, stop callback, command
// sender and notifier ownership) with the operations the host calls recorded in a journal that
// outlives the instance, and hooks to make them fail or act.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vylsvcLib/fakes/BaseConnectionManager.h"
#include "topology/IApplicationNotifier.h"
#include "driver/IControllerCommandSender.h"
#include "platform/sync.h"

#if __has_include("DeviceKey.h")
#include "keys/DeviceKey.h"
#else
class DeviceKey {};  // the key holder is not built yet; nothing here makes one
#endif

// The fixture, the notifier, the sender and the manager share one journal through shared_ptr, so a
// test can still read the calls after the manager is destroyed. The mutex covers only the list of
// calls; the hooks are plain members, read without a lock by the service's threads.
struct HostJournal {
    struct Call {
        std::string operation;
        std::thread::id thread;
        ULONGLONG tick;  // machine milliseconds
    };

    // Thread and tick are taken while the lock is held, so the order of the entries is also their
    // time order. The tests use the thread to tell who made a call and the tick to measure the
    // pause between retries.
    void Record(std::string operation) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({std::move(operation), std::this_thread::get_id(), GetTickCount64()});
    }
    // Returns a copy, so the caller can walk through the calls without the lock while the service
    // goes on recording.
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    // Works on the copy from Calls, which takes the lock itself. The mutex is not recursive, so
    // neither this method nor Count may be called with it held.
    std::vector<std::string> Operations() {
        std::vector<std::string> out;
        for (const auto& c : Calls()) out.push_back(c.operation);
        return out;
    }
    // Each comparison adds 0 or 1. The result is a snapshot, and a call recorded meanwhile on
    // another thread may already make it too low.
    int Count(const std::string& operation) {
        int n = 0;
        for (const auto& c : Calls()) n += c.operation == operation;
        return n;
    }

    // Hooks, set before the service starts. Each runs inside the operation of the same name.
    std::function<void()> onLoadRegistryData;
    // A hook runs on the thread that called the operation and may throw; the exception then
    // reaches the service as a failure of that operation. An unset hook is skipped.
    std::function<void()> onInitalizeDriver;
    std::function<void()> onInitializeServiceProvider;
    std::function<void()> onSendControllersDownEvent;
    std::function<void()> onSendVeyralinkIpPropertiesChange;
    // Answers IsDriverRegistrationReady from the number of InitalizeDriver calls so far.
    std::function<bool(int initalizeDriverCalls)> registrationReady = [](int) { return true; };

    std::mutex mutex;
    std::vector<Call> calls;
};

// Records the events the host sends and fails loudly on the reserved operations: a test that
// reaches one of those gets a logic_error instead of a silent success.
class JournalNotifier : public IApplicationNotifier {
public:
    explicit JournalNotifier(std::shared_ptr<HostJournal> journal) : journal_(std::move(journal)) {}
    void Reserved1() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved2() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved3() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved4() override { throw std::logic_error("The method or operation is not implemented."); }
    void Reserved5() override { throw std::logic_error("The method or operation is not implemented."); }
    void SendTopologyChangeEvent(const std::wstring&, std::uint32_t) override {
        journal_->Record("SendTopologyChangeEvent");
    }
    void SendInstableTopologyEvent(std::uint32_t) override { journal_->Record("SendInstableTopologyEvent"); }
    void SendControllersDownEvent() override {
        // Recorded before the hook runs, so an event whose hook throws still counts as one that
        // was attempted. The clean-up failure case relies on this and expects a count of 1.
        journal_->Record("SendControllersDownEvent");
        if (journal_->onSendControllersDownEvent) journal_->onSendControllersDownEvent();
    }

private:
    std::shared_ptr<HostJournal> journal_;
};

// Stands in for the driver side. Only the registration query gives an answer; the other operations
// do nothing or throw through Unused, so an unexpected driver command surfaces as an exception in
// the calling code.
class JournalCommandSender : public IControllerCommandSender {
public:
    explicit JournalCommandSender(std::shared_ptr<HostJournal> journal) : journal_(std::move(journal)) {}
    void Init(const std::wstring&) override { Unused(); }
    void RegisterForDriverEvents() override { Unused(); }
    void EmptyOperation() override {}
    // The query itself is recorded, which is how the control table sees that a device arrival
    // reached the driver check.
    bool IsDriverRegistrationReady() override {
        journal_->Record("IsDriverRegistrationReady");
        // The answer depends on how many InitalizeDriver calls the journal holds, including the
        // one made by the worker at start-up. Unlike the hooks, registrationReady is called
        // without a check for empty, so a test may replace it but must not clear it; an empty
        // function would throw bad_function_call.
        return journal_->registrationReady(journal_->Count("InitalizeDriver"));
    }
    void QueryInformation(std::wstring&, std::wstring&, std::uint8_t&, std::uint32_t&) override { Unused(); }
    // The reserved operations of the sender are accepted and leave no entry in the journal,
    // whereas those of the notifier throw.
    void Reserved1(std::uint32_t, std::uint32_t) override {}
    void Reserved2(std::uint32_t, std::uint32_t) override {}
    void Reserved3(std::uint32_t, std::uint32_t) override {}
    void Reserved4(std::uint32_t, std::uint32_t) override {}
    void Reserved5(std::uint32_t, std::uint32_t) override {}
    void Reserved6(std::uint32_t, std::uint32_t) override {}
    void SendAddDeviceAndKeyCommand(IEPDevice&, const DeviceKey&) override { Unused(); }
    void SendApprovePCIConnection(IEPDevice&) override { Unused(); }
    void SendChallengePCIConnection(IEPDevice&) override { Unused(); }
    void SendVylWmiApproveP2P(IP2PDevice&) override { Unused(); }
    void SendPowerCycleCommand(std::uint32_t) override { Unused(); }
    void SendMessageToFW(const std::vector<std::uint32_t>&, std::uint32_t, std::uint32_t) override {
        Unused();
    }
    void SaveApprovedDevices() override { Unused(); }
    bool SendDriverCommand(std::uint32_t) override { Unused(); }
    void SaveRemoteComputerKey(const UniqueID&, const DeviceKey&) override { Unused(); }
    void SaveAcl(const AclDevice&) override { Unused(); }
    std::vector<std::uint8_t> BuildReadPropertiesResponse(IP2PDevice&, std::uint32_t, std::uint8_t) override {
        Unused();
    }
    void SendReadPropertiesResponse(IP2PDevice&, std::uint32_t, std::uint8_t) override { Unused(); }
    void SendKeyToInterDomain(IP2PDevice&, const DeviceKey&) override { Unused(); }
    void SendChallengeRequestToInterDomain(IP2PDevice&) override { Unused(); }
    void SendChallengeResponseToInterDomain(IP2PDevice&, const std::vector<std::uint8_t>&) override {
        Unused();
    }
    void SendPropertiesChangeNotification(IP2PDevice&) override { Unused(); }
    int ReadNVM(const std::wstring&, std::vector<std::uint8_t>&, std::uint32_t, std::uint32_t) override {
        Unused();
    }
    int WriteNVMBlock(const std::wstring&, const std::vector<std::uint32_t>&, std::uint32_t, bool,
                      std::uint32_t) override {
        Unused();
    }
    int WriteNVMImage(const std::wstring&, std::uint32_t, const std::vector<std::uint8_t>&) override {
        Unused();
    }
    int AuthenticateNVM(const std::wstring&) override { Unused(); }

private:
    // The noreturn attribute lets the overrides that return a value end with this call and need no
    // return statement.
    [[noreturn]] static void Unused() { throw std::logic_error("not used by the service host"); }
    std::shared_ptr<HostJournal> journal_;
};

// Replaces the operations the host calls with journal entries, while the base class keeps its
// flags, the stop callback and the ownership of notifier and sender. Driver events, ACL access and
// key handling throw, because the host is not expected to reach them.
class FakeConnectionManager : public BaseConnectionManager {
public:
    // Notifier and sender go to the base, which owns them. The journal is passed separately
    // because the base knows nothing of it, and it is normally the same one that the other two
    // write to.
    FakeConnectionManager(std::shared_ptr<IApplicationNotifier> notifier,
                          std::shared_ptr<IControllerCommandSender> sender,
                          std::shared_ptr<HostJournal> journal)
        : BaseConnectionManager(std::move(notifier), std::move(sender)), journal_(std::move(journal)) {}

    // The stop routine the host handed over, as the driver-event handling would call it.
    std::function<void()> StopCallback() { return GetStopServiceCallback(); }

    // The call is passed on after recording. If it were only recorded, the base would hold no
    // routine and StopCallback could not give the tests the one the host supplied.
    void SetStopServiceCallback(std::function<void()> callback) override {
        journal_->Record("SetStopServiceCallback");
        ConnectionManagerBase::SetStopServiceCallback(std::move(callback));
    }
    void InitACL() override { journal_->Record("InitACL"); }
    // The hook is read from the journal at each call, so one assigned after this object was built
    // still takes effect.
    void LoadRegistryData() override { Step("LoadRegistryData", journal_->onLoadRegistryData); }
    void InitalizeDriver() override { Step("InitalizeDriver", journal_->onInitalizeDriver); }
    void InitializeServiceProvider() override {
        Step("InitializeServiceProvider", journal_->onInitializeServiceProvider);
    }
    // The power operations have no hooks; the tests look only at their order, their count and the
    // thread they ran on.
    void OnEnterToSx() override { journal_->Record("OnEnterToSx"); }
    void OnExitFromSx() override { journal_->Record("OnExitFromSx"); }
    void SendVeyralinkIpPropertiesChange() override {
        Step("SendVeyralinkIpPropertiesChange", journal_->onSendVeyralinkIpPropertiesChange);
    }

    // From here on the overrides exist to make the class concrete. They record nothing, so a stray
    // call shows as the thrown logic_error and not as a journal entry.
    void OnDeviceConnect(const std::wstring&, const _DEVICE_CONNECTED_NOTIFICATION&) override { Unused(); }
    void OnDeviceDisconnected(const std::wstring&, const _DEVICE_DISCONNECTED_NOTIFICATION&) override {
        Unused();
    }
    void OnControllerDown(const std::wstring&) override { Unused(); }
    void OnDriverReadyResponse(const std::wstring&, const _DRIVER_READY_RESPONSE&) override { Unused(); }
    void OnApprovePCIconnectionResponse(const std::wstring&,
                                        const _APPROVE_PCI_CONNECTION_RESPONSE&) override {
        Unused();
    }
    void OnPCIConnectionChallengeResponse(const std::wstring&,
                                          const _CHALLENGE_PCI_CONNECTION_RESPONSE&) override {
        Unused();
    }
    void OnAddDeviceAndKeyResponse(const std::wstring&, const _ADD_DEVICE_AND_KEY_RESPONSE&) override {
        Unused();
    }
    std::string GetLocalHostName() override { Unused(); }
    void SendDriverCommand(unsigned, std::wstring) override { Unused(); }
    bool IsInACL(const UniqueID&) override { Unused(); }
    bool IsDeviceInACL(std::shared_ptr<IDevice>) override { Unused(); }
    DeviceKey GetDeviceKey(const UniqueID&) override { Unused(); }
    AclMap GetACL() override { Unused(); }
    std::shared_ptr<AclDevice> GetAclEntry(const UniqueID&) override { Unused(); }
    void AddDeviceToACL(std::shared_ptr<IDevice>) override { Unused(); }
    bool RemoveDeviceFromACL(const UniqueID&) override { Unused(); }
    void RemoveFromACL(std::shared_ptr<IDevice>) override { Unused(); }
    void QueryDriverInformation() override { Unused(); }
    void SetAclEntry(std::shared_ptr<AclDevice>) override { Unused(); }
    DeviceKey GetRemoteComputerKey(const UniqueID&) override { Unused(); }

private:
    // Recording comes first so that an operation whose hook throws, or stops the service, still
    // appears in the journal and in its proper place. The exception is not caught here and goes on
    // to the caller.
    void Step(const char* name, const std::function<void()>& hook) {
        journal_->Record(name);
        if (hook) hook();
    }
    // As in the command sender, noreturn allows overrides with a result type, such as
    // GetDeviceKey, to have no return statement.
    [[noreturn]] static void Unused() { throw std::logic_error("not used by the service host"); }
    std::shared_ptr<HostJournal> journal_;
};
