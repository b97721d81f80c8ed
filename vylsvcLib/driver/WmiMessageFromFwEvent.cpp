#include "driver/WmiMessageFromFwEvent.h"

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "topology/ConnectionManagerFactory.h"
#include "core/DetachedThreads.h"
#include "driver/DriverCommandResponseLock.h"
#include "driver/FirmwareMessages.h"
#include "topology/IConnectionManager.h"
#include "topology/IP2PDevice.h"
#include "XDomainProperties/XDomainPropertiesManager.h"
#include "core/Trace.h"
#include "core/Utils.h"
#include "platform/strings.h"

namespace {

constexpr size_t kCodeBytes = 4;
// Up to and including the packet type (dword 7) and the checksum word.
constexpr size_t kXDomainTypeBytes = 36;

constexpr unsigned kDataRegister = 0x3F;
constexpr unsigned kMailboxCommandRegister = 0x4F;
constexpr unsigned kMailboxStatusRegister = 0x50;

void RequireLength(std::span<const BYTE> message, size_t minimum, const char* what) {
    if (message.size() < minimum)
        throw std::length_error(std::string(what) + ": message of " + std::to_string(message.size()) +
                                " bytes is too short");
}

bool FwUpdateInProgress(IConnectionManager& manager, const char* function) {
    if (!manager.IsFwUpdateInProgress()) return false;
    WppTraceEntryInfo("WmiMessageFromFwEvent", function, __LINE__, "FW in progress, ignoring message");
    return true;
}

bool KnownProtocol(std::span<const BYTE> message, const char* function) {
    for (size_t i = 0; i < XDOMAIN_PROTOCOL_UUID.size(); ++i) {
        if (firmware::ReadDword(message.data() + 4 * (3 + i)) != XDOMAIN_PROTOCOL_UUID[i]) {
            WppTraceEntryInfo("WmiMessageFromFwEvent", function, __LINE__,
                              "Request received with an unknown protocol");
            return false;
        }
    }
    return true;
}

// The peer on the port that the packet's route names (dword 1 bits 0-5 its link), or empty.
std::shared_ptr<IP2PDevice> RoutePeer(IConnectionManager& manager, const std::wstring& instanceName,
                                      const XDomainPacket& packet) {
    try {
        return manager.GetP2PDevice(instanceName, LinkToPort(packet.Bits(1, 0, 6)));
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Whether a packet that names its ends comes from the peer on its port and is for this computer.
// Packets from anyone else are logged and dropped.
// The identities are compared in the packet, in place.
bool FromPortPeer(IConnectionManager& manager, const std::wstring& instanceName, const XDomainPacket& packet,
                  bool namesDestination, const char* function) {
    std::shared_ptr<IP2PDevice> peer = RoutePeer(manager, instanceName, packet);
    if (!peer) {
        WppTraceEntryWarning("WmiMessageFromFwEvent", function, __LINE__,
                             "XDomain packet of type %u dropped: no peer on its port", packet.PacketType());
        return false;
    }
    if (!packet.IdAt(XDomainPacket::kSourceIdDword, peer->GetUniqueID())) {
        WppTraceEntryWarning("WmiMessageFromFwEvent", function, __LINE__,
                             "XDomain packet of type %u dropped: its source is not the peer of its port",
                             packet.PacketType());
        return false;
    }
    if (namesDestination && !packet.IdAt(XDomainPacket::kDestinationIdDword, peer->GetLocalUniqueID())) {
        WppTraceEntryWarning("WmiMessageFromFwEvent", function, __LINE__,
                             "XDomain packet of type %u dropped: it is not addressed to this computer",
                             packet.PacketType());
        return false;
    }
    return true;
}

// A peer's messages of one kind are handled on one thread at a time, with a few waiting behind it:
// a peer that floods the service gets the rest dropped.
constexpr std::size_t kQueuedPeerMessages = 4;

void StartPeerThread(const char* kind, const std::wstring& instanceName, const XDomainPacket& packet,
                     const char* function, std::function<void()> body) {
    const std::string lane = std::string(kind) + ":" + platform::WideToUtf8(instanceName) + ":" +
                             std::to_string(LinkToPort(packet.Bits(1, 0, 6)));
    if (!DetachedThreads::StartInLane(lane, kQueuedPeerMessages, std::move(body)))
        WppTraceEntryWarning("WmiMessageFromFwEvent", function, __LINE__,
                             "XDomain packet of type %u dropped: %zu of its kind already wait for the peer",
                             packet.PacketType(), kQueuedPeerMessages);
}

// The instance name of the object a thread handles, in a text the thread keeps, so a name
// costs no allocation once one as long was seen. A handler that delivers a nested object on the
// same thread gets a text of its own.
class NameBuffer {
public:
    NameBuffer() : shared_(!t_inUse) {
        if (shared_) t_inUse = true;
    }
    ~NameBuffer() {
        if (shared_) t_inUse = false;
    }
    NameBuffer(const NameBuffer&) = delete;
    NameBuffer& operator=(const NameBuffer&) = delete;

    const std::wstring& Assign(const wchar_t* text, std::size_t length) {
        std::wstring& target = shared_ ? t_text : own_;
        target.assign(text, length);
        return target;
    }

private:
    static thread_local std::wstring t_text;
    static thread_local bool t_inUse;
    bool shared_;
    std::wstring own_;
};
thread_local std::wstring NameBuffer::t_text;
thread_local bool NameBuffer::t_inUse = false;

template <class Body>
void RunGuarded(const char* function, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        WppTraceEntryError("WmiMessageFromFwEvent", function, __LINE__,
                           "exception occurred in WmiMessageFromFwEvent: \n %s", e.what());
    } catch (...) {
        WppTraceEntryError("WmiMessageFromFwEvent", function, __LINE__,
                           "Unknown exception occurred in WmiMessageFromFwEvent");
    }
}

}  // namespace

HRESULT WmiMessageFromFwEvent::Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) {
    static constexpr const char* kFunction = "WmiMessageFromFwEvent::Indicate";
    bool clean = true;
    try {
        if (ConnectionManagerFactory::GetInstance()->IsShuttingDown()) {
            WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                              "Service is in pre-shutdown mode, ignoring message from FW");
            return WBEM_S_NO_ERROR;
        }
    } catch (const std::exception& e) {
        WppTraceEntryError("WmiMessageFromFwEvent", kFunction, __LINE__,
                           "exception occurred in WmiMessageFromFwEvent: \n %s", e.what());
        return WBEM_S_NO_ERROR;
    } catch (...) {
        WppTraceEntryError("WmiMessageFromFwEvent", kFunction, __LINE__,
                           "Unknown exception occurred in WmiMessageFromFwEvent");
        return WBEM_S_NO_ERROR;
    }
    for (LONG i = 0; i < lObjectCount && apObjArray != nullptr; ++i) {
        try {
            HandleObject(apObjArray[i]);
        } catch (const std::exception& e) {
            clean = false;
            WppTraceEntryError("WmiMessageFromFwEvent", kFunction, __LINE__,
                               "exception occurred in WmiMessageFromFwEvent: \n %s", e.what());
        } catch (...) {
            clean = false;
            WppTraceEntryError("WmiMessageFromFwEvent", kFunction, __LINE__,
                               "Unknown exception occurred in WmiMessageFromFwEvent");
        }
    }
    if (clean)
        WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                          "WmiMessageFromFwEvent::Indicate exit with no errors");
    return WBEM_S_NO_ERROR;
}

