/*
 * Exercises the registry calls against a machine that lives in memory: round trips, listing order,
 * error codes, handle counts, injected faults, access checks and threads. The fixture puts a fresh
 * machine in place before a test body runs, so tests share no keys and may reuse paths. Small
 * helpers wrap the long API calls and return the status unchanged, which lets a test assert
 * success or a particular error. Keys are mostly held in a scope guard, and the tests that count
 * open handles rely on it. The thread test stands outside the fixture and resets the machine
 * itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/testing.h"

namespace {

// An open key, closed at scope end.
struct Key {
    HKEY h = nullptr;
    // Copying a Key would close the same handle twice, so pass it by reference. A test that closes
    // the handle itself must set `h` back to null.
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

// Writes straight into out.h without closing what was there, so hand it a Key that holds no handle
// yet.
LSTATUS Create(HKEY base, const wchar_t* path, Key& out, const SECURITY_ATTRIBUTES* sa = nullptr,
               DWORD* disposition = nullptr) {
    return RegCreateKeyExW(base, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, sa, &out.h,
                           disposition);
}

LSTATUS SetDword(HKEY k, const wchar_t* name, DWORD v) {
    return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
}

// Stores the characters without a terminator: "abc" takes 3 * sizeof(wchar_t) bytes. The tests use
// this to see which read calls add one.
LSTATUS SetText(HKEY k, const wchar_t* name, const std::wstring& text) {
    return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                          static_cast<DWORD>(text.size() * sizeof(wchar_t)));
}

// Asks for index 0, 1, 2 and so on until the registry reports the end. The key must not gain or
// lose subkeys meanwhile, or the indexes would shift.
std::vector<std::wstring> SubKeys(HKEY k) {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // In: the room in characters, terminator included. Out: the length without it. It has to
        // be set again for each index, since the call overwrites it.
        DWORD chars = 256;
        LSTATUS rc = RegEnumKeyExW(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        // EXPECT_EQ records the failure but goes on, so without this break a lasting error would
        // loop forever.
        if (rc != ERROR_SUCCESS) break;
        names.emplace_back(name, chars);
    }
    return names;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { platform::testing::FreshMachine(); }
};

TEST_F(RegistryTest, CreateOpenAndValuesRoundTrip) {
    Key k;
    DWORD disposition = 0;
    ASSERT_EQ(
        Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Test", k, nullptr, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ASSERT_EQ(SetDword(k.h, L"Level", 7), ERROR_SUCCESS);
    ASSERT_EQ(SetText(k.h, L"Name", L"abc"), ERROR_SUCCESS);

    Key again;
    // The same path in another case must find the existing key, which the disposition shows:
    // opened, not created.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"system\\currentcontrolset\\SERVICES\\test", again, nullptr,
                     &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    Key opened;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CURRENTCONTROLSET\\services\\TEST", 0, KEY_READ,
                            &opened.h),
              ERROR_SUCCESS);
    DWORD v = 0, size = sizeof(v), type = 0;
    ASSERT_EQ(RegGetValueW(opened.h, nullptr, L"level", RRF_RT_REG_DWORD, &type, &v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(type, REG_DWORD);

    // A text of three characters is stored without a terminator and read back with one.
    size = 0;
    // With no data buffer the call reports just the stored size, here three characters.
    ASSERT_EQ(RegQueryValueExW(opened.h, L"Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3 * sizeof(wchar_t));
    wchar_t text[8] = {};
    size = sizeof(text);
    // RegGetValueW makes sure that text ends with a terminator, so the same value now counts four
    // characters where RegQueryValueExW gave three.
    ASSERT_EQ(RegGetValueW(opened.h, nullptr, L"Name", RRF_RT_REG_SZ, &type, text, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4 * sizeof(wchar_t));
    EXPECT_EQ(std::wstring(text), L"abc");

    // RegGetValueW through a subkey path of a parent handle.
    Key services;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &services.h),
        ERROR_SUCCESS);
    // The previous call left the size of the text in `size`, so it must again be set to the
    // capacity of `v`.
    size = sizeof(v);
    ASSERT_EQ(RegGetValueW(services.h, L"Test", L"Level", RRF_RT_DWORD, nullptr, &v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
}

TEST_F(RegistryTest, NamesKeepTheirCaseAndListInFixedOrder) {
    Key base;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Order", base), ERROR_SUCCESS);
    for (const wchar_t* n :
         {L"beta", L"Alpha", L"gamma", L"Kelvo_WMI::VylSettings_impl", L"..", L"with.dot"}) {
        Key k;
        ASSERT_EQ(Create(base.h, n, k), ERROR_SUCCESS) << n;
    }
    Key dup;
    // ALPHA opens the key made as Alpha. The list below therefore still has six names, and Alpha
    // keeps the spelling it was created with.
    ASSERT_EQ(Create(base.h, L"ALPHA", dup), ERROR_SUCCESS);
    // The order ignores case: by plain character codes "Kelvo_WMI..." would come before "beta" and
    // "gamma", as capitals sort before small letters.
    EXPECT_EQ(SubKeys(base.h), (std::vector<std::wstring>{L"..", L"Alpha", L"beta", L"gamma",
                                                          L"Kelvo_WMI::VylSettings_impl", L"with.dot"}));
    // ".." is a name like any other, not the parent.
    Key dots;
    ASSERT_EQ(RegOpenKeyExW(base.h, L"..", 0, KEY_READ, &dots.h), ERROR_SUCCESS);
    EXPECT_TRUE(SubKeys(dots.h).empty());

    ASSERT_EQ(SetDword(base.h, L"Zed", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(base.h, L"apple", 2), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(base.h, L"APPLE", 3), ERROR_SUCCESS);  // same value, name case taken from the write
    std::vector<std::wstring> values;
    for (DWORD i = 0;; ++i) {
        wchar_t name[64];
        // `chars` and `size` are capacities going in and lengths coming out, so they are declared
        // inside the loop and start afresh for each value.
        DWORD chars = 64, type = 0, data = 0, size = sizeof(data);
        LSTATUS rc =
            RegEnumValueW(base.h, i, name, &chars, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        values.push_back(std::wstring(name, chars) + L"=" + std::to_wstring(data));
    }
    // Three writes leave two values: APPLE replaced both the data and the spelling of apple, and
    // sorts before Zed although it was written later.
    EXPECT_EQ(values, (std::vector<std::wstring>{L"APPLE=3", L"Zed=1"}));
}

TEST_F(RegistryTest, ErrorCodes) {
    Key base;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Errors\\Child", base), ERROR_SUCCESS);
    Key parent;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Errors", 0, KEY_ALL_ACCESS, &parent.h),
              ERROR_SUCCESS);
    HKEY none = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", 0, KEY_READ, &none),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    // The literal holds two backslashes in a row, so the path has an empty part between them and
    // is malformed rather than missing.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\\\Errors", 0, KEY_READ, &none),
              ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(std::uintptr_t{0x4321}), L"x", 0, KEY_READ, &none),
              ERROR_INVALID_HANDLE);

    // Enumeration end, short buffers.
    wchar_t name[8];
    DWORD chars = 8;
    // SOFTWARE\Errors has one subkey, at index 0, so index 1 is already past the end.
    EXPECT_EQ(RegEnumKeyExW(parent.h, 1, name, &chars, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    chars = 5;  // "Child" needs 6 with the terminator
    EXPECT_EQ(RegEnumKeyExW(parent.h, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    ASSERT_EQ(SetText(parent.h, L"Text", L"0123456789"), ERROR_SUCCESS);
    wchar_t small[4];
    DWORD size = sizeof(small);
    EXPECT_EQ(RegGetValueW(parent.h, nullptr, L"Text", RRF_RT_REG_SZ, nullptr, small, &size),
              ERROR_MORE_DATA);
    // Even when the buffer is too short, the size needed comes back: ten characters and the
    // terminator. A caller can allocate that much and ask again.
    EXPECT_EQ(size, 11 * sizeof(wchar_t));
    EXPECT_EQ(RegQueryValueExW(parent.h, L"Nope", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

    // Type filters and sizes.
    DWORD d = 0;
    size = sizeof(d);
    // The stored type is REG_SZ, which the DWORD filter excludes, so the call fails on the type
    // before the size could matter.
    EXPECT_EQ(RegGetValueW(parent.h, nullptr, L"Text", RRF_RT_REG_DWORD, nullptr, &d, &size),
              ERROR_UNSUPPORTED_TYPE);
    const BYTE three[3] = {1, 2, 3};
    // Setting a value doesn't check its length against its type, so a REG_DWORD of three bytes is
    // stored. The typed read below refuses it because a DWORD has four.
    ASSERT_EQ(RegSetValueExW(parent.h, L"Short", 0, REG_DWORD, three, 3), ERROR_SUCCESS);
    size = sizeof(d);
    EXPECT_EQ(RegGetValueW(parent.h, nullptr, L"Short", RRF_RT_REG_DWORD, nullptr, &d, &size),
              ERROR_DATATYPE_MISMATCH);

    // A key with subkeys is not deleted; a deleted key's open handle reports so.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Errors"), ERROR_KEY_HAS_CHILDREN);
    // `base` still holds Child open here. The deletion goes through all the same, and the write
    // through `base` further down fails with the deleted key error.
    EXPECT_EQ(RegDeleteKeyW(parent.h, L"Child"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(parent.h, L"Child"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SetDword(base.h, L"x", 1), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValueW(parent.h, L"Text"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(parent.h, L"Text"), ERROR_FILE_NOT_FOUND);

    // Rights of the handle.
    Key readOnly;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Errors", 0, KEY_READ, &readOnly.h),
              ERROR_SUCCESS);
    // KEY_READ doesn't include the right to set values. The key itself would allow it, as the
    // writes through `parent` show, so the refusal comes from the handle.
    EXPECT_EQ(SetDword(readOnly.h, L"x", 1), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, QueryInfoAndHandleAccounting) {
    size_t before = platform::OpenRegistryHandleCount();
    {
        Key k;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Info", k), ERROR_SUCCESS);
        Key a, b;
        ASSERT_EQ(Create(k.h, L"a", a), ERROR_SUCCESS);
        ASSERT_EQ(Create(k.h, L"longer-name", b), ERROR_SUCCESS);
        ASSERT_EQ(SetText(k.h, L"v", L"12345"), ERROR_SUCCESS);
        // The three handles are k, a and b; setting a value opens none that stays behind.
        EXPECT_EQ(platform::OpenRegistryHandleCount(), before + 3);
        DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
        ASSERT_EQ(RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values,
                                   &maxName, &maxData, nullptr, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(subKeys, 2u);
        // Name lengths are in characters without a terminator: "longer-name" has 11 and "v" has 1.
        // The data length below is in bytes, hence the five characters times sizeof(wchar_t).
        EXPECT_EQ(maxSub, 11u);
        EXPECT_EQ(values, 1u);
        EXPECT_EQ(maxName, 1u);
        EXPECT_EQ(maxData, 5 * sizeof(wchar_t));
    }
    EXPECT_EQ(platform::OpenRegistryHandleCount(), before);
    // Closing a predefined root succeeds although the test never opened it.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryTest, FaultsByFunctionAndPath) {
    auto& m = platform::CurrentMachine();
    Key k;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\Faults", k), ERROR_SUCCESS);
    // One failure, for a path made of the key and the value name. The write to Other doesn't match
    // and leaves the fault in place; the first write to Level uses it up, and the second succeeds.
    m.faults().Inject("RegSetValueExW", ERROR_ACCESS_DENIED, 1, L"Faults\\Level");
    EXPECT_EQ(SetDword(k.h, L"Other", 1), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(k.h, L"Level", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetDword(k.h, L"Level", 1), ERROR_SUCCESS);
    m.faults().Inject("RegOpenKeyExW", ERROR_PATH_NOT_FOUND, 1, L"system\\faults");
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Faults", 0, KEY_READ, &h), ERROR_PATH_NOT_FOUND);
    m.faults().Inject("RegCloseKey", ERROR_INVALID_HANDLE, 1, L"SYSTEM\\Faults");
    // The injected failure leaves the handle open, which is why the same handle can be closed
    // properly on the next line.
    EXPECT_EQ(RegCloseKey(k.h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(k.h), ERROR_SUCCESS);
    // Without this the destructor of `k` would close a handle that is already closed.
    k.h = nullptr;
}

TEST_F(RegistryTest, KernelRootCreatesSystemKeysAndSkipsChecks) {
    // A key no token may touch, made through the kernel root.
    Key k;
    ASSERT_EQ(Create(platform::KernelRegistryRoot(), L"SYSTEM\\Locked", k), ERROR_SUCCESS);
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // A DACL that is present but has no entries grants nobody access. A null DACL would do the
    // opposite and let everyone in.
    ACL empty;
    ASSERT_TRUE(InitializeAcl(&empty, sizeof(empty), ACL_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, &empty, FALSE));
    ASSERT_EQ(RegSetKeySecurity(k.h, DACL_SECURITY_INFORMATION, &sd), ERROR_SUCCESS);

    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Locked", 0, KEY_READ, &h), ERROR_ACCESS_DENIED);
    Key viaKernel;
    ASSERT_EQ(RegOpenKeyExW(platform::KernelRegistryRoot(), L"SYSTEM\\Locked", 0, KEY_READ, &viaKernel.h),
              ERROR_SUCCESS);
    EXPECT_EQ(SetDword(viaKernel.h, L"x", 1), ERROR_SUCCESS);  // every right through the kernel root
}

}  // namespace

namespace {

// Threads of one process share the connection: writers and readers never see a torn value or
// lose a write.
TEST(RegistryThreads, WritersAndReadersAtOnce) {
    // Each thread writes to a key of its own and reads the value straight back, so it must see the
    // number it just wrote whatever the others do. The threads still meet in the shared parent key
    // and the shared connection.
    platform::testing::FreshMachine();
    constexpr int kThreads = 4, kWrites = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while threads start. `failures` may
        // be captured by reference, as it outlives the threads joined below.
        threads.emplace_back([t, &failures] {
            std::wstring path = L"SOFTWARE\\Threads\\" + std::to_wstring(t);
            for (int i = 0; i < kWrites; ++i) {
                Key k;
                if (Create(HKEY_LOCAL_MACHINE, path.c_str(), k) != ERROR_SUCCESS ||
                    SetDword(k.h, L"Count", static_cast<DWORD>(i)) != ERROR_SUCCESS)
                    ++failures;
                DWORD v = 0, size = sizeof(v);
                if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), L"Count", RRF_RT_REG_DWORD, nullptr, &v,
                                 &size) != ERROR_SUCCESS ||
                    v != static_cast<DWORD>(i))
                    ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    Key root;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Threads", 0, KEY_READ, &root.h), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(root.h).size(), static_cast<size_t>(kThreads));
    // The 4 * 50 keys opened by the threads were closed at the end of their loop passes, so `root`
    // is the one handle left.
    EXPECT_EQ(platform::OpenRegistryHandleCount(), 1u);
}

}  // namespace
