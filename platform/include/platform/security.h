// Security identifiers, access lists, security descriptors, access tokens and local memory.
//
// SIDs, ACLs and self-relative security descriptors use their binary layouts; absolute descriptors
// (SECURITY_DESCRIPTOR) hold pointers to their parts. Tokens are platform::Token objects reached
// through a HANDLE; the effective token of a thread is its impersonation token when it has one,
// else the process token of the machine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/types.h"

using ACCESS_MASK = DWORD;
using REGSAM = ACCESS_MASK;
using PBOOL = BOOL*;
using PUCHAR = UCHAR*;
using HLOCAL = void*;
using SECURITY_INFORMATION = DWORD;
using PSECURITY_INFORMATION = SECURITY_INFORMATION*;
using PHANDLE = HANDLE*;

// ---- Errors of this area ----------------------------------------------------------------------

inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr DWORD ERROR_BAD_IMPERSONATION_LEVEL = 1346;
inline constexpr DWORD ERROR_CANT_OPEN_ANONYMOUS = 1347;
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
inline constexpr DWORD ERROR_INVALID_OWNER = 1307;
inline constexpr DWORD ERROR_NO_IMPERSONATION_TOKEN = 1309;
inline constexpr DWORD ERROR_INVALID_SECURITY_INFO = 1342;
inline constexpr DWORD ERROR_BAD_DESCRIPTOR_FORMAT = 1361;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;
inline constexpr DWORD ERROR_BAD_TOKEN_TYPE = 1349;

// ---- Local memory -----------------------------------------------------------------------------

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Fault point "LocalAlloc". LocalFree returns nullptr on success (also for nullptr).
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);

// ---- Access rights ----------------------------------------------------------------------------

inline constexpr ACCESS_MASK DELETE = 0x00010000u;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000u;
inline constexpr ACCESS_MASK WRITE_DAC = 0x00040000u;
inline constexpr ACCESS_MASK WRITE_OWNER = 0x00080000u;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000u;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000u;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_EXECUTE = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000u;
inline constexpr ACCESS_MASK SPECIFIC_RIGHTS_ALL = 0x0000FFFFu;
inline constexpr ACCESS_MASK ACCESS_SYSTEM_SECURITY = 0x01000000u;
inline constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000u;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000u;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000u;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000u;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000u;

struct GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
};
using PGENERIC_MAPPING = GENERIC_MAPPING*;

void MapGenericMask(PDWORD accessMask, const GENERIC_MAPPING* mapping);

// ---- SIDs -------------------------------------------------------------------------------------

using PSID = void*;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

// Binary layout of a SID; SubAuthority has SubAuthorityCount entries (at most 15).
struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
};

inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NULL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 0}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_LOCAL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 2}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_CREATOR_SID_AUTHORITY = {{0, 0, 0, 0, 0, 3}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};

inline constexpr DWORD SECURITY_NULL_RID = 0;
inline constexpr DWORD SECURITY_WORLD_RID = 0;
inline constexpr DWORD SECURITY_LOCAL_RID = 0;
inline constexpr DWORD SECURITY_CREATOR_OWNER_RID = 0;
inline constexpr DWORD SECURITY_INTERACTIVE_RID = 4;
inline constexpr DWORD SECURITY_SERVICE_RID = 6;
inline constexpr DWORD SECURITY_ANONYMOUS_LOGON_RID = 7;
inline constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr DWORD SECURITY_LOCAL_SERVICE_RID = 19;
inline constexpr DWORD SECURITY_NETWORK_SERVICE_RID = 20;
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr DWORD SECURITY_SERVICE_ID_BASE_RID = 80;
inline constexpr DWORD SECURITY_SERVICE_ID_RID_COUNT = 6;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
inline constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
inline constexpr DWORD DOMAIN_ALIAS_RID_GUESTS = 546;

