/*
 * Checks the two upgrade verbs that carry the firmware policy of release 1.x over to the current
 * settings. The first searches the subkeys of the System class key and writes two numbers to a
 * temporary file; the second reads that file, stores the numbers under the service's settings key
 * and deletes the file. The tests seed the registry or place a file, run one verb or both in that
 * order, then look at the file, the registry values and the trace. Both verbs return 0 even when
 * the migration fails, so the log and the stored state are what tell success from failure. The
 * fixture's helpers differ in who owns the file they make and who may open it, because the second
 * verb decides by that.
 */
#include "UpgradeUtils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "RegistryProbe.h"
#include "VerbFixture.h"
#include "common/owner_only_file.h"
#include "core/ServiceConstants.h"
#include "legacy/Release1x.h"
#include "persistence/ISerializable.h"
#include "persistence/RecordTraits.h"
#include "persistence/RegistrySerializer.h"
#include "platform/fileapi.h"
#include "platform/security.h"
#include "platform/sysinfo.h"

namespace {

// The settings record as the service loads it at its next start: the values of its registry form.
struct SettingsRecord : ISerializable {
    // The map exactly as the serializer handed it over, kept so that a test can look at the loaded
    // values.
    SerializationMap loaded;
    SerializationMap GetValuesMap() override {
        // Names the two values of the record and, by the false placeholders, their boolean type.
        return {{L"CertifiedOnly", SerializationType(false)},
                {L"OverrideFirstDepth", SerializationType(false)}};
    }
    SerializationMap GetKeysMap() override { return {}; }
    SerializationMap GetSerializationMap() override { return GetValuesMap(); }
    std::wstring GetInstanceName() override { return kSettingsInstanceName; }
    void LoadFromSerializationMap(const SerializationMap& map) override { loaded = map; }
};

}  // namespace

// The unnamed namespace is closed around this because a specialization has to stand in a namespace
// that encloses its template. It must also come before the first use of RegistrySerializer with
// this record.
template <>
struct RegistryRecordTraits<SettingsRecord> {
    static constexpr const char* kLogName = "class Kelvo_WMI::VylSettings_impl";
    static constexpr const wchar_t* kClassPart = kVylSettingsClassName;
};

