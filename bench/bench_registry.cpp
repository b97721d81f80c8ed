// A registry record save through the serializer (one key and five values, the key already there,
// as for every save after the first), in memory and over a state directory (WAL, synchronous
// NORMAL, as the hive). Two floors, measured in the same run on a database of the same kind with
// statements prepared once:
// - raw ("x_sqlite" = save / raw): plain SQLite writing the same rows (five value rows and the
//   key's write time) in one transaction.
// - interface ("x_interface" = save / interface): what the registry's interfaces require on top,
//   done by hand in the same transaction: the record's key opened by its path (one lookup per
//   component, six of them) and its security descriptor read for the access check.
// What the save adds on top: the platform's registry calls (a handle per key, the rights check,
// the names folded per call, a savepoint per call inside the transaction) and the serializer's
// map of the record's values. In memory those are most of a save; on disk the commit is. On disk
// a save stays near 1.4 times raw SQLite: the rest is the key opened by its path and the key's
// security read again for each value, which the service's saves through the registry's calls
// require (a key is opened by name, and a handle to a key deleted meanwhile must fail).
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "core/MapUtils.h"
#include "floor.h"
#include "persistence/RegistrySerializer.h"
#include "platform/security.h"
#include "platform/testing.h"

namespace {

const std::wstring kBase = L"SYSTEM\\CurrentControlSet\\Services\\VeyralinkService";

// Shaped like the controller-details record: the instance name and five values.
struct Details : ISerializable {
    std::wstring instance = L"ctrl0", driver = L"1.41.1292.0", fw = L"26.0", nvm = L"33.1";
    std::int32_t level = 1;
    bool dock = true;
    SerializationMap GetValuesMap() override {
        return {{L"DriverVersion", SerializationType(std::wstring_view(driver))},
                {L"FWVersion", SerializationType(std::wstring_view(fw))},
                {L"NvmVersion", SerializationType(std::wstring_view(nvm))},
                {L"SecurityLevel", SerializationType(level)},
                {L"AllowDockAnyDepth", SerializationType(dock)}};
    }
    SerializationMap GetKeysMap() override { return {}; }
    SerializationMap GetSerializationMap() override { return GetValuesMap(); }
    std::wstring GetInstanceName() override { return instance; }
    void LoadFromSerializationMap(const SerializationMap& map) override {
        level = AtOrThrow(map, std::wstring(L"SecurityLevel"))->lVal;
    }
};

}  // namespace

template <>
struct RegistryRecordTraits<Details> {
    static constexpr const char* kLogName = "class Details";
    static constexpr const wchar_t* kClassPart = L"Details";
};

namespace {

// The floors: the rows the hive stores for this record, written with plain SQLite.
class RawWriter {
public:
    explicit RawWriter(const std::string& target) {
        sqlite3_open_v2(target.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (target != ":memory:") {
            Exec("PRAGMA journal_mode=WAL");
            Exec("PRAGMA synchronous=NORMAL");
        }
        Exec(
            "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER, fold BLOB NOT NULL, sd BLOB NOT NULL, "
            "written INTEGER NOT NULL);"
            "CREATE UNIQUE INDEX keys_by_name ON keys(parent, fold);"
            "CREATE TABLE vals(key INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL, type INTEGER "
            "NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;"
            "INSERT INTO keys VALUES(1, NULL, x'', x'', 0);");
        sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr);
        sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr);
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO vals VALUES(?1, ?2, ?2, ?3, ?4)", -1, &put_, nullptr);
        sqlite3_prepare_v2(db_, "UPDATE keys SET written = ?2 WHERE id = ?1", -1, &touch_, nullptr);
        sqlite3_prepare_v2(db_, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2", -1, &child_, nullptr);
        sqlite3_prepare_v2(db_, "SELECT sd FROM keys WHERE id = ?1", -1, &security_, nullptr);
        sqlite3_stmt* add = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO keys(parent, fold, sd, written) VALUES(?1, ?2, ?3, 0)", -1, &add,
                           nullptr);
        const std::vector<std::uint8_t> sd(120, 0x5A);  // about what the service's key security takes
        Details d;
        std::wstring path = kBase + L"\\Details\\" + d.instance;
        for (std::size_t start = 0; add != nullptr && start <= path.size();) {
            std::size_t end = std::min(path.find(L'\\', start), path.size());
            std::wstring part = path.substr(start, end - start);
            for (wchar_t& c : part) c = static_cast<wchar_t>(std::towupper(c));
            parts_.push_back(Encode(part));
            sqlite3_bind_int64(add, 1, key_);
            sqlite3_bind_blob(add, 2, parts_.back().data(), static_cast<int>(parts_.back().size()),
                              SQLITE_STATIC);
            sqlite3_bind_blob(add, 3, sd.data(), static_cast<int>(sd.size()), SQLITE_STATIC);
            Step(add);
            key_ = sqlite3_last_insert_rowid(db_);
            start = end + 1;
        }
        sqlite3_finalize(add);
        for (const auto& [name, value] : d.GetValuesMap()) {
            Row row;
            row.name = Encode(name);
            if (value.GetType() == kSerializedText) {
                std::wstring text = value.ToWstring();
                row.type = 1;
                row.data.resize(text.size() * sizeof(wchar_t));
                std::memcpy(row.data.data(), text.data(), row.data.size());
            } else {
                row.type = 4;
                row.data.assign(4, 1);
            }
            rows_.push_back(std::move(row));
        }
    }
    ~RawWriter() {
        for (sqlite3_stmt* s : {begin_, commit_, put_, touch_, child_, security_}) sqlite3_finalize(s);
        sqlite3_close_v2(db_);
    }
    RawWriter(const RawWriter&) = delete;
    RawWriter& operator=(const RawWriter&) = delete;
    bool Ok() const {
        return db_ && begin_ && commit_ && put_ && touch_ && child_ && security_ && parts_.size() == 6;
    }

