// The service as the application meets it: installed, started by the SCM against the simulated
// bus driver, and called through the platform's WMI core by callers of each kind.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/installed_service.h"
#include "common/numbered_device.h"
#include "ServiceCreators.h"
#include "ServiceHost.h"
#include "Verbs.h"
#include "core/DetachedThreads.h"
#include "core/ServiceConstants.h"
#include "platform/com.h"
#include "platform/machine.h"
#include "platform/oleauto.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/security.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi_codes.h"
#include "topology/ConnectionManagerFactory.h"
#include "xlbus/BusDriver.h"

namespace {

namespace sx = sim::xlbus;
using platform::Bstr;
using platform::ComPtr;
using platform::Variant;

constexpr const wchar_t* kCtrl = L"ctrl0";

using testdevices::Dock;
std::wstring DockId(std::uint32_t n) {
    wchar_t text[64];
    std::swprintf(text, 64, L"%08x:%08x:%08x:%08x", 0xA000 + n, 0xB000 + n, 0xC000 + n, 0xD000 + n);
    return text;
}

using servicetest::Caller;
using servicetest::TokenOf;

std::wstring Text(IWbemClassObject* o, const wchar_t* name) {
    Variant v;
    if (FAILED(o->Get(name, 0, v.get(), nullptr, nullptr)) || v->vt != VT_BSTR) return L"<none>";
    return v->bstrVal ? v->bstrVal : L"";
}
long Number(IWbemClassObject* o, const wchar_t* name) {
    Variant v;
    if (FAILED(o->Get(name, 0, v.get(), nullptr, nullptr))) return -1;
    if (v->vt == VT_BOOL) return v->boolVal ? 1 : 0;
    if (v->vt == VT_UI1) return v->bVal;
    return v->vt == VT_I4 ? v->lVal : -1;
}

// Records the events a subscription receives.
class EventSink final : public platform::ComObject<IWbemObjectSink> {
public:
    HRESULT Indicate(LONG count, IWbemClassObject** objects) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IWbemClassObject> copy;
            objects[i]->Clone(copy.GetAddressOf());
            events_.push_back(copy);
        }
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return WBEM_S_NO_ERROR; }
    std::vector<ComPtr<IWbemClassObject>> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<ComPtr<IWbemClassObject>> events_;
};

class ServiceWmiTest : public servicetest::InstalledServiceTest {
protected:
    static std::vector<ComPtr<IWbemClassObject>> Query(IWbemServices* s, const wchar_t* text) {
        std::vector<ComPtr<IWbemClassObject>> out;
        ComPtr<IEnumWbemClassObject> e;
        Bstr lang(L"WQL"), q(text);
        if (FAILED(s->ExecQuery(lang.get(), q.get(), WBEM_FLAG_FORWARD_ONLY, nullptr, e.GetAddressOf())))
            return out;
        while (true) {
            ComPtr<IWbemClassObject> item;
            ULONG n = 0;
            e->Next(WBEM_INFINITE, 1, item.GetAddressOf(), &n);
            if (n == 0) return out;
            out.push_back(item);
        }
    }
    static HRESULT Method(IWbemServices* s, const std::wstring& path, const wchar_t* method,
                          const wchar_t* input, std::uint32_t value) {
        ComPtr<IWbemClassObject> cls, sig, in, out;
        Bstr className(L"Device");
        if (FAILED(s->GetObject(className.get(), 0, nullptr, cls.GetAddressOf(), nullptr))) return E_FAIL;
        cls->GetMethod(method, 0, sig.GetAddressOf(), nullptr);
        sig->SpawnInstance(0, in.GetAddressOf());
        Variant v(static_cast<std::int32_t>(value));
        in->Put(input, 0, v.get(), 0);
        Bstr p(path), m(method);
        return s->ExecMethod(p.get(), m.get(), 0, nullptr, in.Get(), out.GetAddressOf(), nullptr);
    }
    static HRESULT Delete(IWbemServices* s, const std::wstring& path) {
        Bstr p(path);
        return s->DeleteInstance(p.get(), 0, nullptr, nullptr);
    }
    static HRESULT PutSettings(IWbemServices* s, bool certifiedOnly, bool overrideFirstDepth) {
        ComPtr<IWbemClassObject> cls, inst;
        Bstr className(L"VylSettings");
        if (FAILED(s->GetObject(className.get(), 0, nullptr, cls.GetAddressOf(), nullptr))) return E_FAIL;
        cls->SpawnInstance(0, inst.GetAddressOf());
        Variant name(L"Default"), a(certifiedOnly), b(overrideFirstDepth);
        inst->Put(L"InstanceName", 0, name.get(), 0);
        inst->Put(L"CertifiedOnly", 0, a.get(), 0);
        inst->Put(L"OverrideFirstDepth", 0, b.get(), 0);
        return s->PutInstance(inst.Get(), 0, nullptr, nullptr);
    }
    ComPtr<EventSink> Subscribe(IWbemServices* s, const wchar_t* query) {
        auto sink = ComPtr<EventSink>::Adopt(new EventSink);
        Bstr lang(L"WQL"), q(query);
        EXPECT_EQ(s->ExecNotificationQueryAsync(lang.get(), q.get(), 0, nullptr, sink.Get()),
                  WBEM_S_NO_ERROR);
        sinks.push_back(sink);
        return sink;
    }
    bool Until(const std::function<bool()>& done) { return bus->WaitUntil(done); }
    long DeviceValue(IWbemServices* s, std::uint32_t n, const wchar_t* property) {
        auto found = Query(s, (L"SELECT * FROM Device WHERE UUID = '" + DockId(n) + L"'").c_str());
        return found.size() == 1 ? Number(found.front().Get(), property) : -1;
    }