void WmiMessageFromFwEvent::HandleObject(IWbemClassObject* object) {
    static constexpr const char* kFunction = "WmiMessageFromFwEvent::Indicate";
    platform::Variant name;
    if (object == nullptr || FAILED(object->Get(L"InstanceName", 0, name.get(), nullptr, nullptr)) ||
        name->vt != VT_BSTR || name->bstrVal == nullptr) {
        WppTraceEntryError("WmiMessageFromFwEvent", kFunction, __LINE__, "Failed getting InstanceName");
        return;
    }
    NameBuffer buffer;
    const std::wstring& instanceName = buffer.Assign(name->bstrVal, SysStringLen(name->bstrVal));
    if (WppTraceEnabled(TRACE_LEVEL_INFORMATION))
        WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__, "InstanceName = %s\n",
                          WideToUtf8(instanceName).c_str());

    platform::Variant pdf;
    if (FAILED(object->Get(L"PDF", 0, pdf.get(), nullptr, nullptr)) ||
        (pdf->vt != VT_I4 && pdf->vt != VT_UI4)) {
        WppTraceEntryError("WmiMessageFromFwEvent", kFunction, __LINE__, "Failed getting pdf");
        return;
    }
    const DWORD type = pdf->vt == VT_I4 ? static_cast<DWORD>(pdf->lVal) : pdf->ulVal;
    WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__, "Event occurred, PDF = %u\n", type);

    platform::Variant message;
    if (FAILED(object->Get(L"Message", 0, message.get(), nullptr, nullptr))) {
        WppTraceEntryError("WmiMessageFromFwEvent", kFunction, __LINE__, "Failed getting Message");
        return;
    }
    // Our copy of the array may carry a key: it is wiped before it is released.
    struct WipeArray {
        platform::Variant& value;
        ~WipeArray() {
            if ((value->vt & VT_ARRAY) != 0 && value->parray != nullptr) WipeByteArray(value->parray);
        }
    } wipe{message};
    HandleMessage(instanceName, type, *message);
}

