/*
 * Runs the store against a real SQLite file in a temporary folder and checks both what its calls
 * return and what ends up in the file. A second, plain connection reads the committed state and
 * also plants old schemas, malformed rows and refusing triggers that the store's own calls would
 * not produce. Times are passed in as plain numbers, so expiry, ordering and audit entries can be
 * compared exactly. The checkpoint tests watch the size of the main file, which stays the same
 * while commits sit only in the WAL.
 */
#include "hv/server/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "hv/server/auth.hpp"
#include "hv/testing/gate.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::server {
namespace {

namespace fs = std::filesystem;
using proto::Channel;

// The CREATE TABLE texts as SQLite keeps them after all seven migrations. SQLite keeps each
// text from its CREATE keyword on, and ALTER TABLE ADD COLUMN splices ", <column>" in front of
// the closing parenthesis.
const char* const final_devices_sql =
    "CREATE TABLE devices (\n"
    "        kiosk_id    TEXT PRIMARY KEY,\n"
    "        public_key  BLOB NOT NULL,\n"
    "        approved_at INTEGER NOT NULL,\n"
    "        first_seen  INTEGER NOT NULL,\n"
    "        last_seen   INTEGER NOT NULL\n"
    "    , channel TEXT NOT NULL DEFAULT 'prod', iot_api TEXT) STRICT";
const char* const final_operator_password_sql =
    "CREATE TABLE operator_password (\n"
    "        id     INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "        hash   TEXT NOT NULL,\n"
    "        set_at INTEGER NOT NULL\n"
    "    ) STRICT";
const char* const final_sessions_sql =
    "CREATE TABLE sessions (\n"
    "        token_digest BLOB PRIMARY KEY,\n"
    "        created_at   INTEGER NOT NULL,\n"
    "        expires_at   INTEGER NOT NULL,\n"
    "        client       TEXT NOT NULL,\n"
    "        remote_addr  TEXT NOT NULL\n"
    "    ) STRICT";
const char* const final_audit_sql =
    "CREATE TABLE audit (\n"
    "        id          INTEGER PRIMARY KEY,\n"
    "        at          INTEGER NOT NULL,\n"
    "        action      TEXT NOT NULL,\n"
    "        kiosk_id    TEXT NOT NULL,\n"
    "        fingerprint TEXT NOT NULL,\n"
    "        client      TEXT NOT NULL,\n"
    "        remote_addr TEXT NOT NULL\n"
    "    , detail TEXT NOT NULL DEFAULT '') STRICT";
const char* const final_channel_targets_sql =
    "CREATE TABLE channel_targets (\n"
    "        channel     TEXT PRIMARY KEY,\n"
    "        app_version TEXT,\n"
    "        updated_at  INTEGER NOT NULL\n"
    "    , media_version TEXT) STRICT";

// Its two parts reappear as the client and the remote address of the audit rows expected below.
const Actor operator_actor{"hvk", "192.0.2.7"};

proto::KioskId kiosk(std::string_view text) { return proto::kiosk_id_from_str(text).value(); }

// Builds 33 bytes shaped like a compressed key: a prefix of 2 or 3 by the seed's lowest bit, then
// bytes counting up from seed * 31 + 1, modulo 256. Seed 1 gives 3, 32, 33 and so on; seed 2 gives
// 2, 63, 64. As 31 is odd, two different seeds differ from the second byte on.
proto::DevicePublicKey key(std::uint8_t seed) {
    std::array<std::uint8_t, 33> bytes{};
    bytes[0] = 0x02 | (seed & 1);
    for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return proto::public_key_from_bytes(bytes).value();
}

proto::ReleaseVersion version(std::string_view text) { return proto::release_version_from_str(text).value(); }

// Fills the digest with one byte, so different seeds give different session keys without hashing
// anything.
crypto::Digest digest(std::uint8_t seed) {
    crypto::Digest d{};
    d.fill(seed);
    return d;
}

using ::hv::testing::TempDir;

class StoreTest : public ::testing::Test {
protected:
    // The "data" folder does not exist at first, so opening the store has to create it. Helpers
    // that write the file themselves must create it too, as SQLite makes no folders.
    fs::path db_path() const { return dir_.path() / "data" / "control.db"; }

    // ADD_FAILURE is used because gtest's fatal macros need a function that returns void. It
    // records the error text and goes on, so value() is still reached after a failed open.
    Store open() {
        auto s = open_store(db_path());
        if (!s) ADD_FAILURE() << s.error().text();
        return std::move(s).value();
    }

    // A second, plain connection for looking at the file and for planting rows.
    SQLite::Database raw() const { return SQLite::Database(db_path().string(), SQLite::OPEN_READWRITE); }

    std::int64_t count(const std::string& sql) const { return raw().execAndGet(sql).getInt64(); }

    // A file brought to `version` by the same texts, as an older server left it.
    void make_file_at(int version, const std::string& extra_sql = "") const {
        // SQLite creates the file but not its folder.
        fs::create_directories(db_path().parent_path());
        SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The text for version n sits at index n - 1. With version 0 the loop does not run and the
        // file stays without tables.
        for (int n = 1; n <= version; ++n) db.exec(schema_migrations()[static_cast<std::size_t>(n - 1)]);
        db.exec("PRAGMA user_version = " + std::to_string(version));
        // Runs after the version is set, so the extra SQL can add tables to the old schema and can
        // also overwrite user_version.
        if (!extra_sql.empty()) db.exec(extra_sql);
    }

    // Asks for log reads too and for up to 1000 rows, so nothing a test wrote is filtered out. The
    // query sets no age limit, so 0 will do as the current time. Rows come newest first, and the
    // entries carry no fingerprint: tests that need it read the column directly.
    std::vector<AuditEntry> all_audit(Store& store) const {
        AuditQuery q;
        q.with_log_reads = true;
        q.limit = 1000;
        return store.read_audit(q, 0).value();
    }

    TempDir dir_;
};

// One column as SQLite itself describes it. The defaulted comparison lets whole column lists be
// compared in a single expectation.
struct ColumnInfo {
    std::string name;
    std::string type;
    bool not_null;
    std::string default_value;  // as SQLite gives it, "" for none
    int pk;
    bool operator==(const ColumnInfo&) const = default;
};

// Lets gtest print readable columns when lists differ, rather than raw bytes.
std::ostream& operator<<(std::ostream& os, const ColumnInfo& c) {
    return os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "") << " default[" << c.default_value << "] pk"
              << c.pk;
}

std::vector<ColumnInfo> columns(SQLite::Database& db, const std::string& table) {
    SQLite::Statement s(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
    s.bind(1, table);
    std::vector<ColumnInfo> out;
    while (s.executeStep())
        out.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getInt() != 0,
                       s.getColumn(3).isNull() ? "" : s.getColumn(3).getString(), s.getColumn(4).getInt()});
    return out;
}

// ---- opening and migrations ----

