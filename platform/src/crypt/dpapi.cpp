// CryptProtectData / CryptUnprotectData: AES-256-GCM under a per-account master key.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../registry/state_db.h"
#include "platform/crypt.h"
#include "platform/machine.h"
#include "platform/strings.h"

namespace platform {
namespace {

// Starts every blob. After it come a two-byte SID length, the SID, a two-byte description length,
// the description in UTF-8, the nonce, the ciphertext and the tag. With a 28-byte SID, no
// description and 100 bytes of data, that is 8 + 2 + 28 + 2 + 12 + 100 + 16 = 168 bytes.
constexpr BYTE kHeader[8] = {0x01, 0x00, 0x00, 0x00, 0xD0, 0x8C, 0x9D, 0xDF};
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Bytes wiped when they go.
struct Secret {
    // Should be sized once and not grown: a reallocation would release the old storage without
    // wiping it.
    std::vector<BYTE> bytes;
    Secret() = default;
    explicit Secret(size_t n) : bytes(n) {}
    ~Secret() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    // Not copyable, so key material is not duplicated by accident.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
};

// Kept as a machine component, so a machine that replaces another sets up the table in its own
// database.
struct DpapiState {
    std::once_flag schemaOnce;
};

// Thrown inside the try blocks below and turned into the thread's last error there.
struct Failure {
    DWORD error;
};

// The account's master key, made on first use. Components are looked up before the transaction.
void MasterKey(StateDatabase& db, DpapiState& state, const Sid& account, bool create, Secret& key) {
    // If EnsureSchema throws, the flag stays unset and the next call tries again.
    std::call_once(state.schemaOnce, [&db] {
        db.EnsureSchema(
            "CREATE TABLE IF NOT EXISTS dpapi_master_keys(account BLOB PRIMARY KEY, key BLOB NOT NULL) "
            "WITHOUT ROWID");
    });
    StateDatabase::Transaction tx(db, create);
    auto q = db.Query("SELECT key FROM dpapi_master_keys WHERE account = ?1");
    q.Bind(1, account.bytes().data(), account.bytes().size());
    if (q.Step()) {
        key.bytes = q.Blob(0);
        // A key of the wrong size is reported, not replaced, because a new key could not open
        // blobs sealed under the old one.
        if (key.bytes.size() != kKeyBytes) throw Failure{NTE_BAD_KEY_STATE};
        return;
    }
    // Decryption passes create as false: a key made now could not open a blob that already exists.
    if (!create) throw Failure{NTE_BAD_KEY_STATE};
    key.bytes.assign(kKeyBytes, 0);
    if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeyBytes)) != 1) throw Failure{ERROR_GEN_FAILURE};
    db.Query("INSERT INTO dpapi_master_keys(account, key) VALUES(?1, ?2)")
        .Bind(1, account.bytes().data(), account.bytes().size())
        .Bind(2, key.bytes.data(), key.bytes.size())
        .Run();
    // Only the path that inserted a key has something to commit.
    tx.Commit();
}

// Low byte first, as length16 reads it: 300 is 0x012C and is written as 2C 01. Sizes above 0xFFFF
// would lose their upper bits, so callers must check first.
void PutLength(std::vector<BYTE>& out, size_t n) {
    out.push_back(static_cast<BYTE>(n & 0xFF));
    out.push_back(static_cast<BYTE>((n >> 8) & 0xFF));
}

