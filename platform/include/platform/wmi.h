// The WMI core: namespaces with classes compiled from MOF, class objects and instances, the client
// side (locator, services, enumerators, asynchronous calls and event subscriptions) and the
// provider side (decoupled registration, instance and event providers).
//
// Provider calls and deliveries to client sinks run on the core's own threads, never on the
// caller's thread; deliveries to one sink keep their order. Object paths, WQL and MOF texts are
// untrusted and checked (see wmi_mof.h, wql.h).
#pragma once

#include <functional>
#include <string>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/wmi_codes.h"
#include "platform/wmi_mof.h"
#include "platform/wql.h"

using WBEM_WSTR = LPWSTR;
using WBEM_CWSTR = LPCWSTR;

struct IWbemServices;
struct IWbemClassObject;

// Named values passed along with a call. The core does not read them.
struct IWbemContext : IUnknown {
    static constexpr IID kIID{0x44ACA674, 0xE8FC, 0x11D0, {0xA0, 0x7C, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};
};

// A class definition or an instance.
// System properties (__CLASS, __PATH, __RELPATH, __GENUS, __SUPERCLASS, __DYNASTY, __SERVER,
// __NAMESPACE, __PROPERTY_COUNT, __DERIVATION) are computed and read-only.
struct IWbemClassObject : IUnknown {
    static constexpr IID kIID{0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
    // pVal, pType and plFlavor may each be null. Unknown name: WBEM_E_NOT_FOUND.
    virtual HRESULT Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) = 0;
    // Type 0 or the property's own type. System property: WBEM_E_READ_ONLY; unknown property
    // WBEM_E_NOT_FOUND; a value the type does not take WBEM_E_TYPE_MISMATCH.
    virtual HRESULT Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
    // Resets a property to its class default.
    virtual HRESULT Delete(LPCWSTR wszName) = 0;
    // Property names (system ones first, then in declaration order, inherited first), filtered by
    // WBEM_FLAG_* origin and key flags and, with WBEM_FLAG_ONLY_IF_TRUE/FALSE, by a qualifier.
    virtual HRESULT GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal,
                             SAFEARRAY** pNames) = 0;
    virtual HRESULT BeginEnumeration(LONG lEnumFlags) = 0;
    // WBEM_S_NO_MORE_DATA after the last property.
    virtual HRESULT Next(LONG lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) = 0;
    virtual HRESULT EndEnumeration() = 0;
    virtual HRESULT Clone(IWbemClassObject** ppCopy) = 0;
    // MOF text of the object.
    virtual HRESULT GetObjectText(LONG lFlags, BSTR* pstrObjectText) = 0;
    // A new instance of the object's class, with the class defaults.
    virtual HRESULT SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) = 0;
    // WBEM_S_NO_ERROR when the class derives from the ancestor, else WBEM_S_FALSE.
    virtual HRESULT InheritsFrom(LPCWSTR strAncestor) = 0;
    // Class objects only. The signatures are __PARAMETERS classes: the [in] parameters, and the
    // [out] parameters with ReturnValue; a side without parameters is null.
    virtual HRESULT GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                              IWbemClassObject** ppOutSignature) = 0;
};

struct IWbemObjectSink : IUnknown {
    static constexpr IID kIID{0x7C857801, 0x7381, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
    virtual HRESULT Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) = 0;
    virtual HRESULT SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam, IWbemClassObject* pObjParam) = 0;
};

// Results of a query or enumeration.
struct IEnumWbemClassObject : IUnknown {
    static constexpr IID kIID{0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
    // WBEM_E_INVALID_OPERATION on a forward-only enumerator.
    virtual HRESULT Reset() = 0;
    // lTimeout in milliseconds or WBEM_INFINITE. WBEM_S_NO_ERROR when uCount objects came,
    // WBEM_S_FALSE when fewer came and the results are complete, WBEM_S_TIMEDOUT when fewer came in
    // time; the call's error once the results ended with one.
    virtual HRESULT Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) = 0;
    virtual HRESULT Skip(LONG lTimeout, ULONG nCount) = 0;
};

