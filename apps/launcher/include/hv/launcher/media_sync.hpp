#pragma once
// Keeping the kiosk's music and video in line with the media version its channel names: the
// state file with its digest cache, one long-running task that waits for targets, and the run
// that fetches, places and cleans on a blocking thread of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/watch.hpp"
#include "hv/crypto.hpp"
#include "hv/error.hpp"
#include "hv/fd.hpp"
#include "hv/json/codec.hpp"
#include "hv/launcher/store.hpp"
#include "hv/launcher/supervisor.hpp"
#include "hv/platform/sysinfo.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/report.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/manifest.hpp"
#include "hv/release/verify.hpp"
#include "hv/time.hpp"

namespace hv::launcher {

// ---- state/media.json ----

// A last-write time in nanoseconds since 1970, 0 before it. The file allows 128 bits, and a
// value read is written back with the same digits.
__extension__ typedef unsigned __int128 Uint128;
struct FileTime {
    Uint128 ns = 0;
    bool operator==(const FileTime&) const = default;
};
Status hv_json_read(const json::Value& v, FileTime& out);
void hv_json_write(json::Writer& w, const FileTime& t);
std::string file_time_text(const FileTime& t);

// One entry of the digest cache: trusted while the file keeps this size and write time.
struct Known {
    std::uint64_t size = 0;
    FileTime modified;
    std::string sha256;
    bool operator==(const Known&) const = default;
};
HV_RECORD(Known, "Known", HV_FIELD(size), HV_FIELD(modified), HV_FIELD(sha256));

struct MediaState {
    std::optional<proto::ReleaseVersion> current;
    std::optional<proto::ReleaseVersion> wanted;
    std::optional<proto::ReleaseVersion> channel_target;
    std::map<std::string, Known> known;  // by media path, "/"-separated
    bool operator==(const MediaState&) const = default;
};
HV_RECORD(MediaState, "Saved", HV_FIELD(current, hv::json::defaulted), HV_FIELD(wanted, hv::json::defaulted),
          HV_FIELD(channel_target, hv::json::defaulted), HV_FIELD(known, hv::json::defaulted));

Result<MediaState> read_media_state(std::string_view bytes);
// The pretty text the file holds, without a line end after the closing brace.
std::string write_media_state(const MediaState& state);
// A file that cannot be read gives the empty state silently; one that does not decode is
// logged as a warning and gives the empty state too.
MediaState load_media_state(const std::filesystem::path& file);
// Through media.json.partial beside it, flushed, then renamed over it.
Status save_media_state(const std::filesystem::path& file, const MediaState& state);

// HV_MEDIA_DIR when set and not empty, else <data>/media; made absolute when it can be.
std::filesystem::path media_dir(const std::filesystem::path& data_dir);

// ---- where the media comes from ----

// A content being received into its .part file. Every byte appended is hashed on its way in,
// so a finished part is confirmed without being read back; only what an earlier attempt or run
// left in the file is read, once, when it is opened.
class MediaPart {
public:
    // The part at `path`, made when absent; one longer than `size` starts again empty.
    static Result<MediaPart> open(const std::filesystem::path& path, std::uint64_t size);
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t length() const { return length_; }
    // A write that failed may have left some of its bytes: the part is opened afresh then.
    bool broken() const { return broken_; }
    Status append(std::span<const char> bytes);
    // Up to `limit` more bytes of `source` (open as `in`), read from the part's length on, in
    // the one pass that reads, writes and hashes each chunk; `file_bytes` follows the length.
    Status append_from(int in, const std::filesystem::path& source, std::uint64_t limit,
                       std::atomic<std::uint64_t>* file_bytes);
    // The open part, for a flush after it was renamed; the part is of no further use.
    Fd take_fd() { return std::move(fd_); }
    // Emptied, for a store that sends from byte 0 after all.
    Status restart();
    // The size and digest of what it holds; flush_to_disk puts it on the disk.
    Result<release::FileHash> finish();

private:
    MediaPart() = default;
    Status hash_from_start(std::uint64_t size);

