#include "platform/fileapi.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/strings.h"
#include "platform/sync.h"

namespace platform::files {
namespace {

constexpr const wchar_t* kDefaultTempPath = L"C:\\Windows\\Temp\\";

class FilesState {
public:
    explicit FilesState(Machine& machine) {
        if (machine.StateDirectory()) {
            root_ = *machine.StateDirectory() / "disk";
        } else {
            std::string pattern = (std::filesystem::temp_directory_path() / "vyl-disk-XXXXXX").string();
            if (::mkdtemp(pattern.data()) != nullptr) {
                root_ = pattern;
                owned_ = true;
            } else {
                root_ = std::filesystem::temp_directory_path() / ("vyl-disk-" + std::to_string(::getpid()));
            }
        }
    }
    ~FilesState() {
        std::error_code ignored;
        if (owned_) std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root() const { return root_; }
    std::wstring TempPath() {
        std::lock_guard<std::mutex> lock(mutex_);
        return temp_;
    }
    void SetTempPath(std::wstring path) {
        std::lock_guard<std::mutex> lock(mutex_);
        temp_ = std::move(path);
    }

private:
    std::filesystem::path root_;
    bool owned_ = false;
    std::mutex mutex_;
    std::wstring temp_ = kDefaultTempPath;
};

FilesState& State() {
    return CurrentMachine().Get<FilesState>();
}

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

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

class FileObject : public KernelObject {
public:
    explicit FileObject(int fd) : fd_(fd) {}
    ~FileObject() override { ::close(fd_); }
    bool TryAcquire() override { return true; }
    int fd() const { return fd_; }

private:
    int fd_;
};

std::shared_ptr<FileObject> FileFromHandle(HANDLE h) {
    return std::dynamic_pointer_cast<FileObject>(KernelObject::FromHandle(h));
}

}  // namespace

std::optional<std::filesystem::path> HostPath(const std::wstring& windowsPath) {
    if (windowsPath.size() < 3 || windowsPath[1] != L':' || windowsPath[2] != L'\\') return std::nullopt;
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
        if (part == L"." || part == L".." || part.find_first_of(L"/:*?\"<>|") != std::wstring::npos ||
            part.find(L'\0') != std::wstring::npos)
            return std::nullopt;
        // An existing entry of another letter case is the same file.
        std::filesystem::path chosen = out / WideToUtf8(part);
        std::error_code ec;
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
    if (auto host = HostPath(path)) {
        std::error_code ignored;
        std::filesystem::create_directories(*host, ignored);
    }
    const DWORD length = static_cast<DWORD>(path.size());
    if (buffer == nullptr || size <= length) return length + 1;
    std::wmemcpy(buffer, path.c_str(), length + 1);
    return length;
}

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
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    switch (creationDisposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;  // never follows a link
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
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
    if ((flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0) flags |= O_NOFOLLOW;
    const mode_t mode = attributes != nullptr ? 0600 : 0644;
    int fd = ::open(host->c_str(), flags, mode);
    if (fd < 0) {
        DWORD error = platform::files::FromErrno(errno);
        if (errno == ENOENT && !std::filesystem::exists(host->parent_path())) error = ERROR_PATH_NOT_FOUND;
        Fail(error);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if ((flags & O_CREAT) != 0 && attributes != nullptr) ::fchmod(fd, 0600);
    return platform::RegisterHandle(new platform::files::FileObject(fd));
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPVOID) {
    if (bytesRead != nullptr) *bytesRead = 0;
    auto f = platform::files::FileFromHandle(file);
    if (!f) return platform::files::Fail(ERROR_INVALID_HANDLE);
    if (auto err = platform::InjectedFault("ReadFile"))
        return platform::files::Fail(static_cast<DWORD>(*err));
    if (bytesToRead > 0 && buffer == nullptr) return platform::files::Fail(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    while (done < bytesToRead) {
        ssize_t n = ::read(f->fd(), static_cast<char*>(buffer) + done, bytesToRead - done);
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
    if (::lstat(host->c_str(), &st) != 0) return platform::files::Fail(platform::files::FromErrno(errno));
    if (S_ISDIR(st.st_mode)) return platform::files::Fail(ERROR_ACCESS_DENIED);
    if (::unlink(host->c_str()) != 0) return platform::files::Fail(platform::files::FromErrno(errno));
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
    auto host = HostPath(fileName != nullptr ? fileName : L"");
    if (!host) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st {};
    if (::lstat(host->c_str(), &st) != 0) {
        SetLastError(platform::files::FromErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    return FILE_ATTRIBUTE_NORMAL;
}
