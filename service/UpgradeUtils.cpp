#include "UpgradeUtils.h"

#include <cwchar>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Trace.h"
#include "platform/errors.h"
#include "platform/fileapi.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"

namespace {

constexpr DWORD kNotFound = 0xFFFFFFFFu;
// The file holds two numbers; a longer file is not the first verb's.
constexpr DWORD kMaxFileBytes = 4096;
// Who may own the file the first verb writes: the service's own accounts.
constexpr const wchar_t* kTrustedOwners[] = {L"S-1-5-18", L"S-1-5-32-544"};  // SYSTEM, Administrators
constexpr const wchar_t* kOwnerRights = L"S-1-3-4";

// Owns an open key; a failed close is logged as this file's warning.
class Key {
public:
    explicit Key(const char* function) : function_(function) {}
    ~Key() {
        if (key_ != nullptr && RegCloseKey(key_) != ERROR_SUCCESS)
            WppTraceEntryWarning("UpgradeUtils", function_, __LINE__, "Failed closing key");
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }
    HKEY* put() { return &key_; }

private:
    const char* function_;
    HKEY key_ = nullptr;
};

class File {
public:
    explicit File(HANDLE h) : h_(h) {}
    ~File() { Close(); }
    void Close() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

std::wstring UpgradeFilePath() {
    return UpgradeUtils::getTempDirectory() + kUpgradeFileName;
}

// A 4-byte value of any type; anything else is a failure.
bool ReadPolicyValue(HKEY key, const wchar_t* name, DWORD& value) {
    DWORD read = 0;
    DWORD size = sizeof(read);
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&read), &size) !=
            ERROR_SUCCESS ||
        size != sizeof(read))
        return false;
    value = read;
    return true;
}

// The next whitespace-separated decimal number of 32 bits at `pos`.
bool NextNumber(const std::string& text, size_t& pos, DWORD& value) {
    while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
    if (pos < text.size() && text[pos] == '+') ++pos;
    size_t start = pos;
    unsigned long long v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        v = v * 10 + static_cast<unsigned>(text[pos] - '0');
        if (v > 0xFFFFFFFFull) return false;
        ++pos;
    }
    if (pos == start) return false;
    value = static_cast<DWORD>(v);
    return true;
}

// A descriptor whose only entry gives the file's owner full access.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() {
        ConvertStringSidToSidW(L"S-1-3-4", &ownerRights_);  // OWNER RIGHTS
        InitializeAcl(reinterpret_cast<PACL>(acl_), sizeof(acl_), ACL_REVISION);
        AddAccessAllowedAce(reinterpret_cast<PACL>(acl_), ACL_REVISION, GENERIC_ALL, ownerRights_);
        InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<PACL>(acl_), FALSE);
        attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    }
    ~OwnerOnlySecurity() {
        if (ownerRights_ != nullptr) LocalFree(ownerRights_);
    }
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
    SECURITY_ATTRIBUTES* get() { return &attributes_; }

private:
    PSID ownerRights_ = nullptr;
    alignas(DWORD) BYTE acl_[64]{};
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// The SID as text ("" when there is none).
std::wstring SidText(PSID sid) {
    LPWSTR text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return L"";
    std::wstring out(text);
    LocalFree(text);
    return out;
}

// Throws unless the open file has the security the first verb gives it: owned by SYSTEM or the
// Administrators, and an access list whose only entry lets its owner in.
void RequireFirstVerbSecurity(HANDLE file) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        throw std::runtime_error("Temp upgrade file's security cannot be read");
    const std::wstring ownerText = SidText(owner);
    bool ownerOnly = false;
    void* ace = nullptr;
    if (dacl != nullptr && dacl->AceCount == 1 && GetAce(dacl, 0, &ace)) {
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        ownerOnly =
            allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && SidText(&allowed->SidStart) == kOwnerRights;
    }
    LocalFree(descriptor);
    bool trustedOwner = false;
    for (const wchar_t* trusted : kTrustedOwners) trustedOwner |= ownerText == trusted;
    if (!trustedOwner)
        throw std::runtime_error("Temp upgrade file is not owned by SYSTEM or the Administrators");
    if (!ownerOnly) throw std::runtime_error("Temp upgrade file is open to others than its owner");
}

}  // namespace

