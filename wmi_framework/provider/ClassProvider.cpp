#include "provider/ClassProvider.h"

#include <new>
#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/sync.h"
#include "provider/WmiException.h"
#include "query/Evaluate.h"
#include "query/WQL.h"
#include "reflection/ValueConversion.h"

namespace kelvo::wmi {
namespace {

using platform::ComPtr;

void Check(HRESULT hr) {
    if (FAILED(hr)) ThrowOnFailure(hr, L"");
}

void Complete(IWbemObjectSink* handler, HRESULT hr) {
    handler->SetStatus(WBEM_STATUS_COMPLETE, hr, nullptr, nullptr);
}

// The status a caught exception of the family reports: its code, in HRESULT form when the code
// is not a failure (the plain Win32 code 0x6BA), so that a failure never reads as success.
HRESULT FailureStatus(HRESULT code) {
    if (code < 0) return code;
    return code == 0 ? WBEM_E_FAILED : HRESULT_FROM_WIN32(static_cast<DWORD>(code));
}

}  // namespace

ClassProvider::ClassProvider(std::shared_ptr<logger> log, std::shared_ptr<policy> access,
                             reflection::Provider& registry)
    : policy_(std::move(access)), logger_(std::move(log)), registry_(registry) {}

ClassProvider::~ClassProvider() {
    registry_.RemoveConsumer(this);
}

HRESULT ClassProvider::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWbemServices)
        *ppv = static_cast<IWbemServices*>(this);
    else if (riid == IID_IWbemProviderInit)
        *ppv = static_cast<IWbemProviderInit*>(this);
    else if (riid == IID_IWbemPropertyProvider)
        *ppv = static_cast<IWbemPropertyProvider*>(this);
    else if (riid == IID_IWbemEventProvider)
        *ppv = static_cast<IWbemEventProvider*>(this);
    else if (riid == IID_IWbemEventProviderQuerySink)
        *ppv = static_cast<IWbemEventProviderQuerySink*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG ClassProvider::AddRef() {
    return static_cast<ULONG>(referenceCount_.fetch_add(1) + 1);
}

ULONG ClassProvider::Release() {
    LONG left = referenceCount_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

bool ClassProvider::TryAddConsumerRef() {
    LONG count = referenceCount_.load();
    while (count > 0)
        if (referenceCount_.compare_exchange_weak(count, count + 1)) return true;
    return false;
}

HRESULT ClassProvider::Initialize(LPWSTR, LONG, LPWSTR nameSpace, LPWSTR, IWbemServices* services,
                                  IWbemContext*, IWbemProviderInitSink* initSink) {
    if (initSink == nullptr) return WBEM_E_INVALID_PARAMETER;
    try {
        if (services == nullptr) {
            initSink->SetStatus(WBEM_E_FAILED, 0);
            return S_OK;
        }
        std::vector<std::wstring> parts = SplitString(nameSpace ? nameSpace : L"", L"\\");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            services_ = services;
            namespaceLeaf_ = parts.back();
        }
        return initSink->SetStatus(WBEM_S_INITIALIZED, 0);
    } catch (...) {
        initSink->SetStatus(WBEM_E_FAILED, 0);
        return WBEM_E_FAILED;
    }
}

ComPtr<IWbemServices> ClassProvider::Services() {
    std::lock_guard<std::mutex> lock(mutex_);
    return services_;
}

HRESULT ClassProvider::OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**) {
    return WBEM_E_PROVIDER_NOT_CAPABLE;
}

HRESULT ClassProvider::GetProperty(LONG, const BSTR, const BSTR, const BSTR, const BSTR, VARIANT*) {
    return WBEM_E_NOT_SUPPORTED;
}

HRESULT ClassProvider::PutProperty(LONG, const BSTR, const BSTR, const BSTR, const BSTR, const VARIANT*) {
    return WBEM_E_NOT_SUPPORTED;
}

