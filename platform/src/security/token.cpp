// Access tokens: the machine's process token, per-thread impersonation tokens, token handles.
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/machine.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "upcase.h"

namespace platform {
namespace {

// Keeps access tokens as shared objects and answers who the caller is. Each machine has one
// process token, and a thread may carry an impersonation token that takes its place in
// EffectiveToken. The Make functions build tokens, and the C-style functions wrap them in
// TokenObject handles that carry their own access mask. A handle, a thread slot and the process
// can therefore share one token, and code that needs a different type or level copies it first.
// This counter numbers the machines' security states so that thread slots can tell them apart.
std::atomic<std::uint64_t> g_serials{0};

// Per machine: the process token. Threads keep their impersonation token in a thread-local slot
// stamped with the machine's serial, so a new machine starts without impersonation.
struct SecurityState {
    // Incrementing before use makes the first serial 1, so a fresh thread slot, whose serial is 0,
    // can never match a machine.
    SecurityState() : serial(++g_serials) {}
    const std::uint64_t serial;
    // Guards processToken only. The serial never changes after construction and is read without
    // the lock.
    std::mutex mutex;
    TokenPtr processToken;
};

struct ThreadSlot {
    std::uint64_t serial = 0;
    TokenPtr token;
};
thread_local ThreadSlot t_slot;

SecurityState& State() {
    return CurrentMachine().Get<SecurityState>();
}

class TokenObject final : public KernelObject {
public:
    TokenObject(TokenPtr t, ACCESS_MASK a) : token(std::move(t)), access(a) {}
    // A token has no signalled state to take, so an attempt to acquire one always reports failure.
    bool TryAcquire() override { return false; }
    TokenPtr token;
    ACCESS_MASK access;
};

struct PrivilegeName {
    const wchar_t* name;
    DWORD luid;
};
constexpr PrivilegeName kPrivileges[] = {
    {L"SeCreateTokenPrivilege", 2},
    {L"SeAssignPrimaryTokenPrivilege", 3},
    {L"SeLockMemoryPrivilege", 4},
    {L"SeIncreaseQuotaPrivilege", 5},
    {L"SeTcbPrivilege", 7},
    {L"SeSecurityPrivilege", 8},
    {L"SeTakeOwnershipPrivilege", 9},
    {L"SeLoadDriverPrivilege", 10},
    {L"SeSystemProfilePrivilege", 11},
    {L"SeSystemtimePrivilege", 12},
    {L"SeProfileSingleProcessPrivilege", 13},
    {L"SeIncreaseBasePriorityPrivilege", 14},
    {L"SeCreatePagefilePrivilege", 15},
    {L"SeCreatePermanentPrivilege", 16},
    {L"SeBackupPrivilege", 17},
    {L"SeRestorePrivilege", 18},
    {L"SeShutdownPrivilege", 19},
    {L"SeDebugPrivilege", 20},
    {L"SeAuditPrivilege", 21},
    {L"SeSystemEnvironmentPrivilege", 22},
    {L"SeChangeNotifyPrivilege", 23},
    {L"SeRemoteShutdownPrivilege", 24},
    {L"SeUndockPrivilege", 25},
    {L"SeManageVolumePrivilege", 28},
    {L"SeImpersonatePrivilege", 29},
    {L"SeCreateGlobalPrivilege", 30},
};

std::optional<DWORD> PrivilegeLuid(std::wstring_view name) {
    for (const auto& p : kPrivileges)
        if (detail::EqualsNoCase(name, p.name)) return p.luid;
    return std::nullopt;
}

std::vector<TokenPrivilege> Privileges(std::initializer_list<const wchar_t*> names) {
    std::vector<TokenPrivilege> out;
    for (const wchar_t* n : names) out.push_back(TokenPrivilege{n});
    return out;
}

const std::vector<TokenPrivilege>& SystemPrivileges() {
    static const std::vector<TokenPrivilege> list =
        Privileges({SE_TCB_NAME, SE_ASSIGNPRIMARYTOKEN_NAME, SE_IMPERSONATE_NAME, SE_CHANGE_NOTIFY_NAME,
                    SE_CREATE_GLOBAL_NAME, SE_SECURITY_NAME, SE_BACKUP_NAME, SE_RESTORE_NAME, SE_DEBUG_NAME,
                    SE_SHUTDOWN_NAME, SE_LOAD_DRIVER_NAME, SE_TAKE_OWNERSHIP_NAME, SE_SYSTEM_ENVIRONMENT_NAME,
                    SE_AUDIT_NAME});
    return list;
}

constexpr DWORD kEnabledGroup = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// The common start for the system and service tokens. It leaves the privileges empty, so each
// caller has to fill them in.
std::shared_ptr<Token> SystemBase() {
    auto t = std::make_shared<Token>();
    t->user = Sid::WellKnown(WinLocalSystemSid);
    t->groups = {{Sid::WellKnown(WinBuiltinAdministratorsSid), kEnabledGroup | SE_GROUP_OWNER},
                 {Sid::WellKnown(WinWorldSid), kEnabledGroup},
                 {Sid::WellKnown(WinAuthenticatedUserSid), kEnabledGroup}};
    t->owner = Sid::WellKnown(WinBuiltinAdministratorsSid);
    t->elevated = true;
    return t;
}

}  // namespace

// The user SID matches regardless of attributes, while a group must be enabled. A group marked
// deny-only matches just when forDeny is set, so it can take access away but not grant it. An
// empty SID matches nothing, even if the user SID is empty too.
bool Token::HasSid(const Sid& sid, bool forDeny) const {
    if (sid.empty()) return false;
    if (sid == user) return true;
    for (const auto& g : groups) {
        // The search goes on after a matching group that is not usable, because the same SID may
        // appear again with other attributes.
        if (g.sid != sid) continue;
        if (g.attributes & SE_GROUP_ENABLED) return true;
        if (forDeny && (g.attributes & SE_GROUP_USE_FOR_DENY_ONLY)) return true;
    }
    return false;
}

bool Token::HasEnabledPrivilege(std::wstring_view name) const {
    for (const auto& p : privileges)
        if (detail::EqualsNoCase(p.name, name) && (p.attributes & SE_PRIVILEGE_ENABLED)) return true;
    return false;
}

TokenPtr MakeLocalSystemToken() {
    auto t = SystemBase();
    t->privileges = SystemPrivileges();
    return t;
}

TokenPtr MakeServiceToken(std::wstring_view serviceName, bool withServiceSid,
                          const std::vector<std::wstring>& privileges) {
    auto t = SystemBase();
    if (withServiceSid) {
        t->groups.push_back({Sid::WellKnown(WinServiceSid), kEnabledGroup});
        t->groups.push_back({ServiceSid(serviceName), kEnabledGroup | SE_GROUP_OWNER});
    }
    if (privileges.empty()) {
        t->privileges = SystemPrivileges();
    } else {
        // Only the required privileges stay, and the one every process has.
        t->privileges.push_back(TokenPrivilege{SE_CHANGE_NOTIFY_NAME});
        for (const auto& p : privileges)
            if (!detail::EqualsNoCase(p, SE_CHANGE_NOTIFY_NAME) && PrivilegeLuid(p))
                t->privileges.push_back({p});
    }
    return t;
}

TokenPtr MakeUserToken(const Sid& user, bool administrator, bool elevated) {
    auto t = std::make_shared<Token>();
    t->user = user;
    bool admin = administrator && elevated;
    t->groups = {{Sid::WellKnown(WinWorldSid), kEnabledGroup},
                 {Sid::WellKnown(WinBuiltinUsersSid), kEnabledGroup},
                 {Sid::WellKnown(WinInteractiveSid), kEnabledGroup},
                 {Sid::WellKnown(WinAuthenticatedUserSid), kEnabledGroup}};
    if (administrator)
        t->groups.push_back({Sid::WellKnown(WinBuiltinAdministratorsSid),
                             admin ? (kEnabledGroup | SE_GROUP_OWNER) : SE_GROUP_USE_FOR_DENY_ONLY});
    t->privileges = Privileges({SE_CHANGE_NOTIFY_NAME, SE_SHUTDOWN_NAME});
    if (admin) {
        t->owner = Sid::WellKnown(WinBuiltinAdministratorsSid);
        for (const wchar_t* p :
             {SE_SECURITY_NAME, SE_BACKUP_NAME, SE_RESTORE_NAME, SE_DEBUG_NAME, SE_TAKE_OWNERSHIP_NAME,
              SE_LOAD_DRIVER_NAME, SE_SYSTEM_ENVIRONMENT_NAME, SE_IMPERSONATE_NAME, SE_CREATE_GLOBAL_NAME})
            t->privileges.push_back({p});
    }
    t->elevated = admin;
    return t;
}

// Works on a copy, because the source token may be shared with the process or with open handles,
// which must not change type.
TokenPtr MakeImpersonationToken(const TokenPtr& token, SECURITY_IMPERSONATION_LEVEL level) {
    if (!token) return nullptr;
    auto t = std::make_shared<Token>(*token);
    t->type = TokenImpersonation;
    t->impersonationLevel = level;
    return t;
}

void SetProcessToken(TokenPtr token) {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.processToken = std::move(token);
}

// Creates the LocalSystem token on first use and keeps it, so later calls share the same object.
// Setting a null process token brings this default back on the next call.
TokenPtr ProcessToken() {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.processToken) s.processToken = MakeLocalSystemToken();
    return s.processToken;
}

