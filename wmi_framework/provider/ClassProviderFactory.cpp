#include "provider/ClassProviderFactory.h"

#include <new>

#include "platform/wmi.h"
#include "provider/ClassProvider.h"
#include "provider/WmiException.h"

namespace kelvo::wmi {

ClassProviderFactory::ClassProviderFactory(std::shared_ptr<logger> log, std::shared_ptr<policy> access,
                                           reflection::Provider& registry)
    : policy_(std::move(access)), logger_(std::move(log)), registry_(registry) {}

HRESULT ClassProviderFactory::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG ClassProviderFactory::AddRef() {
    return static_cast<ULONG>(referenceCount_.fetch_add(1) + 1);
}

ULONG ClassProviderFactory::Release() {
    LONG left = referenceCount_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT ClassProviderFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* provider = new (std::nothrow) ClassProvider(logger_, policy_, registry_);
    if (provider == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = provider->QueryInterface(riid, ppv);
    if (FAILED(hr)) delete provider;
    return hr;
}

HRESULT ClassProviderFactory::LockServer(BOOL) {
    return S_OK;
}

void RegisterDecoupledProvider(std::shared_ptr<logger> log, std::shared_ptr<policy> access,
                               const std::wstring& nameSpace, const std::wstring& registrationName,
                               reflection::Provider& registry) {
    platform::ComPtr<IWbemDecoupledRegistrar> registrar;
    if (FAILED(CoCreateInstance(CLSID_WbemDecoupledRegistrar, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWbemDecoupledRegistrar,
                                reinterpret_cast<void**>(registrar.GetAddressOf()))) ||
        !registrar)
        throw WMIFailure(L"Failed to get registrar");
    auto* created = new ClassProviderFactory(std::move(log), std::move(access), registry);
    platform::ComPtr<IClassFactory> factory(created);  // takes the first reference
    platform::ComPtr<IUnknown> provider;
    if (FAILED(factory->CreateInstance(nullptr, IID_IUnknown,
                                       reinterpret_cast<void**>(provider.GetAddressOf()))))
        throw WMIFailure(L"Failed to create provider instance");
    if (FAILED(registrar->Register(0, nullptr, nullptr, nullptr, nameSpace.c_str(), registrationName.c_str(),
                                   provider.Get())))
        throw WMIFailure(L"Failed to register provider instance");
}

}  // namespace kelvo::wmi
