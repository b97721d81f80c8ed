// DPAPI blobs of any content: unprotection fails or gives the plain bytes back; a blob this
// account protected comes back unchanged only when it, its entropy and its account are unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "platform/crypt.h"
#include "platform/security.h"
#include "platform/testing.h"

namespace {

// Runs CryptProtectData and CryptUnprotectData on fuzz input and traps when a rule is broken. The
// first input byte chooses between handing Unprotect foreign bytes, where success and failure are
// both accepted, and a round trip of protecting, optional damage and Unprotect, where the outcome
// is checked. Both ways meet in Unprotect, whose Result carries the success flag and a copy of the
// plain bytes.
struct Result {
    bool ok = false;
    std::vector<BYTE> plain;
};

// A null entropy pointer leaves the argument out, while an empty vector still passes a blob of
// length 0. The vectors are local copies because DATA_BLOB holds a non-const pointer.
Result Unprotect(std::vector<BYTE> blob, const std::vector<BYTE>* entropy, bool withDescription) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.empty() ? nullptr : blob.data()};
    std::vector<BYTE> e = entropy ? *entropy : std::vector<BYTE>();
    DATA_BLOB entropyBlob{static_cast<DWORD>(e.size()), e.empty() ? nullptr : e.data()};
    DATA_BLOB out{};
    LPWSTR description = nullptr;
    Result r;
    r.ok = CryptUnprotectData(&in, withDescription ? &description : nullptr, entropy ? &entropyBlob : nullptr,
                              nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out) != FALSE;
    if (r.ok) {
        r.plain.assign(out.pbData, out.pbData + out.cbData);
        // The API allocates its output with LocalAlloc, so the bytes are copied out before this
        // frees them.
        if (out.pbData) LocalFree(out.pbData);
        if (withDescription && description == nullptr) __builtin_trap();
    }
    if (description) LocalFree(description);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = [] {
        platform::testing::FreshMachine();
        return true;
    }();
    (void)ready;
    fuzzin::Input in(data, size);
    const std::uint8_t mode = in.Byte();
    // Bit 0 picks the branch, bit 1 entropy, bit 2 the description and bit 3 the second account:
    // mode 0x0B is an own blob with entropy, no description and the account check.
    if ((mode & 1) == 0) {
        // A blob from outside.
        const std::vector<BYTE> entropy = in.Bytes();
        (void)Unprotect(in.Rest(), (mode & 2) ? &entropy : nullptr, (mode & 4) != 0);
        return 0;
    }
    // A blob of this account, then changed at one place (or not at all).
    std::vector<BYTE> plain = in.Bytes();
    std::vector<BYTE> entropy = in.Bytes();
    const std::wstring description = in.Text();
    const std::uint32_t where = in.Dword();
    const std::uint8_t flip = in.Byte();
    DATA_BLOB p{static_cast<DWORD>(plain.size()), plain.empty() ? nullptr : plain.data()};
    DATA_BLOB e{static_cast<DWORD>(entropy.size()), entropy.empty() ? nullptr : entropy.data()};
    DATA_BLOB out{};
    if (!CryptProtectData(&p, description.c_str(), (mode & 2) ? &e : nullptr, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out))
        return 0;
    std::vector<BYTE> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    const bool changed = flip != 0 && !blob.empty();
    // XOR with a nonzero flip must alter the byte, and the modulo keeps the index inside: where =
    // 1000 in a blob of 300 bytes hits byte 100.
    if (changed) blob[where % blob.size()] ^= flip;
    const Result r = Unprotect(blob, (mode & 2) ? &entropy : nullptr, (mode & 4) != 0);
    if (!changed && (!r.ok || r.plain != plain)) __builtin_trap();
    if (changed && r.ok) __builtin_trap();
    if ((mode & 8) && !changed) {
        // The same blob under another account.
        static const platform::Sid user = *platform::Sid::FromString(L"S-1-5-21-1-2-3-1001");
        platform::ImpersonationScope other(platform::MakeUserToken(user, false, false));
        if (Unprotect(blob, (mode & 2) ? &entropy : nullptr, false).ok) __builtin_trap();
    }
    return 0;
}
