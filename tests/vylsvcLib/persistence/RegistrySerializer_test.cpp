#include "persistence/RegistrySerializer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "keys/AclDevice.h"
#include "core/MapUtils.h"
#include "persistence/RegistryUtils.h"
#include "keys/RemoteComputerKey.h"
#include "core/ServiceConstants.h"
#include "common/trace_recorder.h"
#include "persistence/ThrownText.h"
#include "platform/testing.h"

namespace {

// Records shaped like the service's settings and controller records.
struct Settings : ISerializable {
    bool certifiedOnly = false;
    bool overrideFirstDepth = false;
    SerializationMap GetValuesMap() override {
        return {{L"OverrideFirstDepth", SerializationType(overrideFirstDepth)},
                {L"CertifiedOnly", SerializationType(certifiedOnly)}};
    }
    SerializationMap GetKeysMap() override { return {}; }
    SerializationMap GetSerializationMap() override {
        return JoinKeysAndValues(GetKeysMap(), GetValuesMap());
    }
    std::wstring GetInstanceName() override { return kSettingsInstanceName; }
    void LoadFromSerializationMap(const SerializationMap& map) override {
        overrideFirstDepth = AtOrThrow(map, std::wstring(L"OverrideFirstDepth"))->boolVal == VARIANT_TRUE;
        certifiedOnly = AtOrThrow(map, std::wstring(L"CertifiedOnly"))->boolVal == VARIANT_TRUE;
    }
};

struct Controller : ISerializable {
    std::wstring instance, fw, driver;
    std::int32_t level = 0;
    SerializationMap GetValuesMap() override { return {}; }
    SerializationMap GetKeysMap() override {
        return {{L"DriverVersion", SerializationType(std::wstring_view(driver))},
                {L"FWVersion", SerializationType(std::wstring_view(fw))},
                {L"SecurityLevel", SerializationType(level)},
                {L"InstanceName", SerializationType(std::wstring_view(instance))}};
    }
    SerializationMap GetSerializationMap() override {
        return JoinKeysAndValues(GetKeysMap(), GetValuesMap());
    }
    std::wstring GetInstanceName() override { return instance; }
    void LoadFromSerializationMap(const SerializationMap& map) override {
        driver = AtOrThrow(map, std::wstring(L"DriverVersion")).ToWstring();
        fw = AtOrThrow(map, std::wstring(L"FWVersion")).ToWstring();
        level = AtOrThrow(map, std::wstring(L"SecurityLevel"))->lVal;
        instance = AtOrThrow(map, std::wstring(L"InstanceName")).ToWstring();
    }
};

// Reads whatever map the test sets as its shape.
struct Probe : ISerializable {
    // Static because Load builds the Probe itself, so the test has no object to configure
    // beforehand. It must be set before each Load and keeps its content from one case to the next.
    static inline SerializationMap shape;
    SerializationMap loaded;
    SerializationMap GetValuesMap() override { return shape; }
    SerializationMap GetKeysMap() override { return {}; }
    SerializationMap GetSerializationMap() override { return shape; }
    std::wstring GetInstanceName() override { return L"Probe"; }
    void LoadFromSerializationMap(const SerializationMap& map) override { loaded = map; }
};

}  // namespace

// A specialization cannot stand in an unnamed namespace when its primary template lives outside
// it, so that namespace is closed before these three and opened again after them. kLogName appears
// inside the function names of the log, as in RegistrySerializer<class Settings>::Save.
template <>
struct RegistryRecordTraits<Settings> {
    static constexpr const char* kLogName = "class Settings";
    static constexpr const wchar_t* kClassPart = kVylSettingsClassName;
};
template <>
struct RegistryRecordTraits<Controller> {
    static constexpr const char* kLogName = "class Controller";
    static constexpr const wchar_t* kClassPart = kVylControllerDetailsClassName;
};
template <>
struct RegistryRecordTraits<Probe> {
    static constexpr const char* kLogName = "class Probe";
    // Null leaves the class level out of the path: a Probe below kProbeBase is read directly from
    // SOFTWARE\Probe\Probe.
    static constexpr const wchar_t* kClassPart = nullptr;
};

