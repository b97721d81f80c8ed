#include "topology/ConnectionManagerBase.h"

#include "topology/Controller.h"

#include <stdexcept>
#include <utility>

#include "topology/EPDevice.h"
#include "topology/IController.h"
#include "topology/IP2PDevice.h"
#include "topology/IPort.h"
#include "core/MapUtils.h"

ConnectionManagerBase::ConnectionManagerBase(std::shared_ptr<IApplicationNotifier> notifier,
                                             std::shared_ptr<IControllerCommandSender> commandSender)
    : notifier_(std::move(notifier)),
      commandSender_(std::move(commandSender)),
      controllerSettings_(std::make_unique<ControllerSettings>(ControllerSettings{false, true, false})) {}

ConnectionManagerBase::~ConnectionManagerBase() = default;

void ConnectionManagerBase::SetStopServiceCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopServiceCallback_.swap(callback);
}

std::function<void()> ConnectionManagerBase::GetStopServiceCallback() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopServiceCallback_;
}

void ConnectionManagerBase::Reserved1() {
    throw std::logic_error("The method or operation is not implemented.");
}

void ConnectionManagerBase::Reserved2() {
    throw std::logic_error("The method or operation is not implemented.");
}

void ConnectionManagerBase::Reserved3() {
    throw std::logic_error("The method or operation is not implemented.");
}

std::shared_ptr<IP2PDevice> ConnectionManagerBase::GetPortP2PDevice(std::wstring controllerId,
                                                                    unsigned port) {
    std::shared_ptr<IController> controller;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        controller = AtOrThrow(controllers_, controllerId);
    }
    return controller->GetPortAt(port)->getP2PDevice();
}

std::shared_ptr<IP2PDevice> ConnectionManagerBase::GetP2PDevice(std::wstring controllerId, unsigned port) {
    return GetPortP2PDevice(std::move(controllerId), port);
}

std::shared_ptr<IController> ConnectionManagerBase::GetController(const std::wstring /*controllerId*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (controllers_.empty())
        throw std::runtime_error("Failed getting controller: The Controller map contains no controllers");
    return controllers_.begin()->second;
}

IConnectionManager::ControllersMap ConnectionManagerBase::GetControllers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return controllers_;
}

std::shared_ptr<IDevice> ConnectionManagerBase::GetDevice(const UniqueID id) {
    for (const auto& [controllerId, controller] : GetControllers()) {
        for (const auto& [portNumber, port] : controller->GetPorts()) {
            for (const auto& [depth, device] : port->GetDevices())
                if (device->GetUniqueID() == id) return device;
            if (!port->HasP2PDevice()) continue;
            std::shared_ptr<IP2PDevice> peer;
            try {
                peer = port->getP2PDevice();
            } catch (const std::runtime_error&) {
                continue;  // the peer left between the two calls
            }
            if (peer->GetUniqueID() == id) return peer;
        }
    }
    throw std::runtime_error("Device not found");
}

ControllerSettings ConnectionManagerBase::GetControllerSettings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return *controllerSettings_;
}

void ConnectionManagerBase::SetControllerSettings(std::unique_ptr<ControllerSettings> settings) {
    if (!settings) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (settings.get() == controllerSettings_.get()) {
        (void)settings.release();  // the record already held: nothing changes
        return;
    }
    controllerSettings_.swap(settings);
}

std::shared_ptr<IEPDevice> ConnectionManagerBase::CreateEPDevice(
    const std::wstring controllerId, int securityLevel, const _DEVICE_CONNECTED_NOTIFICATION& message,
    bool previousDeviceSwRejected, bool previousDeviceRejected) {
    return std::make_shared<EPDevice>(controllerId, static_cast<unsigned>(securityLevel), message,
                                      previousDeviceSwRejected, previousDeviceRejected);
}

std::shared_ptr<IController> ConnectionManagerBase::FindController(const std::wstring& controllerId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = controllers_.find(controllerId);
    return it == controllers_.end() ? nullptr : it->second;
}

void ConnectionManagerBase::StoreController(std::shared_ptr<IController> controller) {
    const std::wstring id = controller->GetControllerId();
    if (auto* own = dynamic_cast<Controller*>(controller.get())) own->ShareResponseLock(responseLock_);
    std::lock_guard<std::mutex> lock(mutex_);
    controllers_[id].swap(controller);
}

std::shared_ptr<IController> ConnectionManagerBase::EraseController(const std::wstring& controllerId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = controllers_.find(controllerId);
    if (it == controllers_.end()) return nullptr;
    auto controller = std::move(it->second);
    controllers_.erase(it);
    return controller;
}

IConnectionManager::ControllersMap ConnectionManagerBase::TakeControllers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(controllers_, {});
}
