/*
 * Implements Win32 file calls over POSIX files kept in a directory that stands for the machine's
 * drives. HostPath turns a Windows path into a host path under the root held by FilesState,
 * CreateFileW opens it and puts the descriptor in a FileObject behind a handle, and ReadFile,
 * WriteFile and FlushFileBuffers find that object again through FileFromHandle. Security
 * descriptors live beside the drives, keyed by device and inode: they are saved when CreateFileW
 * creates a file, read by GetSecurityInfo and removed by DeleteFileW. FromErrno translates host
 * errors into Win32 codes.
 */
#include "platform/fileapi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/strings.h"
#include "platform/sync.h"

namespace platform::files {
namespace {

constexpr const wchar_t* kDefaultTempPath = L"C:\\Windows\\Temp\\";

// Holds one machine's disk root, temporary path and saved security descriptors. root_ and owned_
// do not change after construction, so root() reads without the mutex; the mutex covers temp_ and
// the descriptor files.
class FilesState {
public:
    explicit FilesState(Machine& machine) {
        // With a state directory the disk stays there after this object is gone. Without one, a
        // fresh temporary directory is made, and the destructor removes it.
        if (machine.StateDirectory()) {
            root_ = *machine.StateDirectory() / "disk";
        } else {
            std::string pattern = (std::filesystem::temp_directory_path() / "vyl-disk-XXXXXX").string();
            // mkdtemp replaces the X characters in place, so pattern holds the real directory name
            // afterwards.
            if (::mkdtemp(pattern.data()) != nullptr) {
                root_ = pattern;
                owned_ = true;
            } else {
                root_ = std::filesystem::temp_directory_path() / ("vyl-disk-" + std::to_string(::getpid()));
            }
        }
    }
    ~FilesState() {
        // The error_code overload keeps a failed removal from being thrown out of a destructor.
        std::error_code ignored;
        if (owned_) std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root() const { return root_; }

    // Security descriptors by file identity, in a folder no Windows path names (drives are one
    // letter).
    void SaveSecurity(const struct stat& st, const SecurityDescriptorBytes& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::error_code ignored;
        std::filesystem::create_directories(SecurityFolder(), ignored);
        // The host may give a deleted file's inode number to a new file, so truncating matters: it
        // replaces whatever an earlier file left under the same key.
        std::ofstream out(SecurityPath(st), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Gives nullopt both when nothing was saved for the file and when the stored bytes do not form
    // a valid self-relative descriptor, for example after being cut short.
    std::optional<SecurityDescriptorBytes> LoadSecurity(const struct stat& st) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::ifstream in(SecurityPath(st), std::ios::binary);
        if (!in) return std::nullopt;
        SecurityDescriptorBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!IsValidSelfRelative(bytes.data(), bytes.size())) return std::nullopt;
        return bytes;
    }
    void ForgetSecurity(const struct stat& st) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::error_code ignored;
        std::filesystem::remove(SecurityPath(st), ignored);
    }
    std::wstring TempPath() {
        std::lock_guard<std::mutex> lock(mutex_);
        return temp_;
    }
    void SetTempPath(std::wstring path) {
        std::lock_guard<std::mutex> lock(mutex_);
        temp_ = std::move(path);
    }

private:
    std::filesystem::path SecurityFolder() const { return root_ / ".security"; }
    // Device 2049 and inode 77 give the name "2049-77". Keying by identity instead of path means
    // that hard links share one descriptor and that a rename on the same device keeps it.
    std::filesystem::path SecurityPath(const struct stat& st) const {
        return SecurityFolder() / (std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino));
    }