namespace {

const std::wstring kDevices = std::wstring(kBusDriverParametersKey) + L"\\Devices";
const std::wstring kProbeBase = L"SOFTWARE\\Probe";

// Raw registry access as the driver or an administrator would do it (no access checks).
HKEY KernelKey(const std::wstring& path) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &h, nullptr),
              ERROR_SUCCESS);
    return h;
}

void Put(const std::wstring& path, const wchar_t* name, DWORD type, const void* data, size_t size) {
    HKEY h = KernelKey(path);
    EXPECT_EQ(RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
              ERROR_SUCCESS);
    RegCloseKey(h);
}
void PutDword(const std::wstring& path, const wchar_t* name, DWORD v) {
    Put(path, name, REG_DWORD, &v, sizeof(v));
}
void PutText(const std::wstring& path, const wchar_t* name, const std::wstring& t) {
    Put(path, name, REG_SZ, t.data(), t.size() * sizeof(wchar_t));
}

struct Stored {
    DWORD type = 0;
    std::vector<BYTE> data;
};
std::optional<Stored> Get(const std::wstring& path, const wchar_t* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return std::nullopt;
    Stored s;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(h, name, nullptr, &s.type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
        s.data.resize(size);
        rc = RegQueryValueExW(h, name, nullptr, &s.type, s.data.data(), &size);
    }
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return s;
}

bool KeyExists(const std::wstring& path) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

// Writes the record value by value without the serializer, so loading is tested apart from saving.
// With `withKey` false the record is incomplete and cannot be loaded.
void PutAclRecord(const std::wstring& id, bool withKey) {
    std::wstring path = kDevices + L"\\" + id;
    PutText(path, L"VendorName", L"Vendor " + id);
    PutText(path, L"ModelName", L"Model");
    PutText(path, L"ComputerName", L"");
    PutDword(path, L"ApprovedSecurityLevel", 2);
    if (withKey) {
        // Loading keeps these bytes as they are and does not decrypt them, so a short blob is
        // enough for the record.
        const BYTE key[] = {1, 0, 0, 0, 0xD0, 0x8C, 0x9D, 0xDF, 7};
        Put(path, L"Key", REG_BINARY, key, sizeof(key));
    }
}

class RegistrySerializerTest : public ::testing::Test {
protected:
    // Keys created by Save can be written only under the service's identity, so its token has to
    // be in place before a test saves.
    void SetUp() override {
        platform::testing::FreshMachine();
        platform::SetProcessToken(platform::MakeServiceToken(L"VeyralinkService", true));
    }
};

TEST_F(RegistrySerializerTest, SettingsRecordStoresDwordsBelowItsClassKey) {
    TraceRecorder rec;
    Settings s;
    s.certifiedOnly = true;
    RegistrySerializer<Settings>::Save(kServiceKey, s);
    std::wstring path = std::wstring(kServiceKey) + L"\\Kelvo_WMI::VylSettings_impl\\Default";
    auto certified = Get(path, L"CertifiedOnly");
    auto depth = Get(path, L"OverrideFirstDepth");
    ASSERT_TRUE(certified && depth);
    EXPECT_EQ(certified->type, REG_DWORD);
    EXPECT_EQ(certified->data, (std::vector<BYTE>{1, 0, 0, 0}));
    EXPECT_EQ(depth->data, (std::vector<BYTE>{0, 0, 0, 0}));
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "RegistrySerializer",
                        "RegistrySerializer<class Settings>::Save", "Trying to create the key"));
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_INFORMATION, "RegistrySerializer",
                        "RegistrySerializer<class Settings>::Save", "Key/values adding completed!"));

    EXPECT_TRUE(RegistrySerializer<Settings>::IsExist(kServiceKey, kSettingsInstanceName));
    auto loaded = RegistrySerializer<Settings>::Load(kServiceKey, kSettingsInstanceName);
    EXPECT_TRUE(loaded->certifiedOnly);
    EXPECT_FALSE(loaded->overrideFirstDepth);

    // The second save finds the key.
    rec.Clear();
    s.overrideFirstDepth = true;
    RegistrySerializer<Settings>::Save(kServiceKey, s);
    EXPECT_FALSE(rec.HasText("Trying to create the key"));
    EXPECT_TRUE(RegistrySerializer<Settings>::Load(kServiceKey, kSettingsInstanceName)->overrideFirstDepth);
    EXPECT_EQ(platform::OpenRegistryHandleCount(), 0u);
}