TEST_F(StoreTest, FreshFileInNewFolderHasVersion7WalAndTheFinalSchema) {
    // Makes sure the folder is really absent, or the test would not show that opening creates it.
    ASSERT_FALSE(fs::exists(db_path().parent_path()));
    { Store store = open(); }
    ASSERT_TRUE(fs::is_regular_file(db_path()));

    auto db = raw();
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt64(), 7);
    // WAL mode is recorded in the file, so a plain connection opened after the store has closed
    // still reports it.
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");

    // The rowid order is the order of the schema entries, so the expectation fixes the order of
    // the tables as well as their text. The filter leaves out the indexes SQLite makes for primary
    // keys.
    SQLite::Statement tables(db, "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    std::vector<std::pair<std::string, std::string>> got;
    while (tables.executeStep()) got.emplace_back(tables.getColumn(0).getString(), tables.getColumn(1).getString());
    std::vector<std::pair<std::string, std::string>> want = {
        {"devices", final_devices_sql},
        {"operator_password", final_operator_password_sql},
        {"sessions", final_sessions_sql},
        {"audit", final_audit_sql},
        {"channel_targets", final_channel_targets_sql},
    };
    // Compares the stored text to the letter: even a changed space in a migration fails here,
    // because existing files keep the old text.
    EXPECT_EQ(got, want);

    // In a STRICT table a PRIMARY KEY that is no INTEGER PRIMARY KEY is NOT NULL as well.
    struct Case {
        const char* table;
        std::vector<ColumnInfo> columns;
    } cases[] = {
        {"devices",
         {{"kiosk_id", "TEXT", true, "", 1},
          {"public_key", "BLOB", true, "", 0},
          {"approved_at", "INTEGER", true, "", 0},
          {"first_seen", "INTEGER", true, "", 0},
          {"last_seen", "INTEGER", true, "", 0},
          {"channel", "TEXT", true, "'prod'", 0},
          {"iot_api", "TEXT", false, "", 0}}},
        {"operator_password",
         {{"id", "INTEGER", false, "", 1}, {"hash", "TEXT", true, "", 0}, {"set_at", "INTEGER", true, "", 0}}},
        {"sessions",
         {{"token_digest", "BLOB", true, "", 1},
          {"created_at", "INTEGER", true, "", 0},
          {"expires_at", "INTEGER", true, "", 0},
          {"client", "TEXT", true, "", 0},
          {"remote_addr", "TEXT", true, "", 0}}},
        {"audit",
         {{"id", "INTEGER", false, "", 1},
          {"at", "INTEGER", true, "", 0},
          {"action", "TEXT", true, "", 0},
          {"kiosk_id", "TEXT", true, "", 0},
          {"fingerprint", "TEXT", true, "", 0},
          {"client", "TEXT", true, "", 0},
          {"remote_addr", "TEXT", true, "", 0},
          {"detail", "TEXT", true, "''", 0}}},
        {"channel_targets",
         {{"channel", "TEXT", true, "", 1},
          {"app_version", "TEXT", false, "", 0},
          {"updated_at", "INTEGER", true, "", 0},
          {"media_version", "TEXT", false, "", 0}}},
    };
    // The text comparison fixes the spelling; this one fixes how SQLite reads it. Defaults come
    // back as SQL expressions, hence the quotes inside 'prod'.
    for (const auto& c : cases) EXPECT_EQ(columns(db, c.table), c.columns) << c.table;

    // Every table is STRICT: a text in an INTEGER column is refused.
    EXPECT_THROW(db.exec("INSERT INTO operator_password VALUES (1, 'h', 'not a number')"), SQLite::Exception);
}

TEST_F(StoreTest, BareFileNameOpensInTheCurrentFolderAndCreatesNoFolder) {
    // The current folder belongs to the whole process. It is put back before the first ASSERT,
    // which would return from the test early and leave later tests in the wrong folder.
    auto before = fs::current_path();
    fs::current_path(dir_.path());
    // A bare name has an empty parent path, so there is no folder to create and the open must not
    // fail on that.
    auto store = open_store("control.db");
    fs::current_path(before);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_TRUE(fs::is_regular_file(dir_.path() / "control.db"));
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir_.path()))
        if (e.is_directory()) entries.push_back(e.path());
    EXPECT_TRUE(entries.empty());
}

TEST_F(StoreTest, UpgradeFromVersion0KeepsForeignRowsAndBuildsAllTables) {
    // The file has a table but version 0, so the version number and not the presence of tables
    // decides that the migrations run from the first one.
    make_file_at(0, "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('kept')");
    { Store store = open(); }
    EXPECT_EQ(count("PRAGMA user_version"), 7);
    EXPECT_EQ(raw().execAndGet("SELECT t FROM notes").getString(), "kept");
    // Five tables of the store plus the foreign one.
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 6);
}

TEST_F(StoreTest, UpgradeFromVersion1DropsTheKeylessDeviceRows) {
    // At version 1 the table has three columns and none of them holds a key. public_key is NOT
    // NULL without a default later on, so there is no value such a row could carry over.
    make_file_at(1, "INSERT INTO devices VALUES ('KSK-7QF2K3M9', 10, 20)");
    { Store store = open(); }
    EXPECT_EQ(count("PRAGMA user_version"), 7);
    EXPECT_EQ(count("SELECT count(*) FROM devices"), 0);
    // An upgraded file ends with the same text as a fresh one.
    EXPECT_EQ(raw().execAndGet("SELECT sql FROM sqlite_master WHERE name = 'devices'").getString(), final_devices_sql);
}

TEST_F(StoreTest, UpgradeFromVersion4RunsOnly5To7AndKeepsEveryRow) {
    auto k = key(1);
    make_file_at(4);
    {
        // The block closes this connection before the store opens the file.
        auto db = raw();
        // The last three numbers are approved_at 100, first_seen 50 and last_seen 150. Three
        // different values show up any mix-up of the time columns in the reads below.
        SQLite::Statement dev(db, "INSERT INTO devices VALUES ('KSK-7QF2K3M9', ?1, 100, 50, 150)");
        dev.bind(1, k.bytes().data(), 33);
        dev.exec();
        db.exec("INSERT INTO operator_password VALUES (1, '$argon2id$old', 5)");
        db.exec("INSERT INTO sessions VALUES (x'0102', 1, 9999999999999, 'hvk', '127.0.0.1')");
        db.exec(
            "INSERT INTO audit (at, action, kiosk_id, fingerprint, client, remote_addr, detail) "
            "VALUES (7, 'approve', 'KSK-7QF2K3M9', 'AAAA-BBBB-CCCC', 'hvk', '127.0.0.1', 'old')");
        // Were migration 4 run again, its ALTER would fail on the existing column.
    }
    Store store = open();
    EXPECT_EQ(count("PRAGMA user_version"), 7);

    auto devices = store.read_fleet_devices().value();
    ASSERT_EQ(devices.size(), 1u);
    // The channel was not in the old row: prod is the default that the added column brings. The
    // endpoint has no default and reads as nullopt.
    EXPECT_EQ(devices[0], (DeviceRecord{kiosk("KSK-7QF2K3M9"), 50, 150, Channel::Prod, std::nullopt}));
    EXPECT_EQ(store.approved_key(kiosk("KSK-7QF2K3M9")).value(), k);
    EXPECT_EQ(count("SELECT approved_at FROM devices"), 100);
    EXPECT_EQ(count("SELECT count(*) FROM devices WHERE iot_api IS NULL"), 1);
    EXPECT_EQ(store.password_hash().value(), "$argon2id$old");
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
    // The entry's fourth field is the detail, which the old row already had; its fingerprint is
    // stored but not part of the entry.
    EXPECT_EQ(all_audit(store), (std::vector<AuditEntry>{{7, "approve", "KSK-7QF2K3M9", "old", "hvk", "127.0.0.1"}}));
    auto db = raw();
    // media_version was added by ALTER TABLE, which appends, so it has to be the last column.
    EXPECT_EQ(columns(db, "channel_targets").back().name, "media_version");
}

