// The service installed and started by the SCM against the simulated bus driver, for the
// application's commands to meet through WMI as the caller each test picks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ServiceCreators.h"
#include "ServiceHost.h"
#include "VeyralinkCli.h"
#include "Verbs.h"
#include "core/DetachedThreads.h"
#include "core/ServiceConstants.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/security.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "topology/ConnectionManagerFactory.h"
#include "xlbus/BusDriver.h"

namespace apptest {

namespace sx = sim::xlbus;

inline constexpr const wchar_t* kCtrl = L"ctrl0";

inline sx::DeviceSpec Dock(std::uint32_t n) {
    sx::DeviceSpec spec;
    spec.id = {0xA000 + n, 0xB000 + n, 0xC000 + n, 0xD000 + n};
    spec.vendor = "Kelvo";
    spec.model = "Dock " + std::to_string(n);
    return spec;
}
inline std::string DockId(std::uint32_t n) {
    char text[64];
    std::snprintf(text, sizeof text, "%08x:%08x:%08x:%08x", 0xA000 + n, 0xB000 + n, 0xC000 + n, 0xD000 + n);
    return text;
}

enum class Caller { StandardUser, Elevated };

inline platform::TokenPtr TokenOf(Caller caller) {
    const auto sid = *platform::Sid::FromString(L"S-1-5-21-7-7-7-1001");
    return caller == Caller::Elevated ? platform::MakeUserToken(sid, true, true)
                                      : platform::MakeUserToken(sid, false, false);
}

inline ::testing::AssertionResult Has(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

struct CliResult {
    int code = 0;
    std::string out;
    std::string err;
};

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        bus = sx::BusDriver::Load();
        ASSERT_TRUE(bus);
        InstallServiceProgramImage();
        ConnectionManagerFactory::Reset();
        RegisterServiceCreators();
        ASSERT_EQ(platform::process::RunProgram(kServiceExecutablePath, {L"install"}), 0);
        scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        service = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
        ASSERT_NE(service, nullptr);
    }
    void TearDown() override {
        StopService();
        if (service) CloseServiceHandle(service);
        if (scm) CloseServiceHandle(scm);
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

    DWORD State() {
        SERVICE_STATUS status{};
        QueryServiceStatus(service, &status);
        return status.dwCurrentState;
    }
    void StartService() {
        ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(bus->WaitUntil([&] { return State() == SERVICE_RUNNING; }));
        // RUNNING is reported before the worker registers the provider.
        ASSERT_TRUE(bus->WaitUntil([&] { return Cli({"acl"}).code == 0; }));
    }
    void StopService() {
        SERVICE_STATUS status{};
        if (service && State() == SERVICE_RUNNING) ControlService(service, SERVICE_CONTROL_STOP, &status);
        platform::scm::WaitForServiceProcessExit(kServiceName, 60000);
    }
    sx::Firmware& StartController(sx::FirmwareSettings settings = {}) {
        settings.ports = 4;
        sx::Firmware& fw = bus->StartController(kCtrl, settings);
        bus->WaitIdle();
        return fw;
    }

    // Runs `veyralink ARGS` as `caller`.
    CliResult Cli(std::vector<std::string> args, Caller caller = Caller::Elevated) {
        std::ostringstream out, err;
        veyralink::CliContext context{out, err, nullptr, nullptr};
        CliResult r;
        {
            platform::ImpersonationScope scope(TokenOf(caller));
            r.code = veyralink::RunCli(args, context);
        }
        bus->WaitIdle();
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    std::unique_ptr<sx::BusDriver> bus;
    SC_HANDLE scm = nullptr;
    SC_HANDLE service = nullptr;
};

}  // namespace apptest