// ---- served calls ----------------------------------------------------------------------------

template <class Body>
HRESULT ClassProvider::Serve(IWbemObjectSink* handler, const wchar_t* failurePrefix, Body body) {
    try {
        return body();
    } catch (const Exception& e) {
        logger_->LogError(failurePrefix + Utf8ToWide(e.what()));
        HRESULT status = FailureStatus(e.Code());
        Complete(handler, status);
        return status;
    } catch (const std::exception& e) {
        logger_->LogError(L"Unexpected exception: " + Utf8ToWide(e.what()));
        Complete(handler, WBEM_E_CRITICAL_ERROR);
        return 1;
    } catch (...) {
        logger_->LogError(L"Unexpected exception!");
        Complete(handler, WBEM_E_CRITICAL_ERROR);
        return 1;
    }
}

void ClassProvider::CheckImpersonation() {
    if (policy_->ImpersonationRequired()) Impersonate();
}

HRESULT ClassProvider::GetObjectAsync(const BSTR path, LONG, IWbemContext* context,
                                      IWbemObjectSink* handler) {
    ComPtr<IWbemServices> services = Services();
    if (path == nullptr || handler == nullptr || !services) return WBEM_E_INVALID_PARAMETER;
    return Serve(handler, L"", [&]() -> HRESULT {
        ObjectPath parsed = ParseObjectPath(path);
        if (!policy_->GetAllowed(namespaceLeaf_, parsed.className)) throw AccessDeniedException();
        CheckImpersonation();
        std::shared_ptr<reflection::object> found =
            registry_.GetObjectByKey(parsed.className, parsed.keyValue);
        if (!found) {
            Complete(handler, WBEM_E_NOT_FOUND);
            return WBEM_E_NOT_FOUND;
        }
        ComPtr<IWbemClassObject> instance =
            ObjectToInstance(services.Get(), context, parsed.className, *found);
        IWbemClassObject* items[] = {instance.Get()};
        handler->Indicate(1, items);
        Complete(handler, WBEM_S_NO_ERROR);
        return WBEM_S_NO_ERROR;
    });
}

HRESULT ClassProvider::CreateInstanceEnumAsync(const BSTR className, LONG, IWbemContext* context,
                                               IWbemObjectSink* handler) {
    ComPtr<IWbemServices> services = Services();
    if (className == nullptr || handler == nullptr || !services) return WBEM_E_INVALID_PARAMETER;
    return Serve(handler, L"", [&]() -> HRESULT {
        std::wstring name(className);
        if (!policy_->GetAllowed(namespaceLeaf_, name)) throw AccessDeniedException();
        CheckImpersonation();
        for (const auto& obj : registry_.EnumerateObjects(name)) {
            ComPtr<IWbemClassObject> instance = ObjectToInstance(services.Get(), context, name, *obj);
            IWbemClassObject* items[] = {instance.Get()};
            handler->Indicate(1, items);
        }
        Complete(handler, WBEM_S_NO_ERROR);
        return WBEM_S_NO_ERROR;
    });
}

HRESULT ClassProvider::ExecQueryAsync(const BSTR, const BSTR queryText, LONG, IWbemContext* context,
                                      IWbemObjectSink* handler) {
    ComPtr<IWbemServices> services = Services();
    if (queryText == nullptr || handler == nullptr || !services) return WBEM_E_INVALID_PARAMETER;
    return Serve(handler, L"", [&]() -> HRESULT {
        query::WQL parsed(queryText);
        std::wstring name = parsed.GetClassName();
        if (!policy_->GetAllowed(namespaceLeaf_, name)) throw AccessDeniedException();
        CheckImpersonation();
        // One class object for all the results.
        ComPtr<IWbemClassObject> cls;
        for (const auto& obj : registry_.QueryObjects(parsed)) {
            if (!cls) cls = GetClassObject(services.Get(), context, name);
            ComPtr<IWbemClassObject> instance = SpawnAndFill(cls.Get(), ObjectToValueMap(*obj));
            IWbemClassObject* items[] = {instance.Get()};
            handler->Indicate(1, items);
        }
        Complete(handler, WBEM_S_NO_ERROR);
        return WBEM_S_NO_ERROR;
    });
}