namespace {

const std::wstring kSettings = kSettingsRecordKey;
// The file's place under the default temp directory. The helpers look only here, even when a test
// has moved the temp path.
const std::wstring kTempFile = L"C:\\Windows\\Temp\\VeyralinkUpgrade.tmp";

class MigrationTest : public VerbFixture {
protected:
    // Every machine has the System class key, with its devices' subkeys.
    void SetUp() override {
        VerbFixture::SetUp();
        // Device 0000 has neither policy value, so a run on this machine finds the class key but
        // no policy, and the file gets the defaults 0 and 1. FreshMachine discards this seed.
        sim::legacy::SeedRelease1xPolicy(L"0000", std::nullopt, std::nullopt);
    }
    // The real file behind the simulated Windows path. Through it a test can use standard streams,
    // links and lstat without passing the simulated file functions.
    std::filesystem::path HostFile() const { return *platform::files::HostPath(kTempFile); }
    // An absent file gives nullopt and an empty one gives an empty string. Binary mode keeps the
    // \r\n that the tests compare.
    std::optional<std::string> FileText() const {
        std::ifstream in(HostFile(), std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The file as the first verb leaves it (owned by the Administrators, owner-only access), with
    // `text` in it.
    void WriteFile(const std::string& text) {
        // The two zeros are only filler. The call is made for the owner and access list it gives
        // the file, which Rewrite then leaves alone.
        UpgradeUtils::saveOldFwPolicyToFile(0, 0);
        ASSERT_TRUE(Rewrite(text));
    }
    // A file put there beside the machine, with no security of its own.
    void WriteHostFile(const std::string& text) {
        wchar_t buffer[MAX_PATH];
        GetTempPathW(MAX_PATH, buffer);  // the directory exists from here on
        // The stream is a temporary, so the text is flushed and the file closed by the end of this
        // statement.
        std::ofstream(HostFile(), std::ios::binary) << text;
    }
    // Replaces the content; the file keeps its owner and access list.
    static bool Rewrite(const std::string& text) {
        return testfiles::WriteWholeFile(kTempFile, TRUNCATE_EXISTING, text);
    }
    // A file created by `creator` (nullptr: this process) with `text`, owner-only when `ownerOnly`.
    static bool Plant(const platform::TokenPtr& creator, bool ownerOnly, const std::string& text) {
        wchar_t buffer[MAX_PATH];
        GetTempPathW(MAX_PATH, buffer);
        // Declared ahead of the write because `sa` only points to it; the descriptor has to live
        // until the file is created.
        testfiles::OwnerOnlyDescriptor descriptor;
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &descriptor.descriptor(), FALSE};
        // Impersonation starts only when a creator is given and lasts until the function returns,
        // so the file is created under that account and belongs to it. CREATE_NEW does not take
        // over a file that is already there.
        std::optional<platform::ImpersonationScope> as;
        if (creator) as.emplace(creator);
        return testfiles::WriteWholeFile(kTempFile, CREATE_NEW, text, ownerOnly ? &sa : nullptr);
    }
    // Gives the pair only when both values exist. A record with one of them counts as not saved.
    std::optional<std::pair<DWORD, DWORD>> Saved() const {
        auto c = probe::Dword(kSettings, L"CertifiedOnly");
        auto f = probe::Dword(kSettings, L"OverrideFirstDepth");
        if (!c || !f) return std::nullopt;
        return std::make_pair(*c, *f);
    }
    // Starts an empty trace, so that lines of an earlier run cannot satisfy a later check.
    void Fresh() {
        recorder.reset();
        recorder = std::make_unique<TraceRecorder>();
    }
};

TEST_F(MigrationTest, TheOldPolicyReachesTheSavedSettings) {
    struct Case {
        const char* name;
        std::optional<DWORD> allowAny, firstDepth;
        std::string file;
        DWORD certifiedOnly, overrideFirstDepth;
    };
    // The first number is the old allow-any value turned round, as one minus it in unsigned 32-bit
    // arithmetic: 1 gives 0, 0 gives 1, and 7 gives 4294967296 - 6 = 4294967290. The second number
    // is passed on unchanged. With no old values the result is 0 and 1.
    const Case cases[] = {
        {"no 1.x values", std::nullopt, std::nullopt, "0\r\n1", 0, 1},
        {"any device, first depth off", 1, 0, "0\r\n0", 0, 0},
        {"certified only, first depth on", 0, 1, "1\r\n1", 1, 1},
        {"any device, first depth on", 1, 1, "0\r\n1", 0, 1},
        {"certified only, first depth off", 0, 0, "1\r\n0", 1, 0},
        {"out of the usual range", 7, 4000000000u, "4294967290\r\n4000000000", 4294967290u, 4000000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::FreshMachine(std::nullopt, 0.01);
        InstallServiceProgramImage();
        ASSERT_EQ(Run({L"install"}), 0);
        sim::legacy::SeedRelease1xPolicy(L"0000", std::nullopt, std::nullopt);  // an unrelated device
        // Skipped when the case has neither value, so that only the device without a policy is
        // there and the defaults apply.
        if (c.allowAny || c.firstDepth) sim::legacy::SeedRelease1xPolicy(L"0003", c.allowAny, c.firstDepth);
        // Taken after the seeding and compared after both verbs, so a registry key that either
        // verb leaves open shows up as a difference.
        const size_t handles = platform::OpenRegistryHandleCount();

        EXPECT_EQ(Run({L"SaveFwPolicyFrom1.xToFile"}), 0);
        EXPECT_EQ(FileText(), c.file);
        struct stat st {};
        // lstat does not follow a link, so the mode checked is that of the entry itself; the mask
        // removes the file type bits.
        ASSERT_EQ(::lstat(HostFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // its owner's only

        EXPECT_EQ(Run({L"ReadFwPolicyFromFileIntoRegistry"}), 0);
        // The second verb has removed the file once its numbers were read.
        EXPECT_FALSE(FileText());
        EXPECT_EQ(Saved(), std::make_pair(c.certifiedOnly, c.overrideFirstDepth));
        EXPECT_EQ(platform::OpenRegistryHandleCount(), handles);

        if (c.certifiedOnly > 1 || c.overrideFirstDepth > 1) continue;  // not flags the record holds
        // Loads the settings through the serializer, which shows that the values lie where a
        // record of this class is looked for, and not just where the probe reads them.
        auto record = RegistrySerializer<SettingsRecord>::Load(kServiceKey, kSettingsInstanceName);
        ASSERT_TRUE(record);
        // The record holds the two flags.
        EXPECT_EQ(record->loaded.at(L"CertifiedOnly")->boolVal == VARIANT_TRUE, c.certifiedOnly != 0);
        EXPECT_EQ(record->loaded.at(L"OverrideFirstDepth")->boolVal == VARIANT_TRUE,
                  c.overrideFirstDepth != 0);
    }
}

TEST_F(MigrationTest, TheSearchOverTheSubkeys) {
    struct Case {
        const char* name;
        std::function<void()> seed;
        // An empty optional means that the failed search must leave no file at all, not an empty
        // one.
        std::optional<std::string> file;
        std::string error;    // "Exception: %s" text
        std::string warning;  // a warning logged on the way
    };
    auto unreadable = [](const wchar_t* subkey) {
        // A subkey whose access list grants nobody anything.
        sim::legacy::SeedRelease1xPolicy(L"0000", std::nullopt, std::nullopt);
        SECURITY_DESCRIPTOR sd{};
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        // An access list has to be aligned to a DWORD, which a plain byte array does not promise.
        alignas(DWORD) BYTE acl[64]{};
        InitializeAcl(reinterpret_cast<PACL>(acl), sizeof(acl), ACL_REVISION);
        // The list is present but has no entries, which denies everyone. A null list would do the
        // opposite and grant everyone full access.
        SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl), FALSE);
        SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
        HKEY key = nullptr;
        std::wstring path = std::wstring(sim::legacy::kSystemClassKey) + L"\\" + subkey;
        // The handle from the creation has the access asked for, so the value can still be set
        // through it; the access list takes effect when the verb opens the key later.
        RegCreateKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, &sa,
                        &key, nullptr);
        DWORD one = 1;
        RegSetValueExW(key, sim::legacy::kAllowAnyValue, 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
        RegCloseKey(key);
    };
    // Gives device 0002 a valid first-depth value and stores `name` as REG_BINARY with the given
    // bytes, so that only the size and content of that one value vary between the cases.
    auto raw = [](const wchar_t* name, std::vector<BYTE> bytes) {
        sim::legacy::SeedRelease1xPolicy(L"0002", std::nullopt, 1);
        HKEY key = nullptr;
        std::wstring path = std::wstring(sim::legacy::kSystemClassKey) + L"\\0002";
        RegOpenKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, KEY_ALL_ACCESS, &key);
        RegSetValueExW(key, name, 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
        RegCloseKey(key);
    };
    const Case cases[] = {
        {"the later subkey wins",
         [] {
             // Taken alone, device 0001 would give 0 and 1. The expected 1 and 0 can only come
             // from device 0005, whose values replace those found before it.
             sim::legacy::SeedRelease1xPolicy(L"0001", 1, 1);
             sim::legacy::SeedRelease1xPolicy(L"0005", 0, 0);
         },
         "1\r\n0", "", ""},
        {"an unreadable subkey is skipped",
         [&] {
             // The search must go on past the key it cannot open: the result 1 and 0 comes from
             // device 0004 behind it.
             unreadable(L"0001");
             sim::legacy::SeedRelease1xPolicy(L"0004", 0, 0);
         },
         "1\r\n0", "", "Failed opening a key. Skipping to the next one."},
        {"the second value is missing", [] { sim::legacy::SeedRelease1xPolicy(L"0003", 1, std::nullopt); },
         std::nullopt, "Exception: Failed getting FW policy (override first depth)", ""},
        {"the name's letter case differs",
         [] {
             sim::legacy::SeedRelease1xPolicy(L"0003", std::nullopt, 0);
             HKEY key = nullptr;
             std::wstring path = std::wstring(sim::legacy::kSystemClassKey) + L"\\0003";
             RegOpenKeyExW(platform::KernelRegistryRoot(), path.c_str(), 0, KEY_ALL_ACCESS, &key);
             DWORD zero = 0;
             // Leaves the lower-case name as the only policy value. Had the search accepted it,
             // its 0 would have given a first number of 1, or an error for the missing second
             // value. The expected 0 and 1 are the defaults, so names are matched by exact case.
             RegDeleteValueW(key, sim::legacy::kFirstDepthValue);
             RegSetValueExW(key, L"allowanyveyralinkcertifieddevice", 0, REG_DWORD,
                            reinterpret_cast<BYTE*>(&zero), 4);
             RegCloseKey(key);
         },
         "0\r\n1", "", ""},
        {"a value of eight bytes", [&] { raw(sim::legacy::kAllowAnyValue, std::vector<BYTE>(8, 0)); },
         std::nullopt, "Exception: Failed getting FW policy (allow any)", ""},
        {"a value of two bytes",
         [&] {
             // Too short for a DWORD. It is an error and not treated as a missing value, which
             // would have led to the defaults.
             raw(sim::legacy::kAllowAnyValue, {1, 0});
         },
         std::nullopt, "Exception: Failed getting FW policy (allow any)", ""},
        {"a binary value of four bytes",
         [&] {
             // Four bytes are accepted although the type is not REG_DWORD, so the size decides.
             // Read as little-endian they are 1, which turns into the first number 0.
             raw(sim::legacy::kAllowAnyValue, {1, 0, 0, 0});
         },
         "0\r\n1", "", ""},
        {"no class key", [] {}, std::nullopt, "Exception: Failed getting class root key", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::FreshMachine(std::nullopt, 0.01);
        InstallServiceProgramImage();
        Fresh();
        // Runs after FreshMachine has dropped the fixture's seed, so a case that seeds nothing
        // really has no class key.
        c.seed();
        const size_t handles = platform::OpenRegistryHandleCount();
        EXPECT_EQ(Run({L"SaveFwPolicyFrom1.xToFile"}), 0);
        EXPECT_EQ(FileText(), c.file);
        // Holds for the failing searches too: an error on the way must not leave a key open.
        EXPECT_EQ(platform::OpenRegistryHandleCount(), handles);
        if (!c.error.empty()) {
            EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "UpgradeUtils::readOldFwPolicyIntoFile", c.error))
                << recorder->Dump();
        }
        if (!c.warning.empty()) {
            EXPECT_TRUE(Logged(TRACE_LEVEL_WARNING, "UpgradeUtils::getOldFwPolicy", c.warning))
                << recorder->Dump();
        }
    }
}

TEST_F(MigrationTest, AKeyThatFailsToCloseIsOnlyAWarning) {
    sim::legacy::SeedRelease1xPolicy(L"0003", 0, 1);
    // The last argument limits the fault to the key of device 0003. Its values have been read by
    // then, so 0 and 1 still reach the file as 1 and 1.
    platform::CurrentMachine().faults().Inject("RegCloseKey", ERROR_INVALID_HANDLE, 1, L"\\0003");
    EXPECT_EQ(Run({L"SaveFwPolicyFrom1.xToFile"}), 0);
    EXPECT_TRUE(Logged(TRACE_LEVEL_WARNING, "UpgradeUtils::getOldFwPolicy", "Failed closing key"))
        << recorder->Dump();
    EXPECT_EQ(FileText(), "1\r\n1");
}

TEST_F(MigrationTest, ReadingTheFile) {
    const std::string kFunction = "UpgradeUtils::readOldFwPolicyFromFileIntoRegistry";
    // Without a file: logged, nothing written; the second run of the pair behaves the same.
    EXPECT_EQ(Run({L"ReadFwPolicyFromFileIntoRegistry"}), 0);
    EXPECT_TRUE(
        Logged(TRACE_LEVEL_ERROR, kFunction,
               "Failed reading old FW policy from temp upgrade file: Temp upgrade file cannot be opened"));
    // The failure comes before anything is opened for writing: not even an empty settings key is
    // created.
    EXPECT_FALSE(probe::KeyExists(kSettings));

    struct Case {
        std::string content;
        std::optional<std::pair<DWORD, DWORD>> saved;
    };
    // Two unsigned 32-bit numbers separated by any white space are accepted, and what follows the
    // second is ignored, so "1, 0, 7 trailing" in the eighth-last spirit still saves 1 and 0.
    for (const Case& c :
         {Case{"abc", std::nullopt}, Case{"5", std::nullopt}, Case{"", std::nullopt},
          Case{"1 x", std::nullopt}, Case{"4294967296 1", std::nullopt}, Case{"-1 1", std::nullopt},
          Case{"  1\r\n\t0 7 trailing", std::make_pair(1u, 0u)}, Case{"0\n1", std::make_pair(0u, 1u)}}) {
        SCOPED_TRACE(c.content);
        platform::testing::FreshMachine(std::nullopt, 0.01);
        InstallServiceProgramImage();
        WriteFile(c.content);
        EXPECT_EQ(Run({L"ReadFwPolicyFromFileIntoRegistry"}), 0);
        EXPECT_FALSE(FileText());  // deleted whatever it held
        EXPECT_EQ(Saved(), c.saved);
    }

    // Only the two settings change in an existing record.
    platform::testing::FreshMachine(std::nullopt, 0.01);
    InstallServiceProgramImage();
    Fresh();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(platform::KernelRegistryRoot(), kSettings.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A neighbouring value that the verb does not own; it must still be 9 after the run.
    DWORD other = 9;
    RegSetValueExW(key, L"AllowDockAnyDepth", 0, REG_DWORD, reinterpret_cast<BYTE*>(&other), 4);
    RegCloseKey(key);
    WriteFile("1\r\n0");
    // Injected after WriteFile, so that it is the verb's own deletion that meets the fault.
    platform::CurrentMachine().faults().Inject("DeleteFileW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(Run({L"ReadFwPolicyFromFileIntoRegistry"}), 0);
    EXPECT_TRUE(Logged(TRACE_LEVEL_WARNING, kFunction, "Failed removing temp upgrade file"));
    // Saving does not depend on the deletion: the settings are stored although the file stays
    // behind.
    EXPECT_EQ(Saved(), std::make_pair(1u, 0u));
    EXPECT_EQ(probe::Dword(kSettings, L"AllowDockAnyDepth"), 9u);

    // A failed write of the first value leaves the second alone.
    Fresh();
    // The file from the failed deletion is still there; the first verb's code replaces it before
    // the new text goes in.
    WriteFile("0\r\n1");
    platform::CurrentMachine().faults().Inject("RegSetValueExW", ERROR_ACCESS_DENIED, 1, L"CertifiedOnly");
    EXPECT_EQ(Run({L"ReadFwPolicyFromFileIntoRegistry"}), 0);
    EXPECT_TRUE(
        Logged(TRACE_LEVEL_ERROR, kFunction,
               "Failed reading old FW policy from temp upgrade file: Failed saving old FW policy under the "
               "service's key"));
    // These are the values of the step before. Had the verb gone on after the failed first write,
    // the second value would have become 1 and the pair 1 and 1.
    EXPECT_EQ(Saved(), std::make_pair(1u, 0u));
}

// The second verb reads only the file the first one writes: owned by SYSTEM or the Administrators,
// open to its owner only, and no longer than 4 KiB; anything else is refused with an error and
// changes no setting.
TEST_F(MigrationTest, APlantedFileIsNotRead) {
    const std::string kFunction = "UpgradeUtils::readOldFwPolicyFromFileIntoRegistry";
    // An ordinary account, so a file created under this token belongs to neither SYSTEM nor the
    // Administrators.
    const auto user =
        platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-7-7-7-1001"), false, false);
    struct Case {
        const char* name;
        // Places the file and returns false when that fails, so a refusal is not credited to a
        // file that was not there.
        std::function<bool()> make;
        const char* refusal;  // nullptr: read
    } cases[] = {
        {"the first verb's file",
         [] {
             // The function takes the numbers in the order in which they are saved. All the cases
             // carry 0 and 1, so an accepted file shows as exactly that pair.
             UpgradeUtils::saveOldFwPolicyToFile(0, 1);
             return true;
         },
         nullptr},
        {"a user's owner-only file", [&] { return Plant(user, true, "0\r\n1"); },
         "Temp upgrade file is not owned by SYSTEM or the Administrators"},
        {"a user's file", [&] { return Plant(user, false, "0\r\n1"); },
         "Temp upgrade file is not owned by SYSTEM or the Administrators"},
        {"the service's file open to everyone", [] { return Plant(nullptr, false, "0\r\n1"); },
         "Temp upgrade file is open to others than its owner"},
        {"a file made beside the machine",
         [this] {
             WriteHostFile("0\r\n1");
             return true;
         },
         "Temp upgrade file's security cannot be read"},
        {"4096 bytes",
         [this] {
             // "0\r\n1" is four characters, so 4092 spaces make exactly 4096 bytes, the longest
             // file still read.
             WriteFile("0\r\n1" + std::string(4092, ' '));
             return true;
         },
         nullptr},
        {"4097 bytes",
         [this] {
             // One space more gives 4097 bytes. The numbers are the same as before, so the length
             // alone causes the refusal.
             WriteFile("0\r\n1" + std::string(4093, ' '));
             return true;
         },
         "Temp upgrade file is longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::FreshMachine(std::nullopt, 0.01);
        InstallServiceProgramImage();
        Fresh();
        ASSERT_TRUE(c.make());
        EXPECT_EQ(Run({L"ReadFwPolicyFromFileIntoRegistry"}), 0);
        if (c.refusal == nullptr) {
            EXPECT_EQ(Saved(), std::make_pair(0u, 1u));
        } else {
            EXPECT_EQ(Saved(), std::nullopt);
            EXPECT_TRUE(
                Logged(TRACE_LEVEL_ERROR, kFunction,
                       std::string("Failed reading old FW policy from temp upgrade file: ") + c.refusal))
                << recorder->Dump();
        }
    }
}

// A planted file that the first verb cannot remove fails the verb; the second verb then refuses the
// planted file, so its settings never become the saved ones.
TEST_F(MigrationTest, AFileThatCannotBeReplacedFailsTheMigration) {
    ASSERT_TRUE(
        Plant(platform::MakeUserToken(*platform::Sid::FromString(L"S-1-5-21-7-7-7-1001"), false, false), true,
              "1\r\n0"));
    // Limited to the temp file's path, so the attempt to clear away the planted file is what
    // fails.
    platform::CurrentMachine().faults().Inject("DeleteFileW", ERROR_ACCESS_DENIED, 1, kTempFile);
    // The exit code stays 0; the failure is visible only in the trace and in the unchanged file.
    EXPECT_EQ(Run({L"SaveFwPolicyFrom1.xToFile"}), 0);
    EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "UpgradeUtils::saveOldFwPolicyToFile",
                       "Temp upgrade file cannot be replaced; the old FW policy is not saved"));
    EXPECT_EQ(FileText(), "1\r\n0");
    EXPECT_EQ(Run({L"ReadFwPolicyFromFileIntoRegistry"}), 0);
    // The planted 1 and 0 would show here if they had been accepted, and the defaults 0 and 1 if
    // the first verb had written its own file.
    EXPECT_EQ(Saved(), std::nullopt);
}

// A link that appears between the check for an old file and the creation of the new one is not
// followed: the creation fails and what the link points to stays as it was.
TEST_F(MigrationTest, ALinkPlantedAfterTheCheckIsNotFollowed) {
    wchar_t buffer[MAX_PATH];
    GetTempPathW(MAX_PATH, buffer);
    // An ordinary file beside the temp file. Its text is read back at the end, so a write through
    // the link would be noticed.
    const auto target = HostFile().parent_path() / "elsewhere";
    std::ofstream(target) << "precious";
    std::filesystem::create_symlink(target, HostFile());
    // The check sees no file: the link came after it.
    platform::CurrentMachine().faults().Inject("GetFileAttributesW", ERROR_FILE_NOT_FOUND, 1, kTempFile);
    EXPECT_EQ(Run({L"SaveFwPolicyFrom1.xToFile"}), 0);
    EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "UpgradeUtils::saveOldFwPolicyToFile",
                       "Temp upgrade file cannot be replaced; the old FW policy is not saved"));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

TEST_F(MigrationTest, TheTemporaryFileIsCreatedSafely) {
    const std::string kFunction = "UpgradeUtils::saveOldFwPolicyToFile";
    // A file left behind is replaced.
    WriteFile("stale content");
    EXPECT_EQ(Run({L"SaveFwPolicyFrom1.xToFile"}), 0);
    // The machine has only device 0000 without values, so the defaults replace the stale text.
    EXPECT_EQ(FileText(), "0\r\n1");

    // A link in its place is refused, and what it points to is untouched.
    std::filesystem::remove(HostFile());
    auto target = HostFile().parent_path() / "elsewhere";
    std::ofstream(target) << "precious";
    std::filesystem::create_symlink(target, HostFile());
    Fresh();
    EXPECT_EQ(Run({L"SaveFwPolicyFrom1.xToFile"}), 0);
    // The link is neither deleted nor replaced by a file; the verb gives up and leaves it in
    // place.
    EXPECT_TRUE(std::filesystem::is_symlink(HostFile()));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
    EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, kFunction,
                       "Temp upgrade file cannot be replaced; the old FW policy is not saved"));
    // Nor is a link read as the file.
    EXPECT_EQ(Run({L"ReadFwPolicyFromFileIntoRegistry"}), 0);
    EXPECT_FALSE(probe::KeyExists(kSettings));
    // The link has to go before the next part, since FileText would follow it and find the
    // target's text where no file is expected.
    std::filesystem::remove(HostFile());