enum WELL_KNOWN_SID_TYPE {
    WinNullSid = 0,
    WinWorldSid = 1,
    WinLocalSid = 2,
    WinCreatorOwnerSid = 3,
    WinCreatorGroupSid = 4,
    WinNtAuthoritySid = 7,
    WinInteractiveSid = 11,
    WinServiceSid = 12,
    WinAnonymousSid = 13,
    WinAuthenticatedUserSid = 17,
    WinLocalSystemSid = 22,
    WinLocalServiceSid = 23,
    WinNetworkServiceSid = 24,
    WinBuiltinDomainSid = 25,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
    WinBuiltinGuestsSid = 28,
};

// Fault points carry the function's name; the argument is the SID text where there is one.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);  // *sid is released with LocalFree
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);   // *text is released with LocalFree
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6,
                              DWORD sub7,
                              PSID* sid);  // *sid is released with FreeSid
PVOID FreeSid(PSID sid);                   // returns nullptr
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* sidLength);
PDWORD GetSidSubAuthority(PSID sid, DWORD index);
PUCHAR GetSidSubAuthorityCount(PSID sid);

// ---- ACLs -------------------------------------------------------------------------------------

// Binary layout: the header, then AceCount ACEs, AclSize bytes in all.
struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};
using PACE_HEADER = ACE_HEADER*;

// The SID starts at SidStart and runs to the end of the ACE.
struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;
using PACCESS_ALLOWED_ACE = ACCESS_ALLOWED_ACE*;

inline constexpr BYTE ACL_REVISION = 2;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;

inline constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
inline constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x08;
inline constexpr BYTE INHERITED_ACE = 0x10;
inline constexpr BYTE VALID_INHERIT_FLAGS = 0x1F;

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
BOOL IsValidAcl(PACL acl);
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid);
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);

enum ACCESS_MODE {
    NOT_USED_ACCESS = 0,
    GRANT_ACCESS = 1,
    SET_ACCESS = 2,
    DENY_ACCESS = 3,
    REVOKE_ACCESS = 4,
    SET_AUDIT_SUCCESS = 5,
    SET_AUDIT_FAILURE = 6,
};

enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE = 0, TRUSTEE_IS_IMPERSONATE = 1 };

enum TRUSTEE_FORM {
    TRUSTEE_IS_SID = 0,
    TRUSTEE_IS_NAME = 1,
    TRUSTEE_BAD_FORM = 2,
    TRUSTEE_IS_OBJECTS_AND_SID = 3,
    TRUSTEE_IS_OBJECTS_AND_NAME = 4,
};

enum TRUSTEE_TYPE {
    TRUSTEE_IS_UNKNOWN = 0,
    TRUSTEE_IS_USER = 1,
    TRUSTEE_IS_GROUP = 2,
    TRUSTEE_IS_DOMAIN = 3,
    TRUSTEE_IS_ALIAS = 4,
    TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
    TRUSTEE_IS_DELETED = 6,
    TRUSTEE_IS_INVALID = 7,
    TRUSTEE_IS_COMPUTER = 8,
};

struct TRUSTEE_W {
    TRUSTEE_W* pMultipleTrustee;
    MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    LPWSTR ptstrName;  // for TRUSTEE_IS_SID: the PSID
};
using PTRUSTEE_W = TRUSTEE_W*;

inline constexpr DWORD NO_INHERITANCE = 0x0;
inline constexpr DWORD SUB_OBJECTS_ONLY_INHERIT = 0x1;
inline constexpr DWORD SUB_CONTAINERS_ONLY_INHERIT = 0x2;
inline constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;
inline constexpr DWORD INHERIT_NO_PROPAGATE = 0x4;
inline constexpr DWORD INHERIT_ONLY = 0x8;

struct EXPLICIT_ACCESS_W {
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE_W Trustee;
};
using PEXPLICIT_ACCESS_W = EXPLICIT_ACCESS_W*;