namespace UpgradeUtils {

void readOldFwPolicyIntoFile() {
    WppTraceEntryInfo("UpgradeUtils", "UpgradeUtils::readOldFwPolicyIntoFile", __LINE__,
                      "Restoring old FW policy");
    try {
        DWORD certifiedOnly = 0, firstDepth = 0;
        getOldFwPolicy(certifiedOnly, firstDepth);
        saveOldFwPolicyToFile(certifiedOnly, firstDepth);
    } catch (const std::exception& e) {
        WppTraceEntryError("UpgradeUtils", "UpgradeUtils::readOldFwPolicyIntoFile", __LINE__, "Exception: %s",
                           e.what());
    } catch (...) {
        WppTraceEntryError("UpgradeUtils", "UpgradeUtils::readOldFwPolicyIntoFile", __LINE__,
                           "Unknown error");
    }
}

void getOldFwPolicy(DWORD& certifiedOnly, DWORD& firstDepth) {
    const char* const fn = "UpgradeUtils::getOldFwPolicy";
    WppTraceEntryInfo("UpgradeUtils", fn, __LINE__,
                      "Searching for old FW policy (assuming upgrade from 1.5)");
    Key classKey(fn);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOldPolicyClassKey, 0, KEY_READ, classKey.put()) != ERROR_SUCCESS)
        throw std::runtime_error("Failed getting class root key");

    DWORD allowAny = kNotFound, depth = kNotFound;
    const size_t nameLength = std::wcslen(kOldAllowAnyValue);
    for (DWORD index = 0;; ++index) {
        wchar_t subkeyName[255];
        DWORD subkeyLength = 255;
        if (RegEnumKeyExW(classKey.get(), index, subkeyName, &subkeyLength, nullptr, nullptr, nullptr,
                          nullptr) != ERROR_SUCCESS)
            break;
        Key subkey(fn);
        if (RegOpenKeyExW(classKey.get(), subkeyName, 0, KEY_READ, subkey.put()) != ERROR_SUCCESS) {
            WppTraceEntryWarning("UpgradeUtils", fn, __LINE__,
                                 "Failed opening a key. Skipping to the next one.");
            continue;
        }
        static thread_local wchar_t valueName[16383];
        for (DWORD valueIndex = 0;; ++valueIndex) {
            DWORD valueLength = 16383;
            if (RegEnumValueW(subkey.get(), valueIndex, valueName, &valueLength, nullptr, nullptr, nullptr,
                              nullptr) != ERROR_SUCCESS)
                break;
            if (valueLength != nameLength || std::wmemcmp(valueName, kOldAllowAnyValue, nameLength) != 0)
                continue;
            if (!ReadPolicyValue(subkey.get(), kOldAllowAnyValue, allowAny))
                throw std::runtime_error("Failed getting FW policy (allow any)");
            if (!ReadPolicyValue(subkey.get(), kOldFirstDepthValue, depth))
                throw std::runtime_error("Failed getting FW policy (override first depth)");
            break;
        }
    }
    if (allowAny == kNotFound || depth == kNotFound) allowAny = depth = 1;
    certifiedOnly = 1u - allowAny;
    firstDepth = depth;
}

void saveOldFwPolicyToFile(DWORD certifiedOnly, DWORD firstDepth) {
    const char* const fn = "UpgradeUtils::saveOldFwPolicyToFile";
    WppTraceEntryInfo("UpgradeUtils", fn, __LINE__,
                      "Saving old FW policy into a temp file (under the temp directory)");
    const std::wstring path = UpgradeFilePath();
    // A file left by an earlier run is replaced; a link in its place is not followed. One that
    // stays (or appears meanwhile) fails the verb: the second verb must not find it as ours.
    const auto notReplaced = [fn] {
        WppTraceEntryError("UpgradeUtils", fn, __LINE__,
                           "Temp upgrade file cannot be replaced; the old FW policy is not saved");
    };
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
            !DeleteFileW(path.c_str())) {
            notReplaced();
            return;
        }
    }
    OwnerOnlySecurity security;
    File file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS) {
            notReplaced();
        } else {
            WppTraceEntryWarning("UpgradeUtils", fn, __LINE__,
                                 "Temp upgrade file cannot be created (%d); the old FW policy is not saved",
                                 static_cast<int>(error));
        }
        return;
    }
    const std::string text = std::to_string(certifiedOnly) + "\r\n" + std::to_string(firstDepth);
    DWORD written = 0;
    if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
        WppTraceEntryWarning("UpgradeUtils", fn, __LINE__,
                             "Temp upgrade file cannot be written (%d); the old FW policy is not saved",
                             static_cast<int>(GetLastError()));
        file.Close();
        DeleteFileW(path.c_str());  // no half-written file for the second verb
    }
}

void readOldFwPolicyFromFileIntoRegistry() {
    const char* const fn = "UpgradeUtils::readOldFwPolicyFromFileIntoRegistry";
    WppTraceEntryInfo("UpgradeUtils", fn, __LINE__,
                      "Reading old FW policy from file and writing it under the service's registry");
    try {
        const std::wstring path = UpgradeFilePath();
        std::string text;
        {
            File file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            if (!file.valid()) throw std::runtime_error("Temp upgrade file cannot be opened");
            RequireFirstVerbSecurity(file.get());
            // One byte more than the file may hold tells a longer file.
            text.resize(kMaxFileBytes + 1);
            DWORD read = 0;
            if (!ReadFile(file.get(), text.data(), kMaxFileBytes + 1, &read, nullptr)) read = 0;
            if (read > kMaxFileBytes) throw std::runtime_error("Temp upgrade file is longer than 4096 bytes");
            text.resize(read);
        }
        if (!DeleteFileW(path.c_str()))
            WppTraceEntryWarning("UpgradeUtils", fn, __LINE__, "Failed removing temp upgrade file");

        DWORD certifiedOnly = 0, firstDepth = 0;
        size_t pos = 0;
        if (!NextNumber(text, pos, certifiedOnly) || !NextNumber(text, pos, firstDepth)) return;

        Key key(fn);
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsRecordKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, key.put(), nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("Failed creating a key for the service");
        if (RegSetValueExW(key.get(), L"CertifiedOnly", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&certifiedOnly), sizeof(DWORD)) != ERROR_SUCCESS ||
            RegSetValueExW(key.get(), L"OverrideFirstDepth", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&firstDepth), sizeof(DWORD)) != ERROR_SUCCESS)
            throw std::runtime_error("Failed saving old FW policy under the service's key");
    } catch (const std::exception& e) {
        WppTraceEntryError("UpgradeUtils", fn, __LINE__,
                           "Failed reading old FW policy from temp upgrade file: %s", e.what());
    } catch (...) {
        WppTraceEntryError("UpgradeUtils", fn, __LINE__, "Unknown error");
    }
}

std::wstring getTempDirectory() {
    wchar_t buffer[MAX_PATH];
    DWORD length = GetTempPathW(MAX_PATH, buffer);
    // No path, or one the buffer cannot hold (the result is then the size it needs).
    if (length == 0 || length >= MAX_PATH) throw std::runtime_error("Failed getting the temp directory");
    return std::wstring(buffer, length);
}

}  // namespace UpgradeUtils
