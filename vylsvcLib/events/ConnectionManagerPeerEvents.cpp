// The connection manager's handlers of peer computers: a peer connecting and disconnecting on a
// port, the XDomain packets it sends, the firmware's answer to the approval of the link, and the
// properties-changed notification sent to every peer at pre-shutdown.
#include <exception>
#include <stdexcept>

#include "keys/AclDevice.h"
#include "topology/ConnectionManagerBase.h"
#include "keys/CryptUtl.h"
#include "keys/DeviceKey.h"
#include "driver/FirmwareMessages.h"
#include "topology/IApplicationNotifier.h"
#include "topology/IController.h"
#include "driver/IControllerCommandSender.h"
#include "topology/IP2PDevice.h"
#include "topology/IPort.h"
#include "core/MapUtils.h"
#include "topology/P2PDevice.h"
#include "topology/Port.h"
#include "statemachine/StateMachine.h"
#include "core/Trace.h"
#include "XDomainProperties/XDomainPackets.h"
#include "XDomainProperties/XDomainPropertiesManager.h"

namespace {

constexpr std::uint32_t kDisconnectPortPathsCommand = 0x10;

// The port of an XDomain packet's route: its link is dword 1 bits 0-5.
unsigned PacketPort(const XDomainPacket& packet) {
    return LinkToPort(packet.Bits(1, 0, 6));
}

std::vector<BYTE> PayloadBytes(const P2PMessages::_XDOMAIN_AUTHENTICATION& message) {
    const auto payload = message.Payload();
    return std::vector<BYTE>(payload.begin(), payload.end());
}

}  // namespace

// ---- the link --------------------------------------------------------------------------------

void ConnectionManagerBase::OnInterDomainConnect(const std::wstring& controllerId,
                                                 const _INTER_DOMAIN_CONNECTED_NOTIFICATION& message) {
    static constexpr const char* kFunction = "ConnectionManagerBase::OnInterDomainConnect";
    WppTraceEntryInfo("ConnectionManagerBase", kFunction, __LINE__, "Inter domain connected");
    const unsigned portNumber = message.Port();
    auto turn = TakeTopologyTurn();
    if (message.PathAlreadyBuilt()) {
        WppTraceEntryInfo(
            "ConnectionManagerBase", kFunction, __LINE__,
            "OnInterDomainConnect arrived with path that already built. sending disconnect command");
        SendDriverCommand(kDisconnectPortPathsCommand + portNumber, controllerId);
    }
    std::shared_ptr<IController> controller = FindController(controllerId);
    if (!controller) {
        WppTraceEntryError(
            "ConnectionManagerBase", kFunction, __LINE__,
            "Inter domain connected to a controller that doesn't exist in the controllers' map in the "
            "connection manager");
        throw std::runtime_error(
            "Inter domain connected to a controller that doesn't exist in the controllers' map in the "
            "connection "
            "manager");
    }
    const unsigned controllerLevel = controller->GetSecurityLevel();
    if (controllerLevel == 3) {
        WppTraceEntryInfo("ConnectionManagerBase", kFunction, __LINE__,
                          "P2P Device was connected to port %d, while SL3. No action will be taken",
                          static_cast<int>(portNumber));
        return;
    }
    if (!controller->HasPort(portNumber)) controller->AddPort(portNumber, std::make_shared<Port>());
    const unsigned peerLevel = controllerLevel == 1 ? 2 : controllerLevel;
    auto device = std::make_shared<P2PDevice>(controllerId, peerLevel, message, GetLocalHostName());
    controller->AddP2PDevice(portNumber, device);
    device->OnEventArrive(P2P_CONNECTED);
}

void ConnectionManagerBase::OnInterDomainDisconnected(
    const std::wstring& controllerId, const _INTER_DOMAIN_DISCONNECTED_NOTIFICATION& message) {
    static constexpr const char* kFunction = "ConnectionManagerBase::OnInterDomainDisconnected";
    WppTraceEntryInfo("ConnectionManagerBase", kFunction, __LINE__, "Inter domain disconnected");
    auto turn = TakeTopologyTurn();
    std::shared_ptr<IController> controller = FindController(controllerId);
    if (!controller) {
        WppTraceEntryWarning("ConnectionManagerBase", kFunction, __LINE__,
                             "Inter domain disconnection at a controller that doesn't exist");
        return;
    }
    const unsigned portNumber = message.Port();
    if (!controller->HasPort(portNumber)) {
        WppTraceEntryWarning("ConnectionManagerBase", kFunction, __LINE__,
                             "Inter domain disconnection at a port that doesn't exist");
        return;
    }
    controller->GetPortAt(portNumber)->RemoveP2PDevice();
    notifier_->SendTopologyChangeEvent(controllerId, PortBit(portNumber));
}

