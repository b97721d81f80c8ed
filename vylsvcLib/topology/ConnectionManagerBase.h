// The platform-independent part of the connection manager: its collections, flags, accessors and
// lookups. The driver-event handlers, the Windows class and the ACL persistence build on it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "driver/DriverCommandResponseLock.h"
#include "topology/IConnectionManager.h"

struct IPort;

// Locking: `mutex_` guards the collections (controllers, backup, rejection list, ACL, settings, stop
// callback) and is held only while they are read or changed. It is never held while a device
// handles an event, nor while the command sender, the notifier or the registry is called.
// `topologyTurn_` lets the driver events that change the topology run one at a time; a handler
// holds it for its whole run (devices' events included) and never waits for a firmware answer
// under it.
class ConnectionManagerBase : public IConnectionManager {
public:
    // How long a sender waits for a configuration-register answer.
    static constexpr std::int64_t kResponseTimeoutSeconds = 60;

    ConnectionManagerBase(std::shared_ptr<IApplicationNotifier> notifier,
                          std::shared_ptr<IControllerCommandSender> commandSender);
    ~ConnectionManagerBase() override;

    void SetStopServiceCallback(std::function<void()> callback) override;
    void Reserved1() override;
    void Reserved2() override;
    void Reserved3() override;
    std::shared_ptr<IP2PDevice> GetPortP2PDevice(std::wstring controllerId, unsigned port) override;
    std::shared_ptr<IP2PDevice> GetP2PDevice(std::wstring controllerId, unsigned port) override;
    std::shared_ptr<IController> GetController(const std::wstring controllerId) override;
    ControllersMap GetControllers() override;
    std::shared_ptr<IDevice> GetDevice(const UniqueID id) override;
    IApplicationNotifier* GetApplicationNotifier() override { return notifier_.get(); }
    IControllerCommandSender* GetCommandSender() override { return commandSender_.get(); }
    ControllerSettings GetControllerSettings() override;
    void SetControllerSettings(std::unique_ptr<ControllerSettings> settings) override;
    void SetDriverReady(bool ready) override { driverReady_.store(ready); }
    bool IsDriverReady() override { return driverReady_.load(); }
    void SetFwUpdateInProgress(bool inProgress) override { fwUpdateInProgress_.store(inProgress); }
    bool IsFwUpdateInProgress() override { return fwUpdateInProgress_.load(); }
    void SetShuttingDown() override { shuttingDown_.store(true); }
    bool IsShuttingDown() override { return shuttingDown_.load(); }
    std::shared_ptr<IEPDevice> CreateEPDevice(const std::wstring controllerId, int securityLevel,
                                              const _DEVICE_CONNECTED_NOTIFICATION& message,
                                              bool previousDeviceSwRejected,
                                              bool previousDeviceRejected) override;
    IControllerCommandSender* GetControllerCommandSender() override { return commandSender_.get(); }
    DriverCommandResponseLock& GetResponseLock() override { return *responseLock_; }
    std::unique_lock<std::recursive_mutex> TakeMailboxTurn() override {
        return std::unique_lock<std::recursive_mutex>(mailboxTurn_);
    }
    bool TryBeginFwUpdate() override {
        bool expected = false;
        return fwUpdateRunning_.compare_exchange_strong(expected, true);
    }
    void EndFwUpdate() override { fwUpdateRunning_.store(false); }
    bool IsFwUpdateRunning() override { return fwUpdateRunning_.load(); }
    void SetPowerCyclePending(bool pending) override { powerCyclePending_.store(pending); }

    // Driver events of controllers and endpoint devices, sleep and wake (ConnectionManagerEvents.cpp).
    void OnDeviceConnect(const std::wstring& controllerId,
                         const _DEVICE_CONNECTED_NOTIFICATION& message) override;
    void OnDeviceDisconnected(const std::wstring& controllerId,
                              const _DEVICE_DISCONNECTED_NOTIFICATION& message) override;
    void OnControllerDown(const std::wstring& controllerId) override;
    void OnEnterToSx() override;
    void OnExitFromSx() override;
    void OnDriverReadyResponse(const std::wstring& controllerId,
                               const _DRIVER_READY_RESPONSE& message) override;
    void OnApprovePCIconnectionResponse(const std::wstring& controllerId,
                                        const _APPROVE_PCI_CONNECTION_RESPONSE& message) override;
    void OnPCIConnectionChallengeResponse(const std::wstring& controllerId,
                                          const _CHALLENGE_PCI_CONNECTION_RESPONSE& message) override;
    void OnAddDeviceAndKeyResponse(const std::wstring& controllerId,
                                   const _ADD_DEVICE_AND_KEY_RESPONSE& message) override;
    // Driver events and XDomain packets of peer computers (ConnectionManagerPeerEvents.cpp).
    void OnInterDomainConnect(const std::wstring& controllerId,
                              const _INTER_DOMAIN_CONNECTED_NOTIFICATION& message) override;
    void OnInterDomainDisconnected(const std::wstring& controllerId,
                                   const _INTER_DOMAIN_DISCONNECTED_NOTIFICATION& message) override;
    void OnPropertiesChangeNotification(const std::wstring& controllerId,
                                        const _XDOMAIN_PROPERTIES_CHANGED_NOTIFICATION& message) override;
    void OnPropertiesReadRequest(const std::wstring& controllerId,
                                 const _XDOMAIN_PROPERTIES_READ_REQUEST& message) override;
    void OnPropertiesReadResponse(const std::wstring& controllerId,
                                  const _XDOMAIN_PROPERTIES_READ_RESPONSE& message) override;
    void OnInterDomainAuthenticationRequest(const std::wstring& controllerId,
                                            const P2PMessages::_XDOMAIN_AUTHENTICATION& message) override;
    void OnInterDomainAuthenticationResponse(const std::wstring& controllerId,
                                             const P2PMessages::_XDOMAIN_AUTHENTICATION& message) override;
    void OnPropertiesChangeResponse(const std::wstring& controllerId,
                                    const _XDOMAIN_PROPERTIES_CHANGED_RESPONSE& message) override;
    void OnApproveInterDomainConnectionResponse(
        const std::wstring& controllerId, const _APPROVE_INTER_DOMAIN_CONNECTION_RESPONSE& message) override;
    void SendVeyralinkIpPropertiesChange() override;
    // The first event of a newly connected endpoint device.
    int GetEventForConnectedDevice(const _DEVICE_CONNECTED_NOTIFICATION& message, unsigned depth,
                                   const std::shared_ptr<IController>& controller,
                                   const std::shared_ptr<IPort>& port,
                                   const std::shared_ptr<IEPDevice>& device);