// Outcome of a synchronous call that asked for one.
struct IWbemCallResult : IUnknown {
    static constexpr IID kIID{0x44ACA675, 0xE8FC, 0x11D0, {0xA0, 0x7C, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};
    virtual HRESULT GetResultObject(LONG lTimeout, IWbemClassObject** ppResultObject) = 0;
    virtual HRESULT GetResultString(LONG lTimeout, BSTR* pstrResultString) = 0;
    virtual HRESULT GetResultServices(LONG lTimeout, IWbemServices** ppServices) = 0;
    virtual HRESULT GetCallStatus(LONG lTimeout, LONG* plStatus) = 0;
};

// One namespace. On the client side the object that ConnectServer returns; on the provider side
// the interface a provider implements (the core calls its ...Async methods). The core's own
// services answer PutClass, DeleteClass (classes come from MOF), QueryObjectSink and the
// semisynchronous ExecNotificationQuery with WBEM_E_NOT_SUPPORTED. A semisynchronous ExecQuery or
// CreateInstanceEnum (WBEM_FLAG_RETURN_IMMEDIATELY) reports a bad query language, query text, class
// or property through the enumerator's first Next; a missing argument fails at once. The objects
// of a query whose select list names properties hold only those, and no __PATH, __RELPATH,
// __NAMESPACE or __SERVER. A method runs only when its class declares it [Implemented], else
// WBEM_E_METHOD_NOT_IMPLEMENTED.
struct IWbemServices : IUnknown {
    static constexpr IID kIID{0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
    virtual HRESULT OpenNamespace(const BSTR strNamespace, LONG lFlags, IWbemContext* pCtx,
                                  IWbemServices** ppWorkingNamespace, IWbemCallResult** ppResult) = 0;
    virtual HRESULT CancelAsyncCall(IWbemObjectSink* pSink) = 0;
    virtual HRESULT QueryObjectSink(LONG lFlags, IWbemObjectSink** ppResponseHandler) = 0;
    virtual HRESULT GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                              IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                   IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT PutClass(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                             IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT PutClassAsync(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                                  IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT DeleteClass(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT DeleteClassAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                     IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT CreateClassEnum(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                    IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                         IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                     IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT DeleteInstance(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                   IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                        IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                       IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                            IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                              IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                   IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                          IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                               IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                               IWbemContext* pCtx, IWbemClassObject* pInParams,
                               IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                    IWbemContext* pCtx, IWbemClassObject* pInParams,
                                    IWbemObjectSink* pResponseHandler) = 0;
};

struct IWbemLocator : IUnknown {
    static constexpr IID kIID{0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
    // strNetworkResource: "root\wmi", "\\.\root\wmi" or "\\<computer>\root\wmi" (or with "/").
    // The connection carries the calling thread's effective token as the client's identity.
    // Unknown namespace WBEM_E_INVALID_NAMESPACE; a user or password WBEM_E_LOCAL_CREDENTIALS.
    virtual HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR strUser, const BSTR strPassword,
                                  const BSTR strLocale, LONG lSecurityFlags, const BSTR strAuthority,
                                  IWbemContext* pCtx, IWbemServices** ppNamespace) = 0;
};

// Passes calls through to the wrapped object (there is no apartment to cross).
struct IUnsecuredApartment : IUnknown {
    static constexpr IID kIID{0x1CFABA8C, 0x1523, 0x11D1, {0xAD, 0x79, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
    virtual HRESULT CreateObjectStub(IUnknown* pObject, IUnknown** ppStub) = 0;
};

// ---- Provider side ----------------------------------------------------------------------------

struct IWbemProviderInitSink : IUnknown {
    static constexpr IID kIID{0x1BE41571, 0x91DD, 0x11D1, {0xAE, 0xB2, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};
    // WBEM_S_INITIALIZED, or a failure (the provider is then not used).
    virtual HRESULT SetStatus(LONG lStatus, LONG lFlags) = 0;
};

struct IWbemProviderInit : IUnknown {
    static constexpr IID kIID{0x1BE41572, 0x91DD, 0x11D1, {0xAE, 0xB2, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};
    virtual HRESULT Initialize(LPWSTR wszUser, LONG lFlags, LPWSTR wszNamespace, LPWSTR wszLocale,
                               IWbemServices* pNamespace, IWbemContext* pCtx,
                               IWbemProviderInitSink* pInitSink) = 0;
};

struct IWbemEventProvider : IUnknown {
    static constexpr IID kIID{0xE245105B, 0xB06E, 0x11D0, {0xAD, 0x61, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
    // The sink (an IWbemEventSink) takes the provider's events for as long as it is registered.
    virtual HRESULT ProvideEvents(IWbemObjectSink* pSink, LONG lFlags) = 0;
};

struct IWbemEventProviderQuerySink : IUnknown {
    static constexpr IID kIID{0x580ACAF8, 0xFA1C, 0x11D0, {0xAD, 0x72, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
    virtual HRESULT NewQuery(ULONG dwId, WBEM_WSTR wszQueryLanguage, WBEM_WSTR wszQuery) = 0;
    virtual HRESULT CancelQuery(ULONG dwId) = 0;
};

struct IWbemEventSink : IWbemObjectSink {
    static constexpr IID kIID{0x3AE0080A, 0x7E3A, 0x4366, {0xBF, 0x89, 0x0F, 0xEE, 0xDC, 0x93, 0x16, 0x59}};
    // WBEM_S_NO_ERROR while some client subscribes to the provider's events, else WBEM_S_FALSE.
    virtual HRESULT IsActive() = 0;
};

struct IWbemPropertyProvider : IUnknown {
    static constexpr IID kIID{0xCE61E841, 0x65BC, 0x11D0, {0xB6, 0xBD, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
    virtual HRESULT GetProperty(LONG lFlags, const BSTR strLocale, const BSTR strClassMapping,
                                const BSTR strInstMapping, const BSTR strPropMapping, VARIANT* pvValue) = 0;
    virtual HRESULT PutProperty(LONG lFlags, const BSTR strLocale, const BSTR strClassMapping,
                                const BSTR strInstMapping, const BSTR strPropMapping,
                                const VARIANT* pvValue) = 0;
};

namespace platform::wmi {

// The provider side of IWbemServices with every operation answering WBEM_E_NOT_SUPPORTED; a
// provider derives from it (in place of IWbemServices) and overrides what it serves.
struct ProviderServices : IWbemServices {
    static constexpr IID kIID = IWbemServices::kIID;
    HRESULT OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**) override {
        return No();
    }
    HRESULT CancelAsyncCall(IWbemObjectSink*) override { return No(); }
    HRESULT QueryObjectSink(LONG, IWbemObjectSink**) override { return No(); }
    HRESULT GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**, IWbemCallResult**) override {
        return No();
    }
    HRESULT GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return No(); }
    HRESULT PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override { return No(); }
    HRESULT PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override { return No(); }
    HRESULT DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override { return No(); }
    HRESULT DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return No(); }
    HRESULT CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override { return No(); }
    HRESULT CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return No(); }
    HRESULT PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override { return No(); }
    HRESULT PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
        return No();
    }
    HRESULT DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override { return No(); }
    HRESULT DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return No(); }
    HRESULT CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
        return No();
    }
    HRESULT CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return No();
    }
    HRESULT ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
        return No();
    }
    HRESULT ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return No();
    }
    HRESULT ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                  IEnumWbemClassObject**) override {
        return No();
    }
    HRESULT ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                       IWbemObjectSink*) override {
        return No();
    }
    HRESULT ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemClassObject**,
                       IWbemCallResult**) override {
        return No();
    }
    HRESULT ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                            IWbemObjectSink*) override {
        return No();
    }

private:
    static HRESULT No() { return WBEM_E_NOT_SUPPORTED; }
};

}  // namespace platform::wmi

// Registers a running process's provider object for the classes whose provider qualifier names
// it. One registration per provider name and namespace; it lasts until UnRegister or the end of
// the registering service process (releasing the registrar keeps it).
struct IWbemDecoupledRegistrar : IUnknown {
    static constexpr IID kIID{0x1005CBCF, 0xE64F, 0x4646, {0xBC, 0xD3, 0x3A, 0x08, 0x9D, 0x8A, 0x84, 0xB4}};
    // Unknown namespace WBEM_E_INVALID_NAMESPACE; a provider no class of the namespace names
    // WBEM_E_PROVIDER_NOT_FOUND; the name already registered by a live owner
    // WBEM_E_PROVIDER_ALREADY_REGISTERED; a second Register on one registrar WBEM_E_FAILED.
    virtual HRESULT Register(LONG a_Flags, IWbemContext* a_Context, LPCWSTR a_User, LPCWSTR a_Locale,
                             LPCWSTR a_Scope, LPCWSTR a_Registration, IUnknown* pIUnknown) = 0;
    // WBEM_E_PROVIDER_NOT_REGISTERED when nothing is registered.
    virtual HRESULT UnRegister() = 0;
};

inline constexpr IID IID_IWbemContext = IWbemContext::kIID;
inline constexpr IID IID_IWbemClassObject = IWbemClassObject::kIID;
inline constexpr IID IID_IWbemObjectSink = IWbemObjectSink::kIID;
inline constexpr IID IID_IEnumWbemClassObject = IEnumWbemClassObject::kIID;
inline constexpr IID IID_IWbemCallResult = IWbemCallResult::kIID;
inline constexpr IID IID_IWbemServices = IWbemServices::kIID;
inline constexpr IID IID_IWbemLocator = IWbemLocator::kIID;
inline constexpr IID IID_IUnsecuredApartment = IUnsecuredApartment::kIID;
inline constexpr IID IID_IWbemProviderInitSink = IWbemProviderInitSink::kIID;
inline constexpr IID IID_IWbemProviderInit = IWbemProviderInit::kIID;
inline constexpr IID IID_IWbemEventProvider = IWbemEventProvider::kIID;
inline constexpr IID IID_IWbemEventProviderQuerySink = IWbemEventProviderQuerySink::kIID;
inline constexpr IID IID_IWbemEventSink = IWbemEventSink::kIID;
inline constexpr IID IID_IWbemPropertyProvider = IWbemPropertyProvider::kIID;
inline constexpr IID IID_IWbemDecoupledRegistrar = IWbemDecoupledRegistrar::kIID;

// Classes created with CoCreateInstance (defined beside their implementation, which registers them).
extern const CLSID CLSID_WbemLocator;             // {4590F811-1D3A-11D0-891F-00AA004B2E24}
extern const CLSID CLSID_UnsecuredApartment;      // {49BD2028-1523-11D1-AD79-00C04FD8FDFF}
extern const CLSID CLSID_WbemDecoupledRegistrar;  // {4CFC7932-0F9D-4BEF-9C32-8EA2A6B56FCB}

// The scripting date-time object, for the DMTF text of a time. Times are UTC (the machine has no
// time zone): bIsLocal is accepted and reads the same. Fault points "ISWbemDateTime::SetFileTime"
// and "ISWbemDateTime::get_Value".
struct ISWbemDateTime : IUnknown {
    static constexpr IID kIID{0x5E97458A, 0xCF77, 0x11D3, {0xB3, 0x8F, 0x00, 0x10, 0x5A, 0x1F, 0x47, 0x3A}};
    // The DMTF text, yyyymmddHHMMSS.mmmmmm+000; WBEM_E_FAILED before a time was set.
    virtual HRESULT get_Value(BSTR* strValue) = 0;
    // A DMTF date-time text; WBEM_E_INVALID_SYNTAX when it is none.
    virtual HRESULT put_Value(BSTR strValue) = 0;
    // The time as the decimal count of 100-nanosecond steps since 1601-01-01; WBEM_E_INVALID_SYNTAX
    // for other text, WBEM_E_VALUE_OUT_OF_RANGE after the year 9999.
    virtual HRESULT SetFileTime(BSTR strFileTime, VARIANT_BOOL bIsLocal) = 0;
    virtual HRESULT GetFileTime(VARIANT_BOOL bIsLocal, BSTR* strFileTime) = 0;
};
inline constexpr IID IID_ISWbemDateTime = ISWbemDateTime::kIID;
extern const CLSID CLSID_SWbemDateTime;  // {47DFBE54-CF76-11D3-B38F-00105A1F473A}

// ---- Call security ----------------------------------------------------------------------------

using RPC_AUTH_IDENTITY_HANDLE = void*;

// Sets the authentication and impersonation levels of a proxy that the core handed out (a
// services object or an enumerator); E_NOINTERFACE for any other object. Until it is called a
// proxy has RPC_C_IMP_LEVEL_IDENTIFY.
HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR* pServerPrincName,
                          DWORD dwAuthnLevel, DWORD dwImpLevel, RPC_AUTH_IDENTITY_HANDLE pAuthInfo,
                          DWORD dwCapabilities);

