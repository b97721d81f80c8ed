// A machine with the simulated bus driver and the real service installed by its own verb, started
// and stopped through the SCM; callers as users of the machine. For suites that link the service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServiceCreators.h"
#include "ServiceHost.h"
#include "Verbs.h"
#include "core/DetachedThreads.h"
#include "common/wmi_client.h"
#include "core/ServiceConstants.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/security.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "topology/ConnectionManagerFactory.h"
#include "xlbus/BusDriver.h"

namespace servicetest {

inline constexpr const wchar_t* kServedNamespace = L"root\\Kelvo\\Veyralink";

enum class Caller { StandardUser, Elevated, AdminNotElevated };

inline platform::TokenPtr TokenOf(Caller caller) {
    const auto sid = *platform::Sid::FromString(L"S-1-5-21-7-7-7-1001");
    switch (caller) {
        case Caller::StandardUser:
            return platform::MakeUserToken(sid, false, false);
        case Caller::Elevated:
            return platform::MakeUserToken(sid, true, true);
        case Caller::AdminNotElevated:
            return platform::MakeUserToken(sid, true, false);
    }
    return nullptr;
}

class InstalledServiceTest : public ::testing::Test {
protected:
    // A fresh machine (durations scaled by `scale`) with the driver loaded and the service installed.
    void Install(std::optional<double> scale = std::nullopt) {
        if (scale)
            platform::testing::FreshMachine(std::nullopt, *scale);
        else
            platform::testing::FreshMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        bus = sim::xlbus::BusDriver::Load();
        ASSERT_TRUE(bus);
        InstallServiceProgramImage();
        ConnectionManagerFactory::Reset();
        RegisterServiceCreators();
        ASSERT_EQ(platform::process::RunProgram(kServiceExecutablePath, {L"install"}), 0);
        scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        service = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
        ASSERT_NE(service, nullptr);
    }
    void SetUp() override { Install(); }
    void TearDown() override {
        StopService();
        if (service) CloseServiceHandle(service);
        if (scm) CloseServiceHandle(scm);
        ReleaseClients();
        EXPECT_TRUE(DetachedThreads::Drain(std::chrono::seconds(10)));
        ConnectionManagerFactory::Reset();
        if (bus) {
            bus->WaitIdle();
            EXPECT_EQ(bus->Violations(), std::vector<std::string>{});
        }
        platform::wmi::WaitForIdle();
        bus.reset();
        CoUninitialize();
        platform::testing::FreshMachine();
    }
    // Connections a fixture holds go before the service's threads are drained.
    virtual void ReleaseClients() {}

    DWORD State() {
        SERVICE_STATUS status{};
        QueryServiceStatus(service, &status);
        return status.dwCurrentState;
    }
    // Starts the service and waits until it serves its namespace: RUNNING comes while the worker
    // still starts up, so a client waits for the provider.
    void StartService() {
        ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(bus->WaitUntil([&] {
            return State() == SERVICE_RUNNING &&
                   platform::wmi::IsProviderRegistered(kServedNamespace, L"VeyralinkServiceProvider");
        }));
    }
    void StopService() {
        SERVICE_STATUS status{};
        if (service && State() == SERVICE_RUNNING) ControlService(service, SERVICE_CONTROL_STOP, &status);
        platform::scm::WaitForServiceProcessExit(kServiceName, 60000);
    }
    // A connection as the caller, with the proxy letting the service impersonate it.
    platform::ComPtr<IWbemServices> Connect(Caller caller) {
        platform::ComPtr<IWbemServices> services;
        {
            platform::ImpersonationScope scope(TokenOf(caller));
            services = testwmi::Connect(kServedNamespace);
        }
        EXPECT_EQ(CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                    RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
                  S_OK);
        return services;
    }
    sim::xlbus::Firmware& StartController(sim::xlbus::FirmwareSettings settings = {}) {
        settings.ports = 4;
        sim::xlbus::Firmware& fw = bus->StartController(L"ctrl0", settings);
        bus->WaitIdle();
        return fw;
    }

    std::unique_ptr<sim::xlbus::BusDriver> bus;
    SC_HANDLE scm = nullptr;
    SC_HANDLE service = nullptr;
};

}  // namespace servicetest