    // The raw floor; with `open`, the interface floor.
    void Write(std::int64_t now, bool open) {
        Step(begin_);
        std::int64_t key = key_;
        if (open) {
            key = 1;
            for (const auto& part : parts_) {
                sqlite3_bind_int64(child_, 1, key);
                sqlite3_bind_blob(child_, 2, part.data(), static_cast<int>(part.size()), SQLITE_STATIC);
                key = sqlite3_step(child_) == SQLITE_ROW ? sqlite3_column_int64(child_, 0) : -1;
                sqlite3_reset(child_);
            }
            sqlite3_bind_int64(security_, 1, key);
            if (sqlite3_step(security_) == SQLITE_ROW) {
                const auto* sd = static_cast<const std::uint8_t*>(sqlite3_column_blob(security_, 0));
                std::vector<std::uint8_t> copy(sd, sd + sqlite3_column_bytes(security_, 0));
                benchmark::DoNotOptimize(copy.data());
            }
            sqlite3_reset(security_);
        }
        for (const Row& r : rows_) {
            sqlite3_bind_int64(put_, 1, key);
            sqlite3_bind_blob(put_, 2, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
            sqlite3_bind_int(put_, 3, r.type);
            sqlite3_bind_blob(put_, 4, r.data.data(), static_cast<int>(r.data.size()), SQLITE_STATIC);
            Step(put_);
        }
        sqlite3_bind_int64(touch_, 1, key);
        sqlite3_bind_int64(touch_, 2, now);
        Step(touch_);
        Step(commit_);
    }

private:
    struct Row {
        std::vector<std::uint8_t> name, data;
        int type = 0;
    };
    // A name as the hive stores it: four bytes per character, most significant first.
    static std::vector<std::uint8_t> Encode(const std::wstring& name) {
        std::vector<std::uint8_t> out;
        for (wchar_t c : name)
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(c) >> shift));
        return out;
    }
    void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    static void Step(sqlite3_stmt* s) {
        benchmark::DoNotOptimize(sqlite3_step(s));
        sqlite3_reset(s);
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt *begin_ = nullptr, *commit_ = nullptr, *put_ = nullptr, *touch_ = nullptr, *child_ = nullptr,
                 *security_ = nullptr;
    std::int64_t key_ = 1;
    std::vector<std::vector<std::uint8_t>> parts_;
    std::vector<Row> rows_;
};

void BM_SaveRecord(benchmark::State& state) {
    const bool persistent = state.range(0) != 0;
    std::filesystem::path dir;
    std::string target = ":memory:";
    if (persistent) {
        dir = std::filesystem::temp_directory_path() / ("vyl-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        platform::testing::FreshMachine(dir);
        target = (dir / "raw.db").string();
    } else {
        platform::testing::FreshMachine();
    }
    platform::SetProcessToken(platform::MakeServiceToken(L"VeyralinkService", true));
    {
        RawWriter raw(target);
        Details record;
        if (!raw.Ok()) {
            state.SkipWithError("raw SQLite did not open");
        } else {
            RegistrySerializer<Details>::Save(kBase, record);  // the key exists from here on
            std::int64_t now = 0;
            benchfloor::Alternate(
                state, 8, "x_sqlite", [&] { raw.Write(++now, false); }, [&] { raw.Write(++now, true); },
                [&] { RegistrySerializer<Details>::Save(kBase, record); });
            if (RegistrySerializer<Details>::Load(kBase, record.instance)->level != record.level)
                state.SkipWithError("the record did not come back");
        }
    }
    platform::testing::FreshMachine();
    if (!dir.empty()) std::filesystem::remove_all(dir);
}

BENCHMARK(BM_SaveRecord)->ArgName("persistent")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