    std::vector<ComPtr<EventSink>> sinks;
};

TEST_F(ServiceWmiTest, TheApplicationListsDecidesAndRemovesThroughWmi) {
    StartService();
    auto admin = Connect(Caller::Elevated);
    auto topology = Subscribe(admin.Get(), L"SELECT * FROM VylTopologyChange WHERE PortsBitmap = 2");
    sx::Firmware& fw = StartController();
    fw.Plug(1, Dock(1));
    fw.Plug(1, Dock(2));
    bus->WaitIdle();

    auto devices = Query(admin.Get(), L"SELECT * FROM Device");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(Text(devices[0].Get(), L"UUID"), DockId(1));
    EXPECT_EQ(Text(devices[0].Get(), L"Model"), L"Dock 1");
    EXPECT_EQ(Number(devices[0].Get(), L"PortNum"), 1);
    EXPECT_EQ(Number(devices[1].Get(), L"PositionInChain"), 2);
    EXPECT_EQ(Number(devices[0].Get(), L"DeviceState"), 0);
    auto details = Query(admin.Get(), L"SELECT * FROM VylControllerDetails");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(Text(details[0].Get(), L"InstanceName"), kCtrl);
    EXPECT_EQ(Number(details[0].Get(), L"SecurityLevel"), 1);

    // Connect always, then once.
    EXPECT_EQ(Method(admin.Get(), L"Device.UUID=\"" + DockId(1) + L"\"", L"UserDecision", L"UserDecision", 2),
              WBEM_S_NO_ERROR);
    ASSERT_TRUE(Until([&] { return DeviceValue(admin.Get(), 1, L"IsTunneled") == 1; }));
    EXPECT_EQ(Method(admin.Get(), L"Device.UUID=\"" + DockId(2) + L"\"", L"UserDecision", L"UserDecision", 1),
              WBEM_S_NO_ERROR);
    ASSERT_TRUE(Until([&] { return DeviceValue(admin.Get(), 2, L"IsTunneled") == 1; }));
    EXPECT_EQ(DeviceValue(admin.Get(), 1, L"DeviceState"), 2);
    EXPECT_EQ(DeviceValue(admin.Get(), 2, L"DeviceState"), 1);
    EXPECT_EQ(DeviceValue(admin.Get(), 1, L"UserNotified"), 1);
    EXPECT_TRUE(fw.IsTunneled(1, 1));

    // Reject: the device stays off the bus and out of the ACL.
    fw.Plug(2, Dock(3));
    bus->WaitIdle();
    EXPECT_EQ(Method(admin.Get(), L"Device.UUID=\"" + DockId(3) + L"\"", L"UserDecision", L"UserDecision", 0),
              WBEM_S_NO_ERROR);
    bus->WaitIdle();
    EXPECT_EQ(DeviceValue(admin.Get(), 3, L"DeviceState"), 0);
    EXPECT_EQ(DeviceValue(admin.Get(), 3, L"IsTunneled"), 0);
    EXPECT_FALSE(fw.IsTunneled(2, 1));

    auto acl = Query(admin.Get(), L"SELECT * FROM AclEntry");
    ASSERT_EQ(acl.size(), 1u);
    EXPECT_EQ(Text(acl[0].Get(), L"UUID"), DockId(1));
    EXPECT_EQ(Delete(admin.Get(), L"AclEntry.UUID=\"" + DockId(1) + L"\""), WBEM_S_NO_ERROR);
    EXPECT_TRUE(Query(admin.Get(), L"SELECT * FROM AclEntry").empty());

    // The subscription saw port 1's changes only.
    EXPECT_TRUE(Until([&] { return !topology->Events().empty(); }));
    for (auto& e : topology->Events()) {
        EXPECT_EQ(Text(e.Get(), L"ContollderId"), kCtrl);
        EXPECT_EQ(Number(e.Get(), L"PortsBitmap"), 2);
    }
}

