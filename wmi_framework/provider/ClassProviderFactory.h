// The class factory WMI obtains provider objects from, and the decoupled registration of the
// process as the provider of a namespace.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/com.h"
#include "provider/logger.h"
#include "provider/policy.h"
#include "reflection/Provider.h"

namespace kelvo::wmi {

class ClassProviderFactory : public IClassFactory {
public:
    // Starts with no reference: the first QueryInterface takes one.
    ClassProviderFactory(std::shared_ptr<logger> log, std::shared_ptr<policy> access,
                         reflection::Provider& registry = reflection::Provider::Instance());
    virtual ~ClassProviderFactory() = default;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // A new ClassProvider's face `riid`; no aggregation.
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT LockServer(BOOL lock) override;

private:
    std::shared_ptr<policy> policy_;
    std::shared_ptr<logger> logger_;
    std::atomic<LONG> referenceCount_{0};
    reflection::Provider& registry_;
};

// Registers a provider object under `registrationName` for `nameSpace` with the system's
// decoupled registrar; WMIFailure when that fails.
void RegisterDecoupledProvider(std::shared_ptr<logger> log, std::shared_ptr<policy> access,
                               const std::wstring& nameSpace, const std::wstring& registrationName,
                               reflection::Provider& registry = reflection::Provider::Instance());

}  // namespace kelvo::wmi