    std::filesystem::path root_;
    // True only for the directory made by mkdtemp, which is the only one the destructor may
    // delete.
    bool owned_ = false;
    std::mutex mutex_;
    std::wstring temp_ = kDefaultTempPath;
};

FilesState& State() {
    return CurrentMachine().Get<FilesState>();
}

// Returns false so that functions returning BOOL can set the error and leave in one statement.
// CreateFileW ignores the result and returns INVALID_HANDLE_VALUE instead.
bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

// ENOENT does not tell a missing file from a missing folder, so this gives the file code and
// CreateFileW refines it. Codes not listed become ERROR_GEN_FAILURE.
DWORD FromErrno(int e) {
    switch (e) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        // open reports this for a cycle of links, and also for a symbolic link as the last path
        // part when O_NOFOLLOW is set.
        case ELOOP:
            return ERROR_CANT_ACCESS_FILE;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Owns the descriptor and closes it with the last reference. A call that holds the shared_ptr from
// FileFromHandle therefore keeps the descriptor open until it returns.
class FileObject : public KernelObject {
public:
    explicit FileObject(int fd) : fd_(fd) {}
    ~FileObject() override { ::close(fd_); }
    bool TryAcquire() override { return true; }
    int fd() const { return fd_; }

private:
    int fd_;
};

// The cast gives null for a handle to another kind of kernel object, which the callers report as
// ERROR_INVALID_HANDLE.
std::shared_ptr<FileObject> FileFromHandle(HANDLE h) {
    return std::dynamic_pointer_cast<FileObject>(KernelObject::FromHandle(h));
}

// The fields are, in order, the rights that stand for generic read, write, execute and all.
constexpr GENERIC_MAPPING kFileGenericMapping = {0x120089, 0x120116, 0x1200A0, 0x1F01FF};

// The temporary folder's entries, which a file created without a DACL of its own inherits.
const SecurityDescriptorBytes& FolderSecurity() {
    // Built once, on the first call, while other threads wait. sd only points at acl, and both are
    // locals of the lambda, so the result has to be made self-relative, with everything in one
    // block, before the lambda returns.
    static const SecurityDescriptorBytes bytes = [] {
        Sid everyone = Sid::WellKnown(WinWorldSid);
        // The alignment is needed because the bytes are used through an ACL pointer. The single
        // entry fits well: 8 bytes of ACL header, 8 of entry header and mask, and 12 for the
        // Everyone SID make 28 of 64.
        alignas(DWORD) BYTE acl[64]{};
        InitializeAcl(reinterpret_cast<PACL>(acl), sizeof acl, ACL_REVISION);
        // The two inherit flags are what let the entry pass to files and folders created below;
        // without them a new file would inherit nothing from it.
        AddAccessAllowedAceEx(reinterpret_cast<PACL>(acl), ACL_REVISION,
                              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
                              const_cast<BYTE*>(everyone.bytes().data()));
        SECURITY_DESCRIPTOR sd{};
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl), FALSE);
        return MakeSelfRelative(&sd).value_or(SecurityDescriptorBytes{});
    }();
    return bytes;
}

// Whether `token` may name `owner` as the owner of what it creates: itself, or a group of its own
// that may own objects.
bool MayOwn(const Token& token, const Sid& owner) {
    if (owner == token.user || owner == token.DefaultOwner()) return true;
    // A group needs both flags: one that may own objects but is not enabled in the token does not
    // count.
    for (const auto& g : token.groups)
        if (g.sid == owner && (g.attributes & SE_GROUP_OWNER) != 0 && (g.attributes & SE_GROUP_ENABLED) != 0)
            return true;
    return false;
}

// The descriptor of a file `token` creates with `attributes`; nullopt (and the error set) when it
// names an owner the token may not give.
std::optional<SecurityDescriptorBytes> NewFileSecurity(const Token& token,
                                                       const SECURITY_ATTRIBUTES* attributes) {
    const void* given = attributes != nullptr ? attributes->lpSecurityDescriptor : nullptr;
    if (given != nullptr) {
        PSID owner = nullptr;
        BOOL defaulted = FALSE;
        // Validity is checked before the owner is read, since reading it relies on a well-formed
        // structure. A descriptor that names no owner leaves the pointer null and skips the
        // ownership test.
        if (!IsValidSecurityDescriptor(const_cast<void*>(given))) {
            SetLastError(ERROR_INVALID_SECURITY_DESCR);
            return std::nullopt;
        }
        GetSecurityDescriptorOwner(const_cast<void*>(given), &owner, &defaulted);
        if (owner != nullptr && !MayOwn(token, Sid::FromPsid(owner))) {
            SetLastError(ERROR_INVALID_OWNER);
            return std::nullopt;
        }
    }
    return InheritSecurity(FolderSecurity(), given, token, false, kFileGenericMapping);
}

}  // namespace

