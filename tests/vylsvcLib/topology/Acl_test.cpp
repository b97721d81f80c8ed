// The ACL and the rejection list of the connection manager, against the machine's registry.
#include <gtest/gtest.h>

#include <stdexcept>

#include "keys/AclDevice.h"
#include "topology/ConnectionManagerFactory.h"
#include "topology/Controller.h"
#include "keys/CryptUtl.h"
#include "keys/DeviceKey.h"
#include "topology/EPDevice.h"
#include "core/SecureBuffer.h"
#include "core/ServiceConstants.h"
#include "common/trace_recorder.h"
#include "fakes/FakeDevices.h"
#include "fakes/MessageBuilders.h"
#include "fakes/TestConnectionManager.h"
#include "platform/registry.h"
#include "platform/testing.h"

namespace {

// Parent of the approved-device records, one subkey per device named by its identifier text. The
// tests write here as the driver would, then check what the manager loads or deletes.
const std::wstring kDevicesKey = std::wstring(kBusDriverParametersKey) + L"\\Devices";
// Holds remote computers' keys apart from the device records, so GetRemoteComputerKey is tested
// without any ACL entry.
const std::wstring kComputersKey = std::wstring(kBusDriverParametersKey) + L"\\Computers";

// The bus driver's side of the registry: records it writes, read back without access checks.
struct DriverRegistry {
    static void WriteKey(const std::wstring& path) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void SetText(const std::wstring& path, const wchar_t* name, const std::wstring& text) {
        Set(path, name, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
            static_cast<DWORD>(text.size() * sizeof(wchar_t)));
    }
    static void SetDword(const std::wstring& path, const wchar_t* name, DWORD value) {
        Set(path, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    static void SetBytes(const std::wstring& path, const wchar_t* name, const std::vector<BYTE>& bytes) {
        Set(path, name, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    static void Set(const std::wstring& path, const wchar_t* name, DWORD type, const BYTE* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, name, 0, type, data, size), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // An ACL record as the driver stores it; `withKey` false leaves the "Key" value out.
    static void WriteRecord(const std::wstring& name, DWORD level, const std::vector<BYTE>& key,
                            bool withKey = true) {
        const std::wstring path = kDevicesKey + L"\\" + name;
        SetText(path, L"VendorName", L"Kelvo");
        SetText(path, L"ModelName", L"Dock");
        SetText(path, L"ComputerName", L"");
        SetDword(path, L"ApprovedSecurityLevel", level);
        if (withKey) SetBytes(path, L"Key", key);
    }
    static bool Exists(const std::wstring& path) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }
};

// Builds an in-memory record only; the caller has to pass it to SetAclEntry. Without a key
// argument the record carries an empty DeviceKey.
std::shared_ptr<AclDevice> Record(const UniqueID& id, std::uint32_t level, DeviceKey key = {}) {
    return std::make_shared<AclDevice>(id, L"Kelvo", L"Dock", L"", level, std::move(key));
}

std::shared_ptr<Controller> MakeController(const std::wstring& id, unsigned level) {
    return std::make_shared<Controller>(id, std::make_shared<const ControllerDetails>(L"1.0", L"", level));
}

// Lets a test compare the exact error text. If nothing is thrown, the placeholder text makes the
// comparison fail visibly. Exceptions not derived from std::exception pass through.
std::string ThrownText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Gives each test a fresh machine and its own manager, installed in the factory so that code
// asking the factory reaches the same object as the test. Member initialisers run before the
// constructor body, so manager_ already exists when it is installed.
class AclTest : public ::testing::Test {
protected:
    AclTest() {
        platform::testing::FreshMachine();
        ConnectionManagerFactory::Reset();
        ConnectionManagerFactory::SetInstance(manager_);
    }
    // Runs even after a fatal assertion, so no test leaves its manager behind in the factory for
    // the next one.
    ~AclTest() override { ConnectionManagerFactory::Reset(); }

    // An endpoint device as the device-connected handler makes it.
    std::shared_ptr<IEPDevice> Endpoint(const UniqueID& id, unsigned level) {
        // Only the identifier is set. The message's default fields supply the "Kelvo" and "Dock"
        // names that the approval test expects.
        testmsg::DeviceConnected fields;
        fields.id = id;
        return manager_->CreateEPDevice(L"A", static_cast<int>(level), fields.Message(), false, false);
    }

    std::shared_ptr<TestConnectionManager> manager_ = std::make_shared<TestConnectionManager>();
    const UniqueID id_{0x11111111, 0x22222222, 0x33333333, 0x44444444};
};

TEST_F(AclTest, InAclDependsOnTheFirstControllersLevel) {
    EXPECT_FALSE(manager_->IsInACL(id_)) << "no record: false even without controllers";
    manager_->SetAclEntry(Record(id_, 1));
    EXPECT_EQ(ThrownText([&] { manager_->IsInACL(id_); }),
              "Failed checking if device is in the ACL: no controllers in the controllers map");

    struct Case {
        unsigned firstLevel, secondLevel, recordLevel;
        bool inAcl;
    } cases[] = {
        {1, 1, 1, true},  {1, 1, 2, true},  {2, 2, 2, true},
        {2, 2, 1, false}, {2, 1, 1, false},  // the first controller decides, whichever one the device is on
        {1, 2, 1, true},  {0, 0, 1, true},
    };
    for (const auto& c : cases) {
        manager_->TakeControllers();
        manager_->StoreController(MakeController(L"A", c.firstLevel));
        manager_->StoreController(MakeController(L"B", c.secondLevel));
        manager_->SetAclEntry(Record(id_, c.recordLevel, DeviceKey(std::vector<BYTE>{1, 2})));
        EXPECT_EQ(manager_->IsInACL(id_), c.inAcl) << c.firstLevel << c.recordLevel;
        EXPECT_EQ(manager_->IsDeviceInACL(std::make_shared<FakeEPDevice>(id_, 1)), c.inAcl);
        if (c.inAcl)
            EXPECT_EQ(manager_->GetDeviceKey(id_).GetProtectedKey(), (std::vector<BYTE>{1, 2}));
        else
            EXPECT_EQ(ThrownText([&] { manager_->GetDeviceKey(id_); }), "Key of device does not exists");
    }
    EXPECT_EQ(ThrownText([&] { manager_->GetDeviceKey({9}); }), "Key of device does not exists");
}

TEST_F(AclTest, EntriesAndCopies) {
    EXPECT_EQ(manager_->GetAclEntry(id_), nullptr);
    auto first = Record(id_, 1);
    auto second = Record(id_, 2);
    manager_->SetAclEntry(first);
    // The copied map shares the record objects, so it still points to the first record after the
    // manager's own entry is replaced.
    const auto copy = manager_->GetACL();
    manager_->SetAclEntry(second);
    EXPECT_EQ(manager_->GetAclEntry(id_), second);
    EXPECT_EQ(copy.at(id_), first) << "GetACL hands out a copy";
    EXPECT_EQ(manager_->GetACL().size(), 1u);
}

TEST_F(AclTest, ApprovalStoresANewRecordAndHandsItToTheDriver) {
    manager_->StoreController(MakeController(L"A", 2));
    std::vector<std::shared_ptr<AclDevice>> saved;
    manager_->sender->onSaveAcl = [&](const AclDevice& record) {
        saved.push_back(manager_->GetAclEntry(id_));
        (void)record;
    };

    auto device = Endpoint(id_, 2);
    manager_->AddDeviceToACL(device);
    auto record = manager_->GetAclEntry(id_);
    ASSERT_TRUE(record);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], record) << "the driver gets the stored record";
    EXPECT_EQ(record->GetApprovedSecurityLevel(), 2u);
    EXPECT_EQ(record->GetVendorName(), L"Kelvo");
    EXPECT_EQ(record->GetModelName(), L"Dock");
    EXPECT_EQ(record->GetComputerName(), L"");
    SecureBuffer raw;
    record->GetKey().getDecryptedKey(raw);
    EXPECT_EQ(raw.size(), 32u);
    EXPECT_TRUE(manager_->IsInACL(id_));

    manager_->AddDeviceToACL(device);  // approving again replaces the record, with a new key
    auto replaced = manager_->GetAclEntry(id_);
    EXPECT_NE(replaced, record);
    EXPECT_FALSE(replaced->GetKey() == record->GetKey());
}

TEST_F(AclTest, EndpointRecordsCarryAKeyOnlyAtLevelTwo) {
    // The device's level becomes the record's approved level, and only level 2 yields a non-empty
    // key.
    for (unsigned level : {0u, 1u, 2u}) {
        auto record = Endpoint(id_, level)->CreateAclDevice();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->GetUniqueID(), id_);
        EXPECT_EQ(record->GetApprovedSecurityLevel(), level);
        EXPECT_EQ(record->GetKey().empty(), level != 2) << level;
    }
    EXPECT_TRUE(manager_->GetACL().empty()) << "making a record stores nothing";
}

TEST_F(AclTest, FailedFirstApprovalLeavesNoRecordInMemoryOrRegistry) {
    manager_->StoreController(MakeController(L"A", 1));
    for (bool driverWroteKey : {false, true}) {
        manager_->sender->onSaveAcl = [&](const AclDevice&) {
            if (driverWroteKey) DriverRegistry::WriteRecord(id_.ToString(), 1, {});
            throw std::runtime_error("endpoint information refused");
        };
        EXPECT_EQ(ThrownText([&] { manager_->AddDeviceToACL(Endpoint(id_, 1)); }),
                  "endpoint information refused");
        EXPECT_EQ(manager_->GetAclEntry(id_), nullptr) << driverWroteKey;
        EXPECT_FALSE(DriverRegistry::Exists(kDevicesKey + L"\\" + id_.ToString())) << driverWroteKey;
    }
}

TEST_F(AclTest, FailedReApprovalKeepsTheEarlierRecord) {
    manager_->StoreController(MakeController(L"A", 2));
    auto device = Endpoint(id_, 2);
    manager_->AddDeviceToACL(device);
    const auto earlier = manager_->GetAclEntry(id_);
    DriverRegistry::WriteRecord(id_.ToString(), 2, earlier->GetKey().GetProtectedKey());

    manager_->sender->onSaveAcl = [](const AclDevice&) {
        throw std::runtime_error("endpoint information refused");
    };
    EXPECT_EQ(ThrownText([&] { manager_->AddDeviceToACL(device); }), "endpoint information refused");
    EXPECT_EQ(manager_->GetAclEntry(id_), earlier);
    EXPECT_TRUE(manager_->IsInACL(id_));
    EXPECT_TRUE(DriverRegistry::Exists(kDevicesKey + L"\\" + id_.ToString()));
}

TEST_F(AclTest, RemovalDeletesTheSubkeyThenTheRecord) {
    const std::wstring path = kDevicesKey + L"\\" + id_.ToString();
    DriverRegistry::WriteRecord(id_.ToString(), 1, {});
    // RegDeleteKeyW refuses a key that has subkeys, so this nested key forces the removal to deal
    // with the whole tree.
    DriverRegistry::WriteKey(path + L"\\nested");
    manager_->SetAclEntry(Record(id_, 1));
    EXPECT_TRUE(manager_->RemoveDeviceFromACL(id_));
    EXPECT_FALSE(DriverRegistry::Exists(path));
    EXPECT_EQ(manager_->GetAclEntry(id_), nullptr);

    // Already gone from the registry: the in-memory record goes too.
    manager_->SetAclEntry(Record(id_, 1));
    // A subkey that is already absent counts as success, otherwise the in-memory record could
    // never be removed.
    EXPECT_TRUE(manager_->RemoveDeviceFromACL(id_));
    EXPECT_EQ(manager_->GetAclEntry(id_), nullptr);

    // Through the device, as the actions call it.
    DriverRegistry::WriteRecord(id_.ToString(), 1, {});
    manager_->SetAclEntry(Record(id_, 1));
    manager_->RemoveFromACL(std::make_shared<FakeEPDevice>(id_, 1));
    EXPECT_EQ(manager_->GetAclEntry(id_), nullptr);
    EXPECT_FALSE(DriverRegistry::Exists(path));
}

TEST_F(AclTest, RemovalThatCannotDeleteKeepsTheRecordAndSaysSo) {
    const std::wstring path = kDevicesKey + L"\\" + id_.ToString();
    DriverRegistry::WriteRecord(id_.ToString(), 1, {});
    auto record = Record(id_, 1);
    manager_->SetAclEntry(record);
    platform::CurrentMachine().faults().Inject("RegDeleteKeyW", ERROR_ACCESS_DENIED,
                                               platform::Faults::kForever);
    TraceRecorder recorder;
    EXPECT_FALSE(manager_->RemoveDeviceFromACL(id_));
    EXPECT_EQ(manager_->GetAclEntry(id_), record);
    EXPECT_TRUE(DriverRegistry::Exists(path));
    EXPECT_TRUE(recorder.Has(TRACE_LEVEL_ERROR, "WindowsConnectionManager",
                             "WindowsConnectionManager::RemoveDeviceFromACL",
                             "Failed to remove device from the registry"))
        << recorder.Dump();
}

TEST_F(AclTest, InitAclLoadsEveryRecordItCanAndSkipsTheRest) {
    const UniqueID second{0xa, 0xb, 0xc, 0xd};
    const auto key = GenerateDeviceKey();
    DriverRegistry::WriteRecord(id_.ToString(), 2, key);
    DriverRegistry::WriteRecord(L"00000001-00000002", 1, {});         // no identifier
    DriverRegistry::WriteRecord(L"00000005:00000006", 1, {}, false);  // no "Key" value
    DriverRegistry::WriteRecord(second.ToString(), 1, {});
    TraceRecorder recorder;
    manager_->InitACL();

    const auto acl = manager_->GetACL();
    ASSERT_EQ(acl.size(), 2u) << recorder.Dump();
    const auto& loaded = acl.at(id_);
    EXPECT_EQ(loaded->GetUniqueID(), id_);
    EXPECT_EQ(loaded->GetApprovedSecurityLevel(), 2u);
    EXPECT_EQ(loaded->GetKey().GetProtectedKey(), key);
    EXPECT_EQ(loaded->GetVendorName(), L"Kelvo");
    EXPECT_EQ(acl.at(second)->GetApprovedSecurityLevel(), 1u);
    EXPECT_TRUE(
        recorder.Has(TRACE_LEVEL_ERROR, "WindowsConnectionManager", "WindowsConnectionManager::InitACL",
                     "Failed to load the Devices ACL from registry: Faild parsing the UUID string, invalid "
                     "sparator char in the uuid string"))
        << recorder.Dump();
}

TEST_F(AclTest, InitAclWithoutDevicesKeyLoadsNothing) {
    TraceRecorder recorder;
    manager_->InitACL();
    EXPECT_TRUE(manager_->GetACL().empty());
    // A registry with no Devices key is a normal start, so nothing may be traced at error level or
    // above.
    EXPECT_EQ(recorder.CountAtLeast(TRACE_LEVEL_ERROR), 0u) << recorder.Dump();
}

TEST_F(AclTest, RemoteComputerKeyComesFromTheComputersKey) {
    const std::vector<BYTE> key = GenerateDeviceKey();
    DriverRegistry::SetBytes(kComputersKey + L"\\" + id_.ToString(), L"Key", key);
    EXPECT_EQ(manager_->GetRemoteComputerKey(id_).GetProtectedKey(), key);

    TraceRecorder recorder;
    EXPECT_THROW(manager_->GetRemoteComputerKey({7, 7, 7, 7}), std::exception);
    EXPECT_TRUE(recorder.Has(TRACE_LEVEL_ERROR, "WindowsConnectionManager",
                             "WindowsConnectionManager::GetRemoteComputerKey",
                             "Failed to load the remote computer's key from the registry"));
}

TEST_F(AclTest, SendKeyHandsTheRecordsKeyToTheSender) {
    manager_->StoreController(MakeController(L"A", 2));
    auto device = Endpoint(id_, 2);
    // Without a record the key lookup throws before anything reaches the sender, which the empty
    // call list confirms.
    EXPECT_EQ(ThrownText([&] { device->SendKey(); }), "Key of device does not exists");
    EXPECT_TRUE(manager_->sender->Calls().empty());
    manager_->AddDeviceToACL(device);
    device->SendKey();
    const auto calls = manager_->sender->Calls();
    // Looks at the last call only, since the approval before it may have used the sender too.
    ASSERT_EQ(calls.back().operation, "SendAddDeviceAndKeyCommand");
    EXPECT_EQ(calls.back().device, id_);
    // The sender gets the protected bytes exactly as the record holds them, not the decrypted key.
    EXPECT_EQ(manager_->sender->LastKey(), manager_->GetAclEntry(id_)->GetKey().GetProtectedKey());
}

}  // namespace
