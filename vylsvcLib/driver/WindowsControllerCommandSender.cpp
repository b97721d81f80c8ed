#include "driver/WindowsControllerCommandSender.h"

#include <cstdio>

#include "core/Trace.h"
#include "driver/VylWmiQueryInformation.h"
#include "driver/WmiSerializer.h"
#include "platform/strings.h"

WindowsControllerCommandSender::WindowsControllerCommandSender()
    : WindowsControllerCommandSender(DriverEventSinkCreators()) {}

WindowsControllerCommandSender::WindowsControllerCommandSender(std::vector<SinkCreator> sinkCreators)
    : sinkCreators_(std::move(sinkCreators)) {}

WindowsControllerCommandSender::~WindowsControllerCommandSender() {
    std::lock_guard<std::mutex> setup(setupLock_);
    std::list<std::shared_ptr<WmiEventSinkWrapper>> sinks;
    platform::ComPtr<IWbemServices> services;
    platform::ComPtr<IWbemLocator> locator;
    {
        std::unique_lock<std::shared_mutex> lock(connectionLock_);
        sinks.swap(sinks_);
        services.Swap(services_);
        locator.Swap(locator_);
    }
    while (!sinks.empty()) sinks.pop_front();
    services.Reset();
    locator.Reset();
}

void WindowsControllerCommandSender::setComSecurity() {
    HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr)) {
        WppTraceEntryWarning("WindowsControllerCommandSender",
                             "WindowsControllerCommandSender::setComSecurity", __LINE__,
                             "Failed to initialize security. Error code = 0x%X, Probably already set",
                             static_cast<unsigned>(hr));
    }
}

platform::ComPtr<IWbemLocator> WindowsControllerCommandSender::obtainInitialWMILocator() {
    platform::ComPtr<IWbemLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(locator.GetAddressOf()));
    if (FAILED(hr) || !locator) {
        WppTraceEntryError(
            "WindowsControllerCommandSender", "WindowsControllerCommandSender::obtainInitialWMILocator",
            __LINE__, "Failed to create IWbemLocator object. Err code = 0x%X", static_cast<unsigned>(hr));
        throw std::runtime_error("Failed to create IWbemLocator object.");
    }
    return locator;
}

platform::ComPtr<IWbemServices> WindowsControllerCommandSender::connectWMIServer(
    IWbemLocator* locator, const std::wstring& nameSpace) {
    platform::ComPtr<IWbemServices> services;
    platform::Bstr resource(nameSpace);
    HRESULT hr = locator->ConnectServer(resource.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                        services.GetAddressOf());
    if (FAILED(hr) || !services) {
        WppTraceEntryError("WindowsControllerCommandSender",
                           "WindowsControllerCommandSender::connectWMIServer", __LINE__,
                           "Could not connect. Error code = 0x%X", static_cast<unsigned>(hr));
        char code[16];
        std::snprintf(code, sizeof code, "%X", static_cast<unsigned>(hr));
        throw std::runtime_error(std::string("Could not connect. Error code = 0x") + code);
    }
    WppTraceEntryInfo("WindowsControllerCommandSender", "WindowsControllerCommandSender::connectWMIServer",
                      __LINE__, "Connected to %s namespace", platform::WideToUtf8(nameSpace).c_str());
    return services;
}

void WindowsControllerCommandSender::setProxySecurityLevel(IWbemServices* services) {
    HRESULT hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                   RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
        WppTraceEntryError("WindowsControllerCommandSender",
                           "WindowsControllerCommandSender::setProxySecurityLevel", __LINE__,
                           "Could not set proxy blanket. Error code = 0x%X", static_cast<unsigned>(hr));
        throw std::runtime_error("Could not set proxy blanket.");
    }
}

void WindowsControllerCommandSender::Init(const std::wstring& nameSpace) {
    std::lock_guard<std::mutex> setup(setupLock_);
    setComSecurity();
    // Built apart and swapped in only when every step succeeded.
    platform::ComPtr<IWbemLocator> locator = obtainInitialWMILocator();
    platform::ComPtr<IWbemServices> services = connectWMIServer(locator.Get(), nameSpace);
    setProxySecurityLevel(services.Get());
    std::unique_lock<std::shared_mutex> lock(connectionLock_);
    locator_.Swap(locator);
    services_.Swap(services);
    // The replaced objects are let go after the lock, with the locals.
    lock.unlock();
}

void WindowsControllerCommandSender::RegisterForDriverEvents() {
    std::lock_guard<std::mutex> setup(setupLock_);
    platform::ComPtr<IWbemServices> services;
    {
        std::shared_lock<std::shared_mutex> lock(connectionLock_);
        if (!sinks_.empty()) return;
        services = services_;
    }
    if (!services) throw std::runtime_error("Not connected to the driver's WMI namespace");
    // A failure destroys the wrappers made so far, which cancels their subscriptions.
    std::list<std::shared_ptr<WmiEventSinkWrapper>> made;
    for (const SinkCreator& create : sinkCreators_) {
        platform::ComPtr<WmiEventSinkBase> sink(create());
        made.push_back(std::make_shared<WmiEventSinkWrapper>(sink.Get(), services.Get()));
    }
    std::unique_lock<std::shared_mutex> lock(connectionLock_);
    sinks_.splice(sinks_.end(), made);
}

bool WindowsControllerCommandSender::IsDriverRegistrationReady() {
    bool ready = false;
    {
        std::shared_lock<std::shared_mutex> lock(connectionLock_);
        ready = !sinks_.empty();
    }
    WppTraceEntryInfo("WindowsControllerCommandSender",
                      "WindowsControllerCommandSender::IsDriverRegistrationReady", __LINE__,
                      "IsDriverRegistrationReady: %s", ready ? "True" : "False");
    return ready;
}

void WindowsControllerCommandSender::QueryInformation(std::wstring& driverVersion,
                                                      std::wstring& controllerInstanceName,
                                                      std::uint8_t& dmaPort,
                                                      std::uint32_t& nvmVersionOffset) {
    VylWmiQueryInformation info = WithDriverServices([](const platform::ComPtr<IWbemServices>& services) {
        return WmiSerializer<VylWmiQueryInformation>::Load(services, L"");
    });
    controllerInstanceName = info.InstanceName;
    driverVersion = std::to_wstring(info.DriverMajorVersion) + L"." +
                    std::to_wstring(info.DriverMinorVersion) + L"." +
                    std::to_wstring(info.DriverBuildVersion) + L"." + std::to_wstring(info.DriverFixVersion);
    dmaPort = info.DmaPort;
    nvmVersionOffset = info.NvmVersionOffset;
}