HRESULT ClassProvider::PutInstanceAsync(IWbemClassObject* instance, LONG, IWbemContext*,
                                        IWbemObjectSink* handler) {
    if (instance == nullptr || handler == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Serve(handler, L"Failed in PutInstanceAsync", [&]() -> HRESULT {
        ObjectPath parsed =
            ParseObjectPath(boost::any_cast<std::wstring>(GetPropertyAsAny(instance, L"__PATH")));
        if (!policy_->PutAllowed(namespaceLeaf_, parsed.className)) throw AccessDeniedException();
        CheckImpersonation();
        std::shared_ptr<reflection::object> obj = registry_.CreateObjectForPut(parsed.className);
        if (!obj) throw DataNotFoundException();
        for (const auto& [name, accessor] : obj->DeclareProperties())
            ReadInstanceProperty(instance, name, accessor);
        registry_.PutObjectByClass(parsed.className, obj);
        Complete(handler, WBEM_S_NO_ERROR);
        return WBEM_S_NO_ERROR;
    });
}

HRESULT ClassProvider::DeleteInstanceAsync(const BSTR path, LONG, IWbemContext*, IWbemObjectSink* handler) {
    if (path == nullptr || handler == nullptr || !Services()) return WBEM_E_INVALID_PARAMETER;
    return Serve(handler, L"", [&]() -> HRESULT {
        ObjectPath parsed = ParseObjectPath(path);
        if (!policy_->DeleteAllowed(namespaceLeaf_, parsed.className)) throw AccessDeniedException();
        CheckImpersonation();
        registry_.DeleteObjectByKey(parsed.className, parsed.keyValue);
        Complete(handler, WBEM_S_NO_ERROR);
        return WBEM_S_NO_ERROR;
    });
}

HRESULT ClassProvider::ExecMethodAsync(const BSTR path, const BSTR method, LONG, IWbemContext* context,
                                       IWbemClassObject* input, IWbemObjectSink* handler) {
    ComPtr<IWbemServices> services = Services();
    if (path == nullptr || method == nullptr || handler == nullptr || !services)
        return WBEM_E_INVALID_PARAMETER;
    return Serve(handler, L"", [&]() -> HRESULT {
        ObjectPath parsed = ParseObjectPath(path);
        std::wstring methodName(method);
        if (!policy_->MethodAllowed(namespaceLeaf_, parsed.className, methodName))
            throw AccessDeniedException();
        CheckImpersonation();
        ValueMap outputs = InvokeMethod(parsed, methodName, ReadInputParameter(input), registry_);
        ComPtr<IWbemClassObject> cls = GetClassObject(services.Get(), context, parsed.className);
        ComPtr<IWbemClassObject> outSignature;
        Check(cls->GetMethod(methodName.c_str(), 0, nullptr, outSignature.GetAddressOf()));
        // A method without output parameters has no signature to fill: it completes bare.
        if (outSignature) {
            ComPtr<IWbemClassObject> out = SpawnAndFill(outSignature.Get(), outputs);
            IWbemClassObject* items[] = {out.Get()};
            Check(handler->Indicate(1, items));
        }
        Check(handler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr));
        return WBEM_S_NO_ERROR;
    });
}

// ---- impersonation ---------------------------------------------------------------------------

void ClassProvider::Impersonate() {
    Check(CoImpersonateClient());
    if (GetImpersonationLevel() < RPC_C_IMP_LEVEL_IMPERSONATE) {
        CoRevertToSelf();
        throw Exception(WBEM_E_ACCESS_DENIED, L"");
    }
}