HRESULT WmiMessageFromFwEvent::SetStatus(LONG lFlags, HRESULT hResult, BSTR, IWbemClassObject*) {
    if (lFlags == WBEM_STATUS_COMPLETE) {
        WppTraceEntryInfo("WmiMessageFromFwEvent", "WmiMessageFromFwEvent::SetStatus", __LINE__,
                          "WmiMessageFromFwEvent Call complete. hResult = 0x%X\n",
                          static_cast<unsigned>(hResult));
    } else if (lFlags == WBEM_STATUS_PROGRESS) {
        WppTraceEntryInfo("WmiMessageFromFwEvent", "WmiMessageFromFwEvent::SetStatus", __LINE__,
                          "WmiMessageFromFwEvent Call in progress.\n");
    }
    return WBEM_S_NO_ERROR;
}

void WmiMessageFromFwEvent::HandleMessage(const std::wstring& instanceName, DWORD pdf,
                                          const VARIANT& message) {
    // The handler's own host form, on the stack unless the message is unusually long.
    std::array<BYTE, 256> buffer;
    std::vector<BYTE> spill;
    const std::span<BYTE> hostForm = SafeArrayToHostForm(message, buffer, spill);
    struct Wipe {
        std::span<BYTE> bytes;
        ~Wipe() {
            if (!bytes.empty()) SecureZeroMemory(bytes.data(), bytes.size());
        }
    } wipe{hostForm};
    DispatchMessage(instanceName, pdf, hostForm);
}

void WmiMessageFromFwEvent::DispatchMessage(const std::wstring& instanceName, DWORD pdf,
                                            std::span<const BYTE> message) {
    switch (pdf) {
        case PDF_FW_TO_SW_RESPONSE:
            WppTraceEntryInfo("WmiMessageFromFwEvent", "WmiMessageFromFwEvent::Indicate", __LINE__,
                              "FW to SW response");
            HandleFwToSwResponse(instanceName, message);
            return;
        case PDF_FW_TO_SW_NOTIFICATION:
            WppTraceEntryInfo("WmiMessageFromFwEvent", "WmiMessageFromFwEvent::Indicate", __LINE__,
                              "FW to SW notification");
            HandleFwToSwNotification(instanceName, message);
            return;
        case PDF_WRITE_CONFIGURATION_REGISTERS:
            WppTraceEntryInfo("WmiMessageFromFwEvent", "WmiMessageFromFwEvent::Indicate", __LINE__,
                              "FW to SW WriteConfigurationRegistersResponse");
            HandleFwToSwWriteConfigurationRegistersResponse(instanceName, message);
            return;
        case PDF_READ_CONFIGURATION_REGISTERS:
            WppTraceEntryInfo("WmiMessageFromFwEvent", "WmiMessageFromFwEvent::Indicate", __LINE__,
                              "FW to SW ReadConfigurationRegistersResponse");
            HandleFwToSwReadConfigurationRegistersResponse(instanceName, message);
            return;
        case PDF_INTER_DOMAIN_REQUEST:
            WppTraceEntryInfo("WmiMessageFromFwEvent", "WmiMessageFromFwEvent::Indicate", __LINE__,
                              "Request from inter domain");
            HandleInterDomainRequest(instanceName, message);
            return;
        case PDF_INTER_DOMAIN_RESPONSE:
            WppTraceEntryInfo("WmiMessageFromFwEvent", "WmiMessageFromFwEvent::Indicate", __LINE__,
                              "Response from inter domain");
            HandleInterDomainResponse(instanceName, message);
            return;
        default:
            WppTraceEntryError("WmiMessageFromFwEvent", "WmiMessageFromFwEvent::Indicate", __LINE__,
                               "Unknown PDF value in message from FW : %u", pdf);
            throw std::runtime_error("Unknown PDF value in message from FW");
    }
}

