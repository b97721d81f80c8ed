/*
 * Implements event objects, the table of open handles, and the waiting, sleeping and tick
 * functions. A handle is looked up in the table and turned into a shared pointer, so an object
 * stays alive while a call uses it even if another thread closes the handle. Waiters block on the
 * object's own condition variable and claim it through TryAcquire. Timeouts and sleeps go through
 * the machine's clock and follow its duration scale.
 */
#include "platform/sync.h"

#include <chrono>
#include <memory>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/machine.h"

namespace platform {
namespace {

class Event final : public KernelObject {
public:
    Event(bool manual, bool state) : manual_(manual), signalled_(state) {}
    // Must be called with the object's mutex held, as the wait predicates do. An automatic event
    // is consumed by the waiter that sees it set, so testing and clearing have to be one step.
    bool TryAcquire() override {
        if (!signalled_) return false;
        if (!manual_) signalled_ = false;
        return true;
    }
    void Set() {
        {
            std::lock_guard<std::mutex> lock(mutex());
            signalled_ = true;
        }
        // Wakes all waiters for both kinds of event; with an automatic one the first to get the
        // mutex clears the state and the rest go back to waiting.
        cv().notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex());
        signalled_ = false;
    }

private:
    bool manual_;
    bool signalled_;
};

// Open handles; a handle value is the object's address, checked against this table.
struct HandleTable {
    std::mutex mutex;
    std::unordered_map<KernelObject*, std::shared_ptr<KernelObject>> objects;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable;  // outlives every static destructor
    return *table;
}

}  // namespace

// Takes ownership: the table's shared pointer deletes the object once the handle is closed and the
// last user lets go.
HANDLE RegisterHandle(KernelObject* object) {
    auto& t = Handles();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.objects.emplace(object, std::shared_ptr<KernelObject>(object));
    return object;
}

std::shared_ptr<KernelObject> KernelObject::FromHandle(HANDLE h) {
    auto& t = Handles();
    std::lock_guard<std::mutex> lock(t.mutex);
    // The value is only compared as a key, so a stale or made-up handle is never dereferenced.
    auto it = t.objects.find(static_cast<KernelObject*>(h));
    return it == t.objects.end() ? nullptr : it->second;
}

HANDLE KernelObject::ToHandle() {
    return this;
}

}  // namespace platform

using platform::KernelObject;

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, LPCWSTR) {
    if (auto err = platform::InjectedFault("CreateEventW")) {
        SetLastError(static_cast<DWORD>(*err));
        return nullptr;
    }
    return platform::RegisterHandle(new platform::Event(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event) {
    // The cast also yields null for an open handle to some other kind of object, which is reported
    // as an invalid handle.
    auto e = std::dynamic_pointer_cast<platform::Event>(KernelObject::FromHandle(event));
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto e = std::dynamic_pointer_cast<platform::Event>(KernelObject::FromHandle(event));
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Reset();
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    auto& t = platform::Handles();
    std::shared_ptr<KernelObject> doomed;  // destroyed outside the lock, after any waiter
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.objects.find(static_cast<KernelObject*>(handle));
        if (it == t.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        doomed = std::move(it->second);
        t.objects.erase(it);
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // Declared before the lock so that it is destroyed after it; the mutex being unlocked belongs
    // to this object.
    std::shared_ptr<KernelObject> keep = KernelObject::FromHandle(handle);
    KernelObject* o = keep.get();
    if (o == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(o->mutex());
    // Handled apart because INFINITE is a marker, not a duration to be scaled.
    if (milliseconds == INFINITE) {
        o->cv().wait(lock, [o] { return o->TryAcquire(); });
        return WAIT_OBJECT_0;
    }
    // At scale 0.1 a timeout of 1000 ms lasts about 100 ms. A timeout of 0 tests the state and
    // returns without blocking.
    auto real = platform::CurrentMachine().clock().RealDuration(std::chrono::milliseconds(milliseconds));
    bool got = o->cv().wait_for(lock, real, [o] { return o->TryAcquire(); });
    return got ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void Sleep(DWORD milliseconds) {
    platform::CurrentMachine().clock().Sleep(milliseconds);
}

ULONGLONG GetTickCount64() {
    return platform::CurrentMachine().clock().TickCount64();
}
DWORD GetTickCount() {
    // Keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(GetTickCount64());
}