// AES-256-GCM with `aad` (the blob's prefix) and the entropy as additional data.
bool Seal(bool encrypt, const Secret& key, const BYTE* nonce, const std::vector<BYTE>& aad,
          const DATA_BLOB* entropy, const BYTE* in, size_t inBytes, BYTE* out, BYTE* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int len = 0;
    // Initialisation takes two steps because the nonce length has to be set after the cipher is
    // chosen and before the nonce is supplied. A null output makes EVP_CipherUpdate treat the
    // input as additional data.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key.bytes.data(), nonce, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    // Additional data is authenticated in sequence, so sealing and opening must both feed the
    // prefix first and the entropy second.
    if (ok && entropy != nullptr && entropy->cbData > 0)
        ok = EVP_CipherUpdate(ctx, nullptr, &len, entropy->pbData, static_cast<int>(entropy->cbData)) == 1;
    if (ok && inBytes > 0) ok = EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(inBytes)) == 1;
    // When opening, the expected tag must be in place before the final step, which compares it.
    // Until that step succeeds the bytes in out are unverified and must not be used.
    if (ok && !encrypt)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1;
    BYTE scratch[16];
    // GCM has no padding, so the final step yields no data; scratch only gives it somewhere to
    // point.
    if (ok) ok = EVP_CipherFinal_ex(ctx, scratch, &len) == 1;
    // When sealing, the tag exists only after the final step.
    if (ok && encrypt)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// No prompt is ever shown, so a prompt structure is tolerated only when the flags also forbid user
// interface.
bool PromptRefused(const CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags) {
    return prompt != nullptr && !(flags & CRYPTPROTECT_UI_FORBIDDEN);
}

}  // namespace
}  // namespace platform

using namespace platform;

BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* entropy, PVOID,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut) {
    if (auto err = InjectedFault("CryptProtectData")) return Fail(static_cast<DWORD>(*err));
    if (dataIn == nullptr || dataOut == nullptr || (dataIn->cbData > 0 && dataIn->pbData == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    // Keys belong to single accounts, so protection for the whole machine is refused.
    if (flags & CRYPTPROTECT_LOCAL_MACHINE) return Fail(ERROR_NOT_SUPPORTED);
    if (PromptRefused(prompt, flags)) return Fail(ERROR_INVALID_PARAMETER);
    try {
        auto& state = CurrentMachine().Get<DpapiState>();
        auto& db = StateDb();
        Sid account = EffectiveToken()->user;
        std::string text = WideToUtf8(description != nullptr ? description : L"");
        // The length field has 16 bits. The limit applies to the UTF-8 form, which can be longer
        // than the wide text.
        if (text.size() > 0xFFFF) return Fail(ERROR_INVALID_PARAMETER);
        Secret key;
        MasterKey(db, state, account, true, key);

        std::vector<BYTE> blob(kHeader, kHeader + sizeof(kHeader));
        PutLength(blob, account.bytes().size());
        blob.insert(blob.end(), account.bytes().begin(), account.bytes().end());
        PutLength(blob, text.size());
        blob.insert(blob.end(), text.begin(), text.end());
        // Copied before the blob grows, so it covers the header, SID and description. Those stay
        // readable in the blob, but changing any of them makes opening fail.
        std::vector<BYTE> aad = blob;
        size_t nonceAt = blob.size();
        blob.resize(nonceAt + kNonceBytes + dataIn->cbData + kTagBytes);
        // Each blob needs a fresh nonce, because GCM loses its protection when one repeats under
        // the same key.
        if (RAND_bytes(blob.data() + nonceAt, static_cast<int>(kNonceBytes)) != 1)
            return Fail(ERROR_GEN_FAILURE);
        if (!Seal(true, key, blob.data() + nonceAt, aad, entropy, dataIn->pbData, dataIn->cbData,
                  blob.data() + nonceAt + kNonceBytes, blob.data() + nonceAt + kNonceBytes + dataIn->cbData))
            return Fail(ERROR_GEN_FAILURE);
        auto* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, blob.size()));
        if (out == nullptr) return FALSE;
        std::memcpy(out, blob.data(), blob.size());
        // dataOut is filled in only on success. The buffer comes from LocalAlloc and passes to the
        // caller.
        dataOut->pbData = out;
        dataOut->cbData = static_cast<DWORD>(blob.size());
        return TRUE;
    } catch (const Failure& f) {
        return Fail(f.error);
    } catch (const StateDbError&) {
        return Fail(ERROR_GEN_FAILURE);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* entropy, PVOID,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut) {
    if (auto err = InjectedFault("CryptUnprotectData")) return Fail(static_cast<DWORD>(*err));
    if (dataIn == nullptr || dataOut == nullptr || (dataIn->cbData > 0 && dataIn->pbData == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    if (PromptRefused(prompt, flags)) return Fail(ERROR_INVALID_PARAMETER);
    try {
        const BYTE* p = dataIn->pbData;
        size_t n = dataIn->cbData;
        // Reads two bytes without a bounds check; each use below is preceded by a test that they
        // are present.
        auto length16 = [&](size_t at) {
            return static_cast<size_t>(p[at]) | (static_cast<size_t>(p[at + 1]) << 8);
        };
        // The length test comes first, so an empty blob, whose pointer may be null, is not read.
        if (n < sizeof(kHeader) + 2 || std::memcmp(p, kHeader, sizeof(kHeader)) != 0)
            return Fail(ERROR_INVALID_DATA);
        size_t pos = sizeof(kHeader);
        size_t sidBytes = length16(pos);
        pos += 2;
        // The order matters: the declared length is checked against the remaining bytes before
        // ValidSidLength looks at them. Requiring both lengths to agree keeps FromPsid within the
        // field. pos never passes n, so n - pos cannot wrap.
        if (sidBytes == 0 || sidBytes > n - pos || ValidSidLength(p + pos, sidBytes) != sidBytes)
            return Fail(ERROR_INVALID_DATA);
        Sid bound = Sid::FromPsid(p + pos);
        pos += sidBytes;
        if (n - pos < 2) return Fail(ERROR_INVALID_DATA);
        size_t textBytes = length16(pos);
        pos += 2;
        if (textBytes > n - pos) return Fail(ERROR_INVALID_DATA);
        size_t textAt = pos;
        pos += textBytes;
        if (n - pos < kNonceBytes + kTagBytes) return Fail(ERROR_INVALID_DATA);
        std::vector<BYTE> aad(p, p + pos);
        const BYTE* nonce = p + pos;
        // In the 168-byte example pos is 40 here, and 168 - 40 - 12 - 16 leaves 100 bytes. Zero is
        // allowed and stands for empty data.
        size_t cipherBytes = n - pos - kNonceBytes - kTagBytes;
        const BYTE* cipher = nonce + kNonceBytes;
        // Copied because Seal takes a writable tag, while the input is const.
        std::vector<BYTE> tag(cipher + cipherBytes, cipher + cipherBytes + kTagBytes);

        auto& state = CurrentMachine().Get<DpapiState>();
        auto& db = StateDb();
        Sid account = EffectiveToken()->user;
        // Tells a blob from another account apart from a damaged one before any key is looked up.
        if (bound != account) return Fail(NTE_BAD_KEY_STATE);
        Secret key;
        MasterKey(db, state, account, false, key);
        Secret plain(cipherBytes);
        // Altered data, a changed prefix and different entropy all fail here and give the same
        // error.
        if (!Seal(false, key, nonce, aad, entropy, cipher, cipherBytes, plain.bytes.data(), tag.data()))
            return Fail(ERROR_INVALID_DATA);
        LPWSTR text = nullptr;
        if (description != nullptr) {
            // Converted only now that the tag has vouched for the prefix it comes from.
            std::wstring d =
                Utf8ToWide(std::string_view(reinterpret_cast<const char*>(p + textAt), textBytes));
            text = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (d.size() + 1) * sizeof(wchar_t)));
            if (text == nullptr) return FALSE;
            std::memcpy(text, d.c_str(), (d.size() + 1) * sizeof(wchar_t));
        }
        auto* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, cipherBytes));
        // Both buffers are obtained before either output parameter is written, so a failure here
        // only has to release the text.
        if (out == nullptr) {
            LocalFree(text);
            return FALSE;
        }
        if (cipherBytes) std::memcpy(out, plain.bytes.data(), cipherBytes);
        dataOut->pbData = out;
        dataOut->cbData = static_cast<DWORD>(cipherBytes);
        // The caller owns this string as well as the data, and both came from LocalAlloc.
        if (description != nullptr) *description = text;
        return TRUE;
    } catch (const Failure& f) {
        return Fail(f.error);
    } catch (const StateDbError&) {
        return Fail(ERROR_GEN_FAILURE);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}
