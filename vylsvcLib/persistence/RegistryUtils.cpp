#include "persistence/RegistryUtils.h"

#include <cstdio>
#include <stdexcept>

#include "core/Trace.h"

HKEY_RAII::~HKEY_RAII() {
    if (key_ == nullptr) return;
    if (RegCloseKey(key_) != ERROR_SUCCESS)
        WppTraceEntryWarning("RegistryUtils", "HKEY_RAII::~HKEY_RAII", __LINE__, "Failed closing key");
}

SecurityAttributes::~SecurityAttributes() {
    if (serviceSid_ != nullptr) LocalFree(serviceSid_);
    if (worldSid_ != nullptr) FreeSid(worldSid_);
    if (acl_ != nullptr) LocalFree(acl_);
    if (descriptor_ != nullptr) LocalFree(descriptor_);
}

void SecurityAttributes::ThrowSystemError(const std::string& message) {
    char code[16];
    std::snprintf(code, sizeof(code), "%08x", static_cast<unsigned>(GetLastError()));
    std::string text = message + ",\terror = " + code;
    WppTraceEntryError("RegistryUtils", "SecurityAttributes::ThrowSystemError", __LINE__, "%s", text.c_str());
    throw std::runtime_error(text);
}

void SecurityAttributes::getSids() {
    if (serviceSid_ == nullptr && !ConvertStringSidToSidW(kVeyralinkServiceSid, &serviceSid_)) {
        serviceSid_ = nullptr;
        ThrowSystemError("Failed to convert str to sid");
    }
    if (!IsValidSid(serviceSid_)) {
        WppTraceEntryError("RegistryUtils", "SecurityAttributes::getSids", __LINE__,
                           "Service SID is invalid");
        throw std::runtime_error("Service SID is invalid");
    }
    if (worldSid_ == nullptr &&
        !AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &worldSid_)) {
        worldSid_ = nullptr;
        ThrowSystemError("Failed to AllocateAndInitialize world ID");
    }
}

void SecurityAttributes::createAcl() {
    if (acl_ != nullptr) return;
    EXPLICIT_ACCESS_W entries[2] = {};
    entries[0].grfAccessPermissions = KEY_READ;
    entries[0].grfAccessMode = SET_ACCESS;
    entries[0].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[0].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[0].Trustee.ptstrName = static_cast<LPWSTR>(worldSid_);
    entries[1].grfAccessPermissions = KEY_ALL_ACCESS;
    entries[1].grfAccessMode = SET_ACCESS;
    entries[1].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[1].Trustee.TrusteeType = TRUSTEE_IS_USER;
    entries[1].Trustee.ptstrName = static_cast<LPWSTR>(serviceSid_);
    DWORD result = SetEntriesInAclW(2, entries, nullptr, &acl_);
    if (result != ERROR_SUCCESS) {
        acl_ = nullptr;
        SetLastError(result);  // the list call reports its error as its result
        ThrowSystemError("Failed to create ACL");
    }
}

void SecurityAttributes::createSecurityDescriptor() {
    if (descriptor_ == nullptr) {
        descriptor_ = LocalAlloc(LPTR, sizeof(SECURITY_DESCRIPTOR));
        if (descriptor_ == nullptr) ThrowSystemError("Failed to allocate SD");
    }
    if (!InitializeSecurityDescriptor(descriptor_, SECURITY_DESCRIPTOR_REVISION))
        ThrowSystemError("Failed to initialize SD");
    if (!SetSecurityDescriptorDacl(descriptor_, TRUE, acl_, FALSE))
        ThrowSystemError("Failed to add ACL to SD");
}

void SecurityAttributes::getSecurityAttributes(SECURITY_ATTRIBUTES& out) {
    if (attributes_.nLength == 0) {
        getSids();
        createAcl();
        createSecurityDescriptor();
        attributes_.nLength = sizeof(SECURITY_ATTRIBUTES);
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    out = attributes_;
}
