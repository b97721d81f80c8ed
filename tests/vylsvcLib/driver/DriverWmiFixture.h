// A small bus driver on the WMI core for the tests of the driver classes and the command sender:
// the five classes and two events in root\wmi, served by a decoupled provider that keeps its
// instances in memory, records every write, can refuse writes and raises events on request.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/oleauto.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "common/wmi_client.h"

namespace drivertest {

using platform::Bstr;
using platform::ComPtr;
using platform::Variant;

// Serves the driver's WMI classes from memory, so that code which talks to the driver namespace
// can be tested on its own. The fixture compiles the class text, registers the provider object
// under the name used in that text and then runs one query, after which the provider has the
// namespace it needs to spawn instances. Enumerations answer from the stored lists, and accepted
// writes are recorded and replace the stored instance of the same name. One mutex guards the
// lists, the writes, the event sink and the namespace, and it is released before calls to a sink
// or to the namespace.
inline constexpr const wchar_t* kProviderName = L"XlbusTestDriver";

// The driver's classes in root\wmi; `omit` names properties left out.
inline std::wstring DriverMof(const std::vector<std::wstring>& omit = {}) {
    auto property = [&](const wchar_t* decl, const wchar_t* name) {
        for (const auto& o : omit)
            if (o == name) return std::wstring();
        return std::wstring(L"    ") + decl + L" " + name + L";\n";
    };
    std::wstring q = L"[dynamic, provider(\"XlbusTestDriver\")]\n";
    std::wstring mof = L"#pragma namespace(\"\\\\\\\\.\\\\root\\\\wmi\")\n";
    mof += q + L"class VylWmiMessageToFW {\n    [key] string InstanceName;\n" +
           property(L"boolean", L"Active") + property(L"uint32", L"PDF") +
           property(L"uint32", L"MessageLength") + property(L"uint8", L"Message[]") + L"};\n";
    mof += q + L"class VylWmiMailboxCommand {\n    [key] string InstanceName;\n" +
           property(L"boolean", L"Active") + property(L"uint32", L"Command") + L"};\n";
    mof += q + L"class VylWmiQueryInformation {\n    [key] string InstanceName;\n" +
           property(L"boolean", L"Active") + property(L"uint8", L"DriverMajorVersion") +
           property(L"uint8", L"DriverMinorVersion") + property(L"uint8", L"DriverBuildVersion") +
           property(L"uint8", L"DriverFixVersion") + property(L"uint16", L"NvmVersionOffset") +
           property(L"uint8", L"NumPorts") + property(L"uint8", L"DmaPort") + L"};\n";
    mof += q + L"class VylWmiApproveP2P {\n    [key] string InstanceName;\n" +
           property(L"boolean", L"Active") + property(L"uint8", L"LocalRouteString[]") +
           property(L"uint8", L"LocalUniqueID[]") + property(L"uint8", L"RemoteUniqueID[]") +
           property(L"uint8", L"LocalDepth") + property(L"uint32", L"PeerOS") + L"};\n";
    mof += q + L"class VylWmiEndpointInformation {\n    [key] string InstanceName;\n" +
           property(L"boolean", L"Active") + property(L"uint32", L"InformationLength") +
           property(L"uint8", L"Information[]") + L"};\n";
    mof += q +
           L"class VylWmiMessageFromFW : __ExtrinsicEvent {\n    string InstanceName;\n    boolean Active;\n"
           L"    uint32 PDF;\n    uint8 Message[];\n};\n";
    mof += q +
           L"class VylWmiControllerDown : __ExtrinsicEvent {\n    string InstanceName;\n    boolean "
           L"Active;\n};\n";
    return mof;
}

// A property that is missing or not a string gives the marker "<not text>", while a string with a
// null pointer gives an empty text, so the two cases stay apart in comparisons.
inline std::wstring Text(IWbemClassObject* o, const wchar_t* name) {
    Variant v;
    if (FAILED(o->Get(name, 0, v.get(), nullptr, nullptr)) || v.vt() != VT_BSTR) return L"<not text>";
    return v->bstrVal ? std::wstring(v->bstrVal) : std::wstring();
}

// One write the driver received.
struct Put {
    std::wstring className;
    LONG flags = 0;
    ComPtr<IWbemClassObject> instance;  // a copy
};

class FakeBusDriver final
    : public platform::ComObject<platform::wmi::ProviderServices, IWbemProviderInit, IWbemEventProvider> {
public:
    // ---- knobs
    HRESULT putResult = WBEM_S_NO_ERROR;  // what a write answers

    // ---- state
    std::mutex mutex;
    std::condition_variable changed;
    // Lookups use operator[], so a class without instances reads as an empty list and is not an
    // error.
    std::map<std::wstring, std::vector<ComPtr<IWbemClassObject>>> instances;  // by class, in order
    std::vector<Put> puts;
    // Null until WMI calls ProvideEvents; Raise fails before that.
    ComPtr<IWbemObjectSink> eventSink;
    // Null until WMI calls Initialize; Spawn gives null before that.
    ComPtr<IWbemServices> ns;

    // An instance of the class, named, with `values`; stored after those of the class already held.
    void AddInstance(const wchar_t* className, const std::wstring& name,
                     const std::vector<std::pair<std::wstring, Variant>>& values = {}) {
        ComPtr<IWbemClassObject> inst = Spawn(className);
        ASSERT_TRUE(inst);
        Variant n(name);
        ASSERT_EQ(inst->Put(L"InstanceName", 0, n.get(), 0), WBEM_S_NO_ERROR);
        for (const auto& [property, value] : values) {
            Variant v = value;
            ASSERT_EQ(inst->Put(property.c_str(), 0, v.get(), 0), WBEM_S_NO_ERROR)
                << std::string(property.begin(), property.end());
        }
        std::lock_guard<std::mutex> lock(mutex);
        instances[className].push_back(inst);
    }

    // Hands out the stored object itself, or null when the index is past the end. A later write
    // puts another object in the slot, so a pointer fetched earlier still shows the old values.
    ComPtr<IWbemClassObject> Instance(const wchar_t* className, size_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        auto& list = instances[className];
        return index < list.size() ? list[index] : nullptr;
    }

    // Returns a copy, so a test can walk through it while further writes come in.
    std::vector<Put> Puts() {
        std::lock_guard<std::mutex> lock(mutex);
        return puts;
    }

    // Raises one event per name, in one delivery, from the calling thread.
    HRESULT Raise(const wchar_t* className, const std::vector<std::wstring>& names) {
        std::vector<ComPtr<IWbemClassObject>> events;
        for (const auto& name : names) {
            auto e = Spawn(className);
            if (!e) return E_FAIL;
            Variant n(name);
            e->Put(L"InstanceName", 0, n.get(), 0);
            events.push_back(e);
        }
        // The sink is taken out under the lock and called without it: a consumer that reads the
        // driver during a delivery can come back into CreateInstanceEnumAsync, which needs the
        // same mutex.
        ComPtr<IWbemObjectSink> sink;
        {
            std::lock_guard<std::mutex> lock(mutex);
            sink = eventSink;
        }
        if (!sink) return E_UNEXPECTED;
        // Borrowed pointers; `events` holds the references until Indicate returns. Two names make
        // one call with a count of 2.
        std::vector<IWbemClassObject*> raw;
        for (auto& e : events) raw.push_back(e.Get());
        return sink->Indicate(static_cast<LONG>(raw.size()), raw.data());
    }

    // Returns at once if the sink has already come, and false if none comes within ten seconds.
    // The predicate also covers wakeups caused by writes, which share the same condition variable.
    bool WaitForEventSink() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return eventSink != nullptr; });
    }

    // ---- IWbemProviderInit / IWbemEventProvider
    HRESULT Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* pNamespace, IWbemContext*,
                       IWbemProviderInitSink* pInitSink) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ns = pNamespace;
        }
        // WMI waits for this status before it uses the provider, so the namespace is stored first.
        pInitSink->SetStatus(WBEM_S_INITIALIZED, 0);
        return WBEM_S_NO_ERROR;
    }
    HRESULT ProvideEvents(IWbemObjectSink* pSink, LONG) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Kept beyond this call, because Raise delivers through it later.
        eventSink = pSink;
        changed.notify_all();
        return WBEM_S_NO_ERROR;
    }

    // ---- IWbemServices, the served part
    HRESULT CreateInstanceEnumAsync(const BSTR strClass, LONG, IWbemContext*,
                                    IWbemObjectSink* handler) override {
        std::vector<ComPtr<IWbemClassObject>> list;
        {
            std::lock_guard<std::mutex> lock(mutex);
            list = instances[strClass];
        }
        for (auto& i : list) {
            IWbemClassObject* items[] = {i.Get()};
            handler->Indicate(1, items);
        }
        return handler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_S_NO_ERROR, nullptr, nullptr);
    }
    HRESULT ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_PROVIDER_NOT_CAPABLE;  // the core enumerates and filters
    }
    HRESULT PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext*,
                             IWbemObjectSink* handler) override {
        Put put;
        put.className = Text(pInst, L"__CLASS");
        put.flags = lFlags;
        pInst->Clone(put.instance.GetAddressOf());
        HRESULT result;
        {
            std::lock_guard<std::mutex> lock(mutex);
            result = putResult;
            if (SUCCEEDED(result)) {
                puts.push_back(put);
                for (auto& i : instances[put.className])
                    if (Text(i.Get(), L"InstanceName") == Text(pInst, L"InstanceName")) i = put.instance;
            }
            changed.notify_all();
        }
        return handler->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
    }
    HRESULT GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink* handler) override {
        return handler->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_NOT_FOUND, nullptr, nullptr);
    }