void ConnectionManagerBase::OnApproveInterDomainConnectionResponse(
    const std::wstring& controllerId, const _APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE& message) {
    static constexpr const char* kFunction = "ConnectionManagerBase::OnApproveInterDomainConnectionResponse";
    try {
        WppTraceEntryInfo("ConnectionManagerBase", kFunction, __LINE__,
                          "Approve inter domain connection response!");
        if (message.Error()) {
            WppTraceEntryError("ConnectionManagerBase", kFunction, __LINE__,
                               "Response returned with an error flag");
            return;
        }
        GetP2PDevice(controllerId, message.Port())->OnEventArrive(TUNNELED);
    } catch (const std::exception& e) {
        WppTraceEntryError("ConnectionManagerBase", kFunction, __LINE__, "Exception: %s", e.what());
    } catch (...) {
        WppTraceEntryError("ConnectionManagerBase", kFunction, __LINE__, "Unknown error");
    }
}

// ---- property directories --------------------------------------------------------------------

void ConnectionManagerBase::OnPropertiesChangeNotification(
    const std::wstring& controllerId, const _XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION& message) {
    static constexpr const char* kFunction = "ConnectionManagerBase::OnPropertiesChangeNotification";
    try {
        std::shared_ptr<IP2PDevice> peer = GetP2PDevice(controllerId, PacketPort(message));
        std::vector<std::uint32_t> response = BuildPropertiesChangedResponse(*peer);
        SetXDomainSequenceNumber(response, message.SequenceNumber());
        WppTraceEntryInfo("ConnectionManagerBase", kFunction, __LINE__, "Got a properties change request");
        commandSender_->SendMessageToFW(response, XDomainPackets::kChangedResponseBytes,
                                        PDF_INTER_DOMAIN_RESPONSE);
        peer->OnEventArrive(P2P_PROP_CHANGED);
    } catch (const std::exception& e) {
        WppTraceEntryError("ConnectionManagerBase", kFunction, __LINE__,
                           "Error on handeling properties change notification: %s", e.what());
    } catch (...) {
        WppTraceEntryError("ConnectionManagerBase", kFunction, __LINE__,
                           "OnPropertiesChangeNotification: Unknown error");
    }
}

void ConnectionManagerBase::OnPropertiesReadRequest(const std::wstring& controllerId,
                                                    const _XDOMAIN_PROPERTIES_READ_REQUEST& message) {
    static constexpr const char* kFunction = "ConnectionManagerBase::OnPropertiesReadRequest";
    try {
        WppTraceEntryInfo("ConnectionManagerBase", kFunction, __LINE__, "Got a properties read request");
        std::shared_ptr<IP2PDevice> peer = GetP2PDevice(controllerId, PacketPort(message));
        if (peer->GetState() == STATE_PEER_NOT_READY) peer->OnEventArrive(P2P_PROP_REQUEST);
        commandSender_->SendReadPropertiesResponse(*peer, message.Offset(),
                                                   static_cast<std::uint8_t>(message.SequenceNumber()));
    } catch (const std::exception& e) {
        WppTraceEntryError("ConnectionManagerBase", kFunction, __LINE__,
                           "Exception in OnPropertiesReadRequest: %s", e.what());
    } catch (...) {
        WppTraceEntryError("ConnectionManagerBase", kFunction, __LINE__,
                           "Unknown exception in OnPropertiesReadRequest");
    }
}