TEST_F(StoreTest, FileAtVersion7IsOpenedWithoutChange) {
    {
        Store store = open();
        ASSERT_TRUE(store.approve_device(kiosk("KSK-7QF2K3M9"), key(1), 10, operator_actor));
    }
    // schema_version is SQLite's own counter, which rises when the schema changes. An equal value
    // after the second open shows that no migration touched a table, which equal contents alone
    // would not prove.
    auto schema_before = count("PRAGMA schema_version");
    { Store store = open(); }
    EXPECT_EQ(count("PRAGMA schema_version"), schema_before);
    EXPECT_EQ(count("SELECT count(*) FROM devices"), 1);
}

TEST_F(StoreTest, NewerFileIsRefusedAndLeftAsItWas) {
    struct Case {
        const char* version;
        const char* message;
    } cases[] = {
        {"8", "DB 가 이 서버보다 새 버전이다 (DB 8, 서버 7)"},
        // A negative version counts as newer: it is read as unsigned.
        {"-1", "DB 가 이 서버보다 새 버전이다 (DB 18446744073709551615, 서버 7)"},
    };
    for (const auto& c : cases) {
        // Removes the whole folder, so no WAL file of the previous case is left beside the new
        // database.
        fs::remove_all(db_path().parent_path());
        // make_file_at first writes version 0; the extra SQL then replaces it with the version of
        // the case.
        make_file_at(0, std::string("CREATE TABLE future (x INTEGER); PRAGMA user_version = ") + c.version);
        auto store = open_store(db_path());
        ASSERT_FALSE(store) << c.version;
        EXPECT_EQ(store.error().chain(), std::vector<std::string>{c.message});
        auto db = raw();
        // Read as text so that -1 can be compared as it stands: in the file the value is signed,
        // only the error message shows it as unsigned.
        EXPECT_EQ(db.execAndGet("PRAGMA user_version").getString(), c.version);
        // The single name shows that no migration added a table before the refusal.
        EXPECT_EQ(db.execAndGet("SELECT group_concat(name) FROM sqlite_master").getString(), "future");
        // The helper left the file in its default journal mode, so the open had switched it to WAL
        // before it refused the version. That switch is the one trace a refused open leaves here.
        EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    }
}

TEST_F(StoreTest, FailedMigrationRollsBackAndTheNextOpenResumesThere) {
    // A table in the way makes migration 5 fail after its ALTER already ran.
    make_file_at(4, "CREATE TABLE channel_targets (x INTEGER)");
    // Migration 5 first adds a column to devices and then creates channel_targets, where the
    // planted table stops it. The chain holds SQLite's message alone.
    auto failed = open_store(db_path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), std::vector<std::string>{"table channel_targets already exists"});
    {
        auto db = raw();
        // The version still names the last complete migration, so the next open starts again at 5.
        // Had the ALTER survived, that second run would fail on the duplicate column.
        EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt64(), 4);
        EXPECT_EQ(columns(db, "devices").size(), 5u) << "the ALTER of migration 5 was rolled back";
        // Clears the obstacle, so that the next open can run migrations 5 to 7.
        db.exec("DROP TABLE channel_targets");
    }
    { Store store = open(); }
    EXPECT_EQ(count("PRAGMA user_version"), 7);
    EXPECT_EQ(raw().execAndGet("SELECT sql FROM sqlite_master WHERE name = 'devices'").getString(), final_devices_sql);
}

TEST_F(StoreTest, FolderThatCannotBeMadeIsReported) {
    // A regular file stands where a folder is needed, so creating the folder fails whatever rights
    // the test runs with.
    std::ofstream(dir_.path() / "plain-file") << "x";
    auto path = dir_.path() / "plain-file" / "sub" / "control.db";
    auto store = open_store(path);
    ASSERT_FALSE(store);
    ASSERT_EQ(store.error().chain().size(), 2u);
    EXPECT_EQ(store.error().chain()[0], "DB 폴더를 만들지 못했다: " + (dir_.path() / "plain-file" / "sub").string());
    // The first link names the folder, the second is the system's reason. Its wording depends on
    // the platform, so only its presence is checked.
    EXPECT_FALSE(store.error().chain()[1].empty());
}

TEST_F(StoreTest, FileThatIsNoDatabaseIsRefusedWithSqlitesError) {
    fs::create_directories(db_path().parent_path());
    // The content has to be non-empty and without SQLite's header. An empty file would count as a
    // new database and open normally.
    std::ofstream(db_path()) << std::string(4096, 'x');
    auto store = open_store(db_path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().chain(), std::vector<std::string>{"file is not a database"});
}

// ---- devices ----

TEST_F(StoreTest, FirstApprovalCreatesTheRowAndItsAuditRow) {
    Store store = open();
    auto id = kiosk("KSK-7QF2K3M9");
    // An unknown kiosk is a successful read without a key, which callers can tell from a failed
    // read.
    EXPECT_EQ(store.approved_key(id).value(), std::nullopt);

    ASSERT_TRUE(store.approve_device(id, key(1), 1000, operator_actor));
    EXPECT_EQ(store.approved_key(id).value(), key(1));
    // The first approval uses its own time for first_seen and last_seen too, so the row is
    // complete before the kiosk ever connects.
    EXPECT_EQ(store.read_fleet_devices().value(),
              (std::vector<DeviceRecord>{{id, 1000, 1000, Channel::Prod, std::nullopt}}));
    EXPECT_EQ(count("SELECT approved_at FROM devices"), 1000);
    EXPECT_EQ(all_audit(store), (std::vector<AuditEntry>{{1000, "approve", "KSK-7QF2K3M9", "", "hvk", "192.0.2.7"}}));
    // The audit row keeps the fingerprint of the key approved at that time; it is read from the
    // column because AuditEntry leaves it out.
    EXPECT_EQ(raw().execAndGet("SELECT fingerprint FROM audit").getString(), proto::key_fingerprint(key(1)).str());
}

TEST_F(StoreTest, ReapprovalReplacesOnlyTheKeyAndApprovalTime) {
    Store store = open();
    auto id = kiosk("KSK-7QF2K3M9");
    // Gives the fields of the row values that differ from the defaults and from the second
    // approval. Replacing the row instead of updating it would then show as channel prod, no
    // endpoint or a first_seen of 2000.
    ASSERT_TRUE(store.approve_device(id, key(1), 1000, operator_actor));
    ASSERT_TRUE(store.set_channel(id, Channel::Dev, 1100, operator_actor).value());
    auto endpoint = proto::parse_iot_api_spec("dev=https://iot.example").value();
    ASSERT_TRUE(store.set_iot_api(id, endpoint, 1150, operator_actor).value());
    ASSERT_TRUE(store.touch_last_seen(id, 1200));

    ASSERT_TRUE(store.approve_device(id, key(2), 2000, operator_actor));
    EXPECT_EQ(store.approved_key(id).value(), key(2));
    EXPECT_EQ(count("SELECT approved_at FROM devices"), 2000);
    // Only the key and approved_at moved to the second approval. first_seen is still 1000 and
    // last_seen the 1200 of the touch.
    EXPECT_EQ(store.read_fleet_devices().value(),
              (std::vector<DeviceRecord>{{id, 1000, 1200, Channel::Dev, endpoint.name}}));
}

