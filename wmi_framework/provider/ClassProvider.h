// The COM object through which WMI reaches the served classes: it parses each call's object path
// or query, asks the host's policy, calls what the class registered, and reports every failure as
// the call's status. It also takes event subscriptions and delivers the host's events.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/wmi.h"
#include "provider/EventConsumer.h"
#include "provider/ObjectPath.h"
#include "provider/logger.h"
#include "provider/policy.h"
#include "query/Expression.h"
#include "reflection/Provider.h"

namespace kelvo::wmi {

struct EventQuery {
    std::shared_ptr<query::Expression> where;
    std::wstring className;
    bool failureLogged = false;  // a condition that could not be evaluated has been logged once
};

class ClassProvider : public platform::wmi::ProviderServices,
                      public IWbemProviderInit,
                      public IWbemPropertyProvider,
                      public IWbemEventProvider,
                      public IWbemEventProviderQuerySink,
                      public EventConsumer {
public:
    // Starts with no reference: the first QueryInterface takes one.
    ClassProvider(std::shared_ptr<logger> log, std::shared_ptr<policy> access,
                  reflection::Provider& registry = reflection::Provider::Instance());
    virtual ~ClassProvider();

    // IUnknown, shared by every face.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IWbemProviderInit
    HRESULT Initialize(LPWSTR user, LONG flags, LPWSTR nameSpace, LPWSTR locale, IWbemServices* services,
                       IWbemContext* context, IWbemProviderInitSink* initSink) override;

    // IWbemServices: the served calls.
    HRESULT OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**) override;
    HRESULT GetObjectAsync(const BSTR path, LONG flags, IWbemContext* context,
                           IWbemObjectSink* handler) override;
    HRESULT CreateInstanceEnumAsync(const BSTR className, LONG flags, IWbemContext* context,
                                    IWbemObjectSink* handler) override;
    HRESULT ExecQueryAsync(const BSTR language, const BSTR queryText, LONG flags, IWbemContext* context,
                           IWbemObjectSink* handler) override;
    HRESULT PutInstanceAsync(IWbemClassObject* instance, LONG flags, IWbemContext* context,
                             IWbemObjectSink* handler) override;
    HRESULT DeleteInstanceAsync(const BSTR path, LONG flags, IWbemContext* context,
                                IWbemObjectSink* handler) override;
    HRESULT ExecMethodAsync(const BSTR path, const BSTR method, LONG flags, IWbemContext* context,
                            IWbemClassObject* input, IWbemObjectSink* handler) override;

    // IWbemPropertyProvider
    HRESULT GetProperty(LONG, const BSTR, const BSTR, const BSTR, const BSTR, VARIANT*) override;
    HRESULT PutProperty(LONG, const BSTR, const BSTR, const BSTR, const BSTR, const VARIANT*) override;

    // IWbemEventProvider, IWbemEventProviderQuerySink
    HRESULT ProvideEvents(IWbemObjectSink* sink, LONG flags) override;
    HRESULT NewQuery(ULONG id, WBEM_WSTR language, WBEM_WSTR queryText) override;
    HRESULT CancelQuery(ULONG id) override;

    // EventConsumer: indicates the event once when a subscription names its class and holds for it.
    void Send(const std::wstring& className, reflection::object& event) override;
    bool TryAddConsumerRef() override;
    void ReleaseConsumerRef() override { Release(); }

    // Runs the rest of the call as the client; the client must allow impersonation.
    static void Impersonate();
    // The calling thread's impersonation level as an RPC_C_IMP_LEVEL number; 1 on any failure.
    static DWORD GetImpersonationLevel();

private:
    template <class Body>
    HRESULT Serve(IWbemObjectSink* handler, const wchar_t* failurePrefix, Body body);
    platform::ComPtr<IWbemServices> Services();
    void CheckImpersonation();

    std::mutex mutex_;  // services_, namespaceLeaf_ (set once), eventSink_, eventQueries_
    platform::ComPtr<IWbemServices> services_;
    std::wstring namespaceLeaf_;
    platform::ComPtr<IWbemObjectSink> eventSink_;
    std::map<unsigned long, EventQuery> eventQueries_;
    std::atomic<LONG> referenceCount_{0};
    std::shared_ptr<policy> policy_;
    std::shared_ptr<logger> logger_;
    reflection::Provider& registry_;
};

}  // namespace kelvo::wmi