// Builds a new ACL (released with LocalFree) from `oldAcl` and the entries; returns the error code.
// Trustees: TRUSTEE_IS_SID, or TRUSTEE_IS_NAME with "Everyone", "SYSTEM", "BUILTIN\Administrators",
// "BUILTIN\Users", "NT SERVICE\<name>" or a SID text. Deny entries come before allow entries.
DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl);

// ---- Security descriptors ---------------------------------------------------------------------

using SECURITY_DESCRIPTOR_CONTROL = WORD;
using PSECURITY_DESCRIPTOR = void*;

inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

// Absolute form: the parts are pointers.
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};

// Self-relative form: the parts are byte offsets from the start (0 = absent).
struct SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);

inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted);
// These two read both forms.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, PBOOL present, PACL* dacl, PBOOL defaulted);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, PBOOL defaulted);
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor);  // self-relative form only

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---- Tokens -----------------------------------------------------------------------------------

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};

struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};

struct TOKEN_OWNER {
    PSID Owner;
};

struct TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];  // GroupCount entries
};

struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];  // PrivilegeCount entries
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

struct TOKEN_ELEVATION {
    DWORD TokenIsElevated;
};

enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };

enum SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous = 0,
    SecurityIdentification = 1,
    SecurityImpersonation = 2,
    SecurityDelegation = 3,
};

enum TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups = 2,
    TokenPrivileges = 3,
    TokenOwner = 4,
    TokenPrimaryGroup = 5,
    TokenDefaultDacl = 6,
    TokenSource = 7,
    TokenType = 8,
    TokenImpersonationLevel = 9,
    TokenStatistics = 10,
    TokenElevationType = 18,
    TokenLinkedToken = 19,
    TokenElevation = 20,
};

inline constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
inline constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
inline constexpr DWORD SE_GROUP_OWNER = 0x00000008;
inline constexpr DWORD SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010;
inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

inline constexpr ACCESS_MASK TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr ACCESS_MASK TOKEN_DUPLICATE = 0x0002;
inline constexpr ACCESS_MASK TOKEN_IMPERSONATE = 0x0004;
inline constexpr ACCESS_MASK TOKEN_QUERY = 0x0008;
inline constexpr ACCESS_MASK TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr ACCESS_MASK TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr ACCESS_MASK TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr ACCESS_MASK TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr ACCESS_MASK TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr ACCESS_MASK TOKEN_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x01FF;

// Privilege names (the platform knows these; each gets a fixed LUID).
inline constexpr const wchar_t* SE_ASSIGNPRIMARYTOKEN_NAME = L"SeAssignPrimaryTokenPrivilege";
inline constexpr const wchar_t* SE_AUDIT_NAME = L"SeAuditPrivilege";
inline constexpr const wchar_t* SE_BACKUP_NAME = L"SeBackupPrivilege";
inline constexpr const wchar_t* SE_CHANGE_NOTIFY_NAME = L"SeChangeNotifyPrivilege";
inline constexpr const wchar_t* SE_CREATE_GLOBAL_NAME = L"SeCreateGlobalPrivilege";
inline constexpr const wchar_t* SE_DEBUG_NAME = L"SeDebugPrivilege";
inline constexpr const wchar_t* SE_IMPERSONATE_NAME = L"SeImpersonatePrivilege";
inline constexpr const wchar_t* SE_LOAD_DRIVER_NAME = L"SeLoadDriverPrivilege";
inline constexpr const wchar_t* SE_RESTORE_NAME = L"SeRestorePrivilege";
inline constexpr const wchar_t* SE_SECURITY_NAME = L"SeSecurityPrivilege";
inline constexpr const wchar_t* SE_SHUTDOWN_NAME = L"SeShutdownPrivilege";
inline constexpr const wchar_t* SE_SYSTEM_ENVIRONMENT_NAME = L"SeSystemEnvironmentPrivilege";
inline constexpr const wchar_t* SE_TAKE_OWNERSHIP_NAME = L"SeTakeOwnershipPrivilege";
inline constexpr const wchar_t* SE_TCB_NAME = L"SeTcbPrivilege";

