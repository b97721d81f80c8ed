// Registry transactions: what a commit keeps, what a rollback or a closed handle drops, and who may
// use one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/testing.h"

namespace {

LSTATUS ReadDword(const wchar_t* path, DWORD& v) {
    DWORD size = sizeof(v);
    return RegGetValueW(HKEY_LOCAL_MACHINE, path, L"V", RRF_RT_REG_DWORD, nullptr, &v, &size);
}

// Creates SYSTEM\Tx\New with V = 7 in `tx`.
LSTATUS WriteIn(HANDLE tx) {
    HKEY h = nullptr;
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
    LSTATUS elsewhere = ERROR_SUCCESS;
    BOOL committedElsewhere = TRUE;
    DWORD error = 0;
    std::thread other([&] {
        elsewhere = WriteIn(tx);
        committedElsewhere = CommitTransaction(tx);
        error = GetLastError();
    });
    other.join();
    EXPECT_EQ(elsewhere, ERROR_INVALID_HANDLE);
    EXPECT_FALSE(committedElsewhere);
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CommitTransaction(tx));
    EXPECT_EQ(WriteIn(tx), static_cast<LSTATUS>(ERROR_TRANSACTION_NOT_ACTIVE));
    EXPECT_FALSE(CommitTransaction(tx));
    EXPECT_EQ(GetLastError(), ERROR_TRANSACTION_NOT_ACTIVE);
    EXPECT_TRUE(CloseHandle(tx));
    EXPECT_EQ(WriteIn(tx), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WriteIn(INVALID_HANDLE_VALUE), ERROR_INVALID_HANDLE);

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

}  // namespace
