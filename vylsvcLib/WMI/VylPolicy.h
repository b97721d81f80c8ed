// The service's access policy: any caller may read and receive events; elevated callers and
// administrators may write the settings, delete ACL entries and call the device and firmware
// methods; the registry's ApprovalLevel 1 lets any caller decide for devices and delete ACL entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "provider/policy.h"

class VylPolicy final : public kelvo::wmi::policy, public std::enable_shared_from_this<VylPolicy> {
public:
    // Reads ApprovalLevel once; registry errors other than an absent key or value reach the caller.
    VylPolicy();

    bool GetAllowed(const std::wstring& nameSpace, const std::wstring& className) override;
    bool PutAllowed(const std::wstring& nameSpace, const std::wstring& className) override;
    bool DeleteAllowed(const std::wstring& nameSpace, std::wstring className) override;
    bool MethodAllowed(const std::wstring& nameSpace, const std::wstring& className,
                       const std::wstring& methodName) override;
    // The policy impersonates the client itself, for the tests that need it.
    bool ImpersonationRequired() override { return false; }
    // Whether the policy is held by a shared pointer that SharedPolicy can share.
    bool MakeShared() override;
    // A pointer sharing the ownership that already holds the policy (never a second owner); empty
    // when no shared pointer holds it.
    std::shared_ptr<kelvo::wmi::policy> SharedPolicy();

    bool ApprovalFlag() const { return approvalFlag_ == 1; }

private:
    std::int32_t approvalFlag_ = 0;
};