TEST_F(StoreTest, ChannelAndEndpointChangesAreAuditedOnlyForStoredKiosks) {
    Store store = open();
    auto id = kiosk("KSK-7QF2K3M9");
    auto endpoint = proto::parse_iot_api_spec("dev=https://iot.example/").value();
    // The result has two layers: the call itself succeeds, and the value inside says whether a
    // kiosk was changed. An unknown kiosk gives false, creates no row and leaves no audit row.
    EXPECT_FALSE(store.set_channel(id, Channel::Dev, 5, operator_actor).value());
    EXPECT_FALSE(store.set_iot_api(id, endpoint, 5, operator_actor).value());
    EXPECT_TRUE(all_audit(store).empty());

    ASSERT_TRUE(store.approve_device(id, key(1), 10, operator_actor));
    EXPECT_TRUE(store.set_channel(id, Channel::Prod, 20, operator_actor).value());  // unchanged, still audited
    EXPECT_TRUE(store.set_iot_api(id, endpoint, 30, operator_actor).value());
    // The device row stores only the endpoint's name. The address goes into the audit detail,
    // where the slash at its end is gone after parsing.
    EXPECT_EQ(raw().execAndGet("SELECT iot_api FROM devices").getString(), "dev");

    auto rows = all_audit(store);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (AuditEntry{30, "set_iot_api", "KSK-7QF2K3M9", "dev https://iot.example", "hvk", "192.0.2.7"}));
    EXPECT_EQ(rows[1], (AuditEntry{20, "set_channel", "KSK-7QF2K3M9", "prod", "hvk", "192.0.2.7"}));
    // These two actions leave the fingerprint empty although the kiosk has an approved key.
    EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action IN ('set_channel', 'set_iot_api') AND fingerprint = ''"),
              2);
}

TEST_F(StoreTest, TouchLastSeenMovesOnlyLastSeenAndIgnoresUnknownKiosks) {
    Store store = open();
    // Updates existing rows only: a touch for an unknown kiosk succeeds without creating a device
    // that was never approved.
    ASSERT_TRUE(store.touch_last_seen(kiosk("KSK-00000000"), 5));
    EXPECT_EQ(count("SELECT count(*) FROM devices"), 0);

    auto id = kiosk("KSK-7QF2K3M9");
    ASSERT_TRUE(store.approve_device(id, key(1), 10, operator_actor));
    ASSERT_TRUE(store.touch_last_seen(id, 99));
    EXPECT_EQ(store.read_fleet_devices().value()[0].last_seen, 99);
    EXPECT_EQ(store.read_fleet_devices().value()[0].first_seen, 10);
    // The one audit row is the approval; touches write none.
    EXPECT_EQ(all_audit(store).size(), 1u);
}

// The kiosks go in unsorted, so the order has to come from the query. Digits sort before letters
// by their byte values.
TEST_F(StoreTest, FleetDevicesComeInByteOrderOfTheKioskId) {
    Store store = open();
    EXPECT_TRUE(store.read_fleet_devices().value().empty());
    for (auto text : {"KSK-Z0000000", "KSK-00000000", "KSK-A0000000", "KSK-90000000"})
        ASSERT_TRUE(store.approve_device(kiosk(text), key(1), 1, operator_actor));
    std::vector<std::string> order;
    // Held in a variable because a range-for over read_fleet_devices().value() could iterate a
    // result that is already destroyed.
    auto devices = store.read_fleet_devices().value();
    for (const auto& d : devices) order.push_back(d.kiosk_id.str());
    EXPECT_EQ(order, (std::vector<std::string>{"KSK-00000000", "KSK-90000000", "KSK-A0000000", "KSK-Z0000000"}));
}

// A valid kiosk sits beside the bad row, and the read still fails as a whole rather than returning
// a fleet with a device silently missing. Names are case-sensitive, so Prod is an unknown channel,
// and an empty endpoint name is malformed, unlike NULL.
TEST_F(StoreTest, MalformedDeviceRowsFailTheWholeReadWithTheirMessage) {
    struct Case {
        const char* row;  // kiosk_id, channel, iot_api
        const char* message;
        bool has_cause;
    } cases[] = {
        {"'ksk-7qf2k3m9', 'prod', NULL", "DB 에 형식이 틀린 키오스크 ID 가 있다", true},
        {"'KSK-7QF2K3M9', 'test', NULL", "DB 에 모르는 채널이 있다", true},
        {"'KSK-7QF2K3M9', 'Prod', NULL", "DB 에 모르는 채널이 있다", true},
        {"'KSK-7QF2K3M9', 'dev', 'Dev'", "DB 에 형식이 틀린 iot-api 이름이 있다", true},
        {"'KSK-7QF2K3M9', 'dev', ''", "DB 에 형식이 틀린 iot-api 이름이 있다", true},
    };
    for (const auto& c : cases) {
        fs::remove_all(db_path().parent_path());
        Store store = open();
        ASSERT_TRUE(store.approve_device(kiosk("KSK-00000000"), key(1), 1, operator_actor));
        // Planted past the store, which takes only parsed values. The fleet read reports the field
        // under test and not the one-byte key, since its records hold no key.
        raw().exec(std::string("INSERT INTO devices (kiosk_id, channel, iot_api, public_key, approved_at, first_seen, "
                               "last_seen) VALUES (") +
                   c.row + ", x'02', 1, 1, 1)");
        auto read = store.read_fleet_devices();
        ASSERT_FALSE(read) << c.row;
        EXPECT_EQ(read.error().chain()[0], c.message) << c.row;
        // The store's message comes first and the parser's own reason follows it.
        EXPECT_EQ(read.error().chain().size(), c.has_cause ? 2u : 1u) << c.row;
    }
}

TEST_F(StoreTest, StoredKeyThatIsNoDeviceKeyIsReported) {
    Store store = open();
    // One byte with a wrong prefix, one byte with a right prefix but too short, and the right
    // length of 33 with a zero prefix. So both the length and the prefix are checked.
    struct Case {
        const char* blob;
    } cases[] = {{"x'04'"}, {"x'02'"}, {"zeroblob(33)"}};
    for (const auto& c : cases) {
        // The three cases use the same kiosk id, so the row of the previous case has to be
        // replaced.
        raw().exec(std::string("INSERT OR REPLACE INTO devices (kiosk_id, public_key, approved_at, first_seen, "
                               "last_seen) VALUES ('KSK-7QF2K3M9', ") +
                   c.blob + ", 1, 1, 1)");
        auto k = store.approved_key(kiosk("KSK-7QF2K3M9"));
        ASSERT_FALSE(k) << c.blob;
        EXPECT_EQ(k.error().chain(), std::vector<std::string>{"DB 에 형식이 틀린 기기 키가 있다"});
    }
}