// Inside a provider call: makes the thread run under the calling client's token, at the
// impersonation level of the client's proxy. RPC_E_CALL_COMPLETE outside a provider call.
HRESULT CoImpersonateClient();
// Ends it (also called by the core when the provider call returns).
HRESULT CoRevertToSelf();

inline constexpr HRESULT RPC_E_CALL_COMPLETE = static_cast<HRESULT>(0x80010117u);
inline constexpr HRESULT RPC_S_SERVER_UNAVAILABLE_HR = static_cast<HRESULT>(0x800706BAu);

// ---- Platform side ----------------------------------------------------------------------------

namespace platform::wmi {

// The process id recorded with each decoupled registration, asked on the registering thread; the
// SCM installs it (without one every registration belongs to process 0, the host).
void SetProcessIdSource(std::function<DWORD()> source);

// Ends every registration made by the process: the provider object is released, calls to it that
// are under way complete with WBEM_E_PROVIDER_FAILURE and later ones fail with
// WBEM_E_PROVIDER_LOAD_FAILURE. Event subscriptions stay and reach the next registration of the
// provider. The SCM calls it when a service process ends.
void DropProviderRegistrations(DWORD processId);

// Whether a provider of that name is registered in the namespace.
bool IsProviderRegistered(std::wstring_view nspace, std::wstring_view provider);

// Waits until no provider call or delivery is queued or running (tests).
void WaitForIdle();

}  // namespace platform::wmi
