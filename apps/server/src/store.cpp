#include "hv/server/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

namespace hv::server {
namespace {

// The CREATE TABLE texts end up in the file itself, so these texts are part of the file
// format: not a character of them may change. Entry N takes the file from version N-1 to N.
constexpr std::array<const char*, 7> migrations = {
    // 1
    "CREATE TABLE devices (\n"
    "        kiosk_id   TEXT PRIMARY KEY,\n"
    "        first_seen INTEGER NOT NULL,\n"
    "        last_seen  INTEGER NOT NULL\n"
    "    ) STRICT",
    // 2: the first devices table held no keys; its rows cannot be kept
    "DROP TABLE devices;\n"
    "    CREATE TABLE devices (\n"
    "        kiosk_id    TEXT PRIMARY KEY,\n"
    "        public_key  BLOB NOT NULL,\n"
    "        approved_at INTEGER NOT NULL,\n"
    "        first_seen  INTEGER NOT NULL,\n"
    "        last_seen   INTEGER NOT NULL\n"
    "    ) STRICT",
    // 3
    "CREATE TABLE operator_password (\n"
    "        id     INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "        hash   TEXT NOT NULL,\n"
    "        set_at INTEGER NOT NULL\n"
    "    ) STRICT;\n"
    "    CREATE TABLE sessions (\n"
    "        token_digest BLOB PRIMARY KEY,\n"
    "        created_at   INTEGER NOT NULL,\n"
    "        expires_at   INTEGER NOT NULL,\n"
    "        client       TEXT NOT NULL,\n"
    "        remote_addr  TEXT NOT NULL\n"
    "    ) STRICT;\n"
    "    CREATE TABLE audit (\n"
    "        id          INTEGER PRIMARY KEY,\n"
    "        at          INTEGER NOT NULL,\n"
    "        action      TEXT NOT NULL,\n"
    "        kiosk_id    TEXT NOT NULL,\n"
    "        fingerprint TEXT NOT NULL,\n"
    "        client      TEXT NOT NULL,\n"
    "        remote_addr TEXT NOT NULL\n"
    "    ) STRICT",
    // 4
    "ALTER TABLE audit ADD COLUMN detail TEXT NOT NULL DEFAULT ''",
    // 5
    "ALTER TABLE devices ADD COLUMN channel TEXT NOT NULL DEFAULT 'prod';\n"
    "    CREATE TABLE channel_targets (\n"
    "        channel     TEXT PRIMARY KEY,\n"
    "        app_version TEXT,\n"
    "        updated_at  INTEGER NOT NULL\n"
    "    ) STRICT",
    // 6
    "ALTER TABLE devices ADD COLUMN iot_api TEXT",
    // 7
    "ALTER TABLE channel_targets ADD COLUMN media_version TEXT",
};
static_assert(migrations.size() == schema_version);

// Read-write, create, URI names, no SQLite-internal mutex: the store's own lock guards the
// one connection.
constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(open_flags == 0x8046);
constexpr int busy_timeout_ms = 5000;
// WAL pages after which the file is checkpointed (SQLite's own default), and the size at
// which a commit checkpoints by itself even when checkpoints are handed elsewhere: the
// file then stops growing if those fall behind.
constexpr int checkpoint_pages = 1000;
constexpr int inline_checkpoint_pages = 10 * checkpoint_pages;
// Checkpoint passes beside the writer before one holds it.
constexpr int checkpoint_passes_beside = 4;

// Statement texts, also the keys of the prepared-statement cache.
constexpr const char* sql_approved_key = "SELECT public_key FROM devices WHERE kiosk_id = ?1";
constexpr const char* sql_fleet_devices =
    "SELECT kiosk_id, first_seen, last_seen, channel, iot_api FROM devices ORDER BY kiosk_id";
constexpr const char* sql_approved_keys = "SELECT kiosk_id, public_key FROM devices ORDER BY kiosk_id";
constexpr const char* sql_approve =
    "INSERT INTO devices (kiosk_id, public_key, approved_at, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3, ?3)\n"
    "             ON CONFLICT (kiosk_id) DO UPDATE SET public_key = excluded.public_key, approved_at = excluded.approved_at";
constexpr const char* sql_touch = "UPDATE devices SET last_seen = ?2 WHERE kiosk_id = ?1";
constexpr const char* sql_set_channel = "UPDATE devices SET channel = ?2 WHERE kiosk_id = ?1";
constexpr const char* sql_set_iot_api = "UPDATE devices SET iot_api = ?2 WHERE kiosk_id = ?1";
constexpr const char* sql_import =
    "INSERT INTO devices (kiosk_id, public_key, approved_at, first_seen, last_seen, channel)\n"
    "                     VALUES (?1, ?2, ?3, ?3, ?3, ?4)";
constexpr const char* sql_password_hash = "SELECT hash FROM operator_password WHERE id = 1";
constexpr const char* sql_set_password =
    "INSERT INTO operator_password (id, hash, set_at) VALUES (1, ?1, ?2)\n"
    "             ON CONFLICT (id) DO UPDATE SET hash = excluded.hash, set_at = excluded.set_at";
constexpr const char* sql_delete_sessions = "DELETE FROM sessions";
constexpr const char* sql_expire_sessions = "DELETE FROM sessions WHERE expires_at <= ?1";
constexpr const char* sql_create_session =
    "INSERT INTO sessions (token_digest, created_at, expires_at, client, remote_addr) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* sql_session_valid = "SELECT 1 FROM sessions WHERE token_digest = ?1 AND expires_at > ?2";
constexpr const char* sql_delete_session = "DELETE FROM sessions WHERE token_digest = ?1";
constexpr const char* sql_audit =
    "INSERT INTO audit (at, action, kiosk_id, fingerprint, detail, client, remote_addr)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* sql_read_audit =
    "SELECT at, action, kiosk_id, detail, client, remote_addr FROM audit\n"
    "             WHERE (?1 IS NULL OR kiosk_id = ?1)\n"
    "               AND at >= ?2\n"
    "               AND (?3 IS NULL OR action = ?3)\n"
    "               AND (?4 OR ?3 IS NOT NULL OR action NOT IN ('fetch_log', 'media_status'))\n"
    "             ORDER BY id DESC LIMIT ?5";
constexpr const char* sql_set_target =
    "INSERT INTO channel_targets (channel, app_version, updated_at) VALUES (?1, ?2, ?3)\n"
    "             ON CONFLICT (channel) DO UPDATE SET app_version = excluded.app_version, updated_at = excluded.updated_at";
constexpr const char* sql_set_media_target =
    "INSERT INTO channel_targets (channel, media_version, updated_at) VALUES (?1, ?2, ?3)\n"
    "             ON CONFLICT (channel) DO UPDATE SET media_version = excluded.media_version, updated_at = excluded.updated_at";
constexpr const char* sql_channel_targets = "SELECT channel, app_version, media_version FROM channel_targets";

// Runs a body that speaks SQLiteCpp and hands SQLite's error up as a value, text unchanged.
template <class F>
auto sqlite_call(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const SQLite::Exception& e) {
        return fail(e.what());
    }
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// A stored value of another type than the one read is an error of the SQLite layer, never a
// silent conversion.
SQLite::Column column_of_type(const SQLite::Statement& s, int index, int type) {
    SQLite::Column c = s.getColumn(index);
    if (c.getType() != type)
        throw SQLite::Exception(
            fmt::format("열 {} 의 값이 {} 가 아니다 ({})", c.getName(), type_name(type), type_name(c.getType())),
            SQLITE_MISMATCH);
    return c;
}

std::int64_t int_column(const SQLite::Statement& s, int index) {
    return column_of_type(s, index, SQLITE_INTEGER).getInt64();
}

std::string text_column(const SQLite::Statement& s, int index) {
    return column_of_type(s, index, SQLITE_TEXT).getString();
}

Bytes blob_column(const SQLite::Statement& s, int index) {
    SQLite::Column c = column_of_type(s, index, SQLITE_BLOB);
    const auto* p = static_cast<const std::uint8_t*>(c.getBlob());
    return Bytes(p, p + c.getBytes());
}

std::optional<std::string> optional_text_column(const SQLite::Statement& s, int index) {
    if (s.isColumnNull(index)) return std::nullopt;
    return text_column(s, index);
}

void bind_blob(SQLite::Statement& s, int index, std::span<const std::uint8_t> bytes) {
    s.bind(index, bytes.data(), static_cast<int>(bytes.size()));
}

void bind_optional(SQLite::Statement& s, int index, const std::optional<std::string>& text) {
    if (text)
        s.bind(index, *text);
    else
        s.bind(index);
}

// A cached statement lent to one call. Reset on every way out, so that no finished or failed
// statement keeps a read snapshot of the WAL open between calls.
class Use {
public:
    explicit Use(SQLite::Statement& s) : s_(s) {}
    ~Use() {
        s_.tryReset();
        try {
            s_.clearBindings();
        } catch (const SQLite::Exception&) {
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    SQLite::Statement* operator->() { return &s_; }
    SQLite::Statement& operator*() { return s_; }

private:
    SQLite::Statement& s_;
};

// A transaction on the guarded connection. Ending without a commit rolls back, but only when
// the connection is still inside a transaction (a failed COMMIT or statement may already
// have ended it); a failing ROLLBACK changes nothing more and is ignored.
class Transaction {
public:
    explicit Transaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN DEFERRED"); }
    ~Transaction() {
        if (!committed_ && sqlite3_get_autocommit(db_.getHandle()) == 0) db_.tryExec("ROLLBACK");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        db_.exec("COMMIT");
        committed_ = true;
    }

private:
    SQLite::Database& db_;
    bool committed_ = false;
};

std::string target_detail(proto::Channel channel, const std::optional<proto::ReleaseVersion>& version) {
    return fmt::format("{} → {}", proto::channel_text(channel), version ? version->str() : std::string("(없음)"));
}

std::int64_t audit_lower_bound(const std::optional<std::uint64_t>& since_s, std::int64_t now) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    if (!since_s) return min;
    std::int64_t back =
        *since_s > static_cast<std::uint64_t>(max / 1000) ? max : static_cast<std::int64_t>(*since_s) * 1000;
    std::int64_t bound = 0;
    if (__builtin_sub_overflow(now, back, &bound)) return min;
    return bound;
}

// One connection with its lock and its prepared statements.
struct Connection {
    explicit Connection(SQLite::Database database) : db(std::move(database)) {}

