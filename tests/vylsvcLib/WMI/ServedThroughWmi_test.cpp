// The served classes registered with the service's policy and reached through the platform's WMI
// core, by callers of each kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WMI/ServedClasses.h"
#include "WMI/ServiceSchema.h"
#include "WMI/VylPolicy.h"
#include "WMI/WmiApplicationNotifier.h"
#include "common/trace_recorder.h"
#include "common/wmi_client.h"
#include "core/Trace.h"
#include "core/TraceLogger.h"
#include "fakes/FakeDevices.h"
#include "fakes/TestConnectionManager.h"
#include "platform/com.h"
#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/oleauto.h"
#include "platform/security.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi_codes.h"
#include "provider/ClassProviderFactory.h"
#include "statemachine/StateMachine.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/Controller.h"
#include "topology/Port.h"

namespace {

using platform::Bstr;
using platform::ComPtr;
using platform::Variant;

constexpr const wchar_t* kServiceNamespace = L"root\\Kelvo\\Veyralink";
const UniqueID kDock{0xa1, 0xa2, 0xa3, 0xa4};

class ServedThroughWmiTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        platform::SetProcessToken(platform::MakeServiceToken(L"VeyralinkService", true));
        platform::wmi::MofResult result;
        ASSERT_EQ(CompileServiceSchema(&result), WBEM_S_NO_ERROR) << result.line << ": " << result.message;
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager);
        kelvo::wmi::RegisterDecoupledProvider(GetServiceLogger(), std::make_shared<VylPolicy>(),
                                              kServiceNamespace, L"VeyralinkServiceProvider");
    }
    void TearDown() override {
        sinks.clear();
        connections.clear();
        platform::wmi::WaitForIdle();
        ConnectionManagerFactory::Reset();
        CoUninitialize();
        platform::testing::FreshMachine();
    }

    // A connection as a user of the machine, whose proxy lets the service impersonate it.
    IWbemServices* Connect(bool elevatedAdmin) {
        const auto sid = *platform::Sid::FromString(L"S-1-5-21-7-7-7-1001");
        ComPtr<IWbemServices> services;
        {
            platform::ImpersonationScope scope(platform::MakeUserToken(sid, elevatedAdmin, elevatedAdmin));
            services = testwmi::Connect(kServiceNamespace);
        }
        EXPECT_EQ(CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                    RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
                  S_OK);
        connections.push_back(services);
        return services.Get();
    }
    ComPtr<testwmi::CountingSink> Subscribe(IWbemServices* services, const wchar_t* query,
                                            HRESULT* result = nullptr) {
        auto sink = ComPtr<testwmi::CountingSink>::Adopt(new testwmi::CountingSink);
        Bstr lang(L"WQL"), text(query);
        HRESULT hr = services->ExecNotificationQueryAsync(lang.get(), text.get(), 0, nullptr, sink.Get());
        if (result != nullptr)
            *result = hr;
        else
            EXPECT_EQ(hr, WBEM_S_NO_ERROR) << platform::WideToUtf8(query);
        sinks.push_back(sink);
        return sink;
    }
    std::shared_ptr<FakeEPDevice> AddDock() {
        auto controller = std::make_shared<Controller>(
            L"ctrl0", std::make_shared<const ControllerDetails>(L"2.3", L"1.0.0.7", 1));
        manager->StoreController(controller);
        auto device = std::make_shared<FakeEPDevice>(kDock, 1, 0, L"ctrl0");
        device->SetState(STATE_WAITING_FOR_USER);
        controller->AddPort(0, std::make_shared<Port>());
        controller->AddEPDevice(0, 1, device);
        return device;
    }
    static HRESULT SetUserNotified(IWbemServices* services, std::int32_t bitmap) {
        ComPtr<IWbemClassObject> cls, signature, in, out;
        Bstr className(L"Device");
        if (FAILED(services->GetObject(className.get(), 0, nullptr, cls.GetAddressOf(), nullptr)))
            return E_FAIL;
        cls->GetMethod(L"SetUserNotified", 0, signature.GetAddressOf(), nullptr);
        signature->SpawnInstance(0, in.GetAddressOf());
        Variant value(bitmap);
        in->Put(L"UserNotifiedBitmap", 0, value.get(), 0);
        Bstr path(L"Device.UUID=\"" + kDock.ToString() + L"\""), method(L"SetUserNotified");
        return services->ExecMethod(path.get(), method.get(), 0, nullptr, in.Get(), out.GetAddressOf(),
                                    nullptr);
    }

    std::shared_ptr<TestConnectionManager> manager = std::make_shared<TestConnectionManager>();
    std::vector<ComPtr<IWbemServices>> connections;
    std::vector<ComPtr<testwmi::CountingSink>> sinks;
};

