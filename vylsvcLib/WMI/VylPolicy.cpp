#include "WMI/VylPolicy.h"

#include <exception>

#include "WMI/ProcessUtils.h"
#include "core/Trace.h"
#include "persistence/RegistrySerializer.h"
#include "platform/security.h"
#include "platform/wmi.h"

namespace {

constexpr const wchar_t* kNamespaceLeaf = L"Veyralink";

// Runs `decide` as the client. A client that cannot be impersonated, a test that throws and a
// revert that fails all answer false.
template <class Decide>
bool AsClient(const char* function, const char* impersonationFailed, const Decide& decide) {
    if (CoImpersonateClient() != S_OK) {
        WppTraceEntryError("VylPolicy", function, __LINE__, "%s", impersonationFailed);
        return false;
    }
    bool answer = false;
    try {
        answer = decide();
    } catch (...) {
        answer = false;
    }
    if (!RevertToSelf()) {
        LogSystemError("RevertToSelf failed, the request is refused");
        return false;
    }
    return answer;
}

}  // namespace

VylPolicy::VylPolicy() {
    approvalFlag_ = 0;
    if (!RegistrySerializer<int>::IsExist(std::wstring())) return;
    if (RegistrySerializer<int>::LoadInt() == 1) approvalFlag_ = 1;
}

bool VylPolicy::GetAllowed(const std::wstring&, const std::wstring&) {
    return true;
}

bool VylPolicy::PutAllowed(const std::wstring& nameSpace, const std::wstring& className) {
    return AsClient("VylPolicy::PutAllowed",
                    "CoImpersonateClient failed, default result is PutAllowed = false", [&] {
                        if (nameSpace != kNamespaceLeaf || className != L"VylSettings") return false;
                        return ProcessUtils::IsCallerElevated() || ProcessUtils::IsCallerAdmin();
                    });
}

bool VylPolicy::DeleteAllowed(const std::wstring& nameSpace, std::wstring className) {
    return AsClient("VylPolicy::DeleteAllowed",
                    "CoImpersonateClient failed, default result is DeleteAllowed = false", [&] {
                        if (nameSpace != kNamespaceLeaf || className != L"AclEntry") return false;
                        return ProcessUtils::IsCallerAdmin() || ProcessUtils::IsCallerElevated() ||
                               approvalFlag_ == 1;
                    });
}

bool VylPolicy::MethodAllowed(const std::wstring& nameSpace, const std::wstring& className,
                              const std::wstring& methodName) {
    return AsClient("VylPolicy::MethodAllowed",
                    "CoImpersonateClient failed, default result is MethodAllowed = false", [&] {
                        const bool privileged =
                            ProcessUtils::IsCallerAdmin() || ProcessUtils::IsCallerElevated();
                        if (nameSpace != kNamespaceLeaf) return false;
                        if (className == L"SdkVylController") return privileged;
                        if (className == L"Device")
                            return privileged || approvalFlag_ == 1 || methodName == L"SetUserNotified";
                        return false;
                    });
}

bool VylPolicy::MakeShared() {
    return !weak_from_this().expired();
}

std::shared_ptr<kelvo::wmi::policy> VylPolicy::SharedPolicy() {
    std::shared_ptr<VylPolicy> shared = weak_from_this().lock();
    return shared;
}