// A save is one transaction: a value that cannot be written leaves none of the record; without
// transactions on the platform the record is written value by value.
TEST_F(RegistrySerializerTest, ASaveIsOneTransactionWhereThePlatformHasThem) {
    auto& faults = platform::CurrentMachine().faults();
    Settings s;
    s.certifiedOnly = true;
    faults.Inject("RegSetValueExW", ERROR_ACCESS_DENIED, 1, L"OverrideFirstDepth");
    EXPECT_EQ(ThrownText([&] { RegistrySerializer<Settings>::Save(kServiceKey, s); }),
              "Failed to save value to registry key");
    EXPECT_FALSE(RegistrySerializer<Settings>::IsExist(kServiceKey, kSettingsInstanceName));

    faults.Inject("CommitTransaction", ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(ThrownText([&] { RegistrySerializer<Settings>::Save(kServiceKey, s); }),
              "Failed to save value to registry key");
    EXPECT_FALSE(RegistrySerializer<Settings>::IsExist(kServiceKey, kSettingsInstanceName));

    faults.Inject("CreateTransaction", ERROR_NOT_SUPPORTED, platform::Faults::kForever);
    RegistrySerializer<Settings>::Save(kServiceKey, s);
    EXPECT_TRUE(RegistrySerializer<Settings>::Load(kServiceKey, kSettingsInstanceName)->certifiedOnly);
    EXPECT_EQ(platform::OpenRegistryHandleCount(), 0u);
}

TEST_F(RegistrySerializerTest, NestedInstanceNamesComeBackJoined) {
    Controller c;
    // The backslashes turn this one name into three nested keys: PCI, then VEN_8086&DEV_1234, then
    // 3&11583659&0.
    c.instance = L"PCI\\VEN_8086&DEV_1234\\3&11583659&0";
    c.fw = L"v1";  // three characters below: sizeof(wchar_t) bytes each, no terminator
    c.driver = L"1.2";
    c.level = 2;
    RegistrySerializer<Controller>::Save(kServiceKey, c);
    std::wstring classKey = std::wstring(kServiceKey) + L"\\Kelvo_WMI::VylControllerDetails_impl";
    EXPECT_TRUE(KeyExists(classKey + L"\\PCI\\VEN_8086&DEV_1234\\3&11583659&0"));
    auto driver = Get(classKey + L"\\" + c.instance, L"DriverVersion");
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->type, REG_SZ);
    EXPECT_EQ(driver->data.size(), 3 * sizeof(wchar_t));

    Controller other;
    other.instance = L"Second";
    RegistrySerializer<Controller>::Save(kServiceKey, other);
    auto all = RegistrySerializer<Controller>::LoadKeys(kServiceKey, L"");
    // Two records and not four: PCI and VEN_8086&DEV_1234 are just steps on the way, and the
    // deepest key comes back under the full joined name.
    ASSERT_EQ(all->size(), 2u);
    const auto& back = all->at(c.instance);
    EXPECT_EQ(back->instance, c.instance);
    EXPECT_EQ(back->fw, L"v1");
    EXPECT_EQ(back->driver, L"1.2");
    EXPECT_EQ(back->level, 2);
    EXPECT_EQ(all->count(L"Second"), 1u);
    // A second argument that is not empty limits the listing to that instance.
    EXPECT_EQ(RegistrySerializer<Controller>::LoadKeys(kServiceKey, L"Second")->size(), 1u);

    // DeleteKey takes a complete path, not a base and an instance name, and removes everything
    // below it. The key above it stays.
    RegistrySerializer<Controller>::DeleteKey(classKey);
    EXPECT_FALSE(KeyExists(classKey));
    EXPECT_TRUE(KeyExists(kServiceKey));
}