void WmiMessageFromFwEvent::HandleFwToSwResponse(const std::wstring& instanceName,
                                                 std::span<const BYTE> message) {
    static constexpr const char* kFunction = "WmiMessageFromFwEvent::HandleFwToSwResponse";
    std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    if (FwUpdateInProgress(*manager, kFunction)) return;
    RequireLength(message, kCodeBytes, "Response from FW");
    const BYTE code = message[0];
    switch (code) {
        case DRIVER_READY_RESPONSE_CODE: {
            WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                              "Message from FW - Driver ready response!");
            auto response = GetBufStruct<_DRIVER_READY_RESPONSE>(message);
            WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                              "FwRamVersion = %u, FwRomVersion = %u\n, SecurityLevel = %u",
                              static_cast<unsigned>(response->FwRamVersion()),
                              static_cast<unsigned>(response->FwRomVersion()),
                              static_cast<unsigned>(response->SecurityLevel()));
            manager->SetDriverReady(true);
            manager->OnDriverReadyResponse(instanceName, *response);
            return;
        }
        case APPROVE_PCI_CONNECTION_RESPONSE_CODE: {
            WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                              "Message from FW - Approve PCI connection response!");
            auto response = GetBufStruct<_APPROVE_PCI_CONNECTION_RESPONSE>(message);
            manager->OnApprovePCIconnectionResponse(instanceName, *response);
            return;
        }
        case CHALLENGE_PCI_CONNECTION_RESPONSE_CODE: {
            WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                              "Message from FW - Challenge PCI connection response!");
            auto response = GetBufStruct<_CHALLENGE_PCI_CONNECTION_RESPONSE>(message);
            manager->OnPCIConnectionChallengeResponse(instanceName, *response);
            return;
        }
        case ADD_DEVICE_AND_KEY_RESPONSE_CODE: {
            WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                              "Message from FW - Add device and key response!");
            auto response = GetBufStruct<_ADD_DEVICE_AND_KEY_RESPONSE>(message);
            manager->OnAddDeviceAndKeyResponse(instanceName, *response);
            return;
        }
        case INTER_DOMAIN_PACKET_SENT_RESPONSE_CODE:
            WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                              "Message from FW - INTER_DOMAIN_PACKET_SENT_RESPONSE_CODE");
            return;
        case APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE_CODE: {
            WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                              "Message from FW - Approve inter domain connection response!");
            auto response = GetBufStruct<_APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE>(message);
            manager->OnApproveInterDomainConnectionResponse(instanceName, *response);
            return;
        }
        default:
            WppTraceEntryError("WmiMessageFromFwEvent", kFunction, __LINE__,
                               "Unknown response from FW. Response code is : %u",
                               static_cast<unsigned>(code));
            throw std::runtime_error("Unknown response from FW");
    }
}

void WmiMessageFromFwEvent::HandleFwToSwNotification(const std::wstring& instanceName,
                                                     std::span<const BYTE> message) {
    static constexpr const char* kFunction = "WmiMessageFromFwEvent::HandleFwToSwNotification";
    std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    if (FwUpdateInProgress(*manager, kFunction)) return;
    RequireLength(message, kCodeBytes, "Notification from FW");
    const BYTE code = message[0];
    switch (code) {
        case DEVICE_CONNECTED_NOTIFICATION_CODE: {
            auto notification = GetBufStruct<_DEVICE_CONNECTED_NOTIFICATION>(message);
            WppTraceEntryInfo(
                "WmiMessageFromFwEvent", kFunction, __LINE__,
                "Notification from FW - Device connected!\nCertified - %u\nDevice power - %u\nDevice "
                "security level - %u\nFirst depth device - %u",
                notification->Certified() ? 1u : 0u, notification->DevicePower(),
                notification->SecurityLevel(), notification->FirstDepthDevice() ? 1u : 0u);
            manager->OnDeviceConnect(instanceName, *notification);
            return;
        }
        case DEVICE_DISCONNECTED_NOTIFICATION_CODE: {
            auto notification = GetBufStruct<_DEVICE_DISCONNECTED_NOTIFICATION>(message);
            WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                              "Notification from FW - Device disconnected!");
            manager->OnDeviceDisconnected(instanceName, *notification);
            return;
        }
        case INTER_DOMAIN_CONNECTED_NOTIFICATION_CODE: {
            auto notification = GetBufStruct<_INTER_DOMAIN_CONNECTED_NOTIFICATION>(message);
            WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                              "Notification from FW - Inter domain connected notification!");
            manager->OnInterDomainConnect(instanceName, *notification);
            return;
        }
        case INTER_DOMAIN_DISCONNECTED_NOTIFICATION_CODE: {
            auto notification = GetBufStruct<_INTER_DOMAIN_DISCONNECTED_NOTIFICATION>(message);
            WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                              "Notification from FW - Inter domain disconnected notification!");
            manager->OnInterDomainDisconnected(instanceName, *notification);
            return;
        }
        default:
            WppTraceEntryError("WmiMessageFromFwEvent", kFunction, __LINE__,
                               "Notification from FW - Unknown! Notification code is : %u",
                               static_cast<unsigned>(code));
            throw std::runtime_error("Unknown notification from FW");
    }
}