// A standard user's subscription whose condition cannot be evaluated for the event keeps it from
// no one: the application's subscription, made after it, still receives every topology change.
TEST_F(ServedThroughWmiTest, AnUnevaluableSubscriptionSilencesNoOtherClient) {
    TraceRecorder trace;
    IWbemServices* user = Connect(false);
    HRESULT unknownName = S_OK;
    auto unknown =
        Subscribe(user, L"SELECT * FROM VylTopologyChange WHERE SomeProperty = 'abc'", &unknownName);
    auto mistyped = Subscribe(user, L"SELECT * FROM VylTopologyChange WHERE PortsBitmap = 'abc'");
    auto application = Subscribe(Connect(true), L"SELECT * FROM VylTopologyChange");
    auto port1 = Subscribe(Connect(true), L"SELECT * FROM VylTopologyChange WHERE PortsBitmap = 2");

    WmiApplicationNotifier notifier;
    notifier.SendTopologyChangeEvent(L"ctrl0", 2);
    notifier.SendTopologyChangeEvent(L"ctrl0", 4);
    platform::wmi::WaitForIdle();

    EXPECT_EQ(application->Received(), 2);
    EXPECT_EQ(port1->Received(), 1);
    EXPECT_EQ(mistyped->Received(), 0);
    EXPECT_EQ(unknown->Received(), 0) << std::hex << unknownName;
    // Logged once per subscription, not once per event; the notifier saw no failure.
    const auto lines = trace.Lines();
    const auto unevaluable = std::count_if(lines.begin(), lines.end(), [](const LogLine& l) {
        return l.level == TRACE_LEVEL_ERROR &&
               l.text.find("cannot be evaluated for VylTopologyChange: Invalid value type") !=
                   std::string::npos;
    });
    EXPECT_EQ(unevaluable, 1) << trace.Dump();
    EXPECT_FALSE(trace.HasContaining(TRACE_LEVEL_ERROR, "Failed to send event")) << trace.Dump();
}

// The policy answers as the client; when it cannot stop impersonating, the request is refused, so a
// caller that would be let through gets access denied and nothing changes.
TEST_F(ServedThroughWmiTest, AFailedRevertRefusesTheRequest) {
    TraceRecorder trace;
    auto device = AddDock();
    IWbemServices* admin = Connect(true);
    EXPECT_EQ(SetUserNotified(admin, 5), WBEM_S_NO_ERROR);
    EXPECT_EQ(device->GetUserNotified(), 5u);

    platform::CurrentMachine().faults().Inject("RevertToSelf", ERROR_ACCESS_DENIED);
    EXPECT_EQ(static_cast<unsigned>(SetUserNotified(admin, 7)), static_cast<unsigned>(WBEM_E_ACCESS_DENIED));
    EXPECT_EQ(device->GetUserNotified(), 5u);
    EXPECT_TRUE(trace.HasContaining(TRACE_LEVEL_INFORMATION, "RevertToSelf failed, the request is refused"))
        << trace.Dump();
    Bstr acl(L"AclEntry.UUID=\"" + kDock.ToString() + L"\"");
    platform::CurrentMachine().faults().Inject("RevertToSelf", ERROR_ACCESS_DENIED);
    EXPECT_EQ(static_cast<unsigned>(admin->DeleteInstance(acl.get(), 0, nullptr, nullptr)),
              static_cast<unsigned>(WBEM_E_ACCESS_DENIED));
}

}  // namespace