TEST_F(StoreTest, ImportAddsKeepsOrRefusesByTheStoredKey) {
    Store store = open();
    auto id = kiosk("KSK-7QF2K3M9");
    auto code = proto::key_fingerprint(key(1)).str();

    // An unknown kiosk is added as if approved at 100, with the imported channel in place of the
    // default.
    EXPECT_EQ(store.import_device(id, key(1), Channel::Dev, 100, operator_actor).value(), ImportOutcome::Added);
    EXPECT_EQ(store.read_fleet_devices().value(),
              (std::vector<DeviceRecord>{{id, 100, 100, Channel::Dev, std::nullopt}}));
    EXPECT_EQ(count("SELECT approved_at FROM devices"), 100);

    ASSERT_TRUE(store.touch_last_seen(id, 150));
    // With the stored key the import is no new approval: the channel moves from dev to prod, while
    // approved_at stays 100 and last_seen stays 150.
    EXPECT_EQ(store.import_device(id, key(1), Channel::Prod, 200, operator_actor).value(), ImportOutcome::Kept);
    EXPECT_EQ(store.read_fleet_devices().value(),
              (std::vector<DeviceRecord>{{id, 100, 150, Channel::Prod, std::nullopt}}));
    EXPECT_EQ(count("SELECT approved_at FROM devices"), 100);

    // An import cannot replace a key; approve_device does that. The refusal is a successful call
    // with its own outcome, so its audit row is committed too.
    EXPECT_EQ(store.import_device(id, key(2), Channel::Prod, 300, operator_actor).value(), ImportOutcome::OtherKey);
    EXPECT_EQ(store.approved_key(id).value(), key(1));
    EXPECT_EQ(store.read_fleet_devices().value()[0].channel, Channel::Prod);

    EXPECT_EQ(all_audit(store),
              (std::vector<AuditEntry>{
                  {300, "import_device", "KSK-7QF2K3M9", "거절: 다른 키로 승인돼 있다 prod", "hvk", "192.0.2.7"},
                  {200, "import_device", "KSK-7QF2K3M9", "prod", "hvk", "192.0.2.7"},
                  {100, "import_device", "KSK-7QF2K3M9", "dev", "hvk", "192.0.2.7"},
              }));
    SQLite::Database db = raw();
    SQLite::Statement fps(db, "SELECT fingerprint FROM audit ORDER BY id");
    std::vector<std::string> fingerprints;
    while (fps.executeStep()) fingerprints.push_back(fps.getColumn(0).getString());
    // The refused row carries the fingerprint of the key that was offered, not of the one stored,
    // so the log shows what somebody tried to bring in.
    EXPECT_EQ(fingerprints, (std::vector<std::string>{code, code, proto::key_fingerprint(key(2)).str()}));
}

TEST_F(StoreTest, ChangeWhoseAuditRowFailsIsRolledBack) {
    Store store = open();
    auto id = kiosk("KSK-7QF2K3M9");
    ASSERT_TRUE(store.approve_device(id, key(1), 10, operator_actor));
    // Makes the audit insert fail inside the change's transaction. The text given to RAISE becomes
    // SQLite's error message, which the cases below look for.
    raw().exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'audit refused'); END");

    // Some of the changes return a value and others a plain Status. This drops the value, so one
    // table can hold both kinds.
    auto as_status = [](const auto& r) -> Status {
        if (!r) return fail(r.error());
        return {};
    };
    struct Case {
        const char* what;
        std::function<Status()> change;
    } cases[] = {
        {"approve", [&] { return store.approve_device(kiosk("KSK-00000000"), key(2), 20, operator_actor); }},
        {"reapprove", [&] { return store.approve_device(id, key(2), 20, operator_actor); }},
        {"set_channel", [&] { return as_status(store.set_channel(id, Channel::Dev, 20, operator_actor)); }},
        {"set_iot_api",
         [&] {
             return as_status(
                 store.set_iot_api(id, proto::parse_iot_api_spec("a=https://x").value(), 20, operator_actor));
         }},
        {"import",
         [&] {
             return as_status(store.import_device(kiosk("KSK-11111111"), key(3), Channel::Dev, 20, operator_actor));
         }},
        {"set_target", [&] { return store.set_target(Channel::Dev, version("1.0"), 20, operator_actor); }},
        {"set_media_target", [&] { return store.set_media_target(Channel::Dev, version("m1"), 20, operator_actor); }},
    };
    for (const auto& c : cases) {
        auto r = c.change();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{"audit refused"}) << c.what;
    }
    // The cases cover inserts and updates of devices as well as channel targets. Had the audit row
    // been written in a separate commit, one of the changes would remain visible here.
    EXPECT_EQ(store.read_fleet_devices().value(),
              (std::vector<DeviceRecord>{{id, 10, 10, Channel::Prod, std::nullopt}}));
    EXPECT_EQ(store.approved_key(id).value(), key(1));
    EXPECT_TRUE(store.read_channel_targets().value().empty());
    // Only the approval made before the trigger existed.
    EXPECT_EQ(count("SELECT count(*) FROM audit"), 1);

    // The connection is not left inside a transaction: the next change goes through.
    raw().exec("DROP TRIGGER refuse_audit");
    // SQLite refuses a BEGIN inside an open transaction, so a missing rollback would show up here.
    EXPECT_TRUE(store.set_channel(id, Channel::Dev, 30, operator_actor).value());
    EXPECT_EQ(count("SELECT count(*) FROM audit"), 2);
}

// ---- operator password, sessions, audit ----

TEST_F(StoreTest, SettingThePasswordEndsEverySessionTogether) {
    Store store = open();
    EXPECT_EQ(store.password_hash().value(), std::nullopt);
    // Both sessions run until 1000 and are checked at 200, so when they turn invalid below it is
    // because they were removed, not because they expired.
    ASSERT_TRUE(store.create_session(digest(1), 100, 1000, operator_actor));
    ASSERT_TRUE(store.create_session(digest(2), 100, 1000, {"hv-monitor", "10.0.0.2"}));
    EXPECT_TRUE(store.session_valid(digest(1), 200).value());

    ASSERT_TRUE(store.set_password("$argon2id$v=19$first", 300));
    EXPECT_EQ(store.password_hash().value(), "$argon2id$v=19$first");
    EXPECT_FALSE(store.session_valid(digest(1), 200).value());
    EXPECT_FALSE(store.session_valid(digest(2), 200).value());
    EXPECT_EQ(count("SELECT set_at FROM operator_password"), 300);

    ASSERT_TRUE(store.set_password("$argon2id$v=19$second", 400));
    EXPECT_EQ(store.password_hash().value(), "$argon2id$v=19$second");
    // The second password overwrites the first: the table's check admits only the row with id 1.
    EXPECT_EQ(count("SELECT count(*) FROM operator_password"), 1);
}

TEST_F(StoreTest, FailedPasswordChangeKeepsTheOldHashAndSessions) {
    Store store = open();
    ASSERT_TRUE(store.set_password("old", 1));
    ASSERT_TRUE(store.create_session(digest(1), 100, 1000, operator_actor));
    // The trigger fires for a deleted row, so the session created above is needed to make the
    // change fail. The new hash has to vanish together with the failed delete, whichever of the
    // two ran first.
    raw().exec("CREATE TRIGGER keep_sessions BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_FALSE(store.set_password("new", 2));
    EXPECT_EQ(store.password_hash().value(), "old");
    EXPECT_TRUE(store.session_valid(digest(1), 200).value());
}

TEST_F(StoreTest, OperatorPasswordIsCheckedHashedAndStored) {
    Store store = open();
    // The length check comes before any hashing or writing, so the store still has no password
    // afterwards.
    auto refused = set_operator_password(store, "short");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), std::vector<std::string>{"비밀번호는 12자 이상이어야 합니다."});
    EXPECT_EQ(store.password_hash().value(), std::nullopt);

    ASSERT_TRUE(store.create_session(digest(1), 100, 1000, operator_actor));
    ASSERT_TRUE(set_operator_password(store, "correct horse battery"));
    auto hash = store.password_hash().value();
    ASSERT_TRUE(hash);
    // The prefix fixes the algorithm and its costs: 19456 KiB of memory, two passes, one lane. The
    // salt and hash after it differ from run to run, so they are checked by verifying the password
    // instead.
    EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
    EXPECT_TRUE(verify_password("correct horse battery", *hash));
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);
}

