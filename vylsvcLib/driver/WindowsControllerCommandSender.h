// The command sender on the bus driver's WMI classes in Root\Wmi: the connection, the event
// subscriptions and every message, command and registry entry sent to the driver.
//
// Locking: Init and RegisterForDriverEvents take turns (setupLock_); the connection fields and the
// subscription list are guarded by connectionLock_, held exclusively only to swap them and shared
// by every driver-class read or write (WithDriverServices). No WMI call runs under the exclusive
// lock and no subscription is cancelled under either, since a cancel waits for a delivery that
// may itself be sending.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/ControllerCommandSenderBase.h"
#include "driver/WmiEventSinkBase.h"
#include "driver/WmiEventSinkWrapper.h"
#include "platform/com.h"
#include "platform/wmi.h"

class WindowsControllerCommandSender : public ControllerCommandSenderBase {
public:
    // Makes one new, unreferenced sink of a kind that RegisterForDriverEvents subscribes.
    using SinkCreator = std::function<WmiEventSinkBase*()>;

    // Subscribes the bus driver's two event sinks (messages from the firmware, controller down).
    WindowsControllerCommandSender();
    // Subscribes the sinks that `sinkCreators` make, in order (tests).
    explicit WindowsControllerCommandSender(std::vector<SinkCreator> sinkCreators);
    // Cancels every subscription, first registered first, then lets go of the connection.
    ~WindowsControllerCommandSender() override;
    WindowsControllerCommandSender(const WindowsControllerCommandSender&) = delete;
    WindowsControllerCommandSender& operator=(const WindowsControllerCommandSender&) = delete;

    // ---- connection and subscription
    // Connects to the namespace. A failure is logged and thrown as std::runtime_error; the
    // connection held before stays.
    void Init(const std::wstring& nameSpace) override;
    // Subscribes every sink, or none: a failed subscription cancels those made before it in the
    // same call, and the failure is thrown. Does nothing while the sinks are subscribed; throws
    // std::runtime_error without a connection.
    void RegisterForDriverEvents() override;
    void EmptyOperation() override {}
    // Whether the sinks are subscribed; logs "True" or "False".
    bool IsDriverRegistrationReady() override;
    // The driver's version ("2.5.7.8"), the controller's instance name, DMA port and NVM version
    // offset from the driver's first VylWmiQueryInformation instance. Load failures are thrown.
    void QueryInformation(std::wstring& driverVersion, std::wstring& controllerInstanceName,
                          std::uint8_t& dmaPort, std::uint32_t& nvmVersionOffset) override;

    // ---- firmware commands
    void SendAddDeviceAndKeyCommand(IEPDevice& device, const DeviceKey& key) override;
    void SendApprovePCIConnection(IEPDevice& device) override;
    void SendChallengePCIConnection(IEPDevice& device) override;
    void SendVylWmiApproveP2P(IP2PDevice& device) override;
    void SendMessageToFW(const std::vector<std::uint32_t>& message, std::uint32_t length,
                         std::uint32_t pdf) override;
    void SaveApprovedDevices() override;
    bool SendDriverCommand(std::uint32_t command) override;
    void SaveRemoteComputerKey(const UniqueID& peer, const DeviceKey& key) override;
    void SaveAcl(const AclDevice& record) override;

    // ---- configuration registers, NVM mailbox, firmware update
    void SendPowerCycleCommand(std::uint32_t dmaPort) override;
    int ReadNVM(const std::wstring& controllerId, std::vector<std::uint8_t>& data, std::uint32_t byteAddress,
                std::uint32_t byteCount) override;
    int WriteNVMBlock(const std::wstring& controllerId, const std::vector<std::uint32_t>& words,
                      std::uint32_t wordAddress, bool imageBlock, std::uint32_t wordCount) override;
    int AuthenticateNVM(const std::wstring& controllerId) override;

    // ---- XDomain packets to peer computers
    void SendReadPropertiesResponse(IP2PDevice& peer, std::uint32_t offset, std::uint8_t sequence) override;
    void SendKeyToInterDomain(IP2PDevice& peer, const DeviceKey& key) override;
    void SendChallengeRequestToInterDomain(IP2PDevice& peer) override;
    void SendChallengeResponseToInterDomain(IP2PDevice& peer,
                                            const std::vector<std::uint8_t>& response) override;
    void SendPropertiesChangeNotification(IP2PDevice& peer) override;

protected:
    // Runs `use` with the driver namespace's services, holding the connection shared so that
    // Init cannot replace it meanwhile. Never wait for a firmware answer inside `use`. Without a
    // connection it throws std::runtime_error "Not connected to the driver's WMI namespace".
    template <class F>
    decltype(auto) WithDriverServices(F&& use) {
        std::shared_lock<std::shared_mutex> lock(connectionLock_);
        if (!services_) throw std::runtime_error("Not connected to the driver's WMI namespace");
        return std::forward<F>(use)(services_);
    }

private:
    static void setComSecurity();
    static platform::ComPtr<IWbemLocator> obtainInitialWMILocator();
    static platform::ComPtr<IWbemServices> connectWMIServer(IWbemLocator* locator,
                                                            const std::wstring& nameSpace);
    static void setProxySecurityLevel(IWbemServices* services);

    const std::vector<SinkCreator> sinkCreators_;

    std::mutex setupLock_;
    mutable std::shared_mutex connectionLock_;
    platform::ComPtr<IWbemLocator> locator_;
    platform::ComPtr<IWbemServices> services_;
    std::list<std::shared_ptr<WmiEventSinkWrapper>> sinks_;
};

// The sinks of the bus driver's two events, in order of registration.
std::vector<WindowsControllerCommandSender::SinkCreator> DriverEventSinkCreators();
