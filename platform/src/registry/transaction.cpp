// Kernel transactions over the machine's state database: one database transaction, held by the
// thread that created it, which the registry calls of that thread join as savepoints.
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "registry_detail.h"
#include "state_db.h"

namespace platform {
namespace {

class RegistryTransaction;
// The calling thread's outermost active transaction.
thread_local RegistryTransaction* t_open = nullptr;

// Active while `tx_` holds a value; End empties it for good, while the object lives on until its
// handles are closed. An active one keeps the database's lock on its thread, so other threads'
// transactions on that database wait.
class RegistryTransaction final : public KernelObject {
public:
    // The database transaction is built in place because it can be neither copied nor moved. It is
    // a write transaction by default, so creating the object can wait for the write lock and
    // throw.
    explicit RegistryTransaction(StateDatabase& db)
        : owner_(std::this_thread::get_id()), db_(db), tx_(std::in_place, db) {
        // A second transaction on the thread is a savepoint in the first and leaves `t_open`
        // alone.
        if (t_open == nullptr) t_open = this;
    }
    ~RegistryTransaction() override {
        // Closing the last handle of an active transaction rolls it back. Only its own thread can
        // (it holds the database's lock): anywhere else is a fault of the caller.
        if (tx_ && std::this_thread::get_id() != owner_) std::terminate();
        // Cleared so that later registry calls on the thread do not reach a dead object. The
        // destruction of `tx_` that follows does the rollback.
        if (t_open == this) t_open = nullptr;
    }
    bool TryAcquire() override { return !tx_; }  // signalled once it has ended

    // ERROR_SUCCESS, or why the transaction cannot be used here.
    DWORD Usable() const {
        // The thread is checked first, so `tx_` is read by its owner alone; another thread gets
        // ERROR_INVALID_HANDLE even after the end.
        if (std::this_thread::get_id() != owner_) return ERROR_INVALID_HANDLE;
        return tx_ ? ERROR_SUCCESS : ERROR_TRANSACTION_NOT_ACTIVE;
    }
    // Once past Usable, the transaction is over whatever the result: a failed commit is rolled
    // back and cannot be tried again.
    DWORD End(bool commit) {
        DWORD usable = Usable();
        if (usable != ERROR_SUCCESS) return usable;
        DWORD result = ERROR_SUCCESS;
        if (commit) {
            try {
                // Written before the commit, so the times and the changes they belong to take
                // effect together or not at all.
                WriteKeyTimes();
                tx_->Commit();
            } catch (const StateDbError&) {
                result = ERROR_REGISTRY_IO_FAILED;
            }
        }
        keyTimes_.clear();
        // After a successful commit this just releases the lock; otherwise it rolls back first.
        // The lock is a recursive mutex, which its own thread must release.
        tx_.reset();
        if (t_open == this) t_open = nullptr;
        return result;
    }

    StateDatabase& Database() const { return db_; }
    // The latest write time of each key changed within the transaction.
    void DeferKeyTime(std::int64_t key, std::int64_t time) {
        // Saving key 7 at time 100 and again at 120 leaves the one entry (7, 120).
        for (auto& [k, t] : keyTimes_)
            if (k == key) {
                t = time;
                return;
            }
        keyTimes_.emplace_back(key, time);
    }
    void WriteKeyTimes() {
        for (const auto& [key, time] : keyTimes_) detail::WriteKeyTime(db_, key, time);
        // Reached only if every write succeeded; a throw keeps the whole list.
        keyTimes_.clear();
    }

private:
    const std::thread::id owner_;
    StateDatabase& db_;
    std::optional<StateDatabase::Transaction> tx_;
    std::vector<std::pair<std::int64_t, std::int64_t>> keyTimes_;
};

std::shared_ptr<RegistryTransaction> Find(HANDLE transaction) {
    // Gives null for these two values and for a handle to another kind of object. The shared
    // pointer keeps the transaction alive during the call.
    if (transaction == nullptr || transaction == INVALID_HANDLE_VALUE) return nullptr;
    return std::dynamic_pointer_cast<RegistryTransaction>(KernelObject::FromHandle(transaction));
}

BOOL Ended(DWORD status) {
    if (status == ERROR_SUCCESS) return TRUE;
    SetLastError(status);
    return FALSE;
}

}  // namespace

namespace detail {
bool DefersKeyTimes(StateDatabase& db) {
    // Compared by address, so a write to another machine's database on this thread is not
    // deferred.
    return t_open != nullptr && &t_open->Database() == &db;
}

bool DeferKeyTime(StateDatabase& db, std::int64_t key, std::int64_t time) {
    if (!DefersKeyTimes(db)) return false;
    t_open->DeferKeyTime(key, time);
    return true;
}

void WriteDeferredKeyTimes(StateDatabase& db) {
    // This empties the list but not the transaction: later changes are collected anew, and a
    // rollback still undoes the times written here.
    if (DefersKeyTimes(db)) t_open->WriteKeyTimes();
}
}  // namespace detail
}  // namespace platform

HANDLE CreateTransaction(SECURITY_ATTRIBUTES*, LPGUID, DWORD, DWORD, DWORD, DWORD, LPWSTR) {
    if (auto err = platform::InjectedFault("CreateTransaction")) {
        SetLastError(static_cast<DWORD>(*err));
        return INVALID_HANDLE_VALUE;
    }
    try {
        // Must come first: tables made inside the transaction would vanish with its rollback.
        platform::detail::PrepareRegistry();
        return platform::RegisterHandle(new platform::RegistryTransaction(platform::StateDb()));
    } catch (const platform::StateDbError&) {
        SetLastError(ERROR_REGISTRY_IO_FAILED);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return INVALID_HANDLE_VALUE;
}

BOOL CommitTransaction(HANDLE transaction) {
    auto tx = platform::Find(transaction);
    if (!tx) return platform::Ended(ERROR_INVALID_HANDLE);
    if (auto err = platform::InjectedFault("CommitTransaction")) {
        // An injected failure still ends the transaction, by rollback, as a real failed commit
        // does. The injected code is reported in place of End's result.
        tx->End(false);
        return platform::Ended(static_cast<DWORD>(*err));
    }
    return platform::Ended(tx->End(true));
}

BOOL RollbackTransaction(HANDLE transaction) {
    auto tx = platform::Find(transaction);
    if (!tx) return platform::Ended(ERROR_INVALID_HANDLE);
    return platform::Ended(tx->End(false));
}

LSTATUS RegOpenKeyTransactedW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result,
                              HANDLE transaction, PVOID) {
    // The handle is only checked, not passed on: the plain call below joins the transaction
    // because this thread already holds it on the connection. Errors are returned, without
    // SetLastError.
    auto tx = platform::Find(transaction);
    if (!tx) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    if (DWORD usable = tx->Usable(); usable != ERROR_SUCCESS) return static_cast<LSTATUS>(usable);
    return RegOpenKeyExW(key, subKey, options, desired, result);
}

LSTATUS RegCreateKeyTransactedW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                                REGSAM desired, const SECURITY_ATTRIBUTES* attributes, PHKEY result,
                                LPDWORD disposition, HANDLE transaction, PVOID) {
    auto tx = platform::Find(transaction);
    if (!tx) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    // Checked before the create, which would otherwise run outside a transaction that has ended
    // and could not be rolled back with it.
    if (DWORD usable = tx->Usable(); usable != ERROR_SUCCESS) return static_cast<LSTATUS>(usable);
    return RegCreateKeyExW(key, subKey, reserved, keyClass, options, desired, attributes, result,
                           disposition);
}
