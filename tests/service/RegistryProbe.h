// Reading the machine's registry as an administrator's tool does, without access checks.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/registry.h"
#include "platform/security.h"

namespace probe {

// The path is relative to the kernel registry root, not to HKEY_LOCAL_MACHINE. A missing key, a
// missing value and a failed read all give nullopt.
inline std::optional<std::vector<BYTE>> Raw(const std::wstring& path, const wchar_t* name,
                                            DWORD* type = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD size = 0, t = 0;
    std::optional<std::vector<BYTE>> out;
    // The first query passes no buffer and only learns the size. If the value grows before the
    // second query, that one fails and the result stays empty rather than cut short.
    if (RegQueryValueExW(key, name, nullptr, &t, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<BYTE> data(size);
        if (RegQueryValueExW(key, name, nullptr, &t, data.data(), &size) == ERROR_SUCCESS) {
            data.resize(size);
            out = std::move(data);
            // The caller's type is written only after a successful read and otherwise keeps its
            // old value.
            if (type != nullptr) *type = t;
        }
    }
    RegCloseKey(key);
    return out;
}

// A text value with its terminators (a multi-string keeps its inner NULs).
inline std::optional<std::wstring> Text(const std::wstring& path, const wchar_t* name) {
    auto raw = Raw(path, name);
    if (!raw) return std::nullopt;
    // The division drops an incomplete last character, so an odd byte count does not read past the
    // data.
    std::wstring text(reinterpret_cast<const wchar_t*>(raw->data()), raw->size() / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

// Only the size is checked, not the registry type: any value of exactly four bytes is returned as
// a number.
inline std::optional<DWORD> Dword(const std::wstring& path, const wchar_t* name) {
    auto raw = Raw(path, name);
    if (!raw || raw->size() != sizeof(DWORD)) return std::nullopt;
    DWORD v = 0;
    std::copy(raw->begin(), raw->end(), reinterpret_cast<BYTE*>(&v));
    return v;
}

inline bool KeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The DACL entries of a key: (type, flags, mask, SID text).
using Ace = std::tuple<BYTE, BYTE, DWORD, std::wstring>;
// An empty set can mean that the key did not open, that the descriptor was not read, or that there
// is no DACL or no entry. The set also drops the order of the entries and merges equal ones.
inline std::set<Ace> Dacl(const std::wstring& path) {
    std::set<Ace> out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, READ_CONTROL, &key) != ERROR_SUCCESS)
        return out;
    // The buffer does not grow; a descriptor larger than 4096 bytes makes the query fail and
    // leaves the set empty.
    std::vector<BYTE> buffer(4096);
    DWORD size = static_cast<DWORD>(buffer.size());
    if (RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, buffer.data(), &size) == ERROR_SUCCESS) {
        BOOL present = FALSE, defaulted = FALSE;
        PACL acl = nullptr;
        if (GetSecurityDescriptorDacl(buffer.data(), &present, &acl, &defaulted) && present &&
            acl != nullptr) {
            for (DWORD i = 0; i < acl->AceCount; ++i) {
                void* ace = nullptr;
                if (!GetAce(acl, i, &ace)) continue;
                // Plain allow and deny entries share this layout of header, mask and SID, so one
                // cast serves both, and the type in the tuple tells them apart.
                auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
                out.emplace(allowed->Header.AceType, allowed->Header.AceFlags, allowed->Mask,
                            platform::Sid::FromPsid(&allowed->SidStart).ToString());
            }
        }
    }
    RegCloseKey(key);
    return out;
}

// Whether `token` may open the key with `access`.
inline bool MayOpen(const platform::TokenPtr& token, const std::wstring& path, REGSAM access) {
    // The impersonation has to last until the open is done, because access is checked against the
    // token of the calling thread.
    platform::ImpersonationScope as(platform::MakeImpersonationToken(token, SecurityImpersonation));
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

}  // namespace probe