// The answers carry nothing that tells the controller apart: the lock is the connection
// manager's, the same that every controller object hands out, so an answer reaches its sender even
// while a driver-ready response replaces the controller. The lock matches each answer to the
// exchange that waits for it by the register it names.
void WmiMessageFromFwEvent::HandleFwToSwWriteConfigurationRegistersResponse(
    const std::wstring& /*instanceName*/, std::span<const BYTE> message) {
    auto response = GetBufStruct<_WRITE_CONFIGURATION_REGISTERS_RESPONSE>(message);
    ConnectionManagerFactory::GetInstance()->GetResponseLock().SignalRegisterWrite(
        response->RegisterOffset());
}

void WmiMessageFromFwEvent::HandleFwToSwReadConfigurationRegistersResponse(
    const std::wstring& /*instanceName*/, std::span<const BYTE> message) {
    auto response = GetBufStruct<_READ_CONFIGURATION_REGISTERS_RESPONSE>(message);
    std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    DriverCommandResponseLock& lock = manager->GetResponseLock();
    const DWORD data = response->Data();
    const unsigned offset = response->RegisterOffset();
    switch (offset) {
        case kDataRegister:
            lock.SetRegisterResponse(offset, static_cast<std::int32_t>(data));
            return;
        case kMailboxCommandRegister:
            lock.SetRegisterResponse(offset, static_cast<std::int32_t>(data & 1u));
            return;
        case kMailboxStatusRegister:
            if (((data >> 4) & 0xFu) <= 2) {
                lock.SetRegisterResponse(offset, static_cast<std::int32_t>(data & 0xFu));
            } else {
                lock.DiscardRegisterResponse(offset);
            }
            return;
        default:
            WppTraceEntryWarning("WmiMessageFromFwEvent",
                                 "WmiMessageFromFwEvent::HandleFwToSwReadConfigurationRegistersResponse",
                                 __LINE__, "Unhandled READ_CONFIGURATION_REGISTERS_RESPONSE");
    }
}

void WmiMessageFromFwEvent::HandleInterDomainRequest(const std::wstring& instanceName,
                                                     std::span<const BYTE> message) {
    static constexpr const char* kFunction = "WmiMessageFromFwEvent::HandleInterDomainRequest";
    std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    if (FwUpdateInProgress(*manager, kFunction)) return;
    RequireLength(message, kXDomainTypeBytes, "Request from inter domain");
    if (!KnownProtocol(message, kFunction)) return;
    const DWORD type = firmware::ReadDword(message.data() + 4 * 7);
    switch (type) {
        case XDOMAIN_PROPERTIES_READ_REQUEST_TYPE: {
            auto request = GetBufStruct<_XDOMAIN_PROPERTIES_READ_REQUEST>(message);
            if (!FromPortPeer(*manager, instanceName, *request, true, kFunction)) return;
            manager->OnPropertiesReadRequest(instanceName, *request);
            return;
        }
        case XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION_TYPE: {
            std::shared_ptr<const _XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION> notification =
                GetBufStruct<_XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION>(message);
            if (!FromPortPeer(*manager, instanceName, *notification, false, kFunction)) return;
            StartPeerThread("changed", instanceName, *notification, kFunction, [instanceName, notification] {
                RunGuarded("WmiMessageFromFwEvent::HandleInterDomainRequest", [&] {
                    ConnectionManagerFactory::GetInstance()->OnPropertiesChangeNotification(instanceName,
                                                                                            *notification);
                });
            });
            return;
        }
        case XDOMAIN_AUTHENTICATION_TYPE: {
            auto packet = GetBufStruct<P2PMessages::_XDOMAIN_AUTHENTICATION>(message);
            if (!FromPortPeer(*manager, instanceName, *packet, true, kFunction)) return;
            manager->OnInterDomainAuthenticationRequest(instanceName, *packet);
            return;
        }
        default:
            WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                              "Received an unknown packet type from inter domain (protocol: XDOMAIN) : %u",
                              type);
    }
}