TEST_F(StoreTest, SessionIsValidUntilItsExpiryAndCleanedUpByTheNextLogin) {
    Store store = open();
    ASSERT_TRUE(store.create_session(digest(1), 100, 500, operator_actor));
    struct Case {
        std::int64_t now;
        bool valid;
    } cases[] = {{100, true}, {499, true}, {500, false}, {501, false}};
    // A session is valid while now is less than its expiry: with 500 stored, 499 passes and 500
    // does not.
    for (const auto& c : cases) EXPECT_EQ(store.session_valid(digest(1), c.now).value(), c.valid) << c.now;
    EXPECT_FALSE(store.session_valid(digest(9), 100).value());

    // A login at the expiry time removes the expired session.
    ASSERT_TRUE(store.create_session(digest(2), 500, 900, {"hv-monitor", "10.0.0.2"}));
    // create_session removes sessions whose expiry is not later than its own start time. Here 500
    // meets 500, in line with the session already being invalid at that moment.
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
    auto db = raw();
    SQLite::Statement row(db, "SELECT token_digest, created_at, expires_at, client, remote_addr FROM sessions");
    ASSERT_TRUE(row.executeStep());
    // The digest is stored as 32 raw bytes, not as hex text.
    EXPECT_EQ(row.getColumn(0).getBytes(), 32);
    EXPECT_EQ(row.getColumn(1).getInt64(), 500);
    EXPECT_EQ(row.getColumn(2).getInt64(), 900);
    EXPECT_EQ(row.getColumn(3).getString(), "hv-monitor");
    EXPECT_EQ(row.getColumn(4).getString(), "10.0.0.2");
}

TEST_F(StoreTest, LogoutDeletesOneSessionAndUnknownDigestsAreNoError) {
    Store store = open();
    ASSERT_TRUE(store.create_session(digest(1), 100, 1000, operator_actor));
    ASSERT_TRUE(store.create_session(digest(2), 100, 1000, operator_actor));
    ASSERT_TRUE(store.delete_session(digest(1)));
    // Repeats the logout, and the next call names a digest that was never stored. Both succeed, so
    // a client may log out twice without an error.
    ASSERT_TRUE(store.delete_session(digest(1)));
    ASSERT_TRUE(store.delete_session(digest(7)));
    EXPECT_FALSE(store.session_valid(digest(1), 200).value());
    EXPECT_TRUE(store.session_valid(digest(2), 200).value());
}

TEST_F(StoreTest, SessionsAreFoundByTheDigestOfTheRawTokenBytes) {
    Store store = open();
    auto token = random_token().value();
    ASSERT_TRUE(store.create_session(token_digest(token), 100, 1000, operator_actor));
    EXPECT_TRUE(store.session_valid(token_digest(token), 200).value());
    // Hashing the hex form of the same token gives another digest. Callers therefore have to
    // decode a token to its bytes before they look a session up.
    EXPECT_FALSE(store.session_valid(crypto::sha256(token.to_hex()), 200).value());
    auto db = raw();
    SQLite::Statement row(db, "SELECT token_digest FROM sessions");
    ASSERT_TRUE(row.executeStep());
    auto stored = row.getColumn(0);
    const auto* p = static_cast<const std::uint8_t*>(stored.getBlob());
    EXPECT_FALSE(std::equal(token.bytes().begin(), token.bytes().end(), p)) << "the token itself is never stored";
}

TEST_F(StoreTest, AuditFingerprintComesFromTheApprovedKeyOrIsEmpty) {
    Store store = open();
    auto approved = kiosk("KSK-7QF2K3M9");
    ASSERT_TRUE(store.approve_device(approved, key(1), 1, operator_actor));
    // Takes the fingerprint from the key stored for the kiosk. The next kiosk has no row, so its
    // fingerprint is empty and the audit row is still written.
    ASSERT_TRUE(store.write_audit(approved, "reboot", "ok", 2, operator_actor));
    ASSERT_TRUE(store.write_audit(kiosk("KSK-00000000"), "reboot", "offline", 3, operator_actor));
    auto code = proto::confirmation_code_from_str("M4T8-W2QD-9KXR").value();
    // A rejected kiosk has no stored key, so the confirmation code passed in is written as the
    // fingerprint.
    ASSERT_TRUE(store.write_reject_audit(kiosk("KSK-11111111"), code, 4, operator_actor));

    auto db = raw();
    // Skips the approval's own row, which was written at time 1.
    SQLite::Statement rows(db, "SELECT at, action, kiosk_id, fingerprint, detail FROM audit WHERE at > 1 ORDER BY id");
    std::vector<std::string> got;
    while (rows.executeStep())
        got.push_back(rows.getColumn(0).getString() + "|" + rows.getColumn(1).getString() + "|" +
                      rows.getColumn(2).getString() + "|" + rows.getColumn(3).getString() + "|" +
                      rows.getColumn(4).getString());
    EXPECT_EQ(got, (std::vector<std::string>{
                       "2|reboot|KSK-7QF2K3M9|" + proto::key_fingerprint(key(1)).str() + "|ok",
                       "3|reboot|KSK-00000000||offline",
                       "4|reject|KSK-11111111|M4T8-W2QD-9KXR|",
                   }));
}

TEST_F(StoreTest, BatchedAuditRowWithAMalformedStoredKeyFailsAloneAndTheOthersGoIn) {
    Store store = open();
    auto approved = kiosk("KSK-7QF2K3M9");
    ASSERT_TRUE(store.approve_device(approved, key(1), 1, operator_actor));
    // A kiosk whose one-byte key cannot be turned into a fingerprint, planted between two good
    // rows of the batch.
    raw().exec(
        "INSERT INTO devices (kiosk_id, public_key, approved_at, first_seen, last_seen) "
        "VALUES ('KSK-BBBBBBBB', x'04', 1, 1, 1)");
    const std::vector<Store::AuditRow> rows = {
        {approved, "reboot", "done", 2, operator_actor},
        {kiosk("KSK-BBBBBBBB"), "reboot", "done", 3, operator_actor},
        {kiosk("KSK-00000000"), "reboot", "Offline: x", 4, operator_actor},
    };
    // The results line up with the rows by index, so a caller can tell which one failed. The bad
    // key costs only its own row: 2 and 4 are committed, 3 is missing.
    auto written = store.write_audits(rows);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_TRUE(written[0]);
    ASSERT_FALSE(written[1]);
    EXPECT_EQ(written[1].error().chain(), std::vector<std::string>{"DB 에 형식이 틀린 기기 키가 있다"});
    EXPECT_TRUE(written[2]);

    auto db = raw();
    SQLite::Statement got_rows(db, "SELECT at, kiosk_id, fingerprint FROM audit WHERE at > 1 ORDER BY id");
    std::vector<std::string> got;
    while (got_rows.executeStep())
        got.push_back(got_rows.getColumn(0).getString() + "|" + got_rows.getColumn(1).getString() + "|" +
                      got_rows.getColumn(2).getString());
    EXPECT_EQ(got,
              (std::vector<std::string>{"2|KSK-7QF2K3M9|" + proto::key_fingerprint(key(1)).str(), "4|KSK-00000000|"}));
}