// Pseudo handles of the calling process and thread (never closed).
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

// Token handles are closed with CloseHandle. Fault points carry the function's name.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
// Fails with ERROR_NO_TOKEN when the thread does not impersonate.
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token);
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD infoLength,
                         PDWORD returnLength);
// token nullptr: the calling thread's impersonation token, else its process token.
BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember);
BOOL DuplicateTokenEx(HANDLE existing, DWORD desiredAccess, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken);
// thread must be nullptr or GetCurrentThread(); token nullptr ends the impersonation.
BOOL SetThreadToken(PHANDLE thread, HANDLE token);
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level);
BOOL RevertToSelf();
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);

// ---- Platform side ----------------------------------------------------------------------------

namespace platform {

// A SID held by value (its binary form).
class Sid {
public:
    Sid() = default;
    // Copies a valid binary SID; an invalid one gives an empty Sid.
    static Sid FromPsid(const void* sid);
    // "S-1-5-18" style text; nullopt when malformed.
    static std::optional<Sid> FromString(std::wstring_view text);
    static Sid Make(const SID_IDENTIFIER_AUTHORITY& authority, const std::vector<DWORD>& subAuthorities);
    static Sid WellKnown(WELL_KNOWN_SID_TYPE type);  // the types listed above that need no domain

    bool empty() const { return bytes_.empty(); }
    std::wstring ToString() const;
    PSID get() const { return empty() ? nullptr : const_cast<BYTE*>(bytes_.data()); }
    const std::vector<BYTE>& bytes() const { return bytes_; }
    BYTE SubAuthorityCount() const { return empty() ? 0 : bytes_[1]; }
    DWORD SubAuthority(size_t index) const;

    friend bool operator==(const Sid& a, const Sid& b) { return a.bytes_ == b.bytes_; }
    friend bool operator!=(const Sid& a, const Sid& b) { return !(a == b); }
    friend bool operator<(const Sid& a, const Sid& b) { return a.bytes_ < b.bytes_; }

private:
    std::vector<BYTE> bytes_;
};

// Validates a binary SID of at most `available` bytes; its length, or 0 when invalid.
size_t ValidSidLength(const void* sid, size_t available);

// The per-service SID S-1-5-80-a-b-c-d-e: the SHA-1 of the upper-cased service name in UTF-16LE,
// read as five little-endian 32-bit sub-authorities.
Sid ServiceSid(std::wstring_view serviceName);

struct TokenGroup {
    Sid sid;
    DWORD attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
};

struct TokenPrivilege {
    std::wstring name;
    DWORD attributes = SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED;
};

// An access token. Tokens are immutable once handed out (held as shared_ptr<const Token>).
struct Token {
    Sid user;
    std::vector<TokenGroup> groups;
    std::vector<TokenPrivilege> privileges;
    Sid owner;  // owner of objects this token creates; empty: the user
    bool elevated = false;
    TOKEN_TYPE type = TokenPrimary;
    SECURITY_IMPERSONATION_LEVEL impersonationLevel = SecurityAnonymous;  // impersonation tokens

