// The key of an ACL record or a peer computer, held in protected (DPAPI) form only.
#pragma once

#include <vector>

#include "core/SecureBuffer.h"
#include "platform/types.h"

class DeviceKey {
public:
    DeviceKey() = default;
    // Holds bytes that are already protected (an ACL record's key, a stored peer key).
    explicit DeviceKey(std::vector<BYTE> protectedKey) : key_(std::move(protectedKey)) {}
    // Protects raw key bytes; "Key encryption failed" (logged and thrown) on failure.
    explicit DeviceKey(const SecureBuffer& rawKey);

    // Unprotects the key into `rawKey`. Stored bytes that are no DPAPI blob: "The key is not
    // encrypted and therefore connot be decrypted"; empty bytes or a failed unprotection: "Key
    // decryption failed" (each logged and thrown).
    void getDecryptedKey(SecureBuffer& rawKey) const;

    const std::vector<BYTE>& GetProtectedKey() const { return key_; }
    bool empty() const { return key_.empty(); }

    friend bool operator==(const DeviceKey& a, const DeviceKey& b) { return a.key_ == b.key_; }

private:
    std::vector<BYTE> key_;
};
