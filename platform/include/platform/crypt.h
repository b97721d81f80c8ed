// Data protection (DPAPI) and the CNG calls for random numbers and hashes.
//
// CryptProtectData seals data with AES-256-GCM under a master key of the calling account (the
// effective token's user), generated at random on the account's first use and kept in the
// machine's state database. A blob is: the 8 bytes 01 00 00 00 D0 8C 9D DF, the account's SID
// (16-bit length first), the description (16-bit length, UTF-8), a 12-byte nonce, the ciphertext
// and the 16-byte tag; everything before the nonce and the optional entropy are authenticated.
// A changed blob, other entropy or another account fails to unprotect.
//
// Every function is a fault point under its own name (BCrypt* calls with the algorithm or property
// name as the argument); an injected value is returned as the NTSTATUS, or set as the last error
// of the Crypt* calls.
#pragma once

#include "platform/errors.h"
#include "platform/security.h"
#include "platform/types.h"

using NTSTATUS = LONG;

constexpr bool NT_SUCCESS(NTSTATUS status) {
    return status >= 0;
}

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = static_cast<NTSTATUS>(0xC0000206u);
inline constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225u);

// Last errors of a failed unprotection.
inline constexpr DWORD NTE_BAD_DATA = 0x80090005u;
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000Bu;

// ---- DPAPI ------------------------------------------------------------------------------------

struct DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = DATA_BLOB;
using PDATA_BLOB = DATA_BLOB*;

struct CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    HANDLE hwndApp;
    LPCWSTR szPrompt;
};

inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;
inline constexpr DWORD CRYPTPROTECT_AUDIT = 0x10;
inline constexpr DWORD CRYPTPROTECT_VERIFY_PROTECTION = 0x40;

// The output's pbData is released with LocalFree (clear it first when it held a secret). A prompt
// cannot be shown: a prompt structure without CRYPTPROTECT_UI_FORBIDDEN fails. Protection for the
// whole machine (CRYPTPROTECT_LOCAL_MACHINE) is not offered: ERROR_NOT_SUPPORTED.
BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* entropy, PVOID reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);
// *description (when asked for) is released with LocalFree.
BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut);

// ---- CNG --------------------------------------------------------------------------------------

using BCRYPT_HANDLE = void*;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;

inline constexpr const wchar_t* BCRYPT_RNG_ALGORITHM = L"RNG";
inline constexpr const wchar_t* BCRYPT_SHA256_ALGORITHM = L"SHA256";
inline constexpr const wchar_t* BCRYPT_OBJECT_LENGTH = L"ObjectLength";
inline constexpr const wchar_t* BCRYPT_HASH_LENGTH = L"HashDigestLength";

inline constexpr ULONG BCRYPT_ALG_HANDLE_HMAC_FLAG = 0x00000008;
inline constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 0x00000002;

// Algorithms: "RNG", and "SHA256" (with BCRYPT_ALG_HANDLE_HMAC_FLAG: HMAC-SHA256).
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId,
                                     LPCWSTR implementation, ULONG flags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);
// `algorithm` nullptr needs BCRYPT_USE_SYSTEM_PREFERRED_RNG.
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG bytes, ULONG flags);
// Properties of a hash provider: "ObjectLength" and "HashDigestLength" (DWORD each).
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output, ULONG outputBytes,
                           ULONG* resultBytes, ULONG flags);
// The hash object buffer (of "ObjectLength" bytes, or nullptr to let the provider allocate) holds
// the hash's state until BCryptDestroyHash; the secret is the HMAC key of an HMAC provider.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, PUCHAR hashObject,
                          ULONG hashObjectBytes, PUCHAR secret, ULONG secretBytes, ULONG flags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG inputBytes, ULONG flags);
// `outputBytes` must be the digest length (32).
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG outputBytes, ULONG flags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);

namespace platform {

// Compares `size` bytes in a time that does not depend on where they differ (MACs, challenge
// answers). True when all are equal; a size of 0 is equal.
bool ConstantTimeEqual(const void* a, const void* b, std::size_t size);

}  // namespace platform