TokenPtr CurrentThreadToken() {
    std::uint64_t serial = State().serial;
    // A slot stamped by another machine counts as empty. Its old token stays in the slot until the
    // thread sets a new one.
    return t_slot.serial == serial ? t_slot.token : nullptr;
}

// Null ends impersonation. The slot belongs to the calling thread, so no lock is needed.
void SetCurrentThreadToken(TokenPtr token) {
    t_slot.serial = State().serial;
    t_slot.token = std::move(token);
}

TokenPtr EffectiveToken() {
    if (auto t = CurrentThreadToken()) return t;
    return ProcessToken();
}

HANDLE OpenTokenHandle(TokenPtr token) {
    if (!token) return nullptr;
    return RegisterHandle(new TokenObject(std::move(token), TOKEN_ALL_ACCESS));
}

// Gives null both for an unknown handle and for a handle to another kind of kernel object, since
// the cast fails for those.
TokenPtr TokenFromHandle(HANDLE handle) {
    auto o = std::dynamic_pointer_cast<TokenObject>(KernelObject::FromHandle(handle));
    return o ? o->token : nullptr;
}

// The previous token is saved in the initializer list, before the body replaces it. Scopes can
// nest if they end in reverse order, and each must end on the thread that began it, since the slot
// is per thread.
ImpersonationScope::ImpersonationScope(TokenPtr token) : previous_(CurrentThreadToken()) {
    SetCurrentThreadToken(std::move(token));
}

