#include "topology/P2PDevice.h"

#include "keys/AclDevice.h"
#include "topology/ConnectionManagerFactory.h"
#include "keys/DeviceKey.h"
#include "driver/FirmwareMessages.h"
#include "topology/IConnectionManager.h"
#include "driver/IControllerCommandSender.h"
#include "statemachine/StateMachine.h"
#include "core/DetachedThreads.h"
#include "core/Trace.h"
#include "platform/machine.h"

P2PDevice::P2PDevice(const std::wstring& controllerId, unsigned securityLevel,
                     const _INTER_DOMAIN_CONNECTED_NOTIFICATION& message, const std::string& localHostName)
    : DeviceBase(controllerId, securityLevel, UniqueID(message.UniqueId()), message.Port(), message.Depth()),
      route_(message.Route()),
      remoteUniqueId_(message.UniqueId()),
      localUniqueId_(message.LocalUniqueId()),
      peerPort_(static_cast<std::uint8_t>(message.PeerPort())) {
    propertiesManager_ = std::make_unique<XDomainProperties::XDomainPropertiesManager>(
        controllerId, [this] { OnPropertiesRead(); }, [this] { PassEvent(P2P_VEYRALINK_IP_NOT_SUPPORTED); },
        [this] { PassEvent(P2P_PEER_NOT_READY); });
    XDomainProperties::Properties::SetText(localProperties_.GetEntryForUpdate("deviceid"), localHostName);
}

P2PDevice::~P2PDevice() {
    if (propertiesManager_) propertiesManager_->CancelRequest();
}

void P2PDevice::PassEvent(int event) {
    std::shared_ptr<IP2PDevice> self = weak_from_this().lock();
    if (!self) return;  // being destroyed
    self->OnEventArrive(event);
}

void P2PDevice::OnPropertiesRead() {
    if (GetSecurityLevel() == 0) {
        PassEvent(P2P_VEYRALINK_IP_SUPPORTED);
        return;
    }
    const std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    if (!manager->IsInACL(GetUniqueID())) {
        PassEvent(P2P_NOT_IN_ACL);
        return;
    }
    // Only a record without a key lets a peer in unchallenged: one that holds a key was made for a
    // peer that proved it, whatever the directory of this one claims.
    const std::shared_ptr<AclDevice> record = manager->GetAclEntry(GetUniqueID());
    const bool keyless = record && record->GetKey().empty();
    PassEvent(GetPeerOS() && keyless ? P2P_IN_ACL_PEEROS : P2P_IN_ACL_PC);
}

void P2PDevice::OnEventArrive(int event) {
    StateMachine::OnPeerEvent(*this, weak_from_this(), event);
}

void P2PDevice::Apprrove() {
    std::uint64_t seen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen = answers_;
    }
    // The service's stop ends the wait at once.
    DetachedThreads::CancelScope cancel([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        answered_.notify_all();
    });
    const std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    IControllerCommandSender* sender = manager->GetCommandSender();
    const auto wait = platform::CurrentMachine().clock().RealDuration(kApproveWait);
    bool answered = false;
    for (unsigned attempt = 0; attempt < kApproveAttempts && !DetachedThreads::WaitsCancelled(); ++attempt) {
        WppTraceEntryInfo("P2PDevice", "P2PDevice::Apprrove", __LINE__,
                          "Sending properties changed notification to other peer. Attempt %u", attempt);
        sender->SendPropertiesChangeNotification(*this);
        WppTraceEntryInfo("P2PDevice", "P2PDevice::Apprrove", __LINE__,
                          "Waiting for a response from other peer...");
        std::unique_lock<std::mutex> lock(mutex_);
        answered_.wait_for(lock, wait,
                           [this, seen] { return answers_ != seen || DetachedThreads::WaitsCancelled(); });
        if (answers_ != seen) {
            lock.unlock();
            WppTraceEntryInfo("P2PDevice", "P2PDevice::Apprrove", __LINE__,
                              "Got a response from other peer...");
            answered = true;
            break;
        }
    }
    if (!answered && DetachedThreads::WaitsCancelled()) {
        WppTraceEntryWarning("P2PDevice", "P2PDevice::Apprrove", __LINE__,
                             "The service is stopping: the link is not approved");
        return;
    }
    if (!answered)
        WppTraceEntryWarning("P2PDevice", "P2PDevice::Apprrove", __LINE__,
                             "Didn't get response from other peer for the properties changed notification");
    sender->SendVylWmiApproveP2P(*this);
}

void P2PDevice::notifyPropertiesChangeResponse() {
    WppTraceEntryInfo("P2PDevice", "P2PDevice::notifyPropertiesChangeResponse", __LINE__,
                      "Got response for properties changed notification from other peer");
    std::lock_guard<std::mutex> lock(mutex_);
    ++answers_;
    answered_.notify_all();
}

void P2PDevice::SendChallenge() {
    ConnectionManagerFactory::GetInstance()->GetCommandSender()->SendChallengeRequestToInterDomain(*this);
}

void P2PDevice::SendKey() {
    // A peer that cannot answer a challenge gets no key (its record holds none).
    if (GetPeerOS()) return;
    const std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    const DeviceKey key = manager->GetDeviceKey(GetUniqueID());
    manager->GetCommandSender()->SendKeyToInterDomain(*this, key);
}

std::shared_ptr<AclDevice> P2PDevice::CreateAclDevice() {
    // A peer that cannot answer a challenge is never sent a key, so its record stores none.
    if (GetPeerOS())
        return std::make_shared<AclDevice>(GetUniqueID(), std::wstring(), std::wstring(), GetComputerName(),
                                           GetSecurityLevel(), DeviceKey());
    return AclDevice::ForApproval(GetUniqueID(), std::wstring(), std::wstring(), GetComputerName(),
                                  GetSecurityLevel());
}

void P2PDevice::SetLocalProperties(const XDomainProperties::Properties& properties) {
    localProperties_ = properties;
}

std::wstring P2PDevice::GetComputerName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return computerName_;
}

void P2PDevice::SetComputerName(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    computerName_ = name;
}
