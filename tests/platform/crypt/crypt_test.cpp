/*
 * Tests data protection, the CNG hash and random calls, and the helpers for secret memory. Protect
 * and Unprotect wrap the blob calls and turn their buffers into vectors, with an empty optional
 * for failure, so a test can read the last error right after them. Digest does one complete hash
 * or HMAC through CNG and Hash adds the expectation that it succeeds. Tests that need keys or
 * faults start from a fresh machine, because both belong to the machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/crypt.h"
#include "platform/testing.h"

namespace {

using Bytes = std::vector<BYTE>;

// Protects or unprotects; nullopt with the last error kept on failure.
std::optional<Bytes> Protect(Bytes data, const wchar_t* description = nullptr, Bytes entropy = {}) {
    DATA_BLOB in{static_cast<DWORD>(data.size()), data.data()};
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()), entropy.data()};
    DATA_BLOB out{};
    // Empty entropy is passed as a null pointer, not as a blob of length zero, so the default
    // argument means that no entropy was given.
    if (!CryptProtectData(&in, description, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                          CRYPTPROTECT_VERIFY_PROTECTION, &out))
        return std::nullopt;
    // The output buffer belongs to the caller and comes from LocalAlloc, so it is copied before
    // LocalFree.
    Bytes result(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return result;
}

// Mirrors Protect. The description is asked for only when the caller wants it, because it comes
// back in a second buffer that also has to be freed.
std::optional<Bytes> Unprotect(Bytes blob, Bytes entropy = {}, std::wstring* description = nullptr) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()), entropy.data()};
    DATA_BLOB out{};
    LPWSTR text = nullptr;
    if (!CryptUnprotectData(&in, description ? &text : nullptr, entropy.empty() ? nullptr : &extra, nullptr,
                            nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    Bytes result(out.pbData, out.pbData + out.cbData);
    std::memset(out.pbData, 0, out.cbData);
    LocalFree(out.pbData);
    if (description) {
        *description = text;
        LocalFree(text);
    }
    return result;
}

// An ascending run of 32 distinct bytes, so finding it inside a blob could hardly be chance.
const Bytes kSecret = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(Dpapi, RoundTripWithHeaderFreshNonceAndDescription) {
    platform::testing::FreshMachine();
    auto a = Protect(kSecret, L"device key");
    auto b = Protect(kSecret, L"device key");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Bytes(a->begin(), a->begin() + 8), (Bytes{0x01, 0x00, 0x00, 0x00, 0xD0, 0x8C, 0x9D, 0xDF}));
    // The same input protected twice has to differ, which a fixed nonce would not give.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(std::search(a->begin(), a->end(), kSecret.begin(), kSecret.end()),
              a->end());  // not in the clear
    std::wstring description;
    EXPECT_EQ(Unprotect(*a, {}, &description), kSecret);
    EXPECT_EQ(description, L"device key");
    // An empty secret is valid: it comes back as an empty vector, which is not the same as the
    // nullopt of a failure.
    auto empty = Protect({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(Unprotect(*empty), Bytes{});
}

TEST(Dpapi, ChangedBlobOtherEntropyOrOtherAccountFails) {
    platform::testing::FreshMachine();
    auto blob = Protect(kSecret, nullptr, {9, 9, 9});
    ASSERT_TRUE(blob);
    ASSERT_EQ(Unprotect(*blob, {9, 9, 9}), kSecret);
    // Changes one bit in each byte in turn, so a field that was neither checked nor authenticated
    // would show up here with its index.
    for (size_t i = 0; i < blob->size(); ++i) {
        Bytes changed = *blob;
        changed[i] ^= 0x01;
        EXPECT_FALSE(Unprotect(changed, {9, 9, 9})) << "byte " << i;
    }
    // One byte short, then shorter entropy, no entropy and an empty blob: each has to fail without
    // giving back any data.
    EXPECT_FALSE(Unprotect(Bytes(blob->begin(), blob->end() - 1), {9, 9, 9}));
    EXPECT_FALSE(Unprotect(*blob, {9, 9}));
    EXPECT_FALSE(Unprotect(*blob));
    EXPECT_FALSE(Unprotect({}));

    auto alice = platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-7-7-7-1001"), true, true);
    {
        // Until the block ends this thread acts as the other account. The service's blob is
        // refused even with the right entropy, while a blob made in here opens in here.
        platform::ImpersonationScope as(platform::MakeImpersonationToken(alice, SecurityImpersonation));
        EXPECT_FALSE(Unprotect(*blob, {9, 9, 9}));
        EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
        auto hers = Protect(kSecret);
        ASSERT_TRUE(hers);
        EXPECT_EQ(Unprotect(*hers), kSecret);
    }
    // The service's own blob still opens once the impersonation ends.
    EXPECT_EQ(Unprotect(*blob, {9, 9, 9}), kSecret);
}

// Blobs from outside are read only within their length (each sits in a buffer of its own size).
TEST(Dpapi, MalformedBlobsAreRefusedWithinTheirLength) {
    platform::testing::FreshMachine();
    auto blob = Protect(kSecret, L"d");
    ASSERT_TRUE(blob);
    const Bytes header = {0x01, 0x00, 0x00, 0x00, 0xD0, 0x8C, 0x9D, 0xDF};
    auto with = [&](Bytes tail) {
        Bytes b = header;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // The blob up to the end of its account, and that with more bytes.
    const Bytes account(blob->begin(), blob->begin() + 10 + (*blob)[8]);
    // The account starts at offset 10, after eight header bytes and a two-byte length with its low
    // byte first, so it ends at 10 plus byte 8. A length of 12 would make this prefix 22 bytes
    // long. Reading the low byte alone is enough while the length is below 256.
    auto after = [&](Bytes tail) {
        Bytes b = account;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    struct Case {
        const char* what;
        Bytes blob;
    };
    // The cases go through the blob's fields in order and break off or lie at one of them. For
    // example, {28, 0, 1, 1} promises 28 account bytes and brings two, and the last case leaves
    // only ten bytes after an empty description.
    const Case cases[] = {
        {"header only", header},
        {"no account", with({0, 0})},
        {"account longer than the blob", with({28, 0, 1, 1})},
        {"account of another length than it says", with({12, 0, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0})},
        {"no description length", account},
        {"description longer than the blob", after({0xFF, 0x00, 'd', 0})},
        {"no room for nonce and tag", after({0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case expects the same code, so without this reset a value left by the case before
        // could pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(Unprotect(c.blob));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    }
}

TEST(Dpapi, MasterKeyLivesInTheMachine) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vyl-dpapi-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    std::filesystem::path dir = tmpl;
    platform::testing::FreshMachine(dir);
    auto blob = Protect(kSecret);
    ASSERT_TRUE(blob);
    // A second machine on the same directory acts like a restart: the blob opens only if the key
    // was kept there.
    platform::testing::FreshMachine(dir);
    EXPECT_EQ(Unprotect(*blob), kSecret);
    // Another machine has other keys: no key is built in.
    platform::testing::FreshMachine();
    EXPECT_FALSE(Unprotect(*blob));
    std::filesystem::remove_all(dir);
}

TEST(Dpapi, InjectedFailureSetsTheLastError) {
    auto& m = platform::testing::FreshMachine();
    // Without a count the fault hits a single call, which is why the next Protect succeeds with no
    // Clear in between.
    m.faults().Inject("CryptProtectData", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(Protect(kSecret));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    auto blob = Protect(kSecret);
    ASSERT_TRUE(blob);
    m.faults().Inject("CryptUnprotectData", NTE_BAD_DATA);
    EXPECT_FALSE(Unprotect(*blob));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
}

// One SHA-256 or HMAC-SHA256 through CNG; the first failing status (the handles are released).
NTSTATUS Digest(bool hmac, Bytes key, std::string data, Bytes& out, ULONG outBytes = 32) {
    // Each step runs only if the one before it succeeded, and the release at the end is reached
    // from any failure after the provider was opened. The status therefore names the first step
    // that failed, unless a release fails too.
    BCRYPT_ALG_HANDLE alg = nullptr;
    NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                              hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    if (!NT_SUCCESS(st)) return st;
    DWORD objectLength = 0;
    ULONG got = 0;
    BCRYPT_HASH_HANDLE h = nullptr;
    // The hash works inside this memory until it is destroyed, so the vector has to outlive the
    // handle and is declared outside the blocks. Its size is known only after asking the provider.
    Bytes object;
    st = BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                           sizeof(objectLength), &got, 0);
    if (NT_SUCCESS(st)) {
        object.resize(objectLength);
        st = BCryptCreateHash(alg, &h, object.data(), objectLength, key.empty() ? nullptr : key.data(),
                              static_cast<ULONG>(key.size()), 0);
    }
    if (NT_SUCCESS(st))
        st = BCryptHashData(h, reinterpret_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), 0);
    if (NT_SUCCESS(st)) {
        // The requested size is passed on unchanged, so that a test can ask for a wrong one.
        out.assign(outBytes, 0);
        st = BCryptFinishHash(h, out.data(), outBytes, 0);
    }
    // The hash goes before the provider it came from. A failed release replaces the earlier
    // status, so a bad handle cannot go unnoticed behind a success.
    if (h != nullptr && !NT_SUCCESS(BCryptDestroyHash(h))) st = STATUS_INVALID_HANDLE;
    if (!NT_SUCCESS(BCryptCloseAlgorithmProvider(alg, 0))) st = STATUS_INVALID_HANDLE;
    return st;
}

// A failed digest is reported here and the test goes on; the returned bytes are then whatever
// Digest left in the vector.
Bytes Hash(bool hmac, const Bytes& key, const std::string& data) {
    Bytes out;
    EXPECT_EQ(Digest(hmac, key, data, out), STATUS_SUCCESS);
    return out;
}

// Takes two digits at a time, so "ba78" gives 0xBA and 0x78. A single digit left at the end is
// ignored.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(Cng, Sha256HmacAndRandom) {
    platform::testing::FreshMachine();
    EXPECT_EQ(Hash(false, {}, "abc"),
              FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // RFC 4231 test cases 1 to 4, 6 and 7 (case 5 truncates the output).
    Bytes counting;
    for (BYTE b = 1; b <= 25; ++b) counting.push_back(b);
    // Keys of 4, 20 and 25 bytes fit in SHA-256's 64-byte block and are padded, while those of 131
    // bytes are hashed first, so both ways of preparing a key are covered.
    const struct {
        Bytes key;
        std::string data;
        const char* mac;
    } rfc4231[] = {
        {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(20, 0xaa), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {counting, std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes(131, 0xaa),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
         "to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : rfc4231) EXPECT_EQ(Hash(true, c.key, c.data), FromHex(c.mac)) << c.mac;
    Bytes out;
    // The output size has to be exactly the 32 bytes of the digest; a shorter buffer is an error,
    // not a request to truncate.
    EXPECT_EQ(Digest(true, Bytes(32, 1), "x", out, 31), STATUS_INVALID_PARAMETER);

    BCRYPT_ALG_HANDLE rng = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&rng, BCRYPT_RNG_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    Bytes a(32), b(32);
    EXPECT_EQ(BCryptGenRandom(rng, a.data(), 32, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptGenRandom(rng, b.data(), 32, 0), STATUS_SUCCESS);
    EXPECT_NE(a, b);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(rng, 0), STATUS_SUCCESS);
    // The handle was closed just above and must no longer work. A null handle is accepted only
    // together with the flag for the system's generator, as the next call does.
    EXPECT_EQ(BCryptGenRandom(rng, a.data(), 32, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptGenRandom(nullptr, a.data(), 32, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    BCRYPT_ALG_HANDLE none = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&none, L"MD5", nullptr, 0), STATUS_NOT_FOUND);
}

TEST(Cng, EveryCallCanBeMadeToFail) {
    auto& m = platform::testing::FreshMachine();
    // The fault is bound to the algorithm's name and to one call, so the digests below can open
    // the same algorithm.
    m.faults().Inject("BCryptOpenAlgorithmProvider", STATUS_NOT_FOUND, 1, L"SHA256");
    BCRYPT_ALG_HANDLE alg = nullptr;
    EXPECT_EQ(
        BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
        STATUS_NOT_FOUND);
    Bytes out;
    for (const char* f : {"BCryptGetProperty", "BCryptCreateHash", "BCryptHashData", "BCryptFinishHash"}) {
        m.faults().Inject(f, STATUS_NO_MEMORY);
        EXPECT_NE(Digest(true, Bytes(32, 1), "x", out), STATUS_SUCCESS) << f;
        m.faults().Clear();
        // The same digest has to work once the fault is gone, so a failure in the middle must not
        // spoil later calls.
        EXPECT_EQ(Digest(true, Bytes(32, 1), "x", out), STATUS_SUCCESS) << f;
    }
    m.faults().Inject("BCryptGenRandom", STATUS_UNSUCCESSFUL);
    // The last successful digest left 32 bytes in the vector, so there is room for the four
    // requested.
    EXPECT_EQ(BCryptGenRandom(nullptr, out.data(), 4, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_UNSUCCESSFUL);
}

}  // namespace

TEST(SecretMemory, ConstantTimeEqualFindsADifferenceAnywhere) {
    const Bytes mac{1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        std::size_t flip;  // index of the changed byte; mac.size() for none
        bool equal;
    } cases[] = {{0, false}, {3, false}, {7, false}, {8, true}};
    for (const auto& c : cases) {
        Bytes other = mac;
        // Changes the first, a middle or the last byte. Index 8 equals the size, so that case
        // compares an unchanged copy and expects equality.
        if (c.flip < other.size()) other[c.flip] ^= 0x80;
        EXPECT_EQ(platform::ConstantTimeEqual(mac.data(), other.data(), mac.size()), c.equal) << c.flip;
    }
    // Two empty ranges are equal, and null pointers are allowed for them.
    EXPECT_TRUE(platform::ConstantTimeEqual(nullptr, nullptr, 0));
}

TEST(SecretMemory, SecureZeroMemoryClearsOnlyTheGivenRange) {
    Bytes key(16, 0xA5);
    EXPECT_EQ(SecureZeroMemory(key.data() + 4, 8), key.data() + 4);
    EXPECT_EQ(key, (Bytes{0xA5, 0xA5, 0xA5, 0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0xA5, 0xA5, 0xA5, 0xA5}));
    EXPECT_EQ(SecureZeroMemory(nullptr, 0), nullptr);
}