void ConnectionManagerBase::OnPropertiesReadResponse(const std::wstring& controllerId,
                                                     const _XDOMAIN_PROPERTIES_READ_RESPONSE& message) {
    static constexpr const char* kFunction = "ConnectionManagerBase::OnPropertiesReadResponse";
    WppTraceEntryInfo("ConnectionManagerBase", kFunction, __LINE__, "Got a properties response");
    try {
        std::shared_ptr<IP2PDevice> peer = GetP2PDevice(controllerId, PacketPort(message));
        if (UniqueID(message.SourceId()) != peer->GetUniqueID()) {
            WppTraceEntryInfo("ConnectionManagerBase", kFunction, __LINE__,
                              "Ignoring message, message is address to other uuid");
            return;
        }
        switch (peer->GetState()) {
            case STATE_READING_PROPERTIES:
                peer->GetPropertiesManager().HandleReceivedPacket(message);
                break;
            case STATE_PEER_NOT_READY:
                peer->OnEventArrive(P2P_PROP_RESPONSE);
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        WppTraceEntryError("ConnectionManagerBase", kFunction, __LINE__, "Exception: %s", e.what());
    } catch (...) {
        WppTraceEntryError("ConnectionManagerBase", kFunction, __LINE__,
                           "Unknown exception in OnPropertiesReadResponse");
    }
}

void ConnectionManagerBase::OnPropertiesChangeResponse(const std::wstring& controllerId,
                                                       const _XDOMAIN_PROPERTIES_CHANGED_RESPONSE& message) {
    GetP2PDevice(controllerId, PacketPort(message))->notifyPropertiesChangeResponse();
}

void ConnectionManagerBase::SendVeyralinkIpPropertiesChange() {
    static constexpr const char* kFunction = "ConnectionManagerBase::SendVeyralinkIpPropertiesChange";
    try {
        for (const auto& [id, controller] : GetControllers())
            for (const auto& [number, port] : controller->GetPorts())
                if (port->HasP2PDevice())
                    commandSender_->SendPropertiesChangeNotification(*port->getP2PDevice());
    } catch (const std::exception& e) {
        WppTraceEntryError("ConnectionManagerBase", kFunction, __LINE__,
                           "Failed sending properties change notification %s", e.what());
        throw;
    } catch (...) {
        WppTraceEntryError("ConnectionManagerBase", kFunction, __LINE__,
                           "Failed sending properties change notification");
        throw;
    }
}

// ---- authentication --------------------------------------------------------------------------

void ConnectionManagerBase::OnInterDomainAuthenticationRequest(
    const std::wstring& controllerId, const P2PMessages::_XDOMAIN_AUTHENTICATION& message) {
    static constexpr const char* kFunction = "ConnectionManagerBase::OnInterDomainAuthenticationRequest";
    std::shared_ptr<IP2PDevice> peer = GetP2PDevice(controllerId, PacketPort(message));
    switch (message.Kind()) {
        case XDomainPackets::kAuthenticationKey: {
            WppTraceEntryInfo("ConnectionManagerBase", kFunction, __LINE__,
                              "AddKeyRequest from inter domain");
            const auto payload = message.Payload();
            SecureBuffer raw(payload.begin(), payload.end());
            const DeviceKey key(raw);
            Wipe(raw);
            commandSender_->SaveRemoteComputerKey(peer->GetUniqueID(), key);
            message.WipePayload();
            return;
        }
        case XDomainPackets::kAuthenticationChallengeRequest: {
            WppTraceEntryInfo("ConnectionManagerBase", kFunction, __LINE__,
                              "ChallengeRequest from inter domain");
            std::vector<BYTE> response;
            try {
                response = CryptUtl::CalculateChallengeResponse(
                    GetRemoteComputerKey(peer->GetUniqueID()).GetProtectedKey(), PayloadBytes(message),
                    kChallengeResponseBytes);
            } catch (const std::exception& e) {
                WppTraceEntryInfo("ConnectionManagerBase", kFunction, __LINE__,
                                  "Exception: %s. Sending empty challenge response", e.what());
                response.assign(kChallengeResponseBytes, 0);
            }
            commandSender_->SendChallengeResponseToInterDomain(*peer, response);
            return;
        }
        default:
            return;
    }
}

void ConnectionManagerBase::OnInterDomainAuthenticationResponse(
    const std::wstring& controllerId, const P2PMessages::_XDOMAIN_AUTHENTICATION& message) {
    static constexpr const char* kFunction = "ConnectionManagerBase::OnInterDomainAuthenticationResponse";
    if (message.Kind() != XDomainPackets::kAuthenticationChallengeResponse) return;
    WppTraceEntryInfo("ConnectionManagerBase", kFunction, __LINE__,
                      "Challenge response received from inter domain");
    std::shared_ptr<IP2PDevice> peer = GetP2PDevice(controllerId, PacketPort(message));
    // A peer whose record went meanwhile (removed by the user) has no key to match: the user is
    // asked again.
    std::shared_ptr<AclDevice> record = GetAclEntry(peer->GetUniqueID());
    if (!record) {
        WppTraceEntryError("ConnectionManagerBase", kFunction, __LINE__,
                           "Challenge response from a peer that is not in the ACL");
        peer->OnEventArrive(INVALID_KEY);
        return;
    }
    const bool valid = CryptUtl::ValidateChallengeResponse(record->GetKey().GetProtectedKey(),
                                                           peer->GetChallenge(), PayloadBytes(message));
    peer->OnEventArrive(valid ? VALID_KEY : INVALID_KEY);
}