private:
    ComPtr<IWbemClassObject> Spawn(const wchar_t* className) {
        ComPtr<IWbemServices> services;
        {
            std::lock_guard<std::mutex> lock(mutex);
            services = ns;
        }
        // No namespace yet means WMI has not initialised the provider, which is why Start ends
        // with a query.
        if (!services) return nullptr;
        ComPtr<IWbemClassObject> cls, inst;
        Bstr name(className);
        if (FAILED(services->GetObject(name.get(), 0, nullptr, cls.GetAddressOf(), nullptr))) return nullptr;
        if (FAILED(cls->SpawnInstance(0, inst.GetAddressOf()))) return nullptr;
        return inst;
    }
};

// A fresh machine with COM, the driver's classes (less `omit`) and the registered fake driver.
class DriverWmiTest : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }
    void TearDown() override {
        services_.Reset();
        if (comInitialized_) CoUninitialize();
    }

    // Starts over on a new machine whose driver classes lack the `omit` properties.
    void Start(const std::vector<std::wstring>& omit) {
        services_.Reset();
        driver.Reset();
        if (comInitialized_) CoUninitialize();
        platform::testing::FreshMachine();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        comInitialized_ = true;
        platform::wmi::MofResult r;
        ASSERT_EQ(platform::wmi::CompileMof(DriverMof(omit), &r), WBEM_S_NO_ERROR)
            << r.line << ": " << r.message;
        driver = ComPtr<FakeBusDriver>::Adopt(new FakeBusDriver);
        ComPtr<IWbemDecoupledRegistrar> registrar;
        ASSERT_EQ(CoCreateInstance(CLSID_WbemDecoupledRegistrar, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(registrar.GetAddressOf())),
                  S_OK);
        ASSERT_EQ(registrar->Register(0, nullptr, nullptr, nullptr, L"root\\wmi", kProviderName,
                                      static_cast<IWbemServices*>(driver.Get())),
                  WBEM_S_NO_ERROR);
        services_ = Connect();
        // The provider is initialised on first use; a read makes sure it has its namespace.
        ComPtr<IEnumWbemClassObject> e;
        Bstr lang(L"WQL"), query(L"SELECT * FROM VylWmiMailboxCommand");
        ASSERT_EQ(services_->ExecQuery(lang.get(), query.get(), 0, nullptr, e.GetAddressOf()),
                  WBEM_S_NO_ERROR);
        IWbemClassObject* o = nullptr;
        ULONG n = 0;
        e->Next(WBEM_INFINITE, 1, &o, &n);
        if (o) o->Release();
    }

    static ComPtr<IWbemServices> Connect() { return testwmi::Connect(L"Root\\Wmi"); }

    ComPtr<FakeBusDriver> driver;
    ComPtr<IWbemServices> services_;
    // True while a CoInitializeEx still needs its matching CoUninitialize.
    bool comInitialized_ = false;
};

}  // namespace drivertest
