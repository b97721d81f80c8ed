// Files of the machine's disk: Windows paths ("C:\Windows\Temp\x.tmp") name files below the
// machine's disk directory (the state directory's "disk" folder, or a private temporary folder of
// an in-memory machine, removed with it). Path components compare case-insensitively with what
// exists; "." and ".." components are refused (ERROR_INVALID_NAME), so no path leaves the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/security.h"
#include "platform/types.h"

struct SECURITY_ATTRIBUTES;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_CANT_ACCESS_FILE = 1920;

// The machine's temporary directory, ending in a backslash (created on first use). Returns its
// length; when `size` cannot hold it and its terminator, the size needed and nothing written.
// Fault point "GetTempPathW".
DWORD GetTempPathW(DWORD size, LPWSTR buffer);

// A file gets its security descriptor when it is created, and keeps it when it is opened, truncated
// or rewritten: the owner is the explicit one (which must be the creator or one of its owner
// groups, else ERROR_INVALID_OWNER) or the creating token's default owner; the access list is the
// explicit DACL, else the temporary folder's entries (Everyone: full access). The descriptor is
// kept beside the disk (and persists with a state directory); access lists are not enforced. A
// file created with explicit security attributes is also readable and writable by its owner only
// on the host. A link (reparse point) is followed, unless FILE_FLAG_OPEN_REPARSE_POINT is given,
// when it is refused (ERROR_CANT_ACCESS_FILE); CREATE_NEW never follows one (ERROR_FILE_EXISTS).
// Fault points "CreateFileW" (the path as argument), "ReadFile", "WriteFile", "FlushFileBuffers",
// "DeleteFileW" (the path), "GetFileAttributesW" (the path), "GetSecurityInfo".
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, SECURITY_ATTRIBUTES* attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPVOID overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPVOID overlapped);
BOOL FlushFileBuffers(HANDLE file);
// Deletes a file, or a link itself (never what it points to).
BOOL DeleteFileW(LPCWSTR fileName);
DWORD GetFileAttributesW(LPCWSTR fileName);

enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 };

// The security of an open file: *descriptor (self-relative, released with LocalFree) holds the
// parts asked for in `info` (owner, DACL); `owner` and `dacl`, when given, point into it. Group
// and SACL are not kept (returned empty). A file whose descriptor was not recorded gives
// ERROR_INVALID_SECURITY_INFO.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);

namespace platform::files {

// The host path a Windows path names on the machine's disk; nullopt for a path that is not a
// drive-rooted path or has a "." or ".." component.
std::optional<std::filesystem::path> HostPath(const std::wstring& windowsPath);
// Replaces the temporary directory (a drive-rooted path; a trailing backslash is added).
void SetTempPath(std::wstring windowsPath);

}  // namespace platform::files
