// CNG random numbers and SHA-256 / HMAC-SHA256 on OpenSSL.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <cwchar>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "platform/crypt.h"
#include "platform/machine.h"

namespace {

enum class Algorithm { Rng, Sha256, HmacSha256 };

// What an algorithm handle points to. Keyed and plain SHA-256 are separate values, so
// BCryptCreateHash learns from the provider alone which context to build.
struct Provider {
    Algorithm algorithm;
};

// The state a hash object buffer holds: pointers to the OpenSSL contexts (which clear their own
// key material when freed).
struct HashState {
    std::uint32_t magic;
    bool ownsBuffer;
    EVP_MD_CTX* md;
    EVP_MAC_CTX* mac;
};
constexpr std::uint32_t kHashMagic = 0x48534831;  // "HSH1"
constexpr ULONG kDigestBytes = 32;

// Live handles, so that a stale or foreign handle is refused instead of followed.
struct Live {
    std::mutex mutex;
    std::unordered_set<void*> providers;
    std::unordered_set<void*> hashes;
};

Live& Handles() {
    static Live* live = new Live;  // outlives static destructors
    return *live;
}

// Has to succeed before a handle is cast to Provider and read, since the handle may be any pointer
// value.
bool IsProvider(void* h) {
    auto& l = Handles();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.providers.count(h) != 0;
}

bool IsHash(void* h) {
    auto& l = Handles();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.hashes.count(h) != 0;
}

// The functions below ask this before validating anything, so an injected status is returned even
// for arguments that would be refused.
std::optional<NTSTATUS> Injected(const char* function, std::wstring_view argument = {}) {
    if (auto err = platform::InjectedFault(function, argument)) return static_cast<NTSTATUS>(*err);
    return std::nullopt;
}

bool Equals(LPCWSTR a, const wchar_t* b) {
    return a != nullptr && std::wcscmp(a, b) == 0;
}

// Copies the bytes instead of casting, because a caller's buffer need not be aligned for
// HashState. The handle must have passed IsHash, or the read could touch arbitrary memory.
HashState LoadState(void* h) {
    HashState s;
    std::memcpy(&s, h, sizeof(s));
    return s;
}

}  // namespace

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId, LPCWSTR,
                                     ULONG flags) {
    if (auto e = Injected("BCryptOpenAlgorithmProvider", algorithmId ? algorithmId : L"")) return *e;
    if (algorithm == nullptr || algorithmId == nullptr) return STATUS_INVALID_PARAMETER;
    // Rejects every flag but the HMAC one.
    if (flags & ~BCRYPT_ALG_HANDLE_HMAC_FLAG) return STATUS_INVALID_PARAMETER;
    Algorithm a;
    // The random generator has no keyed form: asked for with the HMAC flag, it matches neither
    // branch and ends as STATUS_NOT_FOUND.
    if (Equals(algorithmId, BCRYPT_RNG_ALGORITHM) && flags == 0)
        a = Algorithm::Rng;
    else if (Equals(algorithmId, BCRYPT_SHA256_ALGORITHM))
        a = (flags & BCRYPT_ALG_HANDLE_HMAC_FLAG) ? Algorithm::HmacSha256 : Algorithm::Sha256;
    else
        return STATUS_NOT_FOUND;
    auto* p = new Provider{a};
    auto& l = Handles();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.providers.insert(p);
    *algorithm = p;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG) {
    if (auto e = Injected("BCryptCloseAlgorithmProvider")) return *e;
    auto& l = Handles();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Removal from the set decides whether the pointer is ours, so a foreign or already closed
    // handle is never deleted. Hashes made from the provider go on working, as HashState keeps no
    // reference to it.
    if (l.providers.erase(algorithm) == 0) return STATUS_INVALID_HANDLE;
    delete static_cast<Provider*>(algorithm);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG bytes, ULONG flags) {
    if (auto e = Injected("BCryptGenRandom")) return *e;
    if (buffer == nullptr && bytes > 0) return STATUS_INVALID_PARAMETER;
    // There are two ways to name the generator, and they exclude each other: a null handle needs
    // the system-preferred flag, while a real handle must be a random provider and come without
    // it.
    if (algorithm == nullptr) {
        if (!(flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG)) return STATUS_INVALID_HANDLE;
    } else {
        if (!IsProvider(algorithm) || static_cast<Provider*>(algorithm)->algorithm != Algorithm::Rng)
            return STATUS_INVALID_HANDLE;
        if (flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) return STATUS_INVALID_PARAMETER;
    }
    if (bytes == 0) return STATUS_SUCCESS;
    return RAND_bytes(buffer, static_cast<int>(bytes)) == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output, ULONG outputBytes,
                           ULONG* resultBytes, ULONG) {
    if (auto e = Injected("BCryptGetProperty", property ? property : L"")) return *e;
    if (property == nullptr || resultBytes == nullptr) return STATUS_INVALID_PARAMETER;
    if (!IsProvider(object)) return STATUS_INVALID_HANDLE;
    // Both supported properties describe hashing, so a random provider has neither.
    if (static_cast<Provider*>(object)->algorithm == Algorithm::Rng) return STATUS_NOT_SUPPORTED;
    DWORD value;
    if (Equals(property, BCRYPT_OBJECT_LENGTH))
        value = sizeof(HashState);
    else if (Equals(property, BCRYPT_HASH_LENGTH))
        value = kDigestBytes;
    else
        return STATUS_NOT_SUPPORTED;
    *resultBytes = sizeof(value);
    // The result size is stored before this check, so a caller refused for a small or absent
    // buffer still learns that 4 bytes are needed.
    if (output == nullptr || outputBytes < sizeof(value)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(output, &value, sizeof(value));
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, PUCHAR hashObject,
                          ULONG hashObjectBytes, PUCHAR secret, ULONG secretBytes, ULONG flags) {
    if (auto e = Injected("BCryptCreateHash")) return *e;
    if (hash == nullptr || flags != 0 || (secret == nullptr && secretBytes > 0))
        return STATUS_INVALID_PARAMETER;
    if (!IsProvider(algorithm)) return STATUS_INVALID_HANDLE;
    Algorithm a = static_cast<Provider*>(algorithm)->algorithm;
    if (a == Algorithm::Rng) return STATUS_NOT_SUPPORTED;
    // Callers are expected to size the buffer from BCRYPT_OBJECT_LENGTH, which reports this same
    // sizeof.
    if (hashObject != nullptr && hashObjectBytes < sizeof(HashState)) return STATUS_BUFFER_TOO_SMALL;

    HashState state{kHashMagic, hashObject == nullptr, nullptr, nullptr};
    if (a == Algorithm::Sha256) {
        state.md = EVP_MD_CTX_new();
        if (state.md == nullptr || EVP_DigestInit_ex(state.md, EVP_sha256(), nullptr) != 1) {
            // Freeing a null context is harmless, so one branch covers both a failed allocation
            // and a failed initialisation.
            EVP_MD_CTX_free(state.md);
            return STATUS_UNSUCCESSFUL;
        }
    } else {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        state.mac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        // The context holds its own reference to the algorithm, so this one can go at once,
        // whether or not the context was created.
        EVP_MAC_free(mac);
        // A writable array because the parameter constructor takes a non-const pointer. It must
        // outlive EVP_MAC_init, which reads the name through params; the length 0 makes OpenSSL
        // measure the string itself.
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        static const unsigned char kNoKey = 0;
        // An empty secret is passed as a valid pointer with length 0, since EVP_MAC_init takes a
        // null key to mean that no key is being supplied.
        if (state.mac == nullptr ||
            EVP_MAC_init(state.mac, secretBytes ? secret : &kNoKey, secretBytes, params) != 1) {
            EVP_MAC_CTX_free(state.mac);
            return STATUS_UNSUCCESSFUL;
        }
    }
    void* buffer = hashObject;
    if (buffer == nullptr) buffer = new HashState;
    // The handle is published only after the state is complete, so a hash found in the set always
    // has a working context.
    std::memcpy(buffer, &state, sizeof(state));
    auto& l = Handles();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.hashes.insert(buffer);
    *hash = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG inputBytes, ULONG flags) {
    if (auto e = Injected("BCryptHashData")) return *e;
    if (flags != 0 || (input == nullptr && inputBytes > 0)) return STATUS_INVALID_PARAMETER;
    if (!IsHash(hash)) return STATUS_INVALID_HANDLE;
    HashState s = LoadState(hash);
    // The set vouches only for the address. A caller can overwrite its own buffer, and this check
    // catches that before the context pointers are followed.
    if (s.magic != kHashMagic) return STATUS_INVALID_HANDLE;
    if (inputBytes == 0) return STATUS_SUCCESS;
    int ok = s.md ? EVP_DigestUpdate(s.md, input, inputBytes) : EVP_MAC_update(s.mac, input, inputBytes);
    return ok == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG outputBytes, ULONG flags) {
    if (auto e = Injected("BCryptFinishHash")) return *e;
    if (flags != 0 || output == nullptr) return STATUS_INVALID_PARAMETER;
    if (!IsHash(hash)) return STATUS_INVALID_HANDLE;
    // The size must match exactly; neither truncated digests nor larger buffers are accepted.
    if (outputBytes != kDigestBytes) return STATUS_INVALID_PARAMETER;
    HashState s = LoadState(hash);
    if (s.magic != kHashMagic) return STATUS_INVALID_HANDLE;
    // The digest goes to a local buffer first, so output stays untouched unless the result is
    // complete and 32 bytes long. The local copy is wiped on both paths. The contexts stay
    // allocated until BCryptDestroyHash.
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t length = 0;
    int ok;
    if (s.md) {
        unsigned int n = 0;
        ok = EVP_DigestFinal_ex(s.md, digest, &n);
        length = n;
    } else {
        ok = EVP_MAC_final(s.mac, digest, &length, sizeof(digest));
    }
    if (ok != 1 || length != kDigestBytes) {
        OPENSSL_cleanse(digest, sizeof(digest));
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(output, digest, kDigestBytes);
    OPENSSL_cleanse(digest, sizeof(digest));
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
    if (auto e = Injected("BCryptDestroyHash")) return *e;
    {
        auto& l = Handles();
        std::lock_guard<std::mutex> lock(l.mutex);
        // Unregistering comes first, under the lock, so of two calls with the same handle only one
        // goes on to free the contexts.
        if (l.hashes.erase(hash) == 0) return STATUS_INVALID_HANDLE;
    }
    // The copy is needed after the buffer has been wiped, both for the context pointers and for
    // ownsBuffer. Of the two frees, one receives null and does nothing.
    HashState s = LoadState(hash);
    EVP_MD_CTX_free(s.md);
    EVP_MAC_CTX_free(s.mac);
    OPENSSL_cleanse(hash, sizeof(HashState));
    // A buffer supplied by the caller is wiped but remains the caller's to release.
    if (s.ownsBuffer) delete static_cast<HashState*>(hash);
    return STATUS_SUCCESS;
}