void WmiMessageFromFwEvent::HandleInterDomainResponse(const std::wstring& instanceName,
                                                      std::span<const BYTE> message) {
    static constexpr const char* kFunction = "WmiMessageFromFwEvent::HandleInterDomainResponse";
    RequireLength(message, kXDomainTypeBytes, "Response from inter domain");
    if (!KnownProtocol(message, kFunction)) return;
    std::shared_ptr<IConnectionManager> manager = ConnectionManagerFactory::GetInstance();
    const DWORD type = firmware::ReadDword(message.data() + 4 * 7);
    switch (type) {
        case XDOMAIN_PROPERTIES_READ_RESPONSE_TYPE: {
            auto response = GetBufStruct<_XDOMAIN_PROPERTIES_READ_RESPONSE>(message);
            if (!FromPortPeer(*manager, instanceName, *response, true, kFunction)) return;
            StartPeerThread(
                "read", instanceName, *response, kFunction,
                [name = instanceName, copy = std::vector<BYTE>(message.begin(), message.end())]() mutable {
                    HandlePropertiesReadResponse(std::move(name), std::move(copy));
                });
            return;
        }
        case XDOMAIN_PROPERTIES_CHANGED_RESPONSE_TYPE: {
            auto response = GetBufStruct<_XDOMAIN_PROPERTIES_CHANGED_RESPONSE>(message);
            manager->OnPropertiesChangeResponse(instanceName, *response);
            return;
        }
        case XDOMAIN_ERROR_RESPONSE_TYPE: {
            auto response = GetBufStruct<_XDOMAIN_ERROR_RESPONSE>(message);
            const DWORD error = response->ErrorCode();
            if (error == XDOMAIN_ERROR_NONE) return;
            const std::int32_t status = error == XDOMAIN_ERROR_NOT_READY
                                            ? XDomainProperties::kRequestStatusResend
                                            : XDomainProperties::kRequestStatusFailed;
            std::shared_ptr<IP2PDevice> peer = RoutePeer(*manager, instanceName, *response);
            if (!peer) {
                WppTraceEntryWarning("WmiMessageFromFwEvent", kFunction, __LINE__,
                                     "XDomain error response dropped: no peer on its port");
                return;
            }
            peer->GetPropertiesManager().SetRequestStatus(status);
            return;
        }
        case XDOMAIN_AUTHENTICATION_TYPE: {
            auto packet = GetBufStruct<P2PMessages::_XDOMAIN_AUTHENTICATION>(message);
            if (!FromPortPeer(*manager, instanceName, *packet, true, kFunction)) return;
            // A valid answer approves the peer, and the approval waits for the peer's next answer,
            // which this thread delivers: the decision runs on a thread of its own.
            StartPeerThread("authentication", instanceName, *packet, kFunction, [instanceName, packet] {
                RunGuarded("WmiMessageFromFwEvent::HandleInterDomainResponse", [&] {
                    ConnectionManagerFactory::GetInstance()->OnInterDomainAuthenticationResponse(instanceName,
                                                                                                 *packet);
                });
            });
            return;
        }
        default:
            WppTraceEntryInfo("WmiMessageFromFwEvent", kFunction, __LINE__,
                              "Received an unknown packet type from inter domain (protocol: XDOMAIN)");
    }
}

void WmiMessageFromFwEvent::HandlePropertiesReadResponse(std::wstring instanceName,
                                                         std::vector<BYTE> message) {
    RunGuarded("WmiMessageFromFwEvent::HandlePropertiesReadResponse", [&] {
        auto response = GetBufStruct<_XDOMAIN_PROPERTIES_READ_RESPONSE>(message);
        ConnectionManagerFactory::GetInstance()->OnPropertiesReadResponse(instanceName, *response);
    });
}