TEST_F(RegistrySerializerTest, ValuesReadByTheirEntrysType) {
    const std::wstring path = kProbeBase + L"\\Probe";
    const std::wstring longText(4095, L'x');
    struct Case {
        const char* what;
        DWORD type;
        std::vector<BYTE> stored;
        SerializationType shape;
        std::optional<std::wstring> expected;  // nullopt: the read fails
        const char* error = "failed to read value from the key";
    };
    auto dword = [](DWORD v) {
        std::vector<BYTE> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    auto text = [](const std::wstring& t) {
        std::vector<BYTE> b(t.size() * sizeof(wchar_t));
        std::memcpy(b.data(), t.data(), b.size());
        return b;
    };
    const Case cases[] = {
        {"dword as int", REG_DWORD, dword(0xFFFFFFFF), SerializationType(std::int32_t{0}), L"4294967295"},
        {"256 as bool is false", REG_DWORD, dword(256), SerializationType(true), L"False"},
        {"257 as bool is true", REG_DWORD, dword(257), SerializationType(false), L"True"},
        {"low byte", REG_DWORD, dword(0x1FF), SerializationType(std::uint8_t{0}), L"255"},
        {"short refused", REG_DWORD, dword(1), SerializationType(std::int16_t{0}), std::nullopt,
         "Unknown property name in registry"},
        {"text stops at a zero", REG_SZ, text(std::wstring(L"ab\0cd", 5)),
         SerializationType(std::wstring_view(L"")), L"ab"},
        {"text as int fails", REG_SZ, text(L"7"), SerializationType(std::int32_t{0}), std::nullopt},
        {"dword as text fails", REG_DWORD, dword(7), SerializationType(std::wstring_view(L"")), std::nullopt},
        {"longest text", REG_SZ, text(std::wstring(4094, L'y')), SerializationType(std::wstring_view(L"")),
         std::wstring(4094, L'y')},
        {"text without room for its terminator", REG_SZ, text(longText),
         SerializationType(std::wstring_view(L"")), std::nullopt},
        {"text as bytes", REG_SZ, text(L"ab"), SerializationType::FromBytes({}), L"Safe array wstring"},
        {"largest byte array", REG_BINARY, std::vector<BYTE>(16383, 1), SerializationType::FromBytes({}),
         L"Safe array wstring"},
        {"byte array too large", REG_BINARY, std::vector<BYTE>(16384, 1), SerializationType::FromBytes({}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::testing::FreshMachine();
        Put(path, L"V", c.type, c.stored.data(), c.stored.size());
        Probe::shape = {{L"V", c.shape}};
        TraceRecorder rec;
        std::shared_ptr<Probe> probe;
        std::string error =
            ThrownText([&] { probe = RegistrySerializer<Probe>::Load(kProbeBase, L"Probe"); });
        if (!c.expected) {
            EXPECT_EQ(error, c.error);
            if (std::string(c.error) == "failed to read value from the key") {
                EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "RegistrySerializer",
                                    "RegistrySerializer<class Probe>::QueryKey",
                                    "failed to read value from the key: V"))
                    << rec.Dump();
            }
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(probe->loaded.at(L"V").ToWstring(), *c.expected);
        if (c.type == REG_BINARY) {
            EXPECT_EQ(probe->loaded.at(L"V").ToBytes(), c.stored);
        }
        EXPECT_EQ(platform::OpenRegistryHandleCount(), 0u);
    }
}

// An empty value may come without a buffer: each shape takes its empty reading and nothing is read.
TEST_F(RegistrySerializerTest, EmptyValueWithoutABufferGivesTheEmptyReading) {
    struct Case {
        const char* what;
        SerializationType shape;
        std::wstring expected;
    };
    const Case cases[] = {
        {"text", SerializationType(std::wstring_view(L"x")), L""},
        {"bytes", SerializationType::FromBytes({1}), L"Safe array wstring"},
        {"int", SerializationType(std::int32_t{7}), L"0"},
        {"byte", SerializationType(std::uint8_t{7}), L"0"},
        {"bool", SerializationType(true), L"False"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (DWORD size : {0u, 8u}) {
            SerializationMap map{{L"V", c.shape}};
            RegistrySerializer<Probe>::saveProperty(map, L"V", nullptr, size);
            EXPECT_EQ(map.at(L"V").ToWstring(), c.expected);
            if (c.shape.GetType() == kSerializedByteArray) {
                EXPECT_TRUE(map.at(L"V").ToBytes().empty());
            }
        }
    }
}

TEST_F(RegistrySerializerTest, AclRecordsLoadAndABrokenOneIsSkipped) {
    const std::wstring a = L"00000001:00000002", b = L"00000003:00000004", c = L"00000005:00000006";
    PutAclRecord(a, true);
    PutAclRecord(b, false);  // no "Key"
    PutAclRecord(c, true);
    TraceRecorder rec;
    auto acl = RegistrySerializer<AclDevice>::LoadKeys(kDevices, L"");
    ASSERT_EQ(acl->size(), 2u);
    EXPECT_EQ(acl->count(b), 0u);
    const auto& first = acl->at(a);
    EXPECT_EQ(first->GetVendorName(), L"Vendor " + a);
    EXPECT_EQ(first->GetModelName(), L"Model");
    EXPECT_EQ(first->GetApprovedSecurityLevel(), 2u);
    EXPECT_EQ(first->GetKey().GetProtectedKey(), (std::vector<BYTE>{1, 0, 0, 0, 0xD0, 0x8C, 0x9D, 0xDF, 7}));
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "RegistrySerializer",
                        "RegistrySerializer<class AclDevice>::LoadKeys",
                        "Failed to load a key from the registry"))
        << rec.Dump();
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "RegistrySerializer",
                        "RegistrySerializer<class AclDevice>::QueryKey",
                        "failed to read value from the key: Key"));

    // The peer-key record reads its one value the same way.
    const BYTE peerKey[] = {9, 8, 7};
    Put(std::wstring(kBusDriverParametersKey) + L"\\Computers\\" + a, L"Key", REG_BINARY, peerKey,
        sizeof(peerKey));
    auto peer = RegistrySerializer<RemoteComputerKey>::Load(
        std::wstring(kBusDriverParametersKey) + L"\\Computers", a);
    EXPECT_EQ(peer->GetKey(), (std::vector<BYTE>{9, 8, 7}));
}

