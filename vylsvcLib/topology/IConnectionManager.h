// The one process-wide object through which the service reaches the topology and the driver.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "topology/ControllerSettings.h"
#include "core/UniqueID.h"

class AclDevice;
class DeviceKey;
class DriverCommandResponseLock;
struct IApplicationNotifier;
struct IController;
struct IControllerCommandSender;
struct IDevice;
struct IEPDevice;
struct IP2PDevice;

class _DEVICE_CONNECTED_NOTIFICATION;
class _DEVICE_DISCONNECTED_NOTIFICATION;
class _INTER_DOMAIN_CONNECTED_NOTIFICATION;
class _INTER_DOMAIN_DISCONNECTED_NOTIFICATION;
class _XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION;
class _XDOMAIN_PROPERTIES_READ_REQUEST;
class _XDOMAIN_PROPERTIES_READ_RESPONSE;
class _XDOMAIN_PROPERTIES_CHANGED_RESPONSE;
class _DRIVER_READY_RESPONSE;
class _APPROVE_PCI_CONNECTION_RESPONSE;
class _CHALLENGE_PCI_CONNECTION_RESPONSE;
class _APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE;
class _ADD_DEVICE_AND_KEY_RESPONSE;
namespace P2PMessages {
class _XDOMAIN_AUTHENTICATION;
}

// Controller ids are the bus driver's WMI instance names of the controllers. Accessors hand out
// copies (maps of shared pointers); nothing returned outlives the connection manager's lock as a
// reference into its collections.
struct IConnectionManager {
    using ControllersMap = std::map<std::wstring, std::shared_ptr<IController>>;
    using AclMap = std::map<UniqueID, std::shared_ptr<AclDevice>>;

