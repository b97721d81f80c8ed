// SIDs: binary form, text form, well-known SIDs, the per-service SID; local memory.
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/machine.h"
#include "platform/security.h"
#include "platform/strings.h"
#include "upcase.h"

// Builds, checks, converts and copies SIDs, which are a revision byte, a count byte, six authority
// bytes and four bytes per sub-authority. Sid keeps these bytes in a vector, and an empty one
// stands for no SID or a failed build. The C-style functions take raw pointers, and ValidSidLength
// tells them how many bytes to copy or compare. Results go to the caller's buffer or to heap
// memory that the caller must release: LocalFree for the text conversions, FreeSid for
// AllocateAndInitializeSid.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    if (auto err = platform::InjectedFault("LocalAlloc")) {
        SetLastError(static_cast<DWORD>(*err));
        return nullptr;
    }
    // A request for zero bytes is raised to one, so a null result means failure and not an empty
    // block.
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}

namespace platform {

// Returns the full byte length, or 0 when the SID is malformed or does not fit in the available
// bytes. Eight bytes must be present before the revision and count are read. A count of 2 gives 8
// + 4 * 2 = 16, which is refused if only 12 bytes are available.
size_t ValidSidLength(const void* sid, size_t available) {
    if (sid == nullptr || available < 8) return 0;
    const auto* b = static_cast<const BYTE*>(sid);
    if (b[0] != SID_REVISION || b[1] > SID_MAX_SUB_AUTHORITIES) return 0;
    size_t length = 8 + 4 * static_cast<size_t>(b[1]);
    return length <= available ? length : 0;
}

Sid Sid::FromPsid(const void* sid) {
    Sid s;
    // The largest possible SID size is passed as the limit, so the length follows from the count
    // byte alone. The caller must own that many readable bytes behind the pointer.
    size_t n = ValidSidLength(sid, 8 + 4 * SID_MAX_SUB_AUTHORITIES);
    if (n == 0) return s;
    const auto* b = static_cast<const BYTE*>(sid);
    s.bytes_.assign(b, b + n);
    return s;
}

Sid Sid::Make(const SID_IDENTIFIER_AUTHORITY& authority, const std::vector<DWORD>& subAuthorities) {
    Sid s;
    if (subAuthorities.size() > SID_MAX_SUB_AUTHORITIES) return s;
    s.bytes_.resize(8 + 4 * subAuthorities.size());
    s.bytes_[0] = SID_REVISION;
    s.bytes_[1] = static_cast<BYTE>(subAuthorities.size());
    std::memcpy(&s.bytes_[2], authority.Value, 6);
    for (size_t i = 0; i < subAuthorities.size(); ++i)
        std::memcpy(&s.bytes_[8 + 4 * i], &subAuthorities[i], 4);
    return s;
}

// An index past the end reads as 0, which looks the same as a stored 0, so callers that care must
// check the count first.
DWORD Sid::SubAuthority(size_t index) const {
    if (index >= SubAuthorityCount()) return 0;
    DWORD v;
    std::memcpy(&v, &bytes_[8 + 4 * index], 4);
    return v;
}

std::optional<Sid> Sid::FromString(std::wstring_view text) {
    if (text.size() < 4 || (text[0] != L'S' && text[0] != L's') || text[1] != L'-') return std::nullopt;
    std::vector<unsigned long long> parts;
    size_t pos = 2;
    while (true) {
        size_t end = text.find(L'-', pos);
        std::wstring_view part =
            text.substr(pos, end == std::wstring_view::npos ? std::wstring_view::npos : end - pos);
        if (part.empty() || part.size() > 20) return std::nullopt;
        unsigned long long v = 0;
        if (part.size() > 2 && part[0] == L'0' && (part[1] == L'x' || part[1] == L'X')) {
            for (wchar_t c : part.substr(2)) {
                int d = (c >= L'0' && c <= L'9')   ? c - L'0'
                        : (c >= L'a' && c <= L'f') ? c - L'a' + 10
                        : (c >= L'A' && c <= L'F') ? c - L'A' + 10
                                                   : -1;
                if (d < 0 || v > (0xFFFFFFFFFFFFull >> 4)) return std::nullopt;
                v = v * 16 + static_cast<unsigned>(d);
            }
        } else {
            for (wchar_t c : part) {
                if (c < L'0' || c > L'9') return std::nullopt;
                if (v > 0xFFFFFFFFFFFFull / 10) return std::nullopt;
                v = v * 10 + static_cast<unsigned>(c - L'0');
            }
        }
        parts.push_back(v);
        if (end == std::wstring_view::npos) break;
        pos = end + 1;
    }
    // revision, authority, sub-authorities
    if (parts.size() < 2 || parts[0] != 1 || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
    if (parts[1] > 0xFFFFFFFFFFFFull) return std::nullopt;
    SID_IDENTIFIER_AUTHORITY auth{};
    for (int i = 0; i < 6; ++i) auth.Value[5 - i] = static_cast<BYTE>((parts[1] >> (8 * i)) & 0xFF);
    std::vector<DWORD> subs;
    for (size_t i = 2; i < parts.size(); ++i) {
        if (parts[i] > 0xFFFFFFFFull) return std::nullopt;
        subs.push_back(static_cast<DWORD>(parts[i]));
    }
    return Make(auth, subs);
}

std::wstring Sid::ToString() const {
    if (empty()) return {};
    unsigned long long auth = 0;
    for (int i = 0; i < 6; ++i) auth = (auth << 8) | bytes_[2 + i];
    wchar_t buf[32];
    std::wstring out = L"S-1-";
    // Authorities that need more than 32 bits are printed as twelve hex digits, the others in
    // decimal: 4294967296 becomes 0x000100000000 and 5 stays 5. FromString reads both forms back.
    if (auth >> 32)
        std::swprintf(buf, 32, L"0x%012llX", auth);
    else
        std::swprintf(buf, 32, L"%llu", auth);
    out += buf;
    for (size_t i = 0; i < SubAuthorityCount(); ++i) {
        std::swprintf(buf, 32, L"-%u", static_cast<unsigned>(SubAuthority(i)));
        out += buf;
    }
    return out;
}

Sid Sid::WellKnown(WELL_KNOWN_SID_TYPE type) {
    switch (type) {
        case WinNullSid:
            return Make(SECURITY_NULL_SID_AUTHORITY, {SECURITY_NULL_RID});
        case WinWorldSid:
            return Make(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID});
        case WinLocalSid:
            return Make(SECURITY_LOCAL_SID_AUTHORITY, {SECURITY_LOCAL_RID});
        case WinCreatorOwnerSid:
            return Make(SECURITY_CREATOR_SID_AUTHORITY, {SECURITY_CREATOR_OWNER_RID});
        case WinCreatorGroupSid:
            return Make(SECURITY_CREATOR_SID_AUTHORITY, {1});
        case WinNtAuthoritySid:
            return Make(SECURITY_NT_AUTHORITY, {});
        case WinInteractiveSid:
            return Make(SECURITY_NT_AUTHORITY, {SECURITY_INTERACTIVE_RID});
        case WinServiceSid:
            return Make(SECURITY_NT_AUTHORITY, {SECURITY_SERVICE_RID});
        case WinAnonymousSid:
            return Make(SECURITY_NT_AUTHORITY, {SECURITY_ANONYMOUS_LOGON_RID});
        case WinAuthenticatedUserSid:
            return Make(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID});
        case WinLocalSystemSid:
            return Make(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
        case WinLocalServiceSid:
            return Make(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SERVICE_RID});
        case WinNetworkServiceSid:
            return Make(SECURITY_NT_AUTHORITY, {SECURITY_NETWORK_SERVICE_RID});
        case WinBuiltinDomainSid:
            return Make(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID});
        case WinBuiltinAdministratorsSid:
            return Make(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
        case WinBuiltinUsersSid:
            return Make(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS});
        case WinBuiltinGuestsSid:
            return Make(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_GUESTS});
        default:
            return Sid();
    }
}

