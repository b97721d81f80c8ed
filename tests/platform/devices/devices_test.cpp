/*
 * Tests device interfaces from two sides: what SetupDi lists as present, and which events reach a
 * service that registered for a class. The first test adds and removes interfaces and reads them
 * back through a short-lived device set. The others share a fixture that installs and starts a
 * test service; its status handle is the target of the registrations, and the controls it receives
 * are collected in a shared state. Delivery happens on another thread, so a test waits for the
 * expected number of controls before it looks at them.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/scm.h"
#include "platform/testing.h"
#include "scm/test_service.h"

namespace {

constexpr GUID kClassA = {0xB5799E8B, 0x579D, 0x44A4, {0x9B, 0x3B, 0x79, 0xCC, 0x9F, 0xEB, 0x44, 0xD0}};
constexpr GUID kClassB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Whether SetupDi finds a present interface of the class, the way a presence test asks.
DWORD EnumFirst(const GUID& cls, DWORD cbSize = sizeof(SP_DEVINFO_DATA)) {
    // With DIGCF_DEVICEINTERFACE the GUID names an interface class. Failure is
    // INVALID_HANDLE_VALUE and not null, so a null check would miss it.
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return GetLastError();
    SP_DEVINFO_DATA data{};
    data.cbSize = cbSize;
    // The error is read before the set is destroyed, because that call could change it. A result
    // of 0 means that an interface was found.
    DWORD result = SetupDiEnumDeviceInfo(set, 0, &data) ? 0 : GetLastError();
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return result;
}

TEST(SetupDi, PresenceFollowsTheInterfaces) {
    platform::testing::FreshMachine();
    EXPECT_EQ(EnumFirst(kClassA), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(platform::devices::AddDeviceInterface(kClassA, L"\\\\?\\xlbus#0"));
    EXPECT_FALSE(platform::devices::AddDeviceInterface(kClassA, L"\\\\?\\xlbus#0"));  // already there
    EXPECT_EQ(EnumFirst(kClassA), 0u);
    // The size of the 32-bit layout is accepted as well as the native one; any other, such as 12,
    // is refused before an item is returned.
    EXPECT_EQ(EnumFirst(kClassA, kSpDevinfoDataSize32), 0u);
    EXPECT_EQ(EnumFirst(kClassA, 12), ERROR_INVALID_USER_BUFFER);
    EXPECT_EQ(EnumFirst(kClassB), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(platform::devices::PresentInterfaces(kClassA), std::vector<std::wstring>{L"\\\\?\\xlbus#0"});
    EXPECT_TRUE(platform::devices::RemoveDeviceInterface(kClassA, L"\\\\?\\xlbus#0"));
    EXPECT_FALSE(platform::devices::RemoveDeviceInterface(kClassA, L"\\\\?\\xlbus#0"));
    EXPECT_EQ(EnumFirst(kClassA), ERROR_NO_MORE_ITEMS);

    // A set is a snapshot: later arrivals do not show in it.
    HDEVINFO set = SetupDiGetClassDevsW(&kClassA, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    platform::devices::AddDeviceInterface(kClassA, L"late");
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    // The interface was added after the set was made, so index 0 is already past the end.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A destroyed set is refused here too, with an invalid handle and not as an empty list.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Without the interface flag this GUID is not accepted, and the call fails instead of
    // returning an empty set.
    EXPECT_EQ(SetupDiGetClassDevsW(&kClassA, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    platform::CurrentMachine().faults().Inject("SetupDiEnumDeviceInfo", ERROR_GEN_FAILURE);
    // The interface added above is still present, so only the injected fault can make this query
    // fail.
    EXPECT_EQ(EnumFirst(kClassA), ERROR_GEN_FAILURE);
}

// Runs the test service around each test. The service has to be running before anything registers,
// because the registrations use its status handle.
class DeviceNotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::testing::FreshMachine(std::nullopt, 0.01);
        // The state is shared between tests and filled by the service, so it is cleared before the
        // service starts.
        scmtest::State().Reset();
        service_ = scmtest::InstallTestService(&manager_);
        ASSERT_NE(service_, nullptr);
        ASSERT_TRUE(StartServiceW(service_, 0, nullptr));
        // The status handle is read from the shared state only after the service reports that it
        // runs. The limit is in machine time: 60000 ms is about 600 ms at this scale.
        ASSERT_TRUE(platform::scm::WaitForServiceState(scmtest::kName, SERVICE_RUNNING, 60000));
        status_ = scmtest::State().statusHandle;
    }
    void TearDown() override {
        // The service is stopped while its handle is still open; the handles are closed
        // afterwards, the manager's last.
        EXPECT_TRUE(scmtest::StopTestService(service_));
        CloseServiceHandle(service_);
        CloseServiceHandle(manager_);
    }

    // Builds a filter for one interface class and registers the service's status handle for it. A
    // null result leaves the reason in the last error.
    HDEVNOTIFY Register(const GUID& cls, DWORD flags = DEVICE_NOTIFY_SERVICE_HANDLE) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = cls;
        return RegisterDeviceNotificationW(status_, &filter, flags);
    }

    // The device events the service has received so far, after waiting for `count` controls.
    std::vector<scmtest::ReceivedControl> Events(size_t count) {
        // Returns everything received so far, which can be more than the count waited for, so
        // callers check the size as well.
        EXPECT_TRUE(scmtest::State().WaitForControls(count));
        return scmtest::State().Controls();
    }

    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
    // Borrowed from the service through the shared state, so TearDown does not close it.
    SERVICE_STATUS_HANDLE status_ = nullptr;
};

TEST_F(DeviceNotificationTest, ArrivalAndRemovalReachTheHandlerAsDeviceEvents) {
    HDEVNOTIFY n = Register(kClassA);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(platform::devices::NotificationCount(), 1u);
    platform::devices::AddDeviceInterface(kClassB, L"other");  // another class: not for us
    platform::devices::AddDeviceInterface(kClassA, L"\\\\?\\xlbus#7");
    platform::devices::RemoveDeviceInterface(kClassA, L"\\\\?\\xlbus#7");
    auto events = Events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].control, SERVICE_CONTROL_DEVICEEVENT);
    EXPECT_EQ(events[0].eventType, DBT_DEVICEARRIVAL);
    EXPECT_EQ(events[1].eventType, DBT_DEVICEREMOVECOMPLETE);
    // The handler has to run on the thread recorded as the service's process thread, not on the
    // one that added the interface.
    EXPECT_EQ(events[0].thread, scmtest::State().processThread);

    // The event data: the broadcast header, the class and the interface's name.
    const auto& data = events[0].data;
    ASSERT_GE(data.size(), sizeof(DEV_BROADCAST_DEVICEINTERFACE_W));
    DEV_BROADCAST_DEVICEINTERFACE_W header;
    // Copied into a local structure because the event data is a plain run of bytes. The structure
    // has room for only the start of the name, so the whole name is read from the bytes below, up
    // to its terminating null.
    std::memcpy(&header, data.data(), sizeof(header));
    EXPECT_EQ(header.dbcc_devicetype, DBT_DEVTYP_DEVICEINTERFACE);
    // The size in the header covers the whole message including the name, not just the fixed
    // structure.
    EXPECT_EQ(header.dbcc_size, data.size());
    EXPECT_TRUE(header.dbcc_classguid == kClassA);
    std::wstring name(
        reinterpret_cast<const wchar_t*>(data.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)));
    EXPECT_EQ(name, L"\\\\?\\xlbus#7");

    ASSERT_TRUE(UnregisterDeviceNotification(n));
    // A registration can be removed only once; the second attempt finds an unknown handle.
    EXPECT_FALSE(UnregisterDeviceNotification(n));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(platform::devices::NotificationCount(), 0u);
    platform::devices::AddDeviceInterface(kClassA, L"\\\\?\\xlbus#8");
    // Interrogate is queued behind anything posted before it.
    EXPECT_EQ(platform::scm::SendControl(scmtest::kName, SERVICE_CONTROL_INTERROGATE), NO_ERROR);
    auto after = scmtest::State().Controls();
    // Two device events and the interrogate. An event for the interface just added would have been
    // queued before the interrogate and made it four.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].control, SERVICE_CONTROL_INTERROGATE);
}

TEST_F(DeviceNotificationTest, RegistrationErrors) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // The handle is valid for a service, but this flag says it is a window, so the flag decides
    // how it is checked.
    EXPECT_EQ(RegisterDeviceNotificationW(status_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(
        RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(0x1234), &filter, DEVICE_NOTIFY_SERVICE_HANDLE),
        nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Too small for the filter structure, while the handle and the flag are right, so only the
    // size can be the cause.
    filter.dbcc_size = 12;
    EXPECT_EQ(RegisterDeviceNotificationW(status_, &filter, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    platform::CurrentMachine().faults().Inject("RegisterDeviceNotificationW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Register(kClassA), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    // None of the failed attempts may leave a registration behind.
    EXPECT_EQ(platform::devices::NotificationCount(), 0u);
}

}  // namespace
