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

#include "common/installed_service.h"
#include "common/numbered_device.h"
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

using testdevices::Dock;
inline std::string DockId(std::uint32_t n) {
    char text[64];
    std::snprintf(text, sizeof text, "%08x:%08x:%08x:%08x", 0xA000 + n, 0xB000 + n, 0xC000 + n, 0xD000 + n);
    return text;
}

using servicetest::Caller;
using servicetest::TokenOf;

inline ::testing::AssertionResult Has(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << part << "\" is not in:\n" << text;
}

struct CliResult {
    int code = 0;
    std::string out;
    std::string err;
};

class AppFixture : public servicetest::InstalledServiceTest {
protected:
    // Started and answering the application.
    void StartService() {
        InstalledServiceTest::StartService();
        ASSERT_TRUE(bus->WaitUntil([&] { return Cli({"acl"}).code == 0; }));
    }
    // Runs `veyralink ARGS` as `caller`, its output a terminal or not.
    CliResult Cli(std::vector<std::string> args, Caller caller = Caller::Elevated, bool terminal = false) {
        std::ostringstream out, err;
        veyralink::CliContext context{out, err, nullptr, nullptr, terminal};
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
};

}  // namespace apptest