// Maps C:\Dir\a.txt to c/Dir/a.txt below the root. Only absolute drive paths are accepted, so
// relative and UNC paths give nullopt. The result need not exist; callers find that out from the
// host.
std::optional<std::filesystem::path> HostPath(const std::wstring& windowsPath) {
    if (windowsPath.size() < 3 || windowsPath[1] != L':' || windowsPath[2] != L'\\') return std::nullopt;
    // Lower-casing makes C: and c: the same folder.
    wchar_t drive = AsciiToLower(windowsPath[0]);
    if (drive < L'a' || drive > L'z') return std::nullopt;
    std::filesystem::path out = State().root() / std::string(1, static_cast<char>(drive));
    size_t start = 3;
    while (start < windowsPath.size()) {
        size_t end = windowsPath.find(L'\\', start);
        if (end == std::wstring::npos) end = windowsPath.size();
        std::wstring part = windowsPath.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        // Dot parts could climb out of the drive folder, and a forward slash would act as a
        // separator on the host. The other characters are not allowed in Windows names, and a NUL
        // would cut the host path short.
        if (part == L"." || part == L".." || part.find_first_of(L"/:*?\"<>|") != std::wstring::npos ||
            part.find(L'\0') != std::wstring::npos)
            return std::nullopt;
        // An existing entry of another letter case is the same file.
        std::filesystem::path chosen = out / WideToUtf8(part);
        std::error_code ec;
        // An exact spelling wins before the folder is scanned. symlink_status looks at the link
        // itself, so a dangling link counts as existing. If the parent folder is missing, ec takes
        // the error, the scan is empty and the part keeps the spelling given.
        if (!std::filesystem::exists(std::filesystem::symlink_status(chosen, ec))) {
            for (const auto& entry : std::filesystem::directory_iterator(out, ec)) {
                if (EqualsNoCase(Utf8ToWide(entry.path().filename().string()), part)) {
                    chosen = entry.path();
                    break;
                }
            }
        }
        out = chosen;
    }
    return out;
}

void SetTempPath(std::wstring windowsPath) {
    // The trailing backslash lets callers of GetTempPathW append a file name directly. An empty
    // path stays empty.
    if (!windowsPath.empty() && windowsPath.back() != L'\\') windowsPath.push_back(L'\\');
    State().SetTempPath(std::move(windowsPath));
}

}  // namespace platform::files

using platform::files::HostPath;

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
    if (auto err = platform::InjectedFault("GetTempPathW")) {
        SetLastError(static_cast<DWORD>(*err));
        return 0;
    }
    std::wstring path = platform::files::State().TempPath();
    // The folder is created on demand, so a caller can make files in it at once. A path that
    // HostPath refuses is still returned, without a folder.
    if (auto host = HostPath(path)) {
        std::error_code ignored;
        std::filesystem::create_directories(*host, ignored);
    }
    const DWORD length = static_cast<DWORD>(path.size());
    // The two results count differently: the size needed includes the terminator, the length
    // copied does not. For C:\Windows\Temp\, 16 characters long, a size of 16 returns 17 and
    // copies nothing, while a size of 17 returns 16.
    if (buffer == nullptr || size <= length) return length + 1;
    std::wmemcpy(buffer, path.c_str(), length + 1);
    return length;
}