    // Stream failures end the verb without a file, with a warning and exit code 0.
    for (const char* function : {"CreateFileW", "WriteFile"}) {
        SCOPED_TRACE(function);
        Fresh();
        platform::CurrentMachine().faults().Inject(function, ERROR_DISK_FULL);
        EXPECT_EQ(Run({L"SaveFwPolicyFrom1.xToFile"}), 0);
        platform::CurrentMachine().faults().Clear();
        // In the WriteFile round the file has already been created when the fault strikes, so its
        // absence shows that a file which could not be filled is removed again.
        EXPECT_FALSE(FileText());
        bool warned = false;
        for (const auto& l : recorder->Lines())
            warned |= l.level == TRACE_LEVEL_WARNING && l.function == kFunction;
        // Only the level and the function are compared, so the wording of the warning is left
        // open.
        EXPECT_TRUE(warned) << recorder->Dump();
    }
}

TEST_F(MigrationTest, TheTemporaryDirectory) {
    // Characters outside Latin-1 work like any other.
    platform::files::SetTempPath(L"C:\\Users\\Zo\u00eb\\\u03a9\u03bc\u03ad\u03b3\u03b1\\Temp");
    // The path was set without a final backslash; the result has one, so a file name can be
    // appended directly.
    EXPECT_EQ(UpgradeUtils::getTempDirectory(),
              L"C:\\Users\\Zo\u00eb\\\u03a9\u03bc\u03ad\u03b3\u03b1\\Temp\\");
    EXPECT_EQ(Run({L"SaveFwPolicyFrom1.xToFile"}), 0);
    EXPECT_EQ(Run({L"ReadFwPolicyFromFileIntoRegistry"}), 0);
    // The machine has no old policy, so these are the defaults, carried through a file in the
    // directory set above.
    EXPECT_EQ(Saved(), std::make_pair(0u, 1u));

    // A path the buffer cannot hold, or none at all, is a failure, never a cut path.
    platform::files::SetTempPath(L"C:\\" + std::wstring(300, L't'));
    EXPECT_THROW(UpgradeUtils::getTempDirectory(), std::runtime_error);
    platform::files::SetTempPath(L"C:\\" + std::wstring(MAX_PATH - 5, L't'));  // 259 with the backslash
    // Three characters for the drive and 255 letters make 258, and the added backslash 259. With
    // the terminating null that fills the 260 characters of MAX_PATH exactly.
    EXPECT_EQ(UpgradeUtils::getTempDirectory().size(), MAX_PATH - 1);
    // Back to the default directory, because FileText looks only there and could not otherwise
    // show that no file was written.
    platform::files::SetTempPath(L"C:\\Windows\\Temp");
    platform::CurrentMachine().faults().Inject("GetTempPathW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(Run({L"SaveFwPolicyFrom1.xToFile"}), 0);
    EXPECT_TRUE(Logged(TRACE_LEVEL_ERROR, "UpgradeUtils::readOldFwPolicyIntoFile",
                       "Exception: Failed getting the temp directory"));
    EXPECT_FALSE(FileText());
}

}  // namespace