TEST_F(RegistrySerializerTest, MissingKeys) {
    TraceRecorder rec;
    EXPECT_TRUE(RegistrySerializer<AclDevice>::LoadKeys(kDevices, L"")->empty());
    EXPECT_TRUE(rec.Lines().empty()) << rec.Dump();
    EXPECT_FALSE(RegistrySerializer<AclDevice>::IsExist(kDevices, L"00000001"));
    EXPECT_EQ(ThrownText([] { RegistrySerializer<AclDevice>::Load(kDevices, L"00000001"); }),
              "Failed to open the registry key");
    EXPECT_EQ(ThrownText([] { RegistrySerializer<AclDevice>::DeleteKey(kDevices + L"\\00000001"); }),
              "Failed to open the class registry key");
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "RegistrySerializer",
                        "RegistrySerializer<class AclDevice>::getSubKeys",
                        "Failed to open the class registry key"));
}

TEST_F(RegistrySerializerTest, SubkeyOfTheLongestNameListsAndDeletes) {
    // 255 characters, the most a key name may have: the listing has room for it and its end.
    Controller longest;
    longest.instance = std::wstring(254, L'n') + L"Z";
    longest.fw = L"v1";
    RegistrySerializer<Controller>::Save(kServiceKey, longest);
    const std::wstring classKey = std::wstring(kServiceKey) + L"\\Kelvo_WMI::VylControllerDetails_impl";
    ASSERT_TRUE(KeyExists(classKey + L"\\" + longest.instance));
    auto all = RegistrySerializer<Controller>::LoadKeys(kServiceKey, L"");
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->begin()->first, longest.instance);
    EXPECT_EQ(all->begin()->second->fw, L"v1");

    RegistrySerializer<Controller>::DeleteKey(classKey);
    EXPECT_FALSE(KeyExists(classKey));
}

