// A registry record save through the serializer (one key and five values, the key already there,
// as for every save after the first) against raw SQLite writing the same rows (five value rows and
// the key's write time) in one transaction on a database of the same kind, with statements
// prepared once. Both in memory and over a state directory (WAL, synchronous NORMAL, as the hive).
// Counter "x_sqlite" = save / raw SQLite.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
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

// The floor: the rows the hive stores for this record, written with plain SQLite.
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
            "CREATE TABLE keys(id INTEGER PRIMARY KEY, written INTEGER NOT NULL);"
            "CREATE TABLE vals(key INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL, type INTEGER "
            "NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;"
            "INSERT INTO keys VALUES(7, 0);");
        sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr);
        sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr);
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO vals VALUES(7, ?1, ?1, ?2, ?3)", -1, &put_, nullptr);
        sqlite3_prepare_v2(db_, "UPDATE keys SET written = ?1 WHERE id = 7", -1, &touch_, nullptr);
        Details d;
        for (const auto& [name, value] : d.GetValuesMap()) {
            Row row;
            for (wchar_t c : name)
                for (int shift = 24; shift >= 0; shift -= 8)
                    row.name.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(c) >> shift));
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
        for (sqlite3_stmt* s : {begin_, commit_, put_, touch_}) sqlite3_finalize(s);
        sqlite3_close_v2(db_);
    }
    bool Ok() const { return db_ && begin_ && commit_ && put_ && touch_; }

    void Write(std::int64_t now) {
        Step(begin_);
        for (const Row& r : rows_) {
            sqlite3_bind_blob(put_, 1, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
            sqlite3_bind_int(put_, 2, r.type);
            sqlite3_bind_blob(put_, 3, r.data.data(), static_cast<int>(r.data.size()), SQLITE_STATIC);
            Step(put_);
        }
        sqlite3_bind_int64(touch_, 1, now);
        Step(touch_);
        Step(commit_);
    }

private:
    struct Row {
        std::vector<std::uint8_t> name, data;
        int type = 0;
    };
    void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    static void Step(sqlite3_stmt* s) {
        benchmark::DoNotOptimize(sqlite3_step(s));
        sqlite3_reset(s);
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt *begin_ = nullptr, *commit_ = nullptr, *put_ = nullptr, *touch_ = nullptr;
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
                state, 8, "x_sqlite", [&] { raw.Write(++now); },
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
