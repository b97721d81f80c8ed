#include "topology/P2PDevice.h"

#include "keys/AclDevice.h"
#include "topology/ConnectionManagerFactory.h"
#include "keys/DeviceKey.h"
#include "driver/FirmwareMessages.h"
#include "topology/IConnectionManager.h"
#include "driver/IControllerCommandSender.h"
#include "statemachine/StateMachine.h"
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
    if (ConnectionManagerFactory::GetInstance()->IsInACL(GetUniqueID()))
        PassEvent(GetPeerOS() ? P2P_IN_ACL_PEEROS : P2P_IN_ACL_PC);
    else
        PassEvent(P2P_NOT_IN_ACL);
}

void P2PDevice::OnEventArrive(int event) {
    StateMachine::OnPeerEvent(*this, weak_from_this(), event);
}

void P2PDevice::Apprrove() {
    std::future<int> answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = propertiesChanged_.get_future();
    }
    const std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    IControllerCommandSender* sender = manager->GetCommandSender();
    const auto wait = platform::CurrentMachine().clock().RealDuration(kApproveWait);
    bool answered = false;
    for (unsigned attempt = 0; attempt < kApproveAttempts; ++attempt) {
        WppTraceEntryInfo("P2PDevice", "P2PDevice::Apprrove", __LINE__,
                          "Sending properties changed notification to other peer. Attempt %u", attempt);
        sender->SendPropertiesChangeNotification(*this);
        WppTraceEntryInfo("P2PDevice", "P2PDevice::Apprrove", __LINE__,
                          "Waiting for a response from other peer...");
        if (answer.wait_for(wait) == std::future_status::ready) {
            WppTraceEntryInfo("P2PDevice", "P2PDevice::Apprrove", __LINE__,
                              "Got a response from other peer...");
            answered = true;
            break;
        }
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
    propertiesChanged_.set_value(1);
    propertiesChanged_ = std::promise<int>();
}

void P2PDevice::SendChallenge() {
    ConnectionManagerFactory::GetInstance()->GetCommandSender()->SendChallengeRequestToInterDomain(*this);
}

void P2PDevice::SendKey() {
    const std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    const DeviceKey key = manager->GetDeviceKey(GetUniqueID());
    manager->GetCommandSender()->SendKeyToInterDomain(*this, key);
}

std::shared_ptr<AclDevice> P2PDevice::CreateAclDevice() {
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