TEST_F(StoreTest, AuditQueriesFilterLimitAndComeNewestFirst) {
    Store store = open();
    auto a = kiosk("KSK-AAAAAAAA");
    auto b = kiosk("KSK-BBBBBBBB");
    const std::int64_t now = 1'000'000;
    ASSERT_TRUE(store.write_audit(a, "reboot", "", now - 120'000, operator_actor));              // 1
    ASSERT_TRUE(store.write_audit(a, "fetch_log", "", now - 90'000, operator_actor));            // 2
    ASSERT_TRUE(store.write_audit(b, "media_status", "", now - 30'000, operator_actor));         // 3
    ASSERT_TRUE(store.set_target(Channel::Prod, version("1.2"), now - 20'000, operator_actor));  // 4
    ASSERT_TRUE(store.write_audit(b, "restart_app", "", now - 10'000, operator_actor));          // 5
    ASSERT_TRUE(store.write_audit(a, "reboot", "", now, operator_actor));                        // 6

    // Turns the rows found into their age in whole seconds, so the expected lists below read
    // newest first as rising numbers.
    auto ats = [&](const AuditQuery& q) {
        std::vector<std::int64_t> out;
        auto rows = store.read_audit(q, now).value();
        for (const auto& e : rows) out.push_back((now - e.at) / 1000);
        return out;
    };
    // The query's fields are the kiosk, the age in seconds, the action, whether log reads count,
    // and the limit. fetch_log at 90 and media_status at 30 are the log reads: they are left out
    // unless asked for by the flag or by name. The age bound is inclusive, so 30 still finds the
    // row of exactly 30 seconds ago. The largest age must not wrap around when it is turned into
    // milliseconds, or old rows would go missing.
    struct Case {
        const char* what;
        AuditQuery query;
        std::vector<std::int64_t> seconds_back;
    } cases[] = {
        {"everything but log reads", {std::nullopt, std::nullopt, std::nullopt, false, 100}, {0, 10, 20, 120}},
        {"with log reads", {std::nullopt, std::nullopt, std::nullopt, true, 100}, {0, 10, 20, 30, 90, 120}},
        {"limit 0 counts as 1", {std::nullopt, std::nullopt, std::nullopt, true, 0}, {0}},
        {"limit 2", {std::nullopt, std::nullopt, std::nullopt, true, 2}, {0, 10}},
        {"kiosk a", {a, std::nullopt, std::nullopt, true, 100}, {0, 90, 120}},
        {"kiosk filter never gives channel rows", {b, std::nullopt, std::nullopt, true, 100}, {10, 30}},
        {"since 30 s", {std::nullopt, 30, std::nullopt, true, 100}, {0, 10, 20, 30}},
        {"since 0 s", {std::nullopt, 0, std::nullopt, true, 100}, {0}},
        {"huge since includes every row",
         {std::nullopt, UINT64_MAX, std::nullopt, true, 100},
         {0, 10, 20, 30, 90, 120}},
        {"named log read is returned", {std::nullopt, std::nullopt, "fetch_log", false, 100}, {90}},
        {"action", {std::nullopt, std::nullopt, "reboot", false, 100}, {0, 120}},
        {"channel rows by action", {std::nullopt, std::nullopt, "set_target", false, 100}, {20}},
    };
    for (const auto& c : cases) EXPECT_EQ(ats(c.query), c.seconds_back) << c.what;

    auto rows = store.read_audit({std::nullopt, std::nullopt, "set_target", false, 10}, now).value();
    ASSERT_EQ(rows.size(), 1u);
    // A channel change belongs to no kiosk: its kiosk_id is empty, which is why the kiosk filter
    // leaves it out.
    EXPECT_EQ(rows[0], (AuditEntry{now - 20'000, "set_target", "", "prod → 1.2", "hvk", "192.0.2.7"}));
}

TEST_F(StoreTest, AuditLimitIsHeldAt1000) {
    Store store = open();
    {
        auto db = raw();
        // One transaction around the inserts, so the 1005 rows cost a single commit.
        db.exec("BEGIN");
        SQLite::Statement s(db,
                            "INSERT INTO audit (at, action, kiosk_id, fingerprint, detail, client, remote_addr) "
                            "VALUES (?1, 'reboot', 'KSK-AAAAAAAA', '', '', 'hvk', 'x')");
        for (int i = 0; i < 1005; ++i) {
            s.bind(1, static_cast<std::int64_t>(i));
            s.exec();
            // The statement has to be reset before it can be bound and run again.
            s.reset();
        }
        db.exec("COMMIT");
    }
    auto rows = store.read_audit({std::nullopt, std::nullopt, std::nullopt, false, 5000}, 0).value();
    // The times run from 0 to 1004. Asked for 5000, the store gives the newest 1000, which are
    // 1004 down to 5.
    ASSERT_EQ(rows.size(), 1000u);
    EXPECT_EQ(rows.front().at, 1004);
    EXPECT_EQ(rows.back().at, 5);
}

// ---- channel targets ----

TEST_F(StoreTest, TargetsAreStoredPerChannelWithTheirAuditRows) {
    Store store = open();
    EXPECT_TRUE(store.read_channel_targets().value().empty());

    // Setting one half of a target creates the channel's row and leaves the other half empty.
    ASSERT_TRUE(store.set_media_target(Channel::Prod, version("media-7"), 10, operator_actor));
    EXPECT_EQ(store.read_channel_targets().value(),
              (ChannelTargets{{Channel::Prod, ChannelTarget{std::nullopt, version("media-7")}}}));

    ASSERT_TRUE(store.set_target(Channel::Dev, version("2026.11.09-1"), 20, operator_actor));
    // Sets the same version again: the stored target stays equal, but the operator's action is
    // audited once more.
    ASSERT_TRUE(store.set_target(Channel::Dev, version("2026.11.09-1"), 30, operator_actor));
    ASSERT_TRUE(store.set_target(Channel::Prod, version("1.0"), 40, operator_actor));
    // Clearing writes NULL and keeps the row, so dev still appears with an empty target. The later
    // app target for prod has not disturbed the media version set first.
    ASSERT_TRUE(store.set_target(Channel::Dev, std::nullopt, 50, operator_actor));
    EXPECT_EQ(store.read_channel_targets().value(),
              (ChannelTargets{{Channel::Dev, ChannelTarget{}},
                              {Channel::Prod, ChannelTarget{version("1.0"), version("media-7")}}}));
    EXPECT_EQ(count("SELECT updated_at FROM channel_targets WHERE channel = 'dev'"), 50);
    EXPECT_EQ(count("SELECT count(*) FROM channel_targets WHERE channel = 'dev' AND app_version IS NULL"), 1);

    auto rows = all_audit(store);
    std::vector<std::string> got;
    for (const auto& e : rows) got.push_back(e.action + ": " + e.detail + " [" + e.kiosk_id + "]");
    // Newest first. A cleared version is written out as a word in the detail, so the entry does
    // not end after the arrow.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "set_target: dev → (없음) []",
                       "set_target: prod → 1.0 []",
                       "set_target: dev → 2026.11.09-1 []",
                       "set_target: dev → 2026.11.09-1 []",
                       "set_media_target: prod → media-7 []",
                   }));
    EXPECT_EQ(count("SELECT count(*) FROM audit WHERE fingerprint = ''"), 5);
}

TEST_F(StoreTest, MalformedTargetRowsFailTheReadWithTheirMessage) {
    // An empty version is malformed and not the same as NULL, which means no target. A leading dot
    // or dash is refused too, and the message tells app and media versions apart.
    struct Case {
        const char* row;  // channel, app_version, media_version
        const char* message;
    } cases[] = {
        {"'test', NULL, NULL", "DB 에 모르는 채널이 있다"},
        {"'dev', '', NULL", "DB 에 형식이 틀린 릴리스 버전이 있다"},
        {"'dev', '.1', NULL", "DB 에 형식이 틀린 릴리스 버전이 있다"},
        {"'prod', NULL, '-m'", "DB 에 형식이 틀린 미디어 버전이 있다"},
    };
    for (const auto& c : cases) {
        // A bad row would make later reads fail as well, so each case starts with a new file.
        fs::remove_all(db_path().parent_path());
        Store store = open();
        raw().exec(
            std::string("INSERT INTO channel_targets (channel, app_version, media_version, updated_at) VALUES (") +
            c.row + ", 1)");
        auto read = store.read_channel_targets();
        ASSERT_FALSE(read) << c.row;
        ASSERT_EQ(read.error().chain().size(), 2u) << c.row;
        EXPECT_EQ(read.error().chain()[0], c.message) << c.row;
    }
}

// ---- checkpoints ----

// A batch of rows of `size` bytes of detail each, in one commit.
Status write_big_rows(Store& store, int rows, std::size_t size) {
    // The row's index serves as its time. The batch goes through write_audits in one go, and the
    // first row that failed decides the result.
    std::vector<Store::AuditRow> batch;
    for (int i = 0; i < rows; ++i)
        batch.push_back(Store::AuditRow{kiosk("KSK-7QF2K3M9"), "fetch_log", std::string(size, 'x'), i, operator_actor});
    for (auto& written : store.write_audits(batch))
        if (!written) return written;
    return {};
}

// Frames in the WAL file now, as a checkpoint from another connection finds them.
int wal_frames(SQLite::Database db) {
    // Stays -1 if SQLite fills nothing in. The count covers the frames in the log whether or not
    // they were already copied, so it drops only when a write starts the log over.
    int frames = -1;
    int copied = -1;
    // A passive checkpoint waits for neither readers nor writers, so looking at the log cannot
    // block the store.
    sqlite3_wal_checkpoint_v2(db.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    return frames;
}

TEST_F(StoreTest, CommitPastTheWalLimitCopiesThePagesIntoTheFileItself) {
    Store store = open();
    const auto before = fs::file_size(db_path());
    // Some 1200 pages, ten rows of 40 KB a commit.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(write_big_rows(store, 10, 40'000));
    // Twelve commits of 400 KB make 4.8 MB. The file grows only if a commit itself ran a
    // checkpoint, as the store is still open and nobody else asks for one.
    EXPECT_GT(fs::file_size(db_path()), before + 4'000'000);
}

TEST_F(StoreTest, HandedOverCheckpointLeavesTheCommitAndCopiesTheWholeWal) {
    Store store = open();
    int starts = 0;
    // The callback only counts and runs no checkpoint, so a change in file size before
    // checkpoint() is called could come only from a commit.
    store.hand_checkpoints_to([&] { ++starts; });
    const auto before = fs::file_size(db_path());
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(write_big_rows(store, 10, 40'000));
    // Asked for once; no commit copied anything.
    EXPECT_EQ(starts, 1);
    // Unchanged to the byte: once checkpoints are handed over, passing the limit leads to a
    // request and not to copying inside the commit.
    EXPECT_EQ(fs::file_size(db_path()), before);

    ASSERT_TRUE(store.checkpoint());
    EXPECT_GT(fs::file_size(db_path()), before + 4'000'000);
    // Copied whole: the next write starts the WAL over.
    ASSERT_TRUE(write_big_rows(store, 1, 10));
    // SQLite starts the log over only after it was copied completely and no reader still needs it.
    // A small write then leaves a few frames; after a partial copy it would be added behind the
    // 1200 or so already there.
    EXPECT_LT(wal_frames(raw()), 10);
    // Asked for again once the WAL is full again.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(write_big_rows(store, 10, 40'000));
    // The checkpoint made above allows a new request. Without that, the store would have asked
    // once in its lifetime.
    EXPECT_EQ(starts, 2);
}

TEST_F(StoreTest, HandedOverCheckpointThatCopiesTheWholeWalBesideTheWriterLeavesACommitInProgressAlone) {
    Store store = open();
    store.hand_checkpoints_to([] {});
    const auto before = fs::file_size(db_path());
    // Fills the log past the limit first, so the checkpoint below has some 4.8 MB of committed
    // pages to copy while the writer is held.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(write_big_rows(store, 10, 40'000));
    ASSERT_EQ(fs::file_size(db_path()), before);

    // A commit held inside its transaction, and the writer's lock with it.
    hv::testing::Gate hold;
    // Armed before the hook is set and the writer starts, so the commit cannot slip through the
    // gate unheld.
    hold.arm();
    store.set_commit_hook([&] { hold.pass(); });
    std::thread writer([&] { EXPECT_TRUE(write_big_rows(store, 1, 10)); });
    // Goes on only once the writer is known to be inside its transaction; otherwise the checkpoint
    // might run before the lock is taken and prove nothing.
    ASSERT_TRUE(hold.wait_held());

    // Runs on a thread of its own, so that a checkpoint stuck behind the writer can be noticed and
    // released.
    auto checkpoint = std::async(std::launch::async, [&] { return store.checkpoint(); });
    // The limit only keeps a store that waits for the writer from hanging the test.
    const bool finished = checkpoint.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The outcome is noted first and judged only after the gate is open and the writer joined. A
    // failed ASSERT returns at once, and destroying a thread that is still joinable ends the
    // program.
    hold.release();
    writer.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(checkpoint.get());
    EXPECT_GT(fs::file_size(db_path()), before + 4'000'000);
    // The hook refers to the local gate, which is destroyed before the store, so it is taken out
    // first.
    store.set_commit_hook({});
}

TEST_F(StoreTest, HandedOverCheckpointsThatFallBehindAreMadeByTheCommit) {
    Store store = open();
    // Stands for a helper that never gets round to its work, so the WAL keeps growing.
    store.hand_checkpoints_to([] {});  // never runs one
    const auto before = fs::file_size(db_path());
    // Some 1000 pages a commit: past ten times the limit the commit copies them itself.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(write_big_rows(store, 10, 400'000));
    // Nine commits of 4 MB come to some 9000 pages, still short of ten times the limit, so commits
    // leave the copying to the helper.
    EXPECT_EQ(fs::file_size(db_path()), before);
    // Three more commits pass that mark. The one that crosses it copies the whole backlog, over 40
    // MB, which keeps the WAL from growing without bound.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_big_rows(store, 10, 400'000));
    EXPECT_GT(fs::file_size(db_path()), before + 40'000'000);
}

// ---- threads ----

TEST_F(StoreTest, ManyThreadsShareTheOneConnection) {
    Store store = open();
    // The thread number becomes the last character of the kiosk id, so more than ten threads would
    // give ids of the wrong length.
    constexpr int threads = 8;
    constexpr int rounds = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            auto id = kiosk("KSK-0000000" + std::to_string(t));
            // Each thread works on a kiosk of its own, so its reads have a fixed answer while the
            // connection is shared. A failure would mean that calls got into each other's
            // statements or transactions.
            if (!store.approve_device(id, key(static_cast<std::uint8_t>(t)), t, operator_actor)) ++failures;
            for (int i = 0; i < rounds; ++i) {
                if (!store.touch_last_seen(id, i)) ++failures;
                // Treats a failed read and a missing key alike: both end as nullopt and count as a
                // failure.
                if (!store.approved_key(id).value_or(std::nullopt)) ++failures;
                if (!store.write_audit(id, "restart_app", "", i, operator_actor)) ++failures;
                if (!store.read_fleet_devices()) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(store.read_fleet_devices().value().size(), static_cast<std::size_t>(threads));
    // One approval and 50 audit rows per thread, 8 * 51 = 408. A smaller number would mean that a
    // write was reported as done and then lost.
    EXPECT_EQ(count("SELECT count(*) FROM audit"), threads * (rounds + 1));
}

}  // namespace
}  // namespace hv::server