DWORD ClassProvider::GetImpersonationLevel() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token)) return RPC_C_IMP_LEVEL_ANONYMOUS;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    DWORD length = 0;
    BOOL ok = GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &length);
    CloseHandle(token);
    if (!ok) return RPC_C_IMP_LEVEL_ANONYMOUS;
    switch (level) {
        case SecurityIdentification:
            return RPC_C_IMP_LEVEL_IDENTIFY;
        case SecurityImpersonation:
            return RPC_C_IMP_LEVEL_IMPERSONATE;
        case SecurityDelegation:
            return RPC_C_IMP_LEVEL_DELEGATE;
        default:
            return RPC_C_IMP_LEVEL_ANONYMOUS;
    }
}

// ---- events ----------------------------------------------------------------------------------

HRESULT ClassProvider::ProvideEvents(IWbemObjectSink* sink, LONG) {
    try {
        logger_->LogDebug(L"In ProvideEvents");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            eventSink_ = sink;
        }
        // Outside this object's lock: the registry's lock is never taken inside it.
        registry_.AddConsumer(this);
        return S_OK;
    } catch (...) {
        return WBEM_E_FAILED;
    }
}

HRESULT ClassProvider::NewQuery(ULONG id, WBEM_WSTR language, WBEM_WSTR queryText) {
    try {
        if (language == nullptr || std::wstring(language) != L"WQL") {
            logger_->LogError(L"Illegal query language in a new query");
            return WBEM_E_INVALID_QUERY;
        }
        if (queryText == nullptr) return WBEM_E_INVALID_PARAMETER;
        query::WQL parsed(queryText);
        EventQuery entry{parsed.GetWhere(), parsed.GetClassName()};
        std::lock_guard<std::mutex> lock(mutex_);
        eventQueries_[id] = std::move(entry);
        return S_OK;
    } catch (const query::WQLSyntaxError& e) {
        logger_->LogError(Utf8ToWide(e.what()));
        return WBEM_E_INVALID_QUERY;
    } catch (const std::exception& e) {
        logger_->LogError(L"Unexpected exception: " + Utf8ToWide(e.what()));
        return WBEM_E_FAILED;
    } catch (...) {
        return WBEM_E_FAILED;
    }
}

HRESULT ClassProvider::CancelQuery(ULONG id) {
    std::lock_guard<std::mutex> lock(mutex_);
    eventQueries_.erase(id);
    return S_OK;
}

void ClassProvider::Send(const std::wstring& className, reflection::object& event) {
    ComPtr<IWbemObjectSink> sink;
    ComPtr<IWbemServices> services;
    std::vector<std::wstring> failures;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!eventSink_ || !services_) return;
        bool matched = false;
        for (auto& [id, q] : eventQueries_) {
            if (q.className != className) continue;
            // A condition that cannot be evaluated for this event does not take it; it must not keep
            // the event from the other subscriptions.
            try {
                matched = query::EvaluateExpression(event, *q.where);
            } catch (const std::exception& e) {
                if (!q.failureLogged)
                    failures.push_back(L"Event query " + std::to_wstring(id) + L" cannot be evaluated for " +
                                       className + L": " + Utf8ToWide(e.what()));
                q.failureLogged = true;
            }
            if (matched) break;
        }
        if (matched) {
            sink = eventSink_;
            services = services_;
        }
    }
    for (const auto& text : failures) logger_->LogError(text);
    if (!sink) return;
    ValueMap values = ObjectToValueMap(event);
    ComPtr<IWbemClassObject> cls = GetClassObject(services.Get(), nullptr, className);
    ComPtr<IWbemClassObject> instance = SpawnAndFill(cls.Get(), values);
    IWbemClassObject* items[] = {instance.Get()};
    if (FAILED(sink->Indicate(1, items))) throw WMIFailure(L"Failed to send event");
}

}  // namespace kelvo::wmi