    std::mutex mutex;
    SQLite::Database db;
    std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> statements;

    // Prepared once per connection and kept; the caller holds the lock.
    SQLite::Statement& prepared(const char* sql) {
        auto& slot = statements[sql];
        if (!slot) slot = std::make_unique<SQLite::Statement>(db, sql);
        return *slot;
    }
    Use statement(const char* sql) { return Use(prepared(sql)); }
};

}  // namespace

std::span<const char* const> schema_migrations() { return migrations; }

// Writes go through one connection and reads through another. In WAL mode a read never
// waits for a write's commit, so a link task that only reads (a session check, a key) does
// not wait for the disk flush of a change being committed meanwhile.
struct Store::Impl {
    Impl(SQLite::Database database, std::filesystem::path file) : writer(std::move(database)), path(std::move(file)) {}

    Connection writer;
    std::unique_ptr<Connection> reader;        // opened once the schema is current
    std::unique_ptr<Connection> checkpointer;  // the same
    const std::filesystem::path path;
    std::function<void()> commit_hook;
    std::function<void()> start_checkpoint;       // read and changed under the writer's lock
    std::atomic<bool> checkpoint_started{false};  // set under the writer's lock, cleared by the checkpoint

    // The writing connection's names, as the writing operations use them.
    std::mutex& mutex = writer.mutex;
    SQLite::Database& db = writer.db;
    Use statement(const char* sql) { return writer.statement(sql); }

