#pragma once
// The fleet server's one SQLite file: approved kiosks, the operator password, operator
// sessions, the audit log and channel targets, at schema version 7.
//
// Three connections, each behind a plain lock that an operation holds for its whole body and
// that never waits for the network: one that writes, one that reads, and one for the
// checkpoints handed over (see hand_checkpoints_to). A write's commit waits
// for the disk; the server makes its writes on a thread of their own (`ServerState::store_thread`), and a
// read made on a network loop meanwhile is not held up by it, since a WAL file lets one
// reader go on beside the writer. In the server's lock order the store's locks may be taken
// inside the fleet view's lock, never the other way round. Every transaction begins with
// "BEGIN DEFERRED"; every audited change writes its audit row in the same transaction.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hv/crypto.hpp"
#include "hv/error.hpp"
#include "hv/fd.hpp"
#include "hv/proto/channel.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/operator.hpp"

namespace hv::server {

inline constexpr std::int64_t schema_version = 7;
// The texts that take a file from version N-1 to N, entry N-1 for version N; tests build the
// files older servers left with them.
std::span<const char* const> schema_migrations();

// Who asked for a stored change: the operator tool's client name and its remote address.
struct Actor {
    std::string client;
    std::string remote_addr;
};

// One approved kiosk as the fleet view needs it (no key, no approval time).
struct DeviceRecord {
    proto::KioskId kiosk_id;
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
    proto::Channel channel = proto::Channel::Prod;
    std::optional<proto::IotApiName> iot_api;
    bool operator==(const DeviceRecord&) const = default;
};

struct ApprovedKey {
    proto::KioskId kiosk_id;
    proto::DevicePublicKey public_key;
};

enum class ImportOutcome {
    Added,     // a new row was inserted
    Kept,      // stored with the same key; its channel was set
    OtherKey,  // stored with another key; nothing changed
};

// The fields of the operator's audit request.
struct AuditQuery {
    std::optional<proto::KioskId> kiosk_id;
    std::optional<std::uint64_t> since_s;  // seconds back from now
    std::optional<std::string> action;
    bool with_log_reads = false;  // include fetch_log and media_status rows
    std::uint32_t limit = 0;      // held to 1..1000
};

// The audit row and the channel target are the wire records the operators read.
using AuditEntry = proto::AuditEntry;
using ChannelTarget = proto::ChannelTarget;
using ChannelTargets = std::map<proto::Channel, ChannelTarget>;

class Store {
public:
    ~Store();
    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;

    // ---- devices ----
    Result<std::optional<proto::DevicePublicKey>> approved_key(const proto::KioskId& kiosk);
    // All rows in byte order of the kiosk ID; a row that breaks an identity rule fails the read.
    Result<std::vector<DeviceRecord>> read_fleet_devices();
    // Every approved kiosk's key, for the fleet view at start-up.
    Result<std::vector<ApprovedKey>> read_approved_keys();
    Status approve_device(const proto::KioskId& kiosk, const proto::DevicePublicKey& key, std::int64_t now,
                          const Actor& actor);
    // Not audited: runs at every welcome and at the end of every kiosk session.
    Status touch_last_seen(const proto::KioskId& kiosk, std::int64_t now);
    // Many kiosks' last-seen times in one transaction: all or none.
    Status touch_last_seen_many(std::span<const std::pair<proto::KioskId, std::int64_t>> rows);
    // False when the kiosk has no row.
    Result<bool> set_channel(const proto::KioskId& kiosk, proto::Channel channel, std::int64_t now, const Actor& actor);
    Result<bool> set_iot_api(const proto::KioskId& kiosk, const proto::IotApi& endpoint, std::int64_t now,
                             const Actor& actor);
    // An exported approval record taken in; never replaces a stored key.
    Result<ImportOutcome> import_device(const proto::KioskId& kiosk, const proto::DevicePublicKey& key,
                                        proto::Channel channel, std::int64_t now, const Actor& actor);

    // ---- operator password and sessions ----
    Result<std::optional<std::string>> password_hash();
    // Stores the hash and ends every session, together or not at all.
    Status set_password(std::string_view hash, std::int64_t now);
    // Also drops the sessions that have expired by `created_at`.
    Status create_session(const crypto::Digest& token_digest, std::int64_t created_at, std::int64_t expires_at,
                          const Actor& actor);
    Result<bool> session_valid(const crypto::Digest& token_digest, std::int64_t now);
    Status delete_session(const crypto::Digest& token_digest);

    // ---- audit ----
    // The fingerprint is the kiosk's approved key's code, or empty when none is approved.
    Status write_audit(const proto::KioskId& kiosk, std::string_view action, std::string_view detail, std::int64_t now,
                       const Actor& actor);
    // Rows as write_audit takes them, in one transaction and so one disk flush; one outcome per
    // row. A row whose kiosk's stored key is malformed fails alone; otherwise all go in or none.
    struct AuditRow {
        proto::KioskId kiosk;
        std::string action;
        std::string detail;
        std::int64_t at = 0;
        Actor actor;
    };
    std::vector<Status> write_audits(std::span<const AuditRow> rows);
    Status write_reject_audit(const proto::KioskId& kiosk, const proto::Fingerprint& code, std::int64_t now,
                              const Actor& actor);
    // Newest first.
    Result<std::vector<AuditEntry>> read_audit(const AuditQuery& query, std::int64_t now);

    // ---- channel targets ----
    Status set_target(proto::Channel channel, const std::optional<proto::ReleaseVersion>& app, std::int64_t now,
                      const Actor& actor);
    Status set_media_target(proto::Channel channel, const std::optional<proto::ReleaseVersion>& media, std::int64_t now,
                            const Actor& actor);
    Result<ChannelTargets> read_channel_targets();

    // The file as it was given to open_store.
    const std::filesystem::path& path() const;

    // Runs on the writing thread inside every commit, before it takes effect; tests hold a
    // commit with it. None by default.
    void set_commit_hook(std::function<void()> hook);

    // Checkpoints of the WAL file (its pages copied into the database file, which is then
    // flushed). By default the commit that brings the file past 1000 pages makes one itself
    // before it returns. Once handed over, that commit calls `start` instead, on the writing
    // thread and with the store's lock held: `start` only arranges for `checkpoint` to run on
    // another thread, and is called again only after that. An empty `start` takes them back.
    void hand_checkpoints_to(std::function<void()> start);
    // Copies the WAL into the database file on a connection of its own, beside the writer, in
    // a few passes, each taking what commits added during the one before; only when they still
    // fall behind does a last pass hold the writer up.
    Status checkpoint();

    struct Impl;

private:
    friend Result<Store> open_store(const std::filesystem::path& path);
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Opens (creating the folder and file when missing) and migrates to schema version 7; a file
// of a newer version is refused and left as it is.
Result<Store> open_store(const std::filesystem::path& path);

// One server per database: an exclusive lock on "<db>.lock" beside the file, held while the
// value lives and released by the system when the process ends, however it ends. The lock
// file stays: removing it would let a later server lock a new file while this one still holds
// the old. set-password does not take it; it writes through SQLite's own locking.
class DatabaseLock {
private:
    friend Result<DatabaseLock> lock_database(const std::filesystem::path& db);
    explicit DatabaseLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// Creates the database folder as open_store would. Fails with "다른 hv-server 가 이 DB 를 쓰고
// 있다: <db>" while another process holds the lock.
Result<DatabaseLock> lock_database(const std::filesystem::path& db);

}  // namespace hv::server
