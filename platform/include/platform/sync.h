// Kernel wait objects and waits; every timed wait goes through the machine clock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/types.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

namespace platform {

// Base of every object a HANDLE can name and WaitForSingleObject can wait on.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Called with mutex() held: true when the object is signalled (and, for auto-reset objects,
    // consumes the signal).
    virtual bool TryAcquire() = 0;
    std::mutex& mutex() { return mutex_; }
    std::condition_variable& cv() { return cv_; }

    // The object a handle names, kept alive by the result even if the handle is closed meanwhile.
    static std::shared_ptr<KernelObject> FromHandle(HANDLE h);
    HANDLE ToHandle();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Makes `object` reachable through a HANDLE until CloseHandle.
HANDLE RegisterHandle(KernelObject* object);

}  // namespace platform

struct SECURITY_ATTRIBUTES;

HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL CloseHandle(HANDLE handle);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
void Sleep(DWORD milliseconds);
ULONGLONG GetTickCount64();
DWORD GetTickCount();
