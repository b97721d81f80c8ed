// The service's WMI provider start-up.
#include "WMI/ServedClasses.h"
#include "WMI/VylPolicy.h"
#include "core/Trace.h"
#include "core/TraceLogger.h"
#include "provider/ClassProviderFactory.h"
#include "topology/WindowsConnectionManager.h"

void WindowsConnectionManager::InitializeServiceProvider() {
    WppTraceEntryInfo("WindowsConnectionManager", "WindowsConnectionManager::InitializeServiceProvider",
                      __LINE__, "Registering service provider");
    std::shared_ptr<VylPolicy> policy = std::make_shared<VylPolicy>();
    kelvo::wmi::RegisterDecoupledProvider(GetServiceLogger(), policy, kServiceNamespace, kProviderName);
}