ImpersonationScope::~ImpersonationScope() {
    SetCurrentThreadToken(std::move(previous_));
}

}  // namespace platform

using platform::Token;
using platform::TokenPtr;

namespace {

// These pseudo handles are recognised by value and are never registered. The functions here accept
// only them, not real process or thread handles.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

std::shared_ptr<platform::TokenObject> TokenObjectOf(HANDLE h) {
    return std::dynamic_pointer_cast<platform::TokenObject>(platform::KernelObject::FromHandle(h));
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Copies bytes instead of writing through a cast pointer, so the offset need not be aligned for T.
template <class T>
void Put(BYTE* base, size_t offset, const T& v) {
    std::memcpy(base + offset, &v, sizeof(T));
}

}  // namespace

HANDLE GetCurrentProcess() {
    return kCurrentProcess;
}
HANDLE GetCurrentThread() {
    return kCurrentThread;
}

// The handle shares the current process token. A later SetProcessToken does not affect handles
// that are already open.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
    if (token == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (auto err = platform::InjectedFault("OpenProcessToken")) return Fail(static_cast<DWORD>(*err));
    if (process != kCurrentProcess) return Fail(ERROR_INVALID_HANDLE);
    *token = platform::RegisterHandle(new platform::TokenObject(platform::ProcessToken(), desiredAccess));
    return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL, PHANDLE token) {
    if (token == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (auto err = platform::InjectedFault("OpenThreadToken")) return Fail(static_cast<DWORD>(*err));
    if (thread != kCurrentThread) return Fail(ERROR_INVALID_HANDLE);
    TokenPtr t = platform::CurrentThreadToken();
    if (!t) return Fail(ERROR_NO_TOKEN);
    // A thread impersonating at anonymous level has a token but may not open it, so this differs
    // from the no-token error above.
    if (t->impersonationLevel == SecurityAnonymous) return Fail(ERROR_CANT_OPEN_ANONYMOUS);
    *token = platform::RegisterHandle(new platform::TokenObject(std::move(t), desiredAccess));
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD infoLength,
                         PDWORD returnLength) {
    if (returnLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (auto err = platform::InjectedFault("GetTokenInformation")) return Fail(static_cast<DWORD>(*err));
    auto obj = TokenObjectOf(token);
    if (obj == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (!(obj->access & TOKEN_QUERY)) return Fail(ERROR_ACCESS_DENIED);
    const Token& t = *obj->token;
    std::vector<BYTE> out;
    auto withSids = [&](size_t headerSize, const std::vector<const platform::Sid*>& sids, bool list) {
        size_t entries = list ? offsetof(TOKEN_GROUPS, Groups) : 0;
        size_t tableEnd = list ? entries + sids.size() * sizeof(SID_AND_ATTRIBUTES) : headerSize;
        if (list && tableEnd < sizeof(TOKEN_GROUPS)) tableEnd = sizeof(TOKEN_GROUPS);
        size_t size = tableEnd;
        for (const auto* s : sids) size += (s->bytes().size() + 3) & ~size_t{3};
        out.assign(size, 0);
        return std::pair<size_t, size_t>(entries, tableEnd);
    };
    // Fills the SID area and rewrites the pointers once the caller's buffer is known.
    std::vector<std::pair<size_t, size_t>> pointerFixups;  // (pointer offset, SID offset)
    switch (infoClass) {
        case TokenUser:
        case TokenOwner: {
            const platform::Sid& sid = infoClass == TokenUser ? t.user : t.DefaultOwner();
            size_t header = infoClass == TokenUser ? sizeof(TOKEN_USER) : sizeof(TOKEN_OWNER);
            withSids(header, {&sid}, false);
            std::memcpy(out.data() + header, sid.bytes().data(), sid.bytes().size());
            pointerFixups.push_back({0, header});
            break;
        }
        case TokenGroups: {
            std::vector<const platform::Sid*> sids;
            std::vector<DWORD> attrs;
            for (const auto& g : t.groups) {
                sids.push_back(&g.sid);
                attrs.push_back(g.attributes);
            }
            auto [entries, tableEnd] = withSids(0, sids, true);
            Put<DWORD>(out.data(), 0, static_cast<DWORD>(sids.size()));
            size_t pos = tableEnd;
            for (size_t i = 0; i < sids.size(); ++i) {
                size_t entry = entries + i * sizeof(SID_AND_ATTRIBUTES);
                Put<DWORD>(out.data(), entry + offsetof(SID_AND_ATTRIBUTES, Attributes), attrs[i]);
                std::memcpy(out.data() + pos, sids[i]->bytes().data(), sids[i]->bytes().size());
                pointerFixups.push_back({entry, pos});
                pos += (sids[i]->bytes().size() + 3) & ~size_t{3};
            }
            break;
        }
        case TokenPrivileges: {
            size_t entries = offsetof(TOKEN_PRIVILEGES, Privileges);
            size_t size = std::max(sizeof(TOKEN_PRIVILEGES),
                                   entries + t.privileges.size() * sizeof(LUID_AND_ATTRIBUTES));
            out.assign(size, 0);
            Put<DWORD>(out.data(), 0, static_cast<DWORD>(t.privileges.size()));
            for (size_t i = 0; i < t.privileges.size(); ++i) {
                LUID_AND_ATTRIBUTES la{{platform::PrivilegeLuid(t.privileges[i].name).value_or(0), 0},
                                       t.privileges[i].attributes};
                Put(out.data(), entries + i * sizeof(LUID_AND_ATTRIBUTES), la);
            }
            break;
        }
        case TokenElevation:
            out.assign(sizeof(TOKEN_ELEVATION), 0);
            Put<DWORD>(out.data(), 0, t.elevated ? 1u : 0u);
            break;
        case TokenType:
            out.assign(sizeof(TOKEN_TYPE), 0);
            Put(out.data(), 0, t.type);
            break;
        case TokenImpersonationLevel:
            if (t.type != TokenImpersonation) return Fail(ERROR_INVALID_PARAMETER);
            out.assign(sizeof(SECURITY_IMPERSONATION_LEVEL), 0);
            Put(out.data(), 0, t.impersonationLevel);
            break;
        default:
            return Fail(ERROR_INVALID_PARAMETER);
    }
    *returnLength = static_cast<DWORD>(out.size());
    if (info == nullptr || infoLength < out.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* dst = static_cast<BYTE*>(info);
    for (auto [ptrOffset, sidOffset] : pointerFixups) Put<void*>(out.data(), ptrOffset, dst + sidOffset);
    std::memcpy(dst, out.data(), out.size());
    return TRUE;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember) {
    if (isMember == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (auto err = platform::InjectedFault("CheckTokenMembership")) return Fail(static_cast<DWORD>(*err));
    platform::Sid s = platform::Sid::FromPsid(sid);
    if (s.empty()) return Fail(ERROR_INVALID_SID);
    TokenPtr t;
    if (token == nullptr) {
        t = platform::CurrentThreadToken();
        // With no handle given, the thread token must be at least at identification level. A
        // weaker one fails the call instead of falling back to the process token.
        if (t && t->impersonationLevel < SecurityIdentification) return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
        if (!t) t = platform::ProcessToken();
    } else {
        auto obj = TokenObjectOf(token);
        if (obj == nullptr) return Fail(ERROR_INVALID_HANDLE);
        // An explicit handle must hold an impersonation token. A primary token has to be
        // duplicated first, while a null handle may still end up using the primary process token.
        if (obj->token->type != TokenImpersonation) return Fail(ERROR_NO_IMPERSONATION_TOKEN);
        if (!(obj->access & TOKEN_QUERY)) return Fail(ERROR_ACCESS_DENIED);
        t = obj->token;
    }
    *isMember = t->HasSid(s, false) ? TRUE : FALSE;
    return TRUE;
}

BOOL DuplicateTokenEx(HANDLE existing, DWORD desiredAccess, LPSECURITY_ATTRIBUTES,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken) {
    if (newToken == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (auto err = platform::InjectedFault("DuplicateTokenEx")) return Fail(static_cast<DWORD>(*err));
    auto obj = TokenObjectOf(existing);
    if (obj == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (!(obj->access & TOKEN_DUPLICATE)) return Fail(ERROR_ACCESS_DENIED);
    auto copy = std::make_shared<Token>(*obj->token);
    copy->type = type;
    copy->impersonationLevel = type == TokenImpersonation ? level : SecurityAnonymous;
    *newToken = platform::RegisterHandle(
        new platform::TokenObject(std::move(copy), desiredAccess == 0 ? obj->access : desiredAccess));
    return TRUE;
}

// A null thread pointer means the calling thread, and a null token ends impersonation. Primary
// tokens are refused here, whereas ImpersonateLoggedOnUser converts them.
BOOL SetThreadToken(PHANDLE thread, HANDLE token) {
    if (thread != nullptr && *thread != kCurrentThread) return Fail(ERROR_INVALID_HANDLE);
    if (token == nullptr) {
        platform::SetCurrentThreadToken(nullptr);
        return TRUE;
    }
    auto obj = TokenObjectOf(token);
    if (obj == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (obj->token->type != TokenImpersonation) return Fail(ERROR_BAD_TOKEN_TYPE);
    platform::SetCurrentThreadToken(obj->token);
    return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
    auto obj = TokenObjectOf(token);
    if (obj == nullptr) return Fail(ERROR_INVALID_HANDLE);
    TokenPtr t = obj->token;
    // A primary token is copied at impersonation level. A token that is already for impersonation
    // is used as it is and keeps its own level.
    if (t->type != TokenImpersonation) t = platform::MakeImpersonationToken(t, SecurityImpersonation);
    platform::SetCurrentThreadToken(std::move(t));
    return TRUE;
}

BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
    // Copies the process token, not the thread's, so any impersonation already in force is
    // replaced and not built upon.
    platform::SetCurrentThreadToken(platform::MakeImpersonationToken(platform::ProcessToken(), level));
    return TRUE;
}

BOOL RevertToSelf() {
    // A failed revert leaves the thread as it was, impersonating.
    if (auto err = platform::InjectedFault("RevertToSelf")) return Fail(static_cast<DWORD>(*err));
    platform::SetCurrentThreadToken(nullptr);
    return TRUE;
}

// The system name is ignored; the lookup uses the built-in table and disregards case.
BOOL LookupPrivilegeValueW(LPCWSTR, LPCWSTR name, PLUID luid) {
    if (name == nullptr || luid == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto v = platform::PrivilegeLuid(name);
    if (!v) return Fail(ERROR_NO_SUCH_PRIVILEGE);
    luid->LowPart = *v;
    luid->HighPart = 0;
    return TRUE;
}