TEST_F(RegistrySerializerTest, DeleteKeyGoesDeepestFirst) {
    const std::wstring top = kDevices + L"\\00000001";
    PutDword(top + L"\\A", L"x", 1);
    PutDword(top + L"\\B\\C", L"x", 1);
    platform::CurrentMachine().faults().Inject("RegDeleteKeyW", ERROR_ACCESS_DENIED, 1, L"00000001\\B\\C");
    TraceRecorder rec;
    EXPECT_EQ(ThrownText([&] { RegistrySerializer<AclDevice>::DeleteKey(top); }), "Key deletion failed");
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "RegistrySerializer",
                        "RegistrySerializer<class AclDevice>::DeleteKey", "Key deletion failed"));
    // A went first; nothing above the failed C was attempted.
    EXPECT_FALSE(KeyExists(top + L"\\A"));
    EXPECT_TRUE(KeyExists(top + L"\\B\\C"));
    RegistrySerializer<AclDevice>::DeleteKey(top);
    EXPECT_FALSE(KeyExists(top));
    EXPECT_TRUE(KeyExists(kDevices));
}

TEST_F(RegistrySerializerTest, ApprovalLevel) {
    using Int = RegistrySerializer<int>;
    // This specialization keeps one number at a fixed key. IsExist looks for the key and not for
    // the value: it becomes true below although no level has been stored yet.
    EXPECT_FALSE(Int::IsExist(L""));
    HKEY h = KernelKey(Int::BaseKey());
    RegCloseKey(h);
    EXPECT_TRUE(Int::IsExist(L""));
    TraceRecorder rec;
    // A missing value is read as level 0 with a logged error and no exception, so the result alone
    // does not tell it from a stored 0.
    EXPECT_EQ(Int::LoadInt(), 0u);
    EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "RegistrySerializer", "RegistrySerializer<int>::QueryKey",
                        "failed to read value from the key: ApprovalLevel"))
        << rec.Dump();
    PutDword(Int::BaseKey(), L"ApprovalLevel", 1);
    EXPECT_EQ(Int::LoadInt(), 1u);
    // Text in place of a number is not converted. The result is 0 although 1 was loaded just
    // before, so an earlier level is not kept either.
    PutText(Int::BaseKey(), L"ApprovalLevel", L"1");
    EXPECT_EQ(Int::LoadInt(), 0u);
    EXPECT_EQ(platform::OpenRegistryHandleCount(), 0u);
}

// Keys the serializer creates: everyone reads, only the service's own identity writes.
TEST_F(RegistrySerializerTest, CreatedKeysAreWritableOnlyByTheService) {
    Settings s;
    RegistrySerializer<Settings>::Save(kServiceKey, s);
    platform::Sid alice = *platform::Sid::FromString(L"S-1-5-21-5-5-5-1001");
    const struct {
        const char* who;
        platform::TokenPtr token;
        bool mayWrite;
    } callers[] = {
        {"user", platform::MakeUserToken(alice, false, false), false},
        {"elevated admin", platform::MakeUserToken(alice, true, true), false},
        {"LocalSystem without the service SID", platform::MakeLocalSystemToken(), false},
        {"the service", platform::MakeServiceToken(L"VeyralinkService", true), true},
    };
    for (const auto& c : callers) {
        platform::ImpersonationScope as(platform::MakeImpersonationToken(c.token, SecurityImpersonation));
        EXPECT_TRUE(RegistrySerializer<Settings>::IsExist(kServiceKey, kSettingsInstanceName)) << c.who;
        EXPECT_NO_THROW(RegistrySerializer<Settings>::Load(kServiceKey, kSettingsInstanceName)) << c.who;
        s.certifiedOnly = !s.certifiedOnly;
        EXPECT_EQ(ThrownText([&] { RegistrySerializer<Settings>::Save(kServiceKey, s); }),
                  c.mayWrite ? "" : "Failed to create new key")
            << c.who;
    }
    // Both keys the save created carry the two entries.
    for (const std::wstring& path : {std::wstring(kServiceKey) + L"\\Kelvo_WMI::VylSettings_impl",
                                     std::wstring(kServiceKey) + L"\\Kelvo_WMI::VylSettings_impl\\Default"}) {
        HKEY h = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL, &h), ERROR_SUCCESS);
        DWORD size = 512;
        platform::SecurityDescriptorBytes sd(size);
        ASSERT_EQ(RegGetKeySecurity(h, DACL_SECURITY_INFORMATION, sd.data(), &size), ERROR_SUCCESS);
        RegCloseKey(h);
        auto entries = platform::DaclEntries(sd);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].sid, platform::Sid::WellKnown(WinWorldSid));
        EXPECT_EQ(entries[0].mask, KEY_READ);
        EXPECT_EQ(entries[1].sid.ToString(), kVeyralinkServiceSid);
        EXPECT_EQ(entries[1].mask, KEY_ALL_ACCESS);
    }
}