    // The one audit statement of every audited change; the caller holds the lock.
    void insert_audit(std::int64_t at, std::string_view action, std::string_view kiosk_id, std::string_view fingerprint,
                      std::string_view detail, const Actor& actor) {
        auto s = statement(sql_audit);
        s->bind(1, at);
        s->bind(2, std::string(action));
        s->bind(3, std::string(kiosk_id));
        s->bind(4, std::string(fingerprint));
        s->bind(5, std::string(detail));
        s->bind(6, actor.client);
        s->bind(7, actor.remote_addr);
        s->exec();
    }
};

namespace {

// Stored key bytes, unchecked; the caller holds the connection's lock.
std::optional<Bytes> stored_key(Connection& c, const proto::KioskId& kiosk) {
    auto s = c.statement(sql_approved_key);
    s->bind(1, kiosk.str());
    if (!s->executeStep()) return std::nullopt;
    return blob_column(*s, 0);
}

int on_commit(void* impl) {
    auto& hook = static_cast<Store::Impl*>(impl)->commit_hook;
    if (hook) hook();
    return 0;  // the commit goes ahead
}

// After every commit of the writer, with its lock held. In place of SQLite's own automatic
// checkpoint, which copies the pages into the file and flushes it inside the commit that
// crossed the limit, keeping that commit and every one queued behind it waiting.
int on_wal_commit(void* arg, sqlite3* db, const char* name, int pages) {
    auto& impl = *static_cast<Store::Impl*>(arg);
    if (pages < checkpoint_pages) return SQLITE_OK;
    if (impl.start_checkpoint && pages < inline_checkpoint_pages) {
        if (!impl.checkpoint_started.exchange(true)) impl.start_checkpoint();
        return SQLITE_OK;
    }
    // As SQLite's automatic checkpoint: a failure leaves the pages for the next one.
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

}  // namespace

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

namespace {

Status create_db_folder(const std::filesystem::path& db) {
    auto folder = db.parent_path();
    if (folder.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error(ec.message()).context("DB 폴더를 만들지 못했다: " + folder.string()));
    return {};
}

}  // namespace

Result<Store> open_store(const std::filesystem::path& path) {
    HV_TRY_VOID(create_db_folder(path));

    std::unique_ptr<Store::Impl> impl;
    try {
        impl = std::make_unique<Store::Impl>(SQLite::Database(path.string(), open_flags), path);
    } catch (const SQLite::Exception& e) {
        return fail(Error(e.what()).context("DB 를 열지 못했다: " + path.string()));
    }
    SQLite::Database& db = impl->db;

    auto migrated = sqlite_call([&]() -> Status {
        // A file that cannot use WAL keeps its old mode; the answer is not looked at. No busy
        // wait yet, by order of the two settings.
        db.exec("PRAGMA journal_mode = WAL");
        db.setBusyTimeout(busy_timeout_ms);

        auto stored = static_cast<std::uint64_t>(db.execAndGet("PRAGMA user_version").getInt64());
        if (stored > static_cast<std::uint64_t>(schema_version))
            return fail(fmt::format("DB 가 이 서버보다 새 버전이다 (DB {}, 서버 {})", stored, schema_version));

        for (auto n = stored + 1; n <= static_cast<std::uint64_t>(schema_version); ++n) {
            Transaction tx(db);
            db.exec(migrations[n - 1]);
            db.exec(fmt::format("PRAGMA user_version = {}", n));
            tx.commit();
        }
        return {};
    });
    if (!migrated) return fail(std::move(migrated).error());
    try {
        impl->reader = std::make_unique<Connection>(SQLite::Database(path.string(), open_flags));
        impl->reader->db.setBusyTimeout(busy_timeout_ms);
        impl->checkpointer = std::make_unique<Connection>(SQLite::Database(path.string(), open_flags));
        // A connection finds the WAL file only once it has read the database; a checkpoint
        // before that copies nothing.
        impl->checkpointer->db.execAndGet("PRAGMA user_version");
    } catch (const SQLite::Exception& e) {
        return fail(Error(e.what()).context("DB 를 열지 못했다: " + path.string()));
    }
    sqlite3_commit_hook(db.getHandle(), on_commit, impl.get());
    sqlite3_wal_hook(db.getHandle(), on_wal_commit, impl.get());
    return Store(std::move(impl));
}

void Store::set_commit_hook(std::function<void()> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->commit_hook = std::move(hook);
}

void Store::hand_checkpoints_to(std::function<void()> start) {
    std::lock_guard lock(impl_->mutex);
    impl_->start_checkpoint = std::move(start);
    impl_->checkpoint_started = false;
}

Status Store::checkpoint() {
    Connection& c = *impl_->checkpointer;
    std::lock_guard lock(c.mutex);
    // True once the pass found no frame it could not copy.
    auto run = [&c]() -> Result<bool> {
        int pages = 0;
        int copied = 0;
        const int rc = sqlite3_wal_checkpoint_v2(c.db.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied);
        if (rc != SQLITE_OK) return fail(sqlite3_errmsg(c.db.getHandle()));
        return copied == pages;
    };
    // Beside the writer: commits go on meanwhile. Each pass copies what commits added during
    // the one before it, far less, and so is soon over before another commit comes.
    auto whole = run();
    for (int pass = 1; pass < checkpoint_passes_beside && whole && !*whole; ++pass) whole = run();
    // Copied whole, the next write starts the WAL over from the beginning of the file, over
    // pages already on the disk, instead of writing past its end. Only when the passes keep
    // falling behind is the writer held for a last one; the commits then wait out its flush.
    // A commit under way as the last pass ends is left for the checkpoint the next commit
    // hands over, the WAL still past its limit.
    if (whole && !*whole) {
        std::lock_guard writing(impl_->mutex);
        whole = run();
    }
    impl_->checkpoint_started = false;
    if (!whole) return fail(std::move(whole).error());
    return {};
}

const std::filesystem::path& Store::path() const { return impl_->path; }

Result<DatabaseLock> lock_database(const std::filesystem::path& db) {
    HV_TRY_VOID(create_db_folder(db));
    std::string lock_path = db.string() + ".lock";
    Fd file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    const int fd = file.get();
    if (fd < 0) return fail(Error(std::strerror(errno)).context("DB 잠금 파일을 열지 못했다: " + lock_path));
    DatabaseLock lock(std::move(file));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return fail("다른 hv-server 가 이 DB 를 쓰고 있다: " + db.string());
        return fail(Error(std::strerror(errno)).context("DB 를 잠그지 못했다: " + lock_path));
    }
    return lock;
}

// ---- devices ----

Result<std::optional<proto::DevicePublicKey>> Store::approved_key(const proto::KioskId& kiosk) {
    auto bytes = sqlite_call([&]() -> Result<std::optional<Bytes>> {
        std::lock_guard lock(impl_->reader->mutex);
        return stored_key(*impl_->reader, kiosk);
    });
    if (!bytes) return fail(std::move(bytes).error());
    if (!*bytes) return std::optional<proto::DevicePublicKey>();
    auto key = proto::public_key_from_bytes(**bytes);
    if (!key) return fail("DB 에 형식이 틀린 기기 키가 있다");
    return std::optional<proto::DevicePublicKey>(*key);
}

Result<std::vector<ApprovedKey>> Store::read_approved_keys() {
    return sqlite_call([&]() -> Result<std::vector<ApprovedKey>> {
        std::lock_guard lock(impl_->reader->mutex);
        auto s = impl_->reader->statement(sql_approved_keys);
        std::vector<ApprovedKey> out;
        while (s->executeStep()) {
            auto kiosk = proto::kiosk_id_new(text_column(*s, 0));
            if (!kiosk) return fail(kiosk.error().to_error().context("DB 에 형식이 틀린 키오스크 ID 가 있다"));
            auto key = proto::public_key_from_bytes(blob_column(*s, 1));
            if (!key) return fail("DB 에 형식이 틀린 기기 키가 있다");
            out.push_back(ApprovedKey{std::move(*kiosk), std::move(*key)});
        }
        return out;
    });
}

Result<std::vector<DeviceRecord>> Store::read_fleet_devices() {
    return sqlite_call([&]() -> Result<std::vector<DeviceRecord>> {
        std::lock_guard lock(impl_->reader->mutex);
        auto s = impl_->reader->statement(sql_fleet_devices);
        std::vector<DeviceRecord> out;
        while (s->executeStep()) {
            auto kiosk_text = text_column(*s, 0);
            auto first_seen = int_column(*s, 1);
            auto last_seen = int_column(*s, 2);
            auto channel_text = text_column(*s, 3);
            auto iot_api_text = optional_text_column(*s, 4);

            auto kiosk = proto::kiosk_id_new(std::move(kiosk_text));
            if (!kiosk) return fail(kiosk.error().to_error().context("DB 에 형식이 틀린 키오스크 ID 가 있다"));
            auto channel = proto::channel_from_str(channel_text);
            if (!channel) return fail(channel.error().to_error().context("DB 에 모르는 채널이 있다"));
            std::optional<proto::IotApiName> iot_api;
            if (iot_api_text) {
                auto name = proto::iot_api_name_new(std::move(*iot_api_text));
                if (!name) return fail(name.error().to_error().context("DB 에 형식이 틀린 iot-api 이름이 있다"));
                iot_api = std::move(*name);
            }
            out.push_back(DeviceRecord{std::move(*kiosk), first_seen, last_seen, *channel, std::move(iot_api)});
        }
        return out;
    });
}

Status Store::approve_device(const proto::KioskId& kiosk, const proto::DevicePublicKey& key, std::int64_t now,
                             const Actor& actor) {
    return sqlite_call([&]() -> Status {
        std::lock_guard lock(impl_->mutex);
        Transaction tx(impl_->db);
        {
            auto s = impl_->statement(sql_approve);
            s->bind(1, kiosk.str());
            bind_blob(*s, 2, key.bytes());
            s->bind(3, now);
            s->exec();
        }
        impl_->insert_audit(now, "approve", kiosk.str(), proto::key_fingerprint(key).str(), "", actor);
        tx.commit();
        return {};
    });
}

Status Store::touch_last_seen(const proto::KioskId& kiosk, std::int64_t now) {
    return sqlite_call([&]() -> Status {
        std::lock_guard lock(impl_->mutex);
        auto s = impl_->statement(sql_touch);
        s->bind(1, kiosk.str());
        s->bind(2, now);
        s->exec();
        return {};
    });
}

Status Store::touch_last_seen_many(std::span<const std::pair<proto::KioskId, std::int64_t>> rows) {
    return sqlite_call([&]() -> Status {
        std::lock_guard lock(impl_->mutex);
        Transaction tx(impl_->db);
        for (const auto& [kiosk, at] : rows) {
            auto s = impl_->statement(sql_touch);
            s->bind(1, kiosk.str());
            s->bind(2, at);
            s->exec();
        }
        tx.commit();
        return {};
    });
}

Result<bool> Store::set_channel(const proto::KioskId& kiosk, proto::Channel channel, std::int64_t now,
                                const Actor& actor) {
    return sqlite_call([&]() -> Result<bool> {
        std::lock_guard lock(impl_->mutex);
        Transaction tx(impl_->db);
        std::string text(proto::channel_text(channel));
        int changed = 0;
        {
            auto s = impl_->statement(sql_set_channel);
            s->bind(1, kiosk.str());
            s->bind(2, text);
            changed = s->exec();
        }
        if (changed == 0) return false;
        impl_->insert_audit(now, "set_channel", kiosk.str(), "", text, actor);
        tx.commit();
        return true;
    });
}

Result<bool> Store::set_iot_api(const proto::KioskId& kiosk, const proto::IotApi& endpoint, std::int64_t now,
                                const Actor& actor) {
    return sqlite_call([&]() -> Result<bool> {
        std::lock_guard lock(impl_->mutex);
        Transaction tx(impl_->db);
        int changed = 0;
        {
            auto s = impl_->statement(sql_set_iot_api);
            s->bind(1, kiosk.str());
            s->bind(2, endpoint.name.str());
            changed = s->exec();
        }
        if (changed == 0) return false;
        impl_->insert_audit(now, "set_iot_api", kiosk.str(), "",
                            fmt::format("{} {}", endpoint.name.str(), endpoint.url.str()), actor);
        tx.commit();
        return true;
    });
}

Result<ImportOutcome> Store::import_device(const proto::KioskId& kiosk, const proto::DevicePublicKey& key,
                                           proto::Channel channel, std::int64_t now, const Actor& actor) {
    return sqlite_call([&]() -> Result<ImportOutcome> {
        std::lock_guard lock(impl_->mutex);
        std::string channel_text(proto::channel_text(channel));
        auto code = proto::key_fingerprint(key);
        ImportOutcome outcome = ImportOutcome::Added;
        {
            Transaction tx(impl_->db);
            auto stored = stored_key(impl_->writer, kiosk);
            if (!stored) {
                auto s = impl_->statement(sql_import);
                s->bind(1, kiosk.str());
                bind_blob(*s, 2, key.bytes());
                s->bind(3, now);
                s->bind(4, channel_text);
                s->exec();
            } else if (std::ranges::equal(*stored, key.bytes())) {
                outcome = ImportOutcome::Kept;
                auto s = impl_->statement(sql_set_channel);
                s->bind(1, kiosk.str());
                s->bind(2, channel_text);
                s->exec();
            } else {
                outcome = ImportOutcome::OtherKey;
            }
            if (outcome != ImportOutcome::OtherKey) {
                impl_->insert_audit(now, "import_device", kiosk.str(), code.str(), channel_text, actor);
                tx.commit();
                return outcome;
            }
        }
        // The refusal changes nothing; its audit row, written after the rollback, is its only trace.
        impl_->insert_audit(now, "import_device", kiosk.str(), code.str(),
                            fmt::format("거절: 다른 키로 승인돼 있다 {}", channel_text), actor);
        return outcome;
    });
}

// ---- operator password and sessions ----

Result<std::optional<std::string>> Store::password_hash() {
    return sqlite_call([&]() -> Result<std::optional<std::string>> {
        std::lock_guard lock(impl_->reader->mutex);
        auto s = impl_->reader->statement(sql_password_hash);
        if (!s->executeStep()) return std::optional<std::string>();
        return std::optional<std::string>(text_column(*s, 0));
    });
}

Status Store::set_password(std::string_view hash, std::int64_t now) {
    return sqlite_call([&]() -> Status {
        std::lock_guard lock(impl_->mutex);
        Transaction tx(impl_->db);
        {
            auto s = impl_->statement(sql_set_password);
            s->bind(1, std::string(hash));
            s->bind(2, now);
            s->exec();
        }
        {
            auto s = impl_->statement(sql_delete_sessions);
            s->exec();
        }
        tx.commit();
        return {};
    });
}

Status Store::create_session(const crypto::Digest& token_digest, std::int64_t created_at, std::int64_t expires_at,
                             const Actor& actor) {
    return sqlite_call([&]() -> Status {
        std::lock_guard lock(impl_->mutex);
        {
            auto s = impl_->statement(sql_expire_sessions);
            s->bind(1, created_at);
            s->exec();
        }
        auto s = impl_->statement(sql_create_session);
        bind_blob(*s, 1, token_digest);
        s->bind(2, created_at);
        s->bind(3, expires_at);
        s->bind(4, actor.client);
        s->bind(5, actor.remote_addr);
        s->exec();
        return {};
    });
}

Result<bool> Store::session_valid(const crypto::Digest& token_digest, std::int64_t now) {
    return sqlite_call([&]() -> Result<bool> {
        std::lock_guard lock(impl_->reader->mutex);
        auto s = impl_->reader->statement(sql_session_valid);
        bind_blob(*s, 1, token_digest);
        s->bind(2, now);
        return s->executeStep();
    });
}

Status Store::delete_session(const crypto::Digest& token_digest) {
    return sqlite_call([&]() -> Status {
        std::lock_guard lock(impl_->mutex);
        auto s = impl_->statement(sql_delete_session);
        bind_blob(*s, 1, token_digest);
        s->exec();
        return {};
    });
}

// ---- audit ----

Status Store::write_audit(const proto::KioskId& kiosk, std::string_view action, std::string_view detail,
                          std::int64_t now, const Actor& actor) {
    // Two separate holds of the lock: a re-approval in between can leave the previous key's code.
    auto key = HV_TRY(approved_key(kiosk));
    std::string fingerprint = key ? proto::key_fingerprint(*key).str() : std::string();
    return sqlite_call([&]() -> Status {
        std::lock_guard lock(impl_->mutex);
        impl_->insert_audit(now, action, kiosk.str(), fingerprint, detail, actor);
        return {};
    });
}

std::vector<Status> Store::write_audits(std::span<const AuditRow> rows) {
    std::vector<Status> written(rows.size());
    Status committed = sqlite_call([&]() -> Status {
        std::lock_guard lock(impl_->mutex);
        Transaction tx(impl_->db);
        bool any = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // The code is read on the writing connection, whose pages stay cached from one of
            // its commits to the next; the reading one reads them again after every commit.
            auto stored = stored_key(impl_->writer, rows[i].kiosk);
            std::optional<proto::DevicePublicKey> key;
            if (stored)
                if (auto decoded = proto::public_key_from_bytes(*stored)) key = std::move(*decoded);
            // A malformed key fails its own row only, never the rows of other relays.
            if (stored && !key) {
                written[i] = fail("DB 에 형식이 틀린 기기 키가 있다");
                continue;
            }
            impl_->insert_audit(rows[i].at, rows[i].action, rows[i].kiosk.str(),
                                key ? proto::key_fingerprint(*key).str() : std::string(), rows[i].detail,
                                rows[i].actor);
            any = true;
        }
        if (any) tx.commit();
        return {};
    });
    if (!committed)
        for (auto& w : written)
            if (w) w = committed;
    return written;
}

Status Store::write_reject_audit(const proto::KioskId& kiosk, const proto::Fingerprint& code, std::int64_t now,
                                 const Actor& actor) {
    return sqlite_call([&]() -> Status {
        std::lock_guard lock(impl_->mutex);
        impl_->insert_audit(now, "reject", kiosk.str(), code.str(), "", actor);
        return {};
    });
}

Result<std::vector<AuditEntry>> Store::read_audit(const AuditQuery& query, std::int64_t now) {
    std::lock_guard lock(impl_->reader->mutex);
    std::optional<Use> s;
    auto bound = sqlite_call([&]() -> Status {
        s.emplace(impl_->reader->prepared(sql_read_audit));
        if (query.kiosk_id)
            (*s)->bind(1, query.kiosk_id->str());
        else
            (*s)->bind(1);
        (*s)->bind(2, audit_lower_bound(query.since_s, now));
        bind_optional(**s, 3, query.action);
        (*s)->bind(4, static_cast<std::int64_t>(query.with_log_reads ? 1 : 0));
        (*s)->bind(5, static_cast<std::int64_t>(std::clamp<std::uint32_t>(query.limit, 1, 1000)));
        return {};
    });
    if (!bound) return fail(std::move(bound).error());
    auto rows = sqlite_call([&]() -> Result<std::vector<AuditEntry>> {
        std::vector<AuditEntry> out;
        while ((*s)->executeStep()) {
            AuditEntry e;
            e.at = int_column(**s, 0);
            e.action = text_column(**s, 1);
            e.kiosk_id = text_column(**s, 2);
            e.detail = text_column(**s, 3);
            e.client = text_column(**s, 4);
            e.remote_addr = text_column(**s, 5);
            out.push_back(std::move(e));
        }
        return out;
    });
    return with_context(std::move(rows), "감사 기록을 읽지 못했다");
}

// ---- channel targets ----

namespace {

Status write_target(Store::Impl& impl, const char* sql, std::string_view action, proto::Channel channel,
                    const std::optional<proto::ReleaseVersion>& version, std::int64_t now, const Actor& actor) {
    return sqlite_call([&]() -> Status {
        std::lock_guard lock(impl.mutex);
        Transaction tx(impl.db);
        {
            auto s = impl.statement(sql);
            s->bind(1, std::string(proto::channel_text(channel)));
            if (version)
                s->bind(2, version->str());
            else
                s->bind(2);
            s->bind(3, now);
            s->exec();
        }
        impl.insert_audit(now, action, "", "", target_detail(channel, version), actor);
        tx.commit();
        return {};
    });
}

}  // namespace

Status Store::set_target(proto::Channel channel, const std::optional<proto::ReleaseVersion>& app, std::int64_t now,
                         const Actor& actor) {
    return write_target(*impl_, sql_set_target, "set_target", channel, app, now, actor);
}

Status Store::set_media_target(proto::Channel channel, const std::optional<proto::ReleaseVersion>& media,
                               std::int64_t now, const Actor& actor) {
    return write_target(*impl_, sql_set_media_target, "set_media_target", channel, media, now, actor);
}

Result<ChannelTargets> Store::read_channel_targets() {
    return sqlite_call([&]() -> Result<ChannelTargets> {
        std::lock_guard lock(impl_->reader->mutex);
        auto s = impl_->reader->statement(sql_channel_targets);
        ChannelTargets out;
        while (s->executeStep()) {
            auto channel_text = text_column(*s, 0);
            auto app_text = optional_text_column(*s, 1);
            auto media_text = optional_text_column(*s, 2);

            auto channel = proto::channel_from_str(channel_text);
            if (!channel) return fail(channel.error().to_error().context("DB 에 모르는 채널이 있다"));
            ChannelTarget target;
            if (app_text) {
                auto v = proto::release_version_new(std::move(*app_text));
                if (!v) return fail(v.error().to_error().context("DB 에 형식이 틀린 릴리스 버전이 있다"));
                target.app = std::move(*v);
            }
            if (media_text) {
                auto v = proto::release_version_new(std::move(*media_text));
                if (!v) return fail(v.error().to_error().context("DB 에 형식이 틀린 미디어 버전이 있다"));
                target.media = std::move(*v);
            }
            out[*channel] = std::move(target);
        }
        return out;
    });
}

}  // namespace hv::server
