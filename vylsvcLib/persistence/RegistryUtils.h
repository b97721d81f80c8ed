// Registry helpers: the owner of an open key, and the key security of the keys the service creates
// (everyone may read them, only the service's own per-service identity may change them).
#pragma once

#include <string>

#include "platform/registry.h"
#include "platform/security.h"

// The per-service SID of "VeyralinkService" (NT SERVICE\VeyralinkService), as the platform derives
// it from the service name.
inline constexpr wchar_t kVeyralinkServiceSid[] =
    L"S-1-5-80-3818997593-1660985164-243197654-3027281415-1848387937";

// Owns an open key; closing failures are logged ("Failed closing key"), never thrown.
class HKEY_RAII {
public:
    HKEY_RAII() = default;
    explicit HKEY_RAII(HKEY key) : key_(key) {}
    ~HKEY_RAII();
    HKEY_RAII(const HKEY_RAII&) = delete;
    HKEY_RAII& operator=(const HKEY_RAII&) = delete;

    HKEY get() const { return key_; }
    HKEY* put() { return &key_; }

private:
    HKEY key_ = nullptr;
};

class SecurityAttributes {
public:
    SecurityAttributes() = default;
    ~SecurityAttributes();
    SecurityAttributes(const SecurityAttributes&) = delete;
    SecurityAttributes& operator=(const SecurityAttributes&) = delete;

    // Builds the security on the first call; copies the attributes out. The copy points into this
    // object, which must outlive the key creation that uses it. Building failures throw
    // std::runtime_error (see ThrowSystemError).
    void getSecurityAttributes(SECURITY_ATTRIBUTES& out);

    // Logs and throws `message` + ",\terror = " + the last error as 8 lower-case hex digits.
    [[noreturn]] static void ThrowSystemError(const std::string& message);

private:
    void getSids();
    void createAcl();
    void createSecurityDescriptor();

    SECURITY_ATTRIBUTES attributes_{0, nullptr, FALSE};
    PSID serviceSid_ = nullptr;                  // LocalFree
    PSID worldSid_ = nullptr;                    // FreeSid
    PACL acl_ = nullptr;                         // LocalFree
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;  // LocalFree
};