Sid ServiceSid(std::wstring_view serviceName) {
    const std::vector<std::uint8_t> utf16 = WideToUtf16LE(detail::Upcase(serviceName));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(utf16.data(), utf16.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20)
        return Sid();
    std::vector<DWORD> subs{SECURITY_SERVICE_ID_BASE_RID};
    for (int i = 0; i < 5; ++i) {
        const unsigned char* p = digest + 4 * i;
        subs.push_back(static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
                       (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24));
    }
    return Sid::Make(SECURITY_NT_AUTHORITY, subs);
}

}  // namespace platform

using platform::Sid;

namespace {

// The caller owns the block and frees it with LocalFree. On null, LocalAlloc has already set the
// last error, so callers just return FALSE.
PSID CopyToLocal(const Sid& sid) {
    auto* p = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, sid.bytes().size()));
    if (p != nullptr) std::memcpy(p, sid.bytes().data(), sid.bytes().size());
    return p;
}

}  // namespace

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
    if (text == nullptr || sid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (auto err = platform::InjectedFault("ConvertStringSidToSidW", text)) {
        SetLastError(static_cast<DWORD>(*err));
        return FALSE;
    }
    auto parsed = Sid::FromString(text);
    if (!parsed) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    PSID out = CopyToLocal(*parsed);
    if (out == nullptr) return FALSE;
    *sid = out;
    return TRUE;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
    // IsValidSid also rejects a null SID. A fault injected there surfaces here as
    // ERROR_INVALID_SID.
    if (text == nullptr || !IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    std::wstring s = Sid::FromPsid(sid).ToString();
    auto* out = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (s.size() + 1) * sizeof(wchar_t)));
    if (out == nullptr) return FALSE;
    std::wmemcpy(out, s.c_str(), s.size() + 1);
    *text = out;
    return TRUE;
}

