// A security descriptor whose only entry lets the owner in (OWNER RIGHTS, full access), as the
// migration gives its temporary file, and a whole-file write through the platform's file calls.
#pragma once

#include <string>

#include "platform/fileapi.h"
#include "platform/security.h"
#include "platform/sync.h"

namespace testfiles {

class OwnerOnlyDescriptor {
public:
    OwnerOnlyDescriptor() {
        ConvertStringSidToSidW(L"S-1-3-4", &ownerRights_);
        InitializeAcl(reinterpret_cast<PACL>(acl_), sizeof acl_, ACL_REVISION);
        AddAccessAllowedAce(reinterpret_cast<PACL>(acl_), ACL_REVISION, GENERIC_ALL, ownerRights_);
        InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<PACL>(acl_), FALSE);
    }
    ~OwnerOnlyDescriptor() { LocalFree(ownerRights_); }
    OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
    OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;

    // Points into this object's ACL: copies live no longer than it.
    SECURITY_DESCRIPTOR& descriptor() { return descriptor_; }

private:
    PSID ownerRights_ = nullptr;
    alignas(DWORD) BYTE acl_[64]{};
    SECURITY_DESCRIPTOR descriptor_{};
};

// Opens `path` with `disposition` and writes `text` as the whole of what it writes.
inline bool WriteWholeFile(const std::wstring& path, DWORD disposition, const std::string& text,
                           SECURITY_ATTRIBUTES* sa = nullptr, DWORD flags = 0) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, sa, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    const bool ok =
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
    CloseHandle(h);
    return ok;
}

}  // namespace testfiles
