// Registry transactions: what a commit keeps, what a rollback or a closed handle drops, and who may
// use one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/testing.h"

namespace {

// Returns the status rather than the value, so that a test can tell a key dropped by a rollback
// from one that is there.
LSTATUS ReadDword(const wchar_t* path, DWORD& v) {
    DWORD size = sizeof(v);
    return RegGetValueW(HKEY_LOCAL_MACHINE, path, L"V", RRF_RT_REG_DWORD, nullptr, &v, &size);
}

// Creates SYSTEM\Tx\New with V = 7 in `tx`.
LSTATUS WriteIn(HANDLE tx) {
    HKEY h = nullptr;
    // The kernel root skips access checks, so a failure here comes from the transaction or the
    // path. The tests compare the returned code directly, for instance for an ended transaction.
    LSTATUS rc = RegCreateKeyTransactedW(platform::KernelRegistryRoot(), L"SYSTEM\\Tx\\New", 0, nullptr, 0,
                                         KEY_ALL_ACCESS, nullptr, &h, nullptr, tx, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD v = 7;
    rc = RegSetValueExW(h, L"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
    RegCloseKey(h);
    return rc;
}

TEST(RegistryTransaction, CommitKeepsRollbackAndCloseDrop) {
    const struct {
        const char* name;
        // What is done to the transaction before its handle is closed. The last case does nothing,
        // so the CloseHandle below is what drops the write.
        std::function<void(HANDLE)> end;
        bool kept;
    } cases[] = {
        {"commit", [](HANDLE tx) { EXPECT_TRUE(CommitTransaction(tx)); }, true},
        {"rollback", [](HANDLE tx) { EXPECT_TRUE(RollbackTransaction(tx)); }, false},
        {"handle closed", [](HANDLE) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::FreshMachine();
        HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
        ASSERT_NE(tx, INVALID_HANDLE_VALUE);
        ASSERT_EQ(WriteIn(tx), ERROR_SUCCESS);
        DWORD v = 0;
        // The read names no transaction and still finds the uncommitted key, because it runs on
        // the thread that owns the transaction.
        EXPECT_EQ(ReadDword(L"SYSTEM\\Tx\\New", v), ERROR_SUCCESS);  // its own thread sees it
        c.end(tx);
        EXPECT_TRUE(CloseHandle(tx));
        EXPECT_EQ(ReadDword(L"SYSTEM\\Tx\\New", v), c.kept ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    }
}

TEST(RegistryTransaction, EndedOrForeignTransactionsAreRefused) {
    platform::testing::FreshMachine();
    HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    ASSERT_NE(tx, INVALID_HANDLE_VALUE);
    // The starting values are the opposite of what is expected, so a thread that failed to set
    // them would fail the test.
    LSTATUS elsewhere = ERROR_SUCCESS;
    BOOL committedElsewhere = TRUE;
    DWORD error = 0;
    std::thread other([&] {
        elsewhere = WriteIn(tx);
        committedElsewhere = CommitTransaction(tx);
        // The last error is kept per thread, so it has to be fetched here; after the join the main
        // thread would see its own.
        error = GetLastError();
    });
    other.join();
    EXPECT_EQ(elsewhere, ERROR_INVALID_HANDLE);
    EXPECT_FALSE(committedElsewhere);
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);
    // The refused attempts from the other thread did not end the transaction, and its owner can
    // still commit it.
    EXPECT_TRUE(CommitTransaction(tx));
    EXPECT_EQ(WriteIn(tx), static_cast<LSTATUS>(ERROR_TRANSACTION_NOT_ACTIVE));
    EXPECT_FALSE(CommitTransaction(tx));
    EXPECT_EQ(GetLastError(), ERROR_TRANSACTION_NOT_ACTIVE);
    EXPECT_TRUE(CloseHandle(tx));
    // The same call now gives another error: an ended transaction with an open handle is not
    // active, whereas a closed handle is invalid.
    EXPECT_EQ(WriteIn(tx), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WriteIn(INVALID_HANDLE_VALUE), ERROR_INVALID_HANDLE);

    // Without a count the fault hits one call: the next CreateTransaction fails and the one after
    // it works again.
    platform::CurrentMachine().faults().Inject("CreateTransaction", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    // A refused commit rolls back.
    tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    ASSERT_EQ(WriteIn(tx), ERROR_SUCCESS);
    platform::CurrentMachine().faults().Inject("CommitTransaction", ERROR_REGISTRY_IO_FAILED);
    EXPECT_FALSE(CommitTransaction(tx));
    EXPECT_TRUE(CloseHandle(tx));
    DWORD v = 0;
    EXPECT_EQ(ReadDword(L"SYSTEM\\Tx\\New", v), ERROR_FILE_NOT_FOUND);
}

// Joins the two halves into one number of 100 ns ticks: a high part of 1 and a low part of 5 give
// 4294967301. The cast must come before the shift, as a 32-bit value can't be shifted by 32.
std::uint64_t Ticks(const FILETIME& t) {
    return static_cast<std::uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

// The last-write time of SYSTEM\Tx\Key, and the one its parent's enumeration gives.
std::pair<std::uint64_t, std::uint64_t> WriteTimes() {
    HKEY key = nullptr, parent = nullptr;
    FILETIME own{}, listed{};
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Tx\\Key", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &own),
              ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Tx", 0, KEY_READ, &parent), ERROR_SUCCESS);
    wchar_t name[16];
    DWORD chars = 16;
    // Index 0 is the right entry because Key is the sole subkey of SYSTEM\Tx in this test. Another
    // subkey sorting before it would make the two times belong to different keys.
    EXPECT_EQ(RegEnumKeyExW(parent, 0, name, &chars, nullptr, nullptr, nullptr, &listed), ERROR_SUCCESS);
    RegCloseKey(key);
    RegCloseKey(parent);
    return {Ticks(own), Ticks(listed)};
}

// Values set in a transaction advance their key's write time, seen inside it and kept by its commit.
TEST(RegistryTransaction, ValuesAdvanceTheKeysWriteTime) {
    // The first case doesn't read inside the transaction, so the new time must reach the commit
    // without a read having asked for it.
    const struct {
        const char* name;
        bool readInside, commit;
    } cases[] = {{"commit", false, true}, {"read, commit", true, true}, {"read, rollback", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::FreshMachine();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Tx\\Key", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const auto before = WriteTimes();
        EXPECT_EQ(before.first, before.second);
        platform::CurrentMachine().clock().ShiftWallTime(std::chrono::hours(1));
        // 3600 seconds of 10,000,000 ticks each make 36,000,000,000. The clock keeps running after
        // the shift, hence the comparisons with at least rather than equal.
        const std::uint64_t later = before.first + 36'000'000'000ull;  // an hour of 100 ns ticks

        HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
        ASSERT_NE(tx, INVALID_HANDLE_VALUE);
        // `key` was opened before the transaction and without it, yet these writes belong to it,
        // since the rollback case below takes them back from the write time.
        for (DWORD v : {1u, 2u, 3u})
            ASSERT_EQ(RegSetValueExW(key, (L"V" + std::to_wstring(v)).c_str(), 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&v), sizeof(v)),
                      ERROR_SUCCESS);
        if (c.readInside) {
            const auto inside = WriteTimes();
            EXPECT_GE(inside.first, later);
            EXPECT_EQ(inside.second, inside.first);
        }
        EXPECT_TRUE(c.commit ? CommitTransaction(tx) : RollbackTransaction(tx));
        EXPECT_TRUE(CloseHandle(tx));
        const auto after = WriteTimes();
        if (c.commit) {
            EXPECT_GE(after.first, later);
            EXPECT_EQ(after.second, after.first);
        } else {
            // A rollback restores both times to the tick, even though they had been read with
            // their new values inside the transaction.
            EXPECT_EQ(after, before);
        }
        RegCloseKey(key);
    }
}

}  // namespace