    // Rejection list and ACL (ConnectionManagerAcl.cpp).
    bool IsInRejectionList(const UniqueID& id) override;
    void RemoveFromRejectionList(const UniqueID& id) override;
    void AddToRejectionList(const UniqueID& id) override;
    bool IsInACL(const UniqueID& id) override;
    bool IsDeviceInACL(std::shared_ptr<IDevice> device) override;
    DeviceKey GetDeviceKey(const UniqueID& id) override;
    AclMap GetACL() override;
    std::shared_ptr<AclDevice> GetAclEntry(const UniqueID& id) override;
    // The device's new record replaces any record under its id, and goes to the bus driver. When the
    // driver refuses it, the record held before (if any) is restored, else the record is dropped
    // with its registry subkey, and the exception passes on.
    void AddDeviceToACL(std::shared_ptr<IDevice> device) override;
    // Deletes the record's registry subkey, then the record. A subkey already gone counts as
    // deleted; any other failure keeps the record and gives false.
    bool RemoveDeviceFromACL(const UniqueID& id) override;
    void RemoveFromACL(std::shared_ptr<IDevice> device) override;
    // Loads every record below the bus driver's "Devices" key; a subkey whose name is no identifier,
    // or whose record does not load, is logged and skipped.
    void InitACL() override;
    void SetAclEntry(std::shared_ptr<AclDevice> record) override;
    DeviceKey GetRemoteComputerKey(const UniqueID& id) override;

protected:
    // The record under `id` when it counts at the first controller's security level, else empty.
    // Throws when there is a record but no controller.
    std::shared_ptr<AclDevice> ApprovedRecord(const UniqueID& id);

    // For the handlers and the Windows class: the controller stored under `controllerId`, or empty.
    std::shared_ptr<IController> FindController(const std::wstring& controllerId);
    // Stores `controller` under its id, replacing an entry with the same id.
    void StoreController(std::shared_ptr<IController> controller);
    // Takes the controller out of the map and returns it (empty when absent).
    std::shared_ptr<IController> EraseController(const std::wstring& controllerId);
    // Empties the controllers map and returns what it held.
    ControllersMap TakeControllers();
    // The stop-service callback (empty until the worker sets it).
    std::function<void()> GetStopServiceCallback();
    // Held by every handler that changes the topology, for its whole run. Recursive: a derived
    // handler may hold it around its own steps and call the base's.
    std::unique_lock<std::recursive_mutex> TakeTopologyTurn() {
        return std::unique_lock<std::recursive_mutex>(topologyTurn_);
    }
    // The backup entry of `controllerId`, taken out of the backup map (empty when absent).
    std::shared_ptr<IController> TakeBackupController(const std::wstring& controllerId);
    // Sleep: the controllers move into the backup map, which they replace; with no controller the
    // backup stays as it is. Returns the number of controllers moved.
    size_t MoveControllersToBackup();
    bool IsPowerCyclePending() const { return powerCyclePending_.load(); }

    mutable std::mutex mutex_;
    const std::shared_ptr<IApplicationNotifier> notifier_;
    const std::shared_ptr<IControllerCommandSender> commandSender_;
    ControllersMap controllers_;
    ControllersMap controllersBackup_;
    std::unique_ptr<ControllerSettings> controllerSettings_;
    std::set<UniqueID> rejectionList_;
    AclMap acl_;
    std::atomic<bool> driverReady_{false};
    std::atomic<bool> shuttingDown_{false};
    std::function<void()> stopServiceCallback_;
    std::atomic<bool> powerCyclePending_{false};
    std::atomic<bool> fwUpdateInProgress_{false};
    std::atomic<bool> fwUpdateRunning_{false};

private:
    std::recursive_mutex topologyTurn_;
    std::recursive_mutex mailboxTurn_;
    // Shared with every controller stored here, so that a controller's exchange needs no lookup.
    const std::shared_ptr<DriverCommandResponseLock> responseLock_ =
        std::make_shared<DriverCommandResponseLock>(kResponseTimeoutSeconds);
};