    // The user or an enabled group; `forDeny` also counts deny-only groups.
    bool HasSid(const Sid& sid, bool forDeny = false) const;
    bool HasEnabledPrivilege(std::wstring_view name) const;
    const Sid& DefaultOwner() const { return owner.empty() ? user : owner; }
};
using TokenPtr = std::shared_ptr<const Token>;

// LocalSystem with Administrators (owner), Everyone and Authenticated Users, elevated. The process
// token of a machine until SetProcessToken changes it.
TokenPtr MakeLocalSystemToken();
// The token the SCM gives a service process: LocalSystem, Administrators, Everyone, Authenticated
// Users, the per-service SID when `withServiceSid` (unrestricted SID type), and the privileges.
TokenPtr MakeServiceToken(std::wstring_view serviceName, bool withServiceSid,
                          const std::vector<std::wstring>& privileges = {});
// An interactive user: Everyone, Users, Interactive, Authenticated Users; an administrator also
// has Administrators, enabled only when elevated (deny-only otherwise).
TokenPtr MakeUserToken(const Sid& user, bool administrator, bool elevated);
// A copy of `token` as an impersonation token of `level`.
TokenPtr MakeImpersonationToken(const TokenPtr& token, SECURITY_IMPERSONATION_LEVEL level);

// The machine's process token (nullptr restores LocalSystem).
void SetProcessToken(TokenPtr token);
TokenPtr ProcessToken();
// The calling thread's impersonation token on this machine (nullptr: none).
TokenPtr CurrentThreadToken();
void SetCurrentThreadToken(TokenPtr token);
// Thread token when impersonating, else the process token.
TokenPtr EffectiveToken();

// A HANDLE for a token (closed with CloseHandle), and the token behind a handle (nullptr if none).
HANDLE OpenTokenHandle(TokenPtr token);
TokenPtr TokenFromHandle(HANDLE handle);

// Impersonates `token` on this thread for the scope's life, then restores the previous state.
class ImpersonationScope {
public:
    explicit ImpersonationScope(TokenPtr token);
    ~ImpersonationScope();
    ImpersonationScope(const ImpersonationScope&) = delete;
    ImpersonationScope& operator=(const ImpersonationScope&) = delete;

private:
    TokenPtr previous_;
};

// A self-relative security descriptor held by value.
using SecurityDescriptorBytes = std::vector<BYTE>;

// Converts either form to the self-relative form; nullopt when malformed.
std::optional<SecurityDescriptorBytes> MakeSelfRelative(const void* descriptor, size_t available = SIZE_MAX);
// Validates a self-relative descriptor held in `bytes`.
bool IsValidSelfRelative(const BYTE* bytes, size_t length);

// The rights of `desired` (generic rights mapped, MAXIMUM_ALLOWED honoured) that the descriptor's
// DACL grants `token`; the owner always has READ_CONTROL and WRITE_DAC. Returns the granted mask,
// or 0 with *denied = true when a requested right is not granted.
ACCESS_MASK CheckAccess(const SecurityDescriptorBytes& descriptor, const Token& token, ACCESS_MASK desired,
                        const GENERIC_MAPPING& mapping, bool* denied);

// The descriptor of an object created below `parent` by `token`: the explicit descriptor's DACL
// when one is given (the parent's inheritable entries are then not added), else the entries the
// parent passes on (CI/OI inheritance). The owner is the explicit one or the token's default owner.
SecurityDescriptorBytes InheritSecurity(const SecurityDescriptorBytes& parent, const void* explicitDescriptor,
                                        const Token& token, bool isContainer, const GENERIC_MAPPING& mapping);

// Replaces the parts named by `info` of `target` with those of `source` (either form).
std::optional<SecurityDescriptorBytes> ReplaceSecurity(const SecurityDescriptorBytes& target,
                                                       SECURITY_INFORMATION info, const void* source);

// The parts of `descriptor` that `info` names (the others absent).
SecurityDescriptorBytes FilterSecurity(const SecurityDescriptorBytes& descriptor, SECURITY_INFORMATION info);

// A self-relative descriptor with `owner` and an ACL built from (type, flags, mask, SID) entries.
struct AceSpec {
    BYTE type = ACCESS_ALLOWED_ACE_TYPE;
    BYTE flags = 0;
    ACCESS_MASK mask = 0;
    Sid sid;
};
SecurityDescriptorBytes BuildSecurityDescriptor(const Sid& owner, const std::vector<AceSpec>& dacl);
// The DACL entries of a self-relative descriptor (empty when it has no DACL).
std::vector<AceSpec> DaclEntries(const SecurityDescriptorBytes& descriptor, bool* hasDacl = nullptr);
Sid DescriptorOwner(const SecurityDescriptorBytes& descriptor);

}  // namespace platform
