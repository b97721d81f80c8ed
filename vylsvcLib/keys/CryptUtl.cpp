#include "keys/CryptUtl.h"

#include <cstring>
#include <stdexcept>

#include "core/Trace.h"
#include "platform/crypt.h"

namespace {

// The platform's output buffer of a protect/unprotect call: wiped and released on every path.
struct PlatformBlob {
    DATA_BLOB blob{0, nullptr};
    ~PlatformBlob() {
        if (blob.pbData != nullptr) {
            SecureZeroMemory(blob.pbData, blob.cbData);
            LocalFree(blob.pbData);
        }
    }
};

// The CNG handles of one hash computation, released when it goes.
struct HashHandles {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    SecureBuffer object;
    ~HashHandles() {
        if (hash != nullptr) BCryptDestroyHash(hash);
        if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

}  // namespace

bool CryptUtl::EncryptDecryptBuffer(std::span<const BYTE> input, SecureBuffer& output, bool protect) {
    if (input.empty()) {
        Wipe(output);
        return true;
    }
    DATA_BLOB in{static_cast<DWORD>(input.size()), const_cast<BYTE*>(input.data())};
    PlatformBlob out;
    BOOL ok = protect ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                         CRYPTPROTECT_VERIFY_PROTECTION, &out.blob)
                      : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                           &out.blob);
    if (!ok) return false;
    Wipe(output);
    output.assign(out.blob.pbData, out.blob.pbData + out.blob.cbData);
    return true;
}

SecureBuffer CryptUtl::GenerateRandomBuffer() {
    BCRYPT_ALG_HANDLE rng = nullptr;
    if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&rng, BCRYPT_RNG_ALGORITHM, nullptr, 0)))
        throw std::runtime_error("Failed opening bcrypt algorithm provider");
    SecureBuffer buffer(kDeviceKeyBytes, 0);
    NTSTATUS status = BCryptGenRandom(rng, buffer.data(), static_cast<ULONG>(buffer.size()), 0);
    BCryptCloseAlgorithmProvider(rng, 0);
    if (!NT_SUCCESS(status)) throw std::runtime_error("Failed generating buffer (random number)");
    return buffer;
}

std::vector<BYTE> CryptUtl::GenerateRandomEncryptedBuffer() {
    SecureBuffer raw = GenerateRandomBuffer();
    SecureBuffer sealed;
    if (!EncryptDecryptBuffer(raw, sealed, true)) {
        WppTraceEntryError("CryptUtils", "CryptUtl::GenerateRandomEncryptedBuffer", __LINE__,
                           "Buffer encryption failed");
        throw std::runtime_error("Buffer encryption failed");
    }
    return std::vector<BYTE>(sealed.begin(), sealed.end());
}

std::vector<BYTE> CryptUtl::CalculateChallengeResponse(const std::vector<BYTE>& protectedKey,
                                                       const std::vector<BYTE>& challenge,
                                                       size_t responseLength) {
    HashHandles h;
    if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&h.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
        h.algorithm = nullptr;
        throw std::runtime_error("Failed opening bcrypt algorithm provider");
    }
    DWORD objectLength = 0;
    ULONG got = 0;
    if (!NT_SUCCESS(BCryptGetProperty(h.algorithm, BCRYPT_OBJECT_LENGTH,
                                      reinterpret_cast<PUCHAR>(&objectLength), sizeof(objectLength), &got,
                                      0)))
        throw std::runtime_error("Failed getting property from the bcrypt algorithm provider");
    h.object.assign(objectLength, 0);

    SecureBuffer key;
    if (!EncryptDecryptBuffer(protectedKey, key, false)) {
        WppTraceEntryError("CryptUtils", "CryptUtl::CalculateChallengeResponse", __LINE__,
                           "Failed to decrypt the key buffer");
        throw std::runtime_error("Failed to decrypt the key buffer");
    }
    // An empty or short key would make an answer anyone can compute.
    if (key.size() != kDeviceKeyBytes || challenge.size() != kChallengeBytes)
        throw std::runtime_error("Failed creating hash");

    std::vector<BYTE> response(responseLength, 0);
    if (!NT_SUCCESS(BCryptCreateHash(h.algorithm, &h.hash, h.object.data(),
                                     static_cast<ULONG>(h.object.size()), key.data(),
                                     static_cast<ULONG>(key.size()), 0))) {
        h.hash = nullptr;
        throw std::runtime_error("Failed creating hash");
    }
    if (!NT_SUCCESS(BCryptHashData(h.hash, const_cast<BYTE*>(challenge.data()),
                                   static_cast<ULONG>(challenge.size()), 0)) ||
        !NT_SUCCESS(BCryptFinishHash(h.hash, response.data(), static_cast<ULONG>(response.size()), 0)))
        throw std::runtime_error("Failed creating hash");
    return response;
}

bool CryptUtl::ValidateChallengeResponse(const std::vector<BYTE>& protectedKey,
                                         const std::vector<BYTE>& challenge,
                                         const std::vector<BYTE>& response) {
    try {
        std::vector<BYTE> expected = CalculateChallengeResponse(protectedKey, challenge, response.size());
        return expected.size() == response.size() &&
               platform::ConstantTimeEqual(expected.data(), response.data(), expected.size());
    } catch (const std::exception&) {
        WppTraceEntryWarning("CryptUtils", "CryptUtl::ValidateChallengeResponse", __LINE__,
                             "Exception while validating challenge response (Key decryption failed)");
        return false;
    }
}

std::vector<BYTE> GenerateDeviceKey() {
    return CryptUtl::GenerateRandomEncryptedBuffer();
}
