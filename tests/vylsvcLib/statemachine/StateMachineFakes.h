// Fakes for the state-machine tests: one ordered call log shared by the connection manager (ACL
// and rejection list), the command sender, the notifier and a recording endpoint device, and a
// fixture that builds a controller with real ports and devices around them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "topology/ConnectionManagerFactory.h"
#include "topology/Controller.h"
#include "topology/DeviceBase.h"
#include "topology/EPDevice.h"
#include "topology/IEPDevice.h"
#include "topology/IP2PDevice.h"
#include "topology/Port.h"
#include "statemachine/StateMachine.h"
#include "common/trace_recorder.h"
#include "fakes/MessageBuilders.h"
#include "fakes/TestConnectionManager.h"
#include "platform/testing.h"

namespace smtest {

// The fakes below hold shared_ptr copies of one CallLog, so entries from the ACL, the sender, the
// notifier and the devices land in a single list in the order the calls were made. Tests can
// therefore check order across objects, not just within one of them.
class CallLog {
public:
    void Add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy made under the lock, so the caller can compare it while other threads
        // keep adding entries.
        return calls_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    // Mutable because Calls() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Converts each wide character to one char on its own, with no encoding step, so the text has to
// be plain ASCII: L"C" gives "C".
inline std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

// Logs "Topology <controller> <bitmap>"; `onTopology` runs first (it may throw to fail the call).
class LoggingNotifier : public RecordingNotifier {
public:
    explicit LoggingNotifier(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void SendTopologyChangeEvent(const std::wstring& controllerId, std::uint32_t portsBitmap) override {
        // If the hook throws, the call leaves neither a log entry nor a record in the base class.
        if (onTopology) onTopology();
        log_->Add("Topology " + Narrow(controllerId) + " " + std::to_string(portsBitmap));
        RecordingNotifier::SendTopologyChangeEvent(controllerId, portsBitmap);
    }
    std::function<void()> onTopology;

private:
    std::shared_ptr<CallLog> log_;
};

// Logs the endpoint commands with the device's depth; `onApprove` runs first (it may throw).
class LoggingSender : public RecordingCommandSender {
public:
    explicit LoggingSender(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void SendApprovePCIConnection(IEPDevice& device) override {
        if (onApprove) onApprove(device);
        // Logged after the hook but before the base class call, so a throwing onApprove leaves no
        // "Approve" entry. SendChallengePCIConnection has no such hook.
        log_->Add("Approve depth " + std::to_string(device.GetPositionInChain()));
        RecordingCommandSender::SendApprovePCIConnection(device);
    }
    void SendChallengePCIConnection(IEPDevice& device) override {
        log_->Add("Challenge depth " + std::to_string(device.GetPositionInChain()));
        RecordingCommandSender::SendChallengePCIConnection(device);
    }
    std::function<void(IEPDevice&)> onApprove;

private:
    std::shared_ptr<CallLog> log_;
};

// The connection manager with a small in-memory ACL; the rejection list is the real one.
class ActionsConnectionManager : public TestConnectionManager {
public:
    // The base class is initialized before log_, so both fakes copy the pointer first and only
    // then is it moved into the member. Moving it any earlier would hand a fake a null log.
    explicit ActionsConnectionManager(std::shared_ptr<CallLog> log)
        : TestConnectionManager(std::make_shared<LoggingNotifier>(log), std::make_shared<LoggingSender>(log)),
          log_(std::move(log)) {}

    // The unchecked downcast holds because the constructor passes a LoggingNotifier to the base;
    // putting another notifier type there would make it undefined behaviour. Sender() rests on the
    // same rule.
    LoggingNotifier& Notifier() { return static_cast<LoggingNotifier&>(*notifier); }
    LoggingSender& Sender() { return static_cast<LoggingSender&>(*sender); }