// The unnamed parameters, share mode and template file, have no effect. Failure is
// INVALID_HANDLE_VALUE, not null.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD, SECURITY_ATTRIBUTES* attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    using platform::files::Fail;
    std::wstring name = fileName != nullptr ? fileName : L"";
    if (auto err = platform::InjectedFault("CreateFileW", name)) {
        SetLastError(static_cast<DWORD>(*err));
        return INVALID_HANDLE_VALUE;
    }
    auto host = HostPath(name);
    if (!host) {
        Fail(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC;
    const bool read = (desiredAccess & GENERIC_READ) != 0, write = (desiredAccess & GENERIC_WRITE) != 0;
    // Only the two generic bits are examined, so any other access value, including 0, opens for
    // reading.
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    // Creating dispositions try to create the file first; one that exists keeps its security.
    bool mayCreate = false;
    // Flags for a second open, used when the exclusive create finds the file already there; -1
    // means there is no second try.
    int existingFlags = -1;
    switch (creationDisposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;  // never follows a link
            mayCreate = true;
            break;
        case CREATE_ALWAYS:
            existingFlags = flags | O_TRUNC;
            // O_EXCL makes a successful open prove that this call created the file. Without it a
            // file that already existed would look new, and its saved descriptor would be
            // overwritten.
            flags |= O_CREAT | O_EXCL;
            mayCreate = true;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            existingFlags = flags;
            flags |= O_CREAT | O_EXCL;
            mayCreate = true;
            break;
        case TRUNCATE_EXISTING:
            if (!write) {
                Fail(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            flags |= O_TRUNC;
            break;
        default:
            Fail(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    if ((flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0) {
        // With this flag a link as the last path part makes open fail instead of being followed.
        // It must be in both sets of flags, or the second open would follow the link after all.
        flags |= O_NOFOLLOW;
        if (existingFlags >= 0) existingFlags |= O_NOFOLLOW;
    }
    std::optional<platform::SecurityDescriptorBytes> security;
    // The descriptor is worked out before the file is opened, so an owner that is refused leaves
    // no new file behind.
    if (mayCreate) {
        platform::TokenPtr token = platform::EffectiveToken();
        security = token ? platform::files::NewFileSecurity(*token, attributes) : std::nullopt;
        if (!security) {
            // NewFileSecurity has already set the error when it refuses; only a missing token
            // needs one here.
            if (!token) SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    }
    const mode_t mode = attributes != nullptr ? 0600 : 0644;
    int fd = ::open(host->c_str(), flags, mode);
    bool created = fd >= 0 && mayCreate;
    // For CREATE_NEW existingFlags is still -1, so EEXIST falls through and ends as
    // ERROR_FILE_EXISTS.
    if (fd < 0 && errno == EEXIST && existingFlags >= 0) {
        fd = ::open(host->c_str(), existingFlags);
        created = false;
    }
    if (fd < 0) {
        DWORD error = platform::files::FromErrno(errno);
        // For C:\none\a.txt the parent folder is missing, which gives the path error; if only
        // a.txt is missing, the file error stays.
        if (errno == ENOENT && !std::filesystem::exists(host->parent_path())) error = ERROR_PATH_NOT_FOUND;
        Fail(error);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    // POSIX lets a directory be opened for reading, so it has to be refused here. st also supplies
    // the identity that SaveSecurity uses below.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (created) {
        // The umask may have removed bits from the mode passed to open; fchmod sets exactly 0600.
        if (attributes != nullptr) ::fchmod(fd, 0600);
        platform::files::State().SaveSecurity(st, *security);
    }
    return platform::RegisterHandle(new platform::files::FileObject(fd));
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPVOID) {
    // Cleared before any check, so a failed call reports 0 bytes even if an earlier round of the
    // loop had read some.
    if (bytesRead != nullptr) *bytesRead = 0;
    auto f = platform::files::FileFromHandle(file);
    if (!f) return platform::files::Fail(ERROR_INVALID_HANDLE);
    if (auto err = platform::InjectedFault("ReadFile"))
        return platform::files::Fail(static_cast<DWORD>(*err));
    if (bytesToRead > 0 && buffer == nullptr) return platform::files::Fail(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    // Goes on until the request is filled or the file ends. Asking for 16 bytes of a 10-byte file
    // reads 10, then 0, and succeeds with 10; at the end of the file the call succeeds with 0.
    while (done < bytesToRead) {
        ssize_t n = ::read(f->fd(), static_cast<char*>(buffer) + done, bytesToRead - done);
        // A signal interrupted the call before any data moved, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::files::Fail(platform::files::FromErrno(errno));
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    if (bytesRead != nullptr) *bytesRead = done;
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPVOID) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    auto f = platform::files::FileFromHandle(file);
    if (!f) return platform::files::Fail(ERROR_INVALID_HANDLE);
    if (auto err = platform::InjectedFault("WriteFile"))
        return platform::files::Fail(static_cast<DWORD>(*err));
    if (bytesToWrite > 0 && buffer == nullptr) return platform::files::Fail(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    // write may accept fewer bytes than it was offered, so the loop continues from done. If a
    // later round fails, the reported count stays 0 although earlier bytes have reached the file.
    while (done < bytesToWrite) {
        ssize_t n = ::write(f->fd(), static_cast<const char*>(buffer) + done, bytesToWrite - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::files::Fail(platform::files::FromErrno(errno));
        done += static_cast<DWORD>(n);
    }
    if (bytesWritten != nullptr) *bytesWritten = done;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto f = platform::files::FileFromHandle(file);
    if (!f) return platform::files::Fail(ERROR_INVALID_HANDLE);
    if (auto err = platform::InjectedFault("FlushFileBuffers"))
        return platform::files::Fail(static_cast<DWORD>(*err));
    if (::fsync(f->fd()) != 0) return platform::files::Fail(platform::files::FromErrno(errno));
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
    std::wstring name = fileName != nullptr ? fileName : L"";
    if (auto err = platform::InjectedFault("DeleteFileW", name))
        return platform::files::Fail(static_cast<DWORD>(*err));
    auto host = HostPath(name);
    if (!host) return platform::files::Fail(ERROR_INVALID_NAME);
    struct stat st {};
    // lstat describes a link rather than its target, matching unlink, which removes the link. st
    // must be taken now, because the identity ForgetSecurity needs cannot be read once the name is
    // gone.
    if (::lstat(host->c_str(), &st) != 0) return platform::files::Fail(platform::files::FromErrno(errno));
    if (S_ISDIR(st.st_mode)) return platform::files::Fail(ERROR_ACCESS_DENIED);
    if (::unlink(host->c_str()) != 0) return platform::files::Fail(platform::files::FromErrno(errno));
    // The count dates from before the unlink, so 1 means the last name has gone. With 2, another
    // hard link still uses the descriptor.
    if (st.st_nlink <= 1) platform::files::State().ForgetSecurity(st);
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
    std::wstring name = fileName != nullptr ? fileName : L"";
    if (auto err = platform::InjectedFault("GetFileAttributesW", name)) {
        SetLastError(static_cast<DWORD>(*err));
        return INVALID_FILE_ATTRIBUTES;
    }
    auto host = HostPath(name);
    if (!host) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st {};
    if (::lstat(host->c_str(), &st) != 0) {
        SetLastError(platform::files::FromErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    // lstat does not follow links, so a link to a folder is reported as a reparse point and not as
    // a directory.
    if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    return FILE_ATTRIBUTE_NORMAL;
}

// Returns its error code directly instead of setting the last error. owner and dacl point into the
// block returned through descriptor, so the caller releases only that block, with LocalFree, and
// must not use the other two afterwards.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
    if (owner != nullptr) *owner = nullptr;
    if (group != nullptr) *group = nullptr;
    if (dacl != nullptr) *dacl = nullptr;
    if (sacl != nullptr) *sacl = nullptr;
    if (descriptor != nullptr) *descriptor = nullptr;
    // descriptor is required because it is the caller's only means of freeing the block.
    if (type != SE_FILE_OBJECT || descriptor == nullptr) return ERROR_INVALID_PARAMETER;
    auto f = platform::files::FileFromHandle(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    if (auto err = platform::InjectedFault("GetSecurityInfo")) return static_cast<DWORD>(*err);
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0) return platform::files::FromErrno(errno);
    auto stored = platform::files::State().LoadSecurity(st);
    // Reached for a file that has no saved descriptor, such as one placed in the disk folder by
    // other means than CreateFileW.
    if (!stored) return ERROR_INVALID_SECURITY_INFO;
    // Only the parts asked for; group and SACL are not kept.
    platform::SecurityDescriptorBytes bytes =
        platform::FilterSecurity(*stored, info & (OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
    if (bytes.empty()) return ERROR_INVALID_SECURITY_DESCR;
    void* block = LocalAlloc(LMEM_FIXED, bytes.size());
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(block, bytes.data(), bytes.size());
    *descriptor = block;
    BOOL present = FALSE, defaulted = FALSE;
    if (owner != nullptr && (info & OWNER_SECURITY_INFORMATION) != 0)
        GetSecurityDescriptorOwner(block, owner, &defaulted);
    if (dacl != nullptr && (info & DACL_SECURITY_INFORMATION) != 0)
        GetSecurityDescriptorDacl(block, &present, dacl, &defaulted);
    return ERROR_SUCCESS;
}
