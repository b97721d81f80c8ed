// Loadable modules and message tables: LoadLibraryW/FreeLibrary of the system modules the service
// asks for by name, and FormatMessageW over their message tables and the system's.
#pragma once

#include "platform/process.h"
#include "platform/types.h"

inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;

inline constexpr DWORD LANG_NEUTRAL_DEFAULT = 0x0000;
inline constexpr DWORD LANG_USER_DEFAULT = 0x0400;
inline constexpr DWORD LANG_SYSTEM_DEFAULT = 0x0800;
inline constexpr DWORD LANG_EN_US = 0x0409;

// The modules known by name (compared case-insensitively, a directory before the name is
// ignored): "wmiutils.dll", whose message table holds the texts of the WBEM status codes. Each
// load counts; FreeLibrary of a module not loaded is ERROR_INVALID_HANDLE. An unknown name gives
// nullptr with ERROR_MOD_NOT_FOUND. Fault point "LoadLibraryW" with the name as argument.
HMODULE LoadLibraryW(LPCWSTR fileName);
BOOL FreeLibrary(HMODULE module);

// Texts by message id. FORMAT_MESSAGE_FROM_HMODULE searches the table of a loaded module (source
// nullptr: the executable, which has none), FORMAT_MESSAGE_FROM_SYSTEM the system's, both in that
// order. Languages 0, LANG_USER_DEFAULT, LANG_SYSTEM_DEFAULT and LANG_EN_US are served; others give
// ERROR_RESOURCE_LANG_NOT_FOUND. The texts have no inserts and end in "\r\n", as the system's do.
// With FORMAT_MESSAGE_ALLOCATE_BUFFER `buffer` is really an LPWSTR* that receives a LocalAlloc
// buffer (of at least `size` characters); otherwise the text and its terminator must fit in `size`
// characters (ERROR_INSUFFICIENT_BUFFER). Returns the length without the terminator, 0 on failure
// (ERROR_MR_MID_NOT_FOUND when no table holds the id). FORMAT_MESSAGE_FROM_STRING is not supported
// (ERROR_INVALID_PARAMETER). Fault point "FormatMessageW".
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments);