    bool IsInACL(const UniqueID& id) override {
        std::lock_guard<std::mutex> lock(aclMutex_);
        return acl_.count(id) != 0;
    }
    // Takes no lock of its own: IsInACL locks aclMutex_, and a std::mutex must not be locked twice
    // by one thread.
    bool IsDeviceInACL(std::shared_ptr<IDevice> device) override { return IsInACL(device->GetUniqueID()); }
    void AddDeviceToACL(std::shared_ptr<IDevice> device) override {
        // Logs the call, not the change: adding an id that is already in the set still produces an
        // entry. RemoveFromACL likewise logs when there is nothing to erase.
        log_->Add("AddDeviceToACL");
        std::lock_guard<std::mutex> lock(aclMutex_);
        acl_.insert(device->GetUniqueID());
    }
    void RemoveFromACL(std::shared_ptr<IDevice> device) override {
        log_->Add("RemoveFromACL");
        std::lock_guard<std::mutex> lock(aclMutex_);
        acl_.erase(device->GetUniqueID());
    }
    void AddToRejectionList(const UniqueID& id) override {
        log_->Add("AddToRejectionList");
        TestConnectionManager::AddToRejectionList(id);
    }
    void RemoveFromRejectionList(const UniqueID& id) override {
        log_->Add("RemoveFromRejectionList");
        TestConnectionManager::RemoveFromRejectionList(id);
    }
    // Changes the set without logging, as ClearACL does, so a test can prepare the ACL and still
    // compare the whole log with the calls it expects.
    void PutInACL(const UniqueID& id) {
        std::lock_guard<std::mutex> lock(aclMutex_);
        acl_.insert(id);
    }
    void ClearACL() {
        std::lock_guard<std::mutex> lock(aclMutex_);
        acl_.clear();
    }

private:
    std::shared_ptr<CallLog> log_;
    std::mutex aclMutex_;
    std::set<UniqueID> acl_;
};

// An endpoint device whose own operations are logged instead of sent.
class RecordingEPDevice : public DeviceBase,
                          public IEPDevice,
                          public std::enable_shared_from_this<IEPDevice> {
public:
    // The parameters come as depth, then port, while DeviceBase takes port, then depth. Both are
    // unsigned, so the compiler would not notice a swap.
    RecordingEPDevice(std::shared_ptr<CallLog> log, const UniqueID& id, unsigned depth, unsigned port,
                      const std::wstring& controllerId, unsigned level)
        : DeviceBase(controllerId, level, id, port, depth), log_(std::move(log)) {}

    void Apprrove() override { log_->Add("Apprrove"); }
    void SendChallenge() override { log_->Add("SendChallenge"); }
    void SendKey() override { log_->Add("SendKey"); }
    // Only logs the event; no transition runs here, unlike in RecordingPeer.
    void OnEventArrive(int event) override { log_->Add("OnEventArrive " + EventToString(event)); }
    void SetUserNotified(std::uint8_t bits) override {
        // to_string promotes the byte to int, so a value of 1 is logged as "1" and not as a raw
        // character.
        log_->Add("SetUserNotified " + std::to_string(bits));
        DeviceBase::SetUserNotified(bits);
    }
    unsigned GetPositionInChain() const override { return GetDepth(); }
    std::shared_ptr<AclDevice> CreateAclDevice() override { return nullptr; }

    bool GetFlagBit8() const override { return true; }
    bool GetFlagBit14() const override { return false; }
    unsigned GetSecurityCapability() const override { return 2; }
    std::uint8_t GetByte21() const override { return 0; }
    std::uint8_t GetByte20() const override { return 0; }
    unsigned GetDevicePower() const override { return 0; }
    const std::wstring& GetModelName() const override { return name_; }
    const std::wstring& GetVendorName() const override { return name_; }
    bool IsSwRejected() const override { return GetState() == STATE_SW_REJECTED; }
    std::shared_ptr<IEPDevice> GetPreviousDevice() override {
        // Logged before the null check, so an attempt that ends in the exception still shows up in
        // the log.
        log_->Add("GetPreviousDevice");
        if (!previous) throw std::runtime_error("no previous device");
        return previous;
    }
    bool IsSecurityLevelSupported(unsigned) const override { return true; }
    // Leaves the state of `previous` untouched; a test sees this call only through the log.
    void MarkPreviousRejected() override { log_->Add("MarkPreviousRejected"); }

    // Null until a test links the chain by hand; AddRecordingDevice does not set it.
    std::shared_ptr<IEPDevice> previous;

private:
    std::shared_ptr<CallLog> log_;
    // A member because the name getters return a reference, which has to stay valid as long as the
    // device does.
    const std::wstring name_ = L"Recording";
};

// A peer computer running the real peer state machine; its own operations are logged.
class RecordingPeer : public DeviceBase, public IP2PDevice, public std::enable_shared_from_this<IP2PDevice> {
public:
    RecordingPeer(std::shared_ptr<CallLog> log, const UniqueID& id, unsigned port,
                  const std::wstring& controllerId, unsigned level)
        : DeviceBase(controllerId, level, id, port, 1), log_(std::move(log)) {}