    std::filesystem::path path_;
    Fd fd_;
    crypto::Sha256 sha_;
    std::uint64_t length_ = 0;
    bool broken_ = false;
};

class MediaSource {
public:
    virtual ~MediaSource() = default;
    // The bytes of media/<version>/manifest.json.
    virtual Result<std::string> manifest_text(const proto::ReleaseVersion& version) const = 0;
    // Brings `part` up to the entry's size from media/blobs/<sha256>, continuing from its
    // length; `file_bytes` follows that length. What was written stays on failure.
    virtual Status fetch_blob(const release::MediaEntry& entry, MediaPart& part,
                              std::atomic<std::uint64_t>& file_bytes) const = 0;
};

// Opens the file for writing without truncating, flushes it to disk and closes it.
Status flush_to_disk(const std::filesystem::path& path);

// A store that is a plain folder.
class FolderMediaSource final : public MediaSource {
public:
    explicit FolderMediaSource(std::filesystem::path store) : store_(std::move(store)) {}
    Result<std::string> manifest_text(const proto::ReleaseVersion& version) const override;
    Status fetch_blob(const release::MediaEntry& entry, MediaPart& part,
                      std::atomic<std::uint64_t>& file_bytes) const override;

private:
    std::filesystem::path store_;
};

// A store at an http(s) address: media/blobs/<sha256> with a range request from the part's
// length; a store that ignores the range has the part emptied and sends it from byte 0.
class HttpMediaSource final : public MediaSource {
public:
    explicit HttpMediaSource(std::shared_ptr<const HttpSource> http) : http_(std::move(http)) {}
    Result<std::string> manifest_text(const proto::ReleaseVersion& version) const override;
    Status fetch_blob(const release::MediaEntry& entry, MediaPart& part,
                      std::atomic<std::uint64_t>& file_bytes) const override;

private:
    std::shared_ptr<const HttpSource> http_;
};

// The store in force as a media source, or the text that says why there is none.
Result<std::shared_ptr<const MediaSource>> open_media_source(const ReleaseStoreSetting& setting,
                                                             const boost::asio::any_io_executor& executor);

// ---- the run's pieces ----

// The run's own time: it sleeps with its thread. Tests put in one that moves on by itself.
class RunClock {
public:
    virtual ~RunClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual void sleep_for(std::chrono::milliseconds d) = 0;
    static RunClock& real();
};

// The live counters of the running sync, written by the run and read by the report.
struct MediaProgress {
    std::atomic<std::uint64_t> done_bytes{0};
    std::atomic<std::uint64_t> file_bytes{0};
    std::atomic<std::uint64_t> total_bytes{0};
    std::atomic<std::uint32_t> done_files{0};
    std::atomic<std::uint32_t> total_files{0};
    std::atomic<bool> made_progress{false};
    void reset();
};

// The free space of the disk that holds `path`: the listed disk with the longest mount point
// above it, the later one on a tie; none when no disk matches.
std::optional<std::uint64_t> media_free_space(const std::filesystem::path& path,
                                              std::span<const platform::DiskSpace> disks);
// "700.0MB", "1.1GB": one decimal, megabytes below 1 GiB.
std::string media_size_text(std::uint64_t bytes);
// The space check of the downloads: the text when `free` is known and below need + 512 MiB.
std::optional<std::string> media_space_problem(std::uint64_t need, std::optional<std::uint64_t> free);

// The entries whose file must be written, in manifest order; refreshes `known` in passing.
Result<std::vector<const release::MediaEntry*>> find_media_changes(const std::filesystem::path& media_folder,
                                                                   std::span<const release::MediaEntry> entries,
                                                                   std::map<std::string, Known>& known,
                                                                   const std::atomic<bool>& cancel);

// New files (no catalog, destination missing) and the rest, each in change-list order.
struct MediaSplit {
    std::vector<const release::MediaEntry*> fresh;
    std::vector<const release::MediaEntry*> replaced;
};
MediaSplit split_media_changes(std::span<const release::MediaEntry* const> changes,
                               const std::filesystem::path& media_folder);
bool is_media_catalog(std::string_view path);
// The order of a stable sort that puts the two catalogs after every other entry.
bool catalog_last(const release::MediaEntry* a, const release::MediaEntry* b);

// Through .<name>.hv-new beside the destination: a hard link to the blob, else a copy.
Status place_media_file(const std::filesystem::path& media_folder, const std::filesystem::path& blob,
                        const std::filesystem::path& destination, RunClock& clock);

// Removes what the manifest no longer lists under music and video, then .sync; never fails.
void clean_media_folder(const std::filesystem::path& media_folder, std::span<const release::MediaEntry> entries);

// ---- the task ----

// What the run reads from the rest of the launcher; every member has a working default.
struct MediaRunContext {
    std::filesystem::path media_folder;
    std::filesystem::path state_file;  // <data>/state/media.json
    std::optional<release::ReleaseKey> trusted_key;
    // A source for the release store in force, or the text that says why there is none.
    std::function<Result<std::shared_ptr<const MediaSource>>()> open_source;
    // The launcher's confirmed-trial flag.
    std::function<bool()> trial_confirmed = [] { return true; };
    // The applier's last apply report; unset without an applier.
    std::function<std::optional<proto::ApplyReport>()> apply_report;
    std::optional<SupervisorHandle> supervisor;
    boost::asio::any_io_executor executor;  // where a pause's wait runs
    // The system's disk list, for the space check; none: no check.
    std::shared_ptr<platform::SystemSource> system;
    RunClock* clock = &RunClock::real();
};

struct MediaTarget {
    proto::ReleaseVersion version;
    std::int64_t asked_at = 0;  // milliseconds since 1970
};

// Shared by the task, its runs, the link, the commands and the report.
struct MediaShared {
    MediaRunContext context;
    std::mutex status_mu;  // guards `status` and its publication
    proto::MediaSync status;
    async::WatchSender<proto::MediaSync> status_tx;
    std::mutex channel_mu;
    std::optional<proto::ReleaseVersion> channel_target;
    MediaProgress progress;

