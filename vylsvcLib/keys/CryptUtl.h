// Key protection and the challenge response of level-2 devices and peers.
//
// Keys are kept only in protected (DPAPI) form; the raw bytes exist in a SecureBuffer for the
// duration of one call. A response is the HMAC-SHA256 of a 32-byte challenge under a 32-byte key.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/SecureBuffer.h"
#include "platform/types.h"

inline constexpr size_t kDeviceKeyBytes = 32;
inline constexpr size_t kChallengeBytes = 32;
inline constexpr size_t kChallengeResponseBytes = 32;

class CryptUtl {
public:
    // Protects or unprotects `input` into `output` (replaced only on success). Empty input gives
    // empty output without a platform call.
    static bool EncryptDecryptBuffer(std::span<const BYTE> input, SecureBuffer& output, bool protect);
    // 32 random bytes; "Failed opening bcrypt algorithm provider" / "Failed generating buffer
    // (random number)" on failure.
    static SecureBuffer GenerateRandomBuffer();
    // 32 random bytes in protected form; "Buffer encryption failed" on failure.
    static std::vector<BYTE> GenerateRandomEncryptedBuffer();
    // HMAC-SHA256 of the challenge under the unprotected key, `responseLength` bytes (only 32
    // succeeds). The key must unprotect to 32 bytes and the challenge be 32 bytes long.
    static std::vector<BYTE> CalculateChallengeResponse(const std::vector<BYTE>& protectedKey,
                                                        const std::vector<BYTE>& challenge,
                                                        size_t responseLength);
    // Whether `response` is the right answer (compared in constant time); any failure is false.
    static bool ValidateChallengeResponse(const std::vector<BYTE>& protectedKey,
                                          const std::vector<BYTE>& challenge,
                                          const std::vector<BYTE>& response);
};

// The protected key of a new level-2 ACL record.
std::vector<BYTE> GenerateDeviceKey();