    void Apprrove() override { log_->Add("Apprrove"); }
    void SendChallenge() override { log_->Add("SendChallenge"); }
    void SendKey() override { log_->Add("SendKey"); }
    // weak_from_this() is empty unless a shared_ptr owns the peer, so create it with make_shared
    // and not on the stack.
    void OnEventArrive(int event) override { StateMachine::OnPeerEvent(*this, weak_from_this(), event); }
    void SetUserNotified(std::uint8_t bits) override {
        log_->Add("SetUserNotified " + std::to_string(bits));
        DeviceBase::SetUserNotified(bits);
    }
    unsigned GetPositionInChain() const override { return GetDepth() + 1; }
    std::shared_ptr<AclDevice> CreateAclDevice() override { return nullptr; }

    void SetLocalProperties(const XDomainProperties::Properties&) override { Unused(); }
    XDomainProperties::Properties& GetLocalProperties() override { Unused(); }
    std::uint64_t GetRoute() const override { return 0; }
    UniqueID GetLocalUniqueID() const override { return {}; }
    std::uint8_t GetPeerPort() const override { return 0; }
    XDomainProperties::XDomainPropertiesManager& GetPropertiesManager() override { Unused(); }
    bool GetPeerOS() const override { return peerOS; }
    void SetPeerOS(bool value) override { peerOS = value; }
    UniqueID GetRemoteUniqueID() const override { return GetUniqueID(); }
    std::wstring GetComputerName() const override { return L"Computer"; }
    void SetComputerName(const std::wstring&) override {}
    void notifyPropertiesChangeResponse() override {}

    std::atomic<bool> peerOS{false};

private:
    // Being noreturn lets the getters that return references end in this call without a return
    // statement. Any use of them surfaces as a logic_error.
    [[noreturn]] static void Unused() { throw std::logic_error("not used by the state-machine tests"); }
    std::shared_ptr<CallLog> log_;
};

// A fresh machine, the fake connection manager as the process-wide instance, and controller "C"
// with an empty port 2.
class StateMachineTest : public ::testing::Test {
protected:
    static constexpr unsigned kPort = 2;

    // The fake is installed before the controller and port are built, so a factory lookup made
    // from that point on is meant to find manager_ and not an instance from an earlier test.
    StateMachineTest() {
        platform::testing::FreshMachine();
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager_);
        controller_ = std::make_shared<Controller>(testmsg::DriverReady(3, 26, 1), L"C");
        controller_->AddPort(kPort, std::make_shared<Port>());
        manager_->StoreController(controller_);
    }
    ~StateMachineTest() override { ConnectionManagerFactory::Reset(); }

    std::shared_ptr<IPort> ThePort() { return controller_->GetPortAt(kPort); }

    // The first field carries the depth, so depth 1 gives 0xD1 and depth 2 gives 0xD2. AddDevice
    // fills in the same four values, which lets a test name a device by IdOf(depth).
    static UniqueID IdOf(unsigned depth) { return UniqueID{0xD0 + depth, 2, 3, 4}; }

    // A real endpoint device at `depth` of port 2, in `state`.
    std::shared_ptr<EPDevice> AddDevice(unsigned depth, int state, unsigned level = 1,
                                        const std::wstring& controllerId = L"C") {
        testmsg::DeviceConnected fields;
        fields.id = {0xD0 + depth, 2, 3, 4};
        // With kPort 2 this gives link 5.
        fields.link = 2 * kPort + 1;
        fields.depth = depth;
        auto device = std::make_shared<EPDevice>(controllerId, level, fields.Message(), false, false);
        // Puts the device straight into the wanted state, without an event or an action, and
        // before the port can hand it out.
        device->StoreState(state);
        // The device joins port 2 of controller_ even when a different controllerId was passed;
        // only the id it carries differs.
        ThePort()->AddEPDevice(depth, device);
        return device;
    }

    std::shared_ptr<RecordingEPDevice> AddRecordingDevice(unsigned depth, unsigned level) {
        // No state is stored here, so a test that needs a particular one has to store it itself.
        auto device = std::make_shared<RecordingEPDevice>(log_, IdOf(depth), depth, kPort, L"C", level);
        ThePort()->AddEPDevice(depth, device);
        return device;
    }

    // Must stay declared before manager_, whose initializer reads log_; members are initialized in
    // declaration order.
    std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
    std::shared_ptr<ActionsConnectionManager> manager_ = std::make_shared<ActionsConnectionManager>(log_);
    std::shared_ptr<Controller> controller_;
};

}  // namespace smtest