// Who may do what, through the real core and the service's policy.
TEST_F(ServiceWmiTest, CallersAgainstThePolicy) {
    struct Case {
        const char* name;
        Caller caller;
        bool approvalLevel1;
        HRESULT decision;
        HRESULT notified;
        HRESULT deletion;
        HRESULT settings;
    };
    const HRESULT ok = WBEM_S_NO_ERROR;
    const HRESULT denied = WBEM_E_ACCESS_DENIED;
    const Case cases[] = {
        {"standard user", Caller::StandardUser, false, denied, ok, denied, denied},
        {"elevated administrator", Caller::Elevated, false, ok, ok, ok, ok},
        {"administrator, not elevated", Caller::AdminNotElevated, false, denied, ok, denied, denied},
        {"standard user, ApprovalLevel 1", Caller::StandardUser, true, ok, ok, ok, denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(platform::KernelRegistryRoot(),
                                  (std::wstring(kServiceKey) + L"\\VylServiceSettings").c_str(), 0, nullptr,
                                  0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        DWORD level = c.approvalLevel1 ? 1 : 0;
        RegSetValueExW(key, L"ApprovalLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                       sizeof(level));
        RegCloseKey(key);
        StartService();
        sx::Firmware& fw = StartController();
        fw.Plug(0, Dock(1));
        bus->WaitIdle();
        auto client = Connect(c.caller);
        const std::wstring device = L"Device.UUID=\"" + DockId(1) + L"\"";
        EXPECT_EQ(Method(client.Get(), device, L"SetUserNotified", L"UserNotifiedBitmap", 4), c.notified);
        EXPECT_EQ(Method(client.Get(), device, L"UserDecision", L"UserDecision", 2), c.decision);
        bus->WaitIdle();
        EXPECT_EQ(Delete(client.Get(), L"AclEntry.UUID=\"" + DockId(1) + L"\""), c.deletion);
        // Every caller reads; no caller deletes the settings.
        EXPECT_EQ(Query(client.Get(), L"SELECT * FROM Device").size(), 1u);
        EXPECT_EQ(Delete(client.Get(), L"VylSettings.InstanceName=\"Default\""), denied);
        EXPECT_EQ(PutSettings(client.Get(), true, true), c.settings);
        bus->WaitIdle();
        StopService();
        bus->StopController(kCtrl);
        bus->WaitIdle();
    }
}

TEST_F(ServiceWmiTest, NewSettingsGoToTheFirmwareWhichPowerCycles) {
    StartService();
    sx::Firmware& fw = StartController();
    auto admin = Connect(Caller::Elevated);
    auto instable = Subscribe(admin.Get(), L"SELECT * FROM VylInstableTopology WHERE InstabilityCause = 1");
    auto settings = Query(admin.Get(), L"SELECT * FROM VylSettings");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(Number(settings[0].Get(), L"CertifiedOnly"), 0);
    EXPECT_EQ(Number(settings[0].Get(), L"OverrideFirstDepth"), 1);

    ASSERT_EQ(PutSettings(admin.Get(), true, false), WBEM_S_NO_ERROR);
    ASSERT_TRUE(Until([&] { return fw.PowerCycles() == 1u && State() == SERVICE_RUNNING; }));
    bus->WaitIdle();
    EXPECT_EQ(fw.MailboxCommands(), std::vector<std::uint32_t>{0x20});
    ASSERT_TRUE(Until([&] { return instable->Events().size() == 1u; }));
    // Back from the cycle the firmware reports the new settings: nothing more is sent.
    ASSERT_TRUE(Until([&] {
        auto now = Query(admin.Get(), L"SELECT * FROM VylSettings");
        return now.size() == 1 && Number(now[0].Get(), L"CertifiedOnly") == 1;
    }));
    bus->WaitIdle();
    EXPECT_EQ(fw.PowerCycles(), 1u);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(ServiceWmiTest, ARestartKeepsTheAclControllersAndSettings) {
    StartService();
    sx::Firmware& fw = StartController();
    fw.Plug(0, Dock(1));
    bus->WaitIdle();
    {
        auto admin = Connect(Caller::Elevated);
        ASSERT_EQ(
            Method(admin.Get(), L"Device.UUID=\"" + DockId(1) + L"\"", L"UserDecision", L"UserDecision", 2),
            WBEM_S_NO_ERROR);
        bus->WaitIdle();
        ASSERT_EQ(PutSettings(admin.Get(), false, false), WBEM_S_NO_ERROR);
        ASSERT_TRUE(Until([&] { return fw.PowerCycles() == 1u; }));
        bus->WaitIdle();
    }
    auto down = Subscribe(Connect(Caller::StandardUser).Get(), L"SELECT * FROM VylControllersDown");
    StopService();
    platform::wmi::WaitForIdle();
    EXPECT_EQ(down->Events().size(), 1u);
    bus->StopController(kCtrl);
    bus->WaitIdle();

    StartService();
    auto user = Connect(Caller::StandardUser);
    auto acl = Query(user.Get(), L"SELECT * FROM AclEntry");
    ASSERT_EQ(acl.size(), 1u);
    EXPECT_EQ(Text(acl[0].Get(), L"UUID"), DockId(1));
    auto details = Query(user.Get(), L"SELECT * FROM VylControllerDetails");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(Text(details[0].Get(), L"InstanceName"), kCtrl);
    auto settings = Query(user.Get(), L"SELECT * FROM VylSettings");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(Number(settings[0].Get(), L"CertifiedOnly"), 0);
    EXPECT_EQ(Number(settings[0].Get(), L"OverrideFirstDepth"), 0);
}

}  // namespace

namespace {

// Requests the policy refuses whoever asks, and a client that cannot be impersonated.
TEST_F(ServiceWmiTest, RefusedRequestsAndAClientThatCannotBeImpersonated) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(platform::KernelRegistryRoot(),
                              (std::wstring(kServiceKey) + L"\\VylServiceSettings").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD level = 2;  // only 1 lets any caller decide
    RegSetValueExW(key, L"ApprovalLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof(level));
    RegCloseKey(key);
    StartService();
    sx::Firmware& fw = StartController();
    fw.Plug(0, Dock(1));
    bus->WaitIdle();
    const std::wstring device = L"Device.UUID=\"" + DockId(1) + L"\"";

    auto user = Connect(Caller::StandardUser);
    EXPECT_EQ(Method(user.Get(), device, L"UserDecision", L"UserDecision", 1), WBEM_E_ACCESS_DENIED);
    auto admin = Connect(Caller::Elevated);
    // A class the policy names for nothing: refused to administrators too.
    Bstr path(L"VylControllerDetails.InstanceName=\"ctrl0\"");
    EXPECT_EQ(admin->DeleteInstance(path.get(), 0, nullptr, nullptr), WBEM_E_ACCESS_DENIED);

    platform::CurrentMachine().faults().Inject("CoImpersonateClient", E_ACCESSDENIED,
                                               platform::Faults::kForever);
    EXPECT_EQ(Method(admin.Get(), device, L"UserDecision", L"UserDecision", 1), WBEM_E_ACCESS_DENIED);
    EXPECT_EQ(Delete(admin.Get(), L"AclEntry.UUID=\"" + DockId(1) + L"\""), WBEM_E_ACCESS_DENIED);
    EXPECT_EQ(PutSettings(admin.Get(), true, true), WBEM_E_ACCESS_DENIED);
    EXPECT_EQ(Query(admin.Get(), L"SELECT * FROM Device").size(), 1u);
    platform::CurrentMachine().faults().Clear();
    EXPECT_EQ(Method(admin.Get(), device, L"UserDecision", L"UserDecision", 1), WBEM_S_NO_ERROR);
}

}  // namespace