    virtual void InitalizeDriver() = 0;
    virtual void InitializeServiceProvider() = 0;
    virtual void SetStopServiceCallback(std::function<void()> callback) = 0;
    virtual void LoadRegistryData() = 0;
    virtual void OnDeviceConnect(const std::wstring& controllerId,
                                 const _DEVICE_CONNECTED_NOTIFICATION& message) = 0;
    virtual void OnDeviceDisconnected(const std::wstring& controllerId,
                                      const _DEVICE_DISCONNECTED_NOTIFICATION& message) = 0;
    virtual void OnInterDomainConnect(const std::wstring& controllerId,
                                      const _INTER_DOMAIN_CONNECTED_NOTIFICATION& message) = 0;
    virtual void OnInterDomainDisconnected(const std::wstring& controllerId,
                                           const _INTER_DOMAIN_DISCONNECTED_NOTIFICATION& message) = 0;
    virtual void OnPropertiesChangeNotification(const std::wstring& controllerId,
                                                const _XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION& message) = 0;
    virtual void OnPropertiesReadRequest(const std::wstring& controllerId,
                                         const _XDOMAIN_PROPERTIES_READ_REQUEST& message) = 0;
    virtual void OnPropertiesReadResponse(const std::wstring& controllerId,
                                          const _XDOMAIN_PROPERTIES_READ_RESPONSE& message) = 0;
    virtual void OnInterDomainAuthenticationRequest(const std::wstring& controllerId,
                                                    const P2PMessages::_XDOMAIN_AUTHENTICATION& message) = 0;
    virtual void OnInterDomainAuthenticationResponse(const std::wstring& controllerId,
                                                     const P2PMessages::_XDOMAIN_AUTHENTICATION& message) = 0;
    virtual void OnPropertiesChangeResponse(const std::wstring& controllerId,
                                            const _XDOMAIN_PROPERTIES_CHANGED_RESPONSE& message) = 0;
    virtual void OnControllerDown(const std::wstring& controllerId) = 0;
    virtual void OnEnterToSx() = 0;
    virtual void OnExitFromSx() = 0;
    virtual void Reserved1() = 0;  // not implemented: throws std::logic_error
    virtual void Reserved2() = 0;  // not implemented: throws std::logic_error
    virtual void Reserved3() = 0;  // not implemented: throws std::logic_error
    virtual void OnDriverReadyResponse(const std::wstring& controllerId,
                                       const _DRIVER_READY_RESPONSE& message) = 0;
    virtual void OnApprovePCIconnectionResponse(const std::wstring& controllerId,
                                                const _APPROVE_PCI_CONNECTION_RESPONSE& message) = 0;
    virtual void OnPCIConnectionChallengeResponse(const std::wstring& controllerId,
                                                  const _CHALLENGE_PCI_CONNECTION_RESPONSE& message) = 0;
    virtual void OnApproveInterDomainConnectionResponse(
        const std::wstring& controllerId, const _APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE& message) = 0;
    virtual void OnAddDeviceAndKeyResponse(const std::wstring& controllerId,
                                           const _ADD_DEVICE_AND_KEY_RESPONSE& message) = 0;
    virtual std::string GetLocalHostName() = 0;
    virtual std::shared_ptr<IP2PDevice> GetPortP2PDevice(std::wstring controllerId, unsigned port) = 0;
    virtual std::shared_ptr<IP2PDevice> GetP2PDevice(std::wstring controllerId, unsigned port) = 0;
    virtual void Reserved4() = 0;  // not implemented in the Windows class: throws std::logic_error
    virtual void Reserved5() = 0;  // not implemented in the Windows class: throws std::logic_error
    virtual void SendDriverCommand(unsigned command, std::wstring controllerId) = 0;
    // The controller whose id sorts first, whatever id is given.
    virtual std::shared_ptr<IController> GetController(const std::wstring controllerId) = 0;
    virtual ControllersMap GetControllers() = 0;
    virtual std::shared_ptr<IDevice> GetDevice(const UniqueID id) = 0;
    // Owned by the connection manager; valid while the caller holds the connection manager.
    virtual IApplicationNotifier* GetApplicationNotifier() = 0;
    virtual IControllerCommandSender* GetCommandSender() = 0;
    virtual ControllerSettings GetControllerSettings() = 0;
    virtual void SetControllerSettings(std::unique_ptr<ControllerSettings> settings) = 0;
    virtual void SetDriverReady(bool ready) = 0;
    virtual bool IsDriverReady() = 0;
    virtual void SetFwUpdateInProgress(bool inProgress) = 0;
    virtual void SendVeyralinkIpPropertiesChange() = 0;
    virtual bool IsFwUpdateInProgress() = 0;
    virtual void SetShuttingDown() = 0;
    virtual bool IsShuttingDown() = 0;
    virtual bool IsInRejectionList(const UniqueID& id) = 0;
    virtual void RemoveFromRejectionList(const UniqueID& id) = 0;
    virtual void AddToRejectionList(const UniqueID& id) = 0;
    virtual bool IsInACL(const UniqueID& id) = 0;
    virtual bool IsDeviceInACL(std::shared_ptr<IDevice> device) = 0;
    virtual DeviceKey GetDeviceKey(const UniqueID& id) = 0;
    virtual AclMap GetACL() = 0;
    virtual std::shared_ptr<AclDevice> GetAclEntry(const UniqueID& id) = 0;
    virtual void AddDeviceToACL(std::shared_ptr<IDevice> device) = 0;
    // True when the record is gone (also when its registry subkey already was); false when it stays.
    virtual bool RemoveDeviceFromACL(const UniqueID& id) = 0;
    virtual void RemoveFromACL(std::shared_ptr<IDevice> device) = 0;
    virtual ~IConnectionManager() = default;
    virtual void InitACL() = 0;
    virtual void QueryDriverInformation() = 0;
    virtual void SetAclEntry(std::shared_ptr<AclDevice> record) = 0;
    virtual DeviceKey GetRemoteComputerKey(const UniqueID& id) = 0;
    virtual std::shared_ptr<IEPDevice> CreateEPDevice(const std::wstring controllerId, int securityLevel,
                                                      const _DEVICE_CONNECTED_NOTIFICATION& message,
                                                      bool previousDeviceSwRejected,
                                                      bool previousDeviceRejected) = 0;
    virtual IControllerCommandSender* GetControllerCommandSender() = 0;

    // The lock that carries configuration-register answers to the sender waiting for them (every
    // controller hands out this one), and the turn a sender holds across a whole mailbox operation
    // so that one exchange at a time uses it. Both live as long as the connection manager, whatever
    // controller objects come and go; the caller holds the connection manager while it uses them.
    virtual DriverCommandResponseLock& GetResponseLock() = 0;
    virtual std::unique_lock<std::recursive_mutex> TakeMailboxTurn() = 0;

    // The one firmware update under way, from its start to the end of its power cycle: true when
    // this call started it, false when another one runs. Mailbox operations of others (an NVM read,
    // a second update) are refused while it runs.
    virtual bool TryBeginFwUpdate() = 0;
    virtual void EndFwUpdate() = 0;
    virtual bool IsFwUpdateRunning() = 0;
    // Set while the service itself power-cycles a controller: its going down does not stop the
    // service; the next driver-ready response clears it.
    virtual void SetPowerCyclePending(bool pending) = 0;
};