TEST_F(RegistrySerializerTest, PlatformFailuresGiveTheTexts) {
    PutAclRecord(L"00000001", true);
    Settings s;
    RegistrySerializer<Settings>::Save(kServiceKey, s);
    auto load = [] { RegistrySerializer<AclDevice>::Load(kDevices, L"00000001"); };
    auto save = [&] { RegistrySerializer<Settings>::Save(kServiceKey, s); };
    auto saveNew = [&] {
        RegistrySerializer<Controller>::Save(kServiceKey, *std::make_shared<Controller>());
    };
    auto exists = [] {
        if (!RegistrySerializer<AclDevice>::IsExist(kDevices, L"00000001"))
            throw std::runtime_error("missing");
    };
    auto remove = [] { RegistrySerializer<AclDevice>::DeleteKey(kDevices + L"\\00000001"); };
    const struct {
        const char* function;
        std::int64_t error;
        std::function<void()> call;
        const char* thrown;
        const char* logFunction;
        const char* logged;
    } cases[] = {
        {"RegOpenKeyExW", ERROR_ACCESS_DENIED, load, "Failed to open the registry key",
         "RegistrySerializer<class AclDevice>::Load", "Failed to open the registry key"},
        {"RegOpenKeyExW", ERROR_ACCESS_DENIED, exists, "Failed to open the registry key",
         "RegistrySerializer<class AclDevice>::IsExist", "RegOpenKeyEx failed: 0x5"},
        {"RegCloseKey", ERROR_INVALID_HANDLE, load, "Failed to close the key",
         "RegistrySerializer<class AclDevice>::Load", "Failed to close the key"},
        {"RegCloseKey", ERROR_INVALID_HANDLE, exists, "", "RegistrySerializer<class AclDevice>::IsExist",
         "Failed to close the key"},
        {"RegGetValueW", ERROR_ACCESS_DENIED, load, "failed to read value from the key",
         "RegistrySerializer<class AclDevice>::QueryKey",
         "failed to read value from the key: ApprovedSecurityLevel"},
        {"RegSetValueExW", ERROR_ACCESS_DENIED, save, "Failed to save value to registry key",
         "RegistrySerializer<class Settings>::saveValue", "Failed to save value to registry key"},
        {"RegCreateKeyExW", ERROR_ACCESS_DENIED, saveNew, "Failed to create new key",
         "RegistrySerializer<class Controller>::Save", "Failed to create new key"},
        {"RegCloseKey", ERROR_INVALID_HANDLE, save, "Failed to close the key",
         "RegistrySerializer<class Settings>::Save", "Failed to close the key"},
        {"RegDeleteKeyW", ERROR_ACCESS_DENIED, remove, "Key deletion failed",
         "RegistrySerializer<class AclDevice>::DeleteKey", "Key deletion failed"},
        // An unreadable subkey name is skipped; its key then still has a child.
        {"RegEnumKeyExW", ERROR_ACCESS_DENIED, remove, "Key deletion failed",
         "RegistrySerializer<class AclDevice>::DeleteKey", "Key deletion failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " in " + c.logFunction);
        Put(kDevices + L"\\00000001\\Child", L"x", REG_NONE, nullptr, 0);
        TraceRecorder rec;
        size_t handles = platform::OpenRegistryHandleCount();
        platform::CurrentMachine().faults().Inject(c.function, c.error);
        EXPECT_EQ(ThrownText(c.call), c.thrown);
        platform::CurrentMachine().faults().Clear();
        EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "RegistrySerializer", c.logFunction, c.logged)) << rec.Dump();
        if (std::string(c.function) != "RegCloseKey") {
            EXPECT_EQ(platform::OpenRegistryHandleCount(), handles);  // closed on the failure paths too
        }
        PutAclRecord(L"00000001", true);
    }
}

}  // namespace