    // `phase` replaced, readers woken.
    void set_sync_phase(proto::MediaSyncPhase phase);
    template <class F>
    void update_status(F&& change) {
        std::lock_guard lock(status_mu);
        change(status);
        status_tx.set(status);
    }
};

struct MediaSyncHandle {
    std::shared_ptr<MediaShared> shared;
    std::shared_ptr<async::WatchSender<std::optional<MediaTarget>>> target;
    async::WatchReceiver<proto::MediaSync> status;
    const hv::Clock* wall = &hv::Clock::system();

    // The status record with the live counters, as the report carries it.
    proto::MediaSync snapshot() const;
};

struct MediaSyncSettings {
    async::SteadyClock* clock = &async::SteadyClock::real();  // the retry waits
    const hv::Clock* wall = &hv::Clock::system();
};

// Reads the state, resumes an unfinished version and spawns the task on `executor`.
MediaSyncHandle start_media_sync(const boost::asio::any_io_executor& executor, const std::filesystem::path& data_dir,
                                 MediaRunContext context, MediaSyncSettings settings = {});

// Every channel media target the server sends; none does nothing.
void media_target_changed(const MediaSyncHandle& handle, const std::optional<proto::ReleaseVersion>& target);

// The operator's text, or the refusal.
std::expected<std::string, std::string> apply_media_target(const MediaSyncHandle& handle,
                                                           const proto::ReleaseVersion& version);

// One run to `version` on the calling thread; "다른 미디어를 시켜서 그만두었다" once `cancel` is set.
Status sync_media_once(const proto::ReleaseVersion& version, MediaShared& shared, const std::atomic<bool>& cancel);

// The wait after the n-th failure in a row: 60 s doubled, at most 21,600 s.
std::chrono::seconds media_retry_delay(std::uint32_t failures);

}  // namespace hv::launcher
