// A fresh machine with the service executable installed as a program image (its entry point is the
// real wmain), the service host's fake connection manager behind the factory, and the verbs run as
// an administrator runs the executable with an argument.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeConnectionManager.h"
#include "ServiceHost.h"
#include "Verbs.h"
#include "common/trace_recorder.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/testing.h"
#include "topology/ConnectionManagerFactory.h"

class VerbFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine(std::nullopt, 0.01);
        journal = std::make_shared<HostJournal>();
        ConnectionManagerFactory::Reset();
        auto j = journal;
        ConnectionManagerFactory::SetCreators(
            [j] { return std::make_shared<JournalCommandSender>(j); },
            [j] { return std::make_shared<JournalNotifier>(j); },
            [j](std::shared_ptr<IApplicationNotifier> n, std::shared_ptr<IControllerCommandSender> s) {
                return std::make_shared<FakeConnectionManager>(std::move(n), std::move(s), j);
            });
        InstallServiceProgramImage();
        recorder = std::make_unique<TraceRecorder>();
    }

    void TearDown() override {
        StopServiceIfRunning();
        EXPECT_TRUE(platform::process::WaitForAllPrograms(600000));
        recorder.reset();
        ConnectionManagerFactory::Reset();
        platform::testing::FreshMachine();
    }

    // "vylsvc.exe <arguments>" as the machine's administrator (LocalSystem) runs it.
    std::optional<int> Run(std::vector<std::wstring> arguments,
                           const std::wstring& image = kServiceExecutablePath) {
        return platform::process::RunProgram(image, std::move(arguments));
    }

    static DWORD ServiceState() {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        DWORD state = 0;
        if (service != nullptr && QueryServiceStatus(service, &status)) state = status.dwCurrentState;
        if (service != nullptr) CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return state;
    }

    static void StopServiceIfRunning() {
        if (ServiceState() != SERVICE_RUNNING) return;
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_STOP);
        SERVICE_STATUS status{};
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        platform::scm::WaitForServiceProcessExit(kServiceName, 600000);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }

    bool Logged(unsigned char level, const std::string& function, const std::string& text) const {
        for (const auto& l : recorder->Lines())
            if (l.level == level && l.function == function && l.text == text) return true;
        return false;
    }

    std::shared_ptr<HostJournal> journal;
    std::unique_ptr<TraceRecorder> recorder;
};
