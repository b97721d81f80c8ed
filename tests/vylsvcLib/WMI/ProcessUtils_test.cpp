/*
 * Checks the error log line, the two questions about the caller's token, and the policy object
 * that reads ApprovalLevel from the registry. The caller tests depend on the thread's
 * impersonation token, which a scope object sets for one case at a time. The policy test builds a
 * new machine and a new policy for each value, because the flag is read once per policy.
 */
#include "WMI/ProcessUtils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "WMI/VylPolicy.h"
#include "common/trace_recorder.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/testing.h"

namespace {

TEST(LogSystemError, MessageThenTheLastErrorInEightLowerCaseDigits) {
    platform::testing::FreshMachine();
    TraceRecorder trace;
    // The code is printed in hex and padded to eight digits: 1008 is 0x3f0, so it reads 000003f0.
    const std::pair<DWORD, std::string> cases[] = {
        {5, "00000005"}, {1008, "000003f0"}, {0xDEADBEEF, "deadbeef"}};
    for (const auto& [code, digits] : cases) {
        // The last error belongs to the thread and other calls may change it, so it is set
        // directly before the call that logs it.
        SetLastError(code);
        LogSystemError("Failed to open process");
        EXPECT_TRUE(trace.Has(TRACE_LEVEL_INFORMATION, "ProcessUtils", "LogSystemError",
                              "Failed to open process,\terror = " + digits))
            << trace.Dump();
    }
}

// Outside a client's impersonation the tests read no thread token: both answer false.
TEST(CallerTests, WithoutAThreadTokenBothAreFalse) {
    platform::testing::FreshMachine();
    EXPECT_FALSE(ProcessUtils::IsCallerElevated());
    EXPECT_FALSE(ProcessUtils::IsCallerAdmin());
}

TEST(CallerTests, TheThreadTokenDecides) {
    platform::testing::FreshMachine();
    const auto sid = *platform::Sid::FromString(L"S-1-5-21-9-9-9-1001");
    // The first two fields build the token, the last two are the expected answers.
    struct Case {
        bool administrator;
        bool elevated;
        bool isElevated;
        bool isAdmin;
    };
    // The middle case is an administrator whose token is not elevated: membership alone makes
    // neither answer true.
    for (const Case c :
         {Case{false, false, false, false}, Case{true, false, false, false}, Case{true, true, true, true}}) {
        // The token applies until the scope ends with the loop body, so no case runs under the
        // token of the one before.
        platform::ImpersonationScope scope(platform::MakeImpersonationToken(
            platform::MakeUserToken(sid, c.administrator, c.elevated), SecurityImpersonation));
        EXPECT_EQ(ProcessUtils::IsCallerElevated(), c.isElevated);
        EXPECT_EQ(ProcessUtils::IsCallerAdmin(), c.isAdmin);
    }
}

// ApprovalLevel is read once: only the value 1 sets the flag.
TEST(VylPolicySetting, OnlyApprovalLevelOneCounts) {
    // An empty optional means that neither the key nor the value is created, which must read as
    // false, just like 0, 2 and 3.
    const std::pair<std::optional<DWORD>, bool> cases[] = {
        {std::nullopt, false}, {0, false}, {1, true}, {2, false}, {3, false}};
    for (const auto& [value, flag] : cases) {
        // A new machine drops the key that the previous case wrote.
        platform::testing::FreshMachine();
        if (value) {
            HKEY key = nullptr;
            ASSERT_EQ(
                RegCreateKeyExW(platform::KernelRegistryRoot(),
                                L"SYSTEM\\CurrentControlSet\\Services\\VeyralinkService\\VylServiceSettings",
                                0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
            RegSetValueExW(key, L"ApprovalLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value),
                           sizeof(DWORD));
            RegCloseKey(key);
        }
        auto policy = std::make_shared<VylPolicy>();
        EXPECT_EQ(policy->ApprovalFlag(), flag);
        // Reads and the framework's own impersonation are not asked for.
        EXPECT_TRUE(policy->GetAllowed(L"Veyralink", L"Device"));
        EXPECT_FALSE(policy->ImpersonationRequired());
        // Outside a provider call no client can be impersonated: writes are refused.
        EXPECT_FALSE(policy->MethodAllowed(L"Veyralink", L"Device", L"SetUserNotified"));
        // The shared pointer shares the one ownership.
        EXPECT_TRUE(policy->MakeShared());
        auto shared = policy->SharedPolicy();
        // The two owners are policy and shared; the result of MakeShared was a temporary and is
        // gone. A separate control block would leave the count at 1.
        EXPECT_EQ(policy.use_count(), 2);
    }
}

}  // namespace