BOOL IsValidSid(PSID sid) {
    if (platform::InjectedFault("IsValidSid")) return FALSE;
    return platform::ValidSidLength(sid, 8 + 4 * SID_MAX_SUB_AUTHORITIES) != 0 ? TRUE : FALSE;
}

DWORD GetLengthSid(PSID sid) {
    return static_cast<DWORD>(platform::ValidSidLength(sid, 8 + 4 * SID_MAX_SUB_AUTHORITIES));
}

// FALSE means either different or invalid. The last error tells them apart: ERROR_SUCCESS for two
// valid SIDs that differ, ERROR_INVALID_SID otherwise.
BOOL EqualSid(PSID a, PSID b) {
    size_t na = platform::ValidSidLength(a, 8 + 4 * SID_MAX_SUB_AUTHORITIES);
    size_t nb = platform::ValidSidLength(b, 8 + 4 * SID_MAX_SUB_AUTHORITIES);
    if (na == 0 || nb == 0) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return na == nb && std::memcmp(a, b, na) == 0 ? TRUE : FALSE;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
    size_t n = platform::ValidSidLength(source, 8 + 4 * SID_MAX_SUB_AUTHORITIES);
    if (n == 0) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    if (destination == nullptr || destinationLength < n) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(destination, source, n);
    return TRUE;
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6,
                              DWORD sub7, PSID* sid) {
    if (authority == nullptr || sid == nullptr || subAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (auto err = platform::InjectedFault("AllocateAndInitializeSid")) {
        SetLastError(static_cast<DWORD>(*err));
        return FALSE;
    }
    const DWORD all[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    Sid s = Sid::Make(*authority, std::vector<DWORD>(all, all + subAuthorityCount));
    auto* p = static_cast<BYTE*>(std::malloc(s.bytes().size()));
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(p, s.bytes().data(), s.bytes().size());
    *sid = p;
    return TRUE;
}

PVOID FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

// sidLength is the buffer size on entry and the SID size on return. A null or short buffer fails
// but still reports the size, so a caller can ask first and allocate after. The second argument is
// not used.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID, PSID sid, DWORD* sidLength) {
    if (sidLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (auto err = platform::InjectedFault("CreateWellKnownSid")) {
        SetLastError(static_cast<DWORD>(*err));
        return FALSE;
    }
    Sid s = Sid::WellKnown(type);
    if (s.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto n = static_cast<DWORD>(s.bytes().size());
    if (sid == nullptr || *sidLength < n) {
        *sidLength = n;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(sid, s.bytes().data(), n);
    *sidLength = n;
    return TRUE;
}

// Returns a pointer into the SID itself, so writing through it changes the SID. Only the index is
// checked, against the count byte, so the SID must already be well formed. Index 1 lies at 8 + 4 =
// 12.
PDWORD GetSidSubAuthority(PSID sid, DWORD index) {
    if (sid == nullptr || index >= static_cast<const BYTE*>(sid)[1]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return reinterpret_cast<PDWORD>(static_cast<BYTE*>(sid) + 8 + 4 * index);
}

PUCHAR GetSidSubAuthorityCount(PSID sid) {
    return sid == nullptr ? nullptr : static_cast<PUCHAR>(sid) + 1;
}
