// Self-relative security descriptors of any content, as a registry hive or a caller hands them
// over: each is refused or valid, and a valid one is read (owner, DACL and its entries), checked
// against tokens, inherited, and set on a registry key, which then gives back a valid descriptor
// that grants what the first one granted.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/registry.h"
#include "platform/security.h"
#include "platform/testing.h"

namespace {

using platform::TokenPtr;

const std::vector<TokenPtr>& Tokens() {
    static const std::vector<TokenPtr> tokens = [] {
        const auto alice = *platform::Sid::FromString(L"S-1-5-21-1-2-3-1001");
        return std::vector<TokenPtr>{platform::MakeLocalSystemToken(),
                                     platform::MakeUserToken(alice, false, false),
                                     platform::MakeUserToken(alice, true, true)};
    }();
    return tokens;
}

// The DACL may sit at any offset of the descriptor: its fields are copied out, never read in place.
void ReadAcl(PACL acl) {
    if (acl == nullptr) return;
    if (!IsValidAcl(acl)) __builtin_trap();  // a valid descriptor holds a valid DACL
    ACL header;
    std::memcpy(&header, acl, sizeof header);
    for (DWORD i = 0; i < header.AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(acl, i, &ace)) __builtin_trap();
        ACE_HEADER aceHeader;
        std::memcpy(&aceHeader, ace, sizeof aceHeader);
        if (aceHeader.AceSize < sizeof(ACE_HEADER)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static unsigned runs = 0;
    if (runs++ % 1024 == 0) platform::testing::FreshMachine();
    if (size < 2) return 0;
    const ACCESS_MASK desired = data[0] & 1 ? KEY_READ : (data[0] & 2 ? MAXIMUM_ALLOWED : KEY_ALL_ACCESS);
    const SECURITY_INFORMATION info = (data[1] & 3) == 0 ? DACL_SECURITY_INFORMATION
                                      : (data[1] & 3) == 1
                                          ? OWNER_SECURITY_INFORMATION
                                          : DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION;
    std::vector<BYTE> bytes(data + 2, data + size);  // a buffer of its own, so over-reads are caught
    if (!platform::IsValidSelfRelative(bytes.data(), bytes.size())) {
        // Bytes marked self-relative are read within their length (the absolute form holds pointers).
        const bool marked = bytes.size() >= 4 && (bytes[3] & 0x80) != 0;
        if (marked && platform::MakeSelfRelative(bytes.data(), bytes.size())) __builtin_trap();
        return 0;
    }
    auto descriptor = platform::MakeSelfRelative(bytes.data(), bytes.size());
    if (!descriptor || !platform::IsValidSelfRelative(descriptor->data(), descriptor->size()))
        __builtin_trap();
    PSECURITY_DESCRIPTOR sd = descriptor->data();
    if (!IsValidSecurityDescriptor(sd)) __builtin_trap();
    if (GetSecurityDescriptorLength(sd) > descriptor->size()) __builtin_trap();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present) ReadAcl(dacl);
    PSID owner = nullptr;
    if (GetSecurityDescriptorOwner(sd, &owner, &defaulted) && owner != nullptr && !IsValidSid(owner))
        __builtin_trap();

    std::vector<ACCESS_MASK> granted;
    for (const auto& token : Tokens()) {
        bool denied = false;
        granted.push_back(platform::CheckAccess(*descriptor, *token, desired, KEY_GENERIC_MAPPING, &denied));
        auto child =
            platform::InheritSecurity(*descriptor, nullptr, *token, data[0] & 4, KEY_GENERIC_MAPPING);
        if (!platform::IsValidSelfRelative(child.data(), child.size())) __builtin_trap();
        auto explicitChild = platform::InheritSecurity(*descriptor, sd, *token, true, KEY_GENERIC_MAPPING);
        if (!platform::IsValidSelfRelative(explicitChild.data(), explicitChild.size())) __builtin_trap();
    }
    if (auto replaced = platform::ReplaceSecurity(*descriptor, info, sd))
        if (!platform::IsValidSelfRelative(replaced->data(), replaced->size())) __builtin_trap();

    // On a key: what is set reads back valid.
    HKEY key = nullptr;
    if (RegCreateKeyExW(platform::KernelRegistryRoot(), L"SOFTWARE\\Fuzz\\Descriptor", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return 0;
    if (RegSetKeySecurity(key, info, sd) == ERROR_SUCCESS) {
        DWORD length = 0;
        RegGetKeySecurity(key, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, nullptr, &length);
        std::vector<BYTE> back(length);
        if (length == 0 ||
            RegGetKeySecurity(key, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, back.data(),
                              &length) != ERROR_SUCCESS ||
            !platform::IsValidSelfRelative(back.data(), length))
            __builtin_trap();
        if (info == (DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION)) {
            const platform::SecurityDescriptorBytes stored(back.begin(), back.begin() + length);
            for (std::size_t i = 0; i < Tokens().size(); ++i) {
                bool denied = false;
                if (platform::CheckAccess(stored, *Tokens()[i], desired, KEY_GENERIC_MAPPING, &denied) !=
                    granted[i])
                    __builtin_trap();
            }
        }
    }
    RegCloseKey(key);
    RegDeleteKeyW(platform::KernelRegistryRoot(), L"SOFTWARE\\Fuzz\\Descriptor");
    return 0;
}
