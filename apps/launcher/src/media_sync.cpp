/*
 * Brings the media folder to the contents of a signed manifest. A coroutine takes the newest
 * target from a watch channel and starts each run on a thread of its own, which compares, fetches
 * into .sync/blobs, places, records and cleans. Runs do not overlap: a new target cancels the
 * running one and waits for its end. Contents are flushed before they are placed, and folder names
 * before the state file records the version, so the record does not run ahead of the disk. Status
 * and channel target each have a mutex; progress counters are read without one.
 */
#include "hv/launcher/media_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "hv/async/channel.hpp"
#include "hv/fd.hpp"
#include "hv/flush_pool.hpp"
#include "hv/launcher/blocking.hpp"
#include "hv/launcher/file_errors.hpp"
#include "hv/launcher/media_detail.hpp"
#include "hv/links.hpp"
#include "hv/log.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/paths.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using media_detail::errno_error;
using media_detail::system_error;

constexpr hv::log::Target log("hv_launcher::media_sync");
// Bytes that must stay free on top of what is still to be fetched, 512 MiB.
constexpr std::uint64_t space_margin = 536'870'912;
constexpr std::string_view cancelled_text = "다른 미디어를 시켜서 그만두었다";
constexpr std::string_view flush_failed_text = " 를 디스크에 내려 쓰지 못했다";
constexpr std::string_view no_key_text = "이 런처에는 믿는 서명 열쇠가 없다. 어떤 릴리스도 받아들이지 않는다";

// The file's write time as the cache keeps it; none when it cannot be read.
std::optional<FileTime> write_time_of(const fs::path& path) {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // The file clock's epoch depends on the library, so the time is converted to the system clock
    // before it is kept in the state file and compared in a later run.
    const auto since = std::chrono::file_clock::to_sys(t).time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // The stored count is unsigned. A time before 1970 would be negative and is kept as 0.
    return FileTime{ns > 0 ? static_cast<Uint128>(ns) : 0};
}

// The length of a file, 0 when it is absent.
std::uint64_t length_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

Error cancelled() { return Error(std::string(cancelled_text)); }

// Which file a path names, not following a link: a placed hard link of a confirmed content is
// that content.
struct FileId {
    // An inode number is unique only within one device, so both are compared. The size also tells
    // a file whose length has changed since it was confirmed.
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t size = 0;
    bool operator==(const FileId&) const = default;
};
// Gives none for a missing path, a folder or a symbolic link, so callers treat all of these as
// "not that content" and go on to fetch or hash.
std::optional<FileId> regular_file_id(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileId{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size)};
}
// The contents of this run confirmed in .sync/blobs, by digest.
using ConfirmedBlobs = std::map<std::string, FileId>;

// The cast drops the fraction: 29.9 seconds gives 29, so a test for "> 29" first holds at a full
// 30 seconds.
std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// ---- helpers of the run ----

RunClock& RunClock::real() {
    struct Real final : RunClock {
        std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
        void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
    };
    // One stateless clock for the whole process, built on first use. The returned reference stays
    // valid for callers that keep it.
    static Real clock;
    return clock;
}

// The task calls this between runs, when no run thread is left that could still be counting.
void MediaProgress::reset() {
    done_bytes = 0;
    file_bytes = 0;
    total_bytes = 0;
    done_files = 0;
    total_files = 0;
    made_progress = false;
}

// Picks the disk whose mount point is the longest prefix of the path. For /mnt/data/media with
// mounts / and /mnt/data, both match and /mnt/data wins. The comparison is on the text of the
// paths alone, and none comes back when no mount matches.
std::optional<std::uint64_t> media_free_space(const fs::path& path, std::span<const platform::DiskSpace> disks) {
    const platform::DiskSpace* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& disk : disks) {
        // Whole components, so /media is no mount point of /mediafiles.
        auto m = disk.mount.begin();
        auto p = path.begin();
        bool prefix = true;
        for (; m != disk.mount.end(); ++m, ++p) {
            if (m->empty()) continue;  // the empty last component of "/mnt/"
            if (p == path.end() || *m != *p) {
                prefix = false;
                break;
            }
        }
        const std::size_t len = disk.mount.native().size();
        // On equal lengths the later entry in the list wins.
        if (prefix && (!best || len >= best_len)) {
            best = &disk;
            best_len = len;
        }
    }
    if (!best) return std::nullopt;
    return best->available;
}

// The units step by 1024: 536,870,912 bytes reads "512.0MB" and 1,610,612,736 reads "1.5GB".
std::string media_size_text(std::uint64_t bytes) {
    constexpr std::uint64_t gib = 1'073'741'824;
    if (bytes < gib) return fmt::format("{:.1f}MB", static_cast<double>(bytes) / 1'048'576.0);
    return fmt::format("{:.1f}GB", static_cast<double>(bytes) / static_cast<double>(gib));
}

// An unknown free space is no problem and lets the run go on. Otherwise the need plus the margin
// must fit: to fetch 1 GiB, 1,610,612,736 bytes must be free, and exactly that many is enough.
std::optional<std::string> media_space_problem(std::uint64_t need, std::optional<std::uint64_t> free) {
    if (!free || *free >= need + space_margin) return std::nullopt;
    return fmt::format("디스크 여유 공간이 모자란다. 받을 것이 {} 이고 {} 를 더 남겨야 하는데 {} 남았다",
                       media_size_text(need), media_size_text(space_margin), media_size_text(*free));
}

// Returns the entries whose file is missing, of another size or of another digest. The pointers
// lead into `entries`, so the manifest must outlive the result. `known` is both read and
// refreshed: a file is hashed only when its size or write time no longer agrees with the record.
Result<std::vector<const release::MediaEntry*>> find_media_changes(const fs::path& media_folder,
                                                                   std::span<const release::MediaEntry> entries,
                                                                   std::map<std::string, Known>& known,
                                                                   const std::atomic<bool>& cancel) {
    std::vector<const release::MediaEntry*> changes;
    for (const auto& entry : entries) {
        if (cancel) return fail(cancelled());
        const fs::path dest = release::join_relative(media_folder, entry.path);
        std::error_code ec;
        const auto st = fs::status(dest, ec);
        // The status call follows links, so a link to a perfectly good file would look regular.
        // The separate test makes any link at the destination count as a change.
        const bool usable = !ec && fs::is_regular_file(st) && !is_link(dest);
        const auto size = usable ? fs::file_size(dest, ec) : 0;
        const auto modified = usable && !ec ? write_time_of(dest) : std::nullopt;
        // A different size already proves a different content, so such a file is listed without
        // being read.
        if (!usable || ec || !modified || size != entry.size) {
            changes.push_back(&entry);
            continue;
        }
        std::string digest;
        auto it = known.find(entry.path);
        // Both size and write time must agree before the recorded digest stands in for reading the
        // file. A file touched without a change of content is hashed once and then known under its
        // new time.
        if (it != known.end() && it->second.size == size && it->second.modified == *modified) {
            digest = it->second.sha256;
        } else {
            auto hashed = release::hash_file(dest);
            if (!hashed) return fail(std::move(hashed.error()).context(dest.string() + " 를 읽지 못했다"));
            digest = hashed->digest;
            // Recorded even when the digest is not the wanted one: the next run need not hash the
            // file again, and reuse_media_file can serve this content to another path that wants
            // it.
            known[entry.path] = Known{size, *modified, digest};
        }
        if (digest != entry.sha256) changes.push_back(&entry);
    }
    return changes;
}

bool is_media_catalog(std::string_view path) { return path == "music/catalog.json" || path == "video/catalog.json"; }

// True only for a non-catalog before a catalog. Two files of the same sort compare as equal, so
// the stable sort leaves them in manifest order.
bool catalog_last(const release::MediaEntry* a, const release::MediaEntry* b) {
    return !is_media_catalog(a->path) && is_media_catalog(b->path);
}

// Fresh files take no existing name and can be placed at once; the others wait for a quiet moment.
// A catalog goes with the replaced ones even when it is new, so that it does not appear ahead of
// the files replaced with it.
MediaSplit split_media_changes(std::span<const release::MediaEntry* const> changes, const fs::path& media_folder) {
    MediaSplit split;
    for (const auto* entry : changes) {
        std::error_code ec;
        // The link itself is looked at, not its target, so a dangling link counts as an existing
        // name.
        const bool exists = fs::exists(fs::symlink_status(release::join_relative(media_folder, entry->path), ec));
        if (!is_media_catalog(entry->path) && !exists)
            split.fresh.push_back(entry);
        else
            split.replaced.push_back(entry);
    }
    return split;
}

// Puts the content under a temporary name beside the destination and renames it over. Being in the
// same folder, the rename stays within one file system and swaps the name in one step: a reader
// opens either the old content or the new one, not a half-written file.
Status place_media_file(const fs::path& media_folder, const fs::path& blob, const fs::path& destination,
                        RunClock& clock) {
    HV_TRY_VOID(refuse_links_on_path(media_folder, destination));
    const fs::path folder = destination.parent_path();
    if (folder.empty()) return fail("파일 경로에 폴더가 없다");
    if (destination.filename().empty()) return fail("파일 경로에 이름이 없다");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(create_folder_error(system_error(ec), folder));
    const fs::path temporary = folder / ("." + destination.filename().string() + ".hv-new");
    // A hard link cannot be made over an existing name, so one left by a stopped run has to go
    // first.
    fs::remove(temporary, ec);
    fs::create_hard_link(blob, temporary, ec);
    if (ec) {
        // Linking fails when the blob lies on another device or the file system has no hard links.
        // The copy has an inode of its own, which is why sync_media_once hashes such a file after
        // placing it.
        fs::copy_file(blob, temporary, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return fail(system_error(ec).context(blob.string() + " 를 " + temporary.string() + " 로 복사하지 못했다"));
    }
    // A player holding the file open may refuse the rename for a while.
    const auto first = clock.now();
    for (;;) {
        fs::rename(temporary, destination, ec);
        if (!ec) return {};
        // Retries come every half second whatever the error was, and the first failure at 30
        // seconds or later ends them.
        if (whole_seconds(clock.now() - first) > 29) break;
        clock.sleep_for(std::chrono::milliseconds(500));
    }
    // A second error code is used here so that `ec` still holds the rename's failure for the
    // message below.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(system_error(ec).context(destination.string() + " 를 바꾸지 못했다"));
}

namespace {

// Walks one folder, building each item's path with "/" as the manifest writes it: prefix "music"
// and name "a.ogg" give "music/a.ogg", which is looked up in `listed`. Failures are logged and the
// walk goes on, since a file left over does not make the placed media wrong.
void remove_unlisted_media(const fs::path& folder, const std::string& prefix, const std::set<std::string>& listed) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that does not exist, such as video in a set with music only, ends here without a
    // message.
    if (ec) return;
    std::vector<fs::directory_entry> items;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The names are gathered before anything is removed, because whether a directory iterator
        // sees changes made during the walk is unspecified.
        items.push_back(*it);
    }
    for (const auto& item : items) {
        const std::string rel = prefix + "/" + item.path().filename().string();
        std::error_code sec;
        // Links are not followed, so a link to a folder is handled as a single item below and the
        // walk does not leave the media folder.
        const auto lst = fs::symlink_status(item.path(), sec);
        if (fs::is_directory(lst)) {
            remove_unlisted_media(item.path(), rel, listed);
            std::error_code lec;
            // A folder goes only once it is empty; one that still holds a listed file, or a file
            // that could not be removed, stays.
            if (fs::is_empty(item.path(), lec) && !lec) fs::remove(item.path(), lec);
            continue;
        }
        if (listed.contains(rel)) continue;
        // A link of any kind goes itself; what it points to stays.
        std::error_code rec;
        const bool removed = fs::remove(item.path(), rec);
        if (removed && !rec)
            log.info("새 미디어 목록에 없는 파일을 지웠다", {{"path", item.path().string()}});
        else
            log.warn("새 미디어 목록에 없는 파일을 지우지 못했다",
                     {{"path", item.path().string()}, {"error", system_error(rec)}});
    }
}

}  // namespace

// Touches only music, video and .sync; other names in the media folder are left alone. It gives no
// status back, because it runs after the state is saved and whatever stays behind is tried again
// after the next successful run.
void clean_media_folder(const fs::path& media_folder, std::span<const release::MediaEntry> entries) {
    std::set<std::string> listed;
    for (const auto& e : entries) listed.insert(e.path);
    // Removing through a link would delete files in whatever place it leads to.
    if (is_link(media_folder)) {
        log.warn("미디어 폴더가 다른 곳으로 이어지는 연결이라 지우지 않는다", {{"dir", media_folder.string()}});
        return;
    }
    for (const char* sub : {"music", "video"}) {
        const fs::path folder = media_folder / sub;
        if (is_link(folder)) {
            log.warn("다른 곳으로 이어지는 연결이라 그 안을 지우지 않는다", {{"dir", folder.string()}});
            continue;
        }
        remove_unlisted_media(folder, sub, listed);
    }
    const fs::path staging = media_folder / ".sync";
    std::error_code ec;
    if (!fs::exists(staging, ec) || is_link(staging)) return;
    // Placed files that are hard links to these blobs keep their content, since it lives as long
    // as one name remains. A failed run does not get this far, so its blobs and partial files are
    // there for the next attempt.
    fs::remove_all(staging, ec);
    if (ec)
        log.warn("받아 둔 미디어를 지우지 못했다. 다음에 맞출 때 지운다",
                 {{"dir", staging.string()}, {"error", system_error(ec)}});
}

// ---- the run ----

namespace {

// The contents a run wrote, flushed to the disk on a few threads while the next ones come in;
// `finish` waits for all of them and gives the first failure.
class Flusher {
public:
    void add(const fs::path& blob) {
        if (failed_) return;
        Fd fd(::open(blob.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) {
            failed_ = errno_error().context(blob.string() + std::string(flush_failed_text));
            return;
        }
        add(std::move(fd), blob);
    }
    // A content still open from writing it: flushed through that descriptor.
    void add(Fd fd, const fs::path& blob) {
        // After one failure, later contents are dropped without being queued. The caller learns of
        // it only from `finish`, so that must be called before a content is relied on.
        if (failed_) return;
        if (auto pushed = pool_.push(std::move(fd), blob); !pushed) failed_ = std::move(pushed.error());
    }
    Status finish() {
        if (failed_) return fail(std::move(*failed_));
        return pool_.wait_all();
    }

private:
    FlushPool pool_{std::string(flush_failed_text)};
    std::optional<Error> failed_;
};

// The files the digest cache knows, by digest: where a content may already lie in the folder.
std::map<std::string, std::vector<std::string>> known_by_digest(const std::map<std::string, Known>& known) {
    // Turns the cache around: one digest may belong to several paths, and each is a candidate
    // source.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [path, k] : known)
        if (release::check_media_path(path)) out[k.sha256].push_back(path);
    return out;
}

// A content taken from a file already in the media folder: one the digest cache knows by this
// digest that still has its size and write time, hard-linked into the blobs folder (copied
// where it lies on another device) and there hashed once, like a fetched content. One that
// does not match is left where it is and the content is fetched. False when none served.
bool reuse_media_file(const MediaRunContext& ctx, const release::MediaEntry& entry,
                      const std::vector<std::string>& paths, const std::map<std::string, Known>& known,
                      const fs::path& blobs, ConfirmedBlobs& confirmed, Flusher& written) {
    // The content carries the .reused suffix until its hash agrees. The bare digest name is given
    // only by the rename after that check.
    const fs::path taken = blobs / (entry.sha256 + ".reused");
    const fs::path blob = blobs / entry.sha256;
    std::error_code ec;
    for (const auto& path : paths) {
        const fs::path file = release::join_relative(ctx.media_folder, path);
        const auto id = regular_file_id(file);
        // `known.at` finds each path because the list was built from the same map. An unreadable
        // write time is none, which differs from every recorded time, so that file is skipped.
        if (!id || id->size != entry.size || write_time_of(file) != known.at(path).modified) continue;
        if (!refuse_links_on_path(ctx.media_folder, file)) continue;
        fs::remove(taken, ec);
        std::optional<release::FileHash> hash;
        bool copy = false;
        // A link costs no space and keeps the content alive when its old path is replaced later.
        // If two files swap contents, both are linked into the blobs before either destination
        // changes, so neither is lost.
        if (::link(file.c_str(), taken.c_str()) == 0) {
            if (auto h = release::hash_file(taken)) hash = std::move(*h);
        } else if (auto part = MediaPart::open(taken, entry.size)) {
            copy = true;
            Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            // One byte past the size is enough to tell a file that grew.
            if (in && part->append_from(in.get(), file, entry.size + 1, nullptr))
                if (auto h = part->finish()) hash = std::move(*h);
        }
        if (hash && hash->size == entry.size && hash->digest == entry.sha256) {
            fs::rename(taken, blob, ec);
            if (!ec) {
                // Without an id the content is still usable; the placed file is then hashed again
                // by sync_media_once.
                if (auto placed = regular_file_id(blob)) confirmed[entry.sha256] = *placed;
                // Only a copy wrote new bytes that need flushing. A link added a name to content
                // that was already in the folder.
                if (copy) written.add(blob);
                // An earlier interrupted fetch may have left a partial file for this content, and
                // it is no longer needed.
                fs::remove(blobs / (entry.sha256 + ".part"), ec);
                return true;
            }
        }
        fs::remove(taken, ec);
    }
    return false;
}

// Fills .sync/blobs with every content the change list needs: from a file the folder already
// holds, else from the store. Each is confirmed by the digest of the bytes as they came in.
Result<ConfirmedBlobs> fetch_media_blobs(MediaShared& shared, const MediaSource& fetcher,
                                         std::span<const release::MediaEntry* const> changes,
                                         const std::map<std::string, Known>& known, const fs::path& blobs,
                                         const std::atomic<bool>& cancel) {
    auto& ctx = shared.context;
    auto& progress = shared.progress;
    HV_TRY_VOID(refuse_links_on_path(ctx.media_folder, blobs / "x"));

    ConfirmedBlobs confirmed;
    // The contents on their way to the disk: this run's, and those an earlier run left, which
    // it may not have flushed before it was stopped.
    Flusher written;
    std::map<std::string, const release::MediaEntry*> planned;  // in sha256 order
    std::set<std::string> seen;
    for (const auto* entry : changes) {
        if (cancel) return fail(cancelled());
        // Several paths may share one content. It is planned, fetched and counted once, and placed
        // for each path from the same blob.
        if (!seen.insert(entry->sha256).second) continue;
        const fs::path blob = blobs / entry->sha256;
        // A blob left by an earlier run is hashed again before it is used; its name alone is no
        // proof, as that run may have been cut short before the flush.
        if (const auto id = regular_file_id(blob); id && id->size == entry->size) {
            auto hashed = release::hash_file(blob);
            if (hashed && hashed->digest == entry->sha256) {
                confirmed[entry->sha256] = *id;
                written.add(blob);
                continue;
            }
        }
        std::error_code ec;
        fs::remove(blob, ec);
        planned.emplace(entry->sha256, entry);
    }

    std::uint64_t total = 0;
    std::uint64_t need = 0;
    for (const auto& [sha, entry] : planned) {
        total += entry->size;
        fs::path part = blobs / (sha + ".part");
        // Only the missing part takes new space: a 100 MB file with 30 MB already in its partial
        // file adds 100 to `total` and 70 to `need`. The min keeps a partial file longer than the
        // entry from wrapping the unsigned subtraction. Contents that could be linked from the
        // folder are counted too, so `need` may be higher than what is written.
        need += entry->size - std::min(entry->size, length_or_zero(part));
    }
    if (ctx.system) {
        const auto disks = ctx.system->disks();
        if (auto problem = media_space_problem(need, media_free_space(ctx.media_folder, disks)))
            return fail(std::move(*problem));
    }
    progress.done_bytes = 0;
    progress.file_bytes = 0;
    progress.total_bytes = total;
    progress.done_files = 0;
    progress.total_files = static_cast<std::uint32_t>(planned.size());
    progress.made_progress = false;
    // With everything already in the blobs, the Fetching phase is skipped, but the leftover
    // contents must still reach the disk before they are placed.
    if (planned.empty()) {
        HV_TRY_VOID(written.finish());
        return confirmed;
    }

    shared.set_sync_phase(proto::MediaSyncPhase::Fetching);
    std::error_code ec;
    fs::create_directories(blobs, ec);
    if (ec) return fail(create_folder_error(system_error(ec), blobs));

    const auto in_folder = known_by_digest(known);
    auto done = [&](const release::MediaEntry& entry) {
        progress.done_bytes += entry.size;
        progress.file_bytes = 0;
        progress.done_files += 1;
    };
    // Each content is first sought in the folder, then fetched with retries into its .part file.
    // Whatever a failed fetch wrote stays there, and the next attempt or run goes on from it.
    for (const auto& [sha, entry] : planned) {
        if (cancel) return fail(cancelled());
        if (auto here = in_folder.find(sha);
            here != in_folder.end() && reuse_media_file(ctx, *entry, here->second, known, blobs, confirmed, written)) {
            progress.made_progress = true;
            done(*entry);
            continue;
        }
        const fs::path part_path = blobs / (sha + ".part");
        std::optional<MediaPart> part;
        std::uint32_t attempts = 0;
        for (;;) {
            if (cancel) return fail(cancelled());
            const auto before = length_or_zero(part_path);
            Status fetched;
            // The open partial file is kept between attempts and is opened anew only when it
            // reports itself broken.
            if (!part || part->broken()) {
                part.reset();
                if (auto opened = MediaPart::open(part_path, entry->size))
                    part.emplace(std::move(*opened));
                else
                    fetched = fail(std::move(opened.error()));
            }
            if (part) fetched = fetcher.fetch_blob(*entry, *part, progress.file_bytes);
            const auto after = length_or_zero(part_path);
            // Growth of the file on disk is what counts as progress. An attempt that added bytes
            // clears the counter even if it failed, so a slow line that keeps breaking can still
            // finish; three attempts in a row without a new byte end the run.
            if (after > before) {
                progress.made_progress = true;
                attempts = 0;
            } else {
                ++attempts;
            }
            if (fetched) break;
            if (cancel) return fail(cancelled());
            if (attempts >= 3) return fail(std::move(fetched.error()).context(entry->path + " 를 받지 못했다"));
            log.warn("미디어 파일을 받다가 끊겼다. 받은 데서 이어 받는다",
                     {{"path", std::string(entry->path)}, {"error", fetched.error()}});
            // A cancel set during this sleep is noticed at the top of the loop, so a change of
            // target may wait up to five seconds here.
            ctx.clock->sleep_for(std::chrono::seconds(5));
        }
        auto hashed = part->finish();
        if (!hashed) return fail(std::move(hashed.error()));
        if (hashed->size != entry->size || hashed->digest != entry->sha256) {
            // Resuming would keep the wrong bytes and fail in the same way, so the partial file is
            // closed and deleted and the next run starts this content from zero.
            part.reset();
            fs::remove(part_path, ec);
            return fail("받은 파일의 내용이 목록과 다르다: " + entry->path);
        }
        const fs::path blob = blobs / sha;
        fs::rename(part_path, blob, ec);
        if (ec) return fail(move_file_error(system_error(ec), blob));
        if (auto id = regular_file_id(blob)) confirmed[sha] = *id;
        // The descriptor refers to the file and not to its name, so it is still good for flushing
        // after the rename.
        written.add(part->take_fd(), blob);
        done(*entry);
    }
    // On the disk before any of them is placed and recorded. A power cut before this leaves
    // contents that the next run's plan hashes again and fetches anew when they are not whole.
    HV_TRY_VOID(written.finish());
    return confirmed;
}

// Why placing must wait, or none when the moment is quiet.
std::optional<std::string> quiet_moment_reason(const MediaRunContext& ctx) {
    // Each callback is optional, and one that is not set holds nothing back. They are asked again
    // on each pass of the waiting loop in place_media_files.
    if (ctx.trial_confirmed && !ctx.trial_confirmed()) return "이 런처가 에이전트의 확인을 기다리는 시험 런처다";
    if (ctx.apply_report) {
        auto report = ctx.apply_report();
        if (report && report->phase == proto::ApplyPhase::Checking) return "앱 릴리스가 제대로 뜨는지 지켜보는 중이다";
    }
    return std::nullopt;
}

Status place_media_files(MediaShared& shared, std::span<const release::MediaEntry* const> changes,
                         const fs::path& blobs, const std::atomic<bool>& cancel) {
    auto& ctx = shared.context;
    MediaSplit split = split_media_changes(changes, ctx.media_folder);
    // These go in without waiting or pausing. If the wait below runs out they stay in place, and
    // the next run finds them by hashing and does not place them again.
    for (const auto* entry : split.fresh)
        HV_TRY_VOID(place_media_file(ctx.media_folder, blobs / entry->sha256,
                                     release::join_relative(ctx.media_folder, entry->path), *ctx.clock));
    if (split.replaced.empty()) return {};
    // Catalogs come last, so an old catalog stays until the other files of the change are in
    // place.
    std::stable_sort(split.replaced.begin(), split.replaced.end(), catalog_last);

    const auto start = ctx.clock->now();
    for (;;) {
        if (cancel) return fail(cancelled());
        auto reason = quiet_moment_reason(ctx);
        if (!reason) break;
        // Gives up after 900 seconds, a quarter of an hour. The blobs remain, so the next attempt
        // has only the placing left to do.
        if (whole_seconds(ctx.clock->now() - start) > 899)
            return fail(*reason + ". 미디어는 받아 두었고 바꿔 놓기는 다음 시도에 한다");
        ctx.clock->sleep_for(std::chrono::seconds(1));
    }

    // The guard is declared outside the loop, so it is held until the function returns, on an
    // error as well as after the last file.
    std::optional<ResumeGuard> hold;
    if (ctx.supervisor) hold = ctx.supervisor->pause_for_media(ctx.executor);
    for (const auto* entry : split.replaced)
        HV_TRY_VOID(place_media_file(ctx.media_folder, blobs / entry->sha256,
                                     release::join_relative(ctx.media_folder, entry->path), *ctx.clock));
    return {};
}

// Every folder that may have gained a name in this run, from each placed file's folder up to
// the media folder's own, flushed once and together: the names, not only the contents, must be
// on the disk before the state file says the media is in place.
Status flush_placed_folders(const fs::path& media_folder, std::span<const release::MediaEntry* const> changes) {
    std::set<fs::path> folders;
    for (const auto* entry : changes) {
        const fs::path destination = release::join_relative(media_folder, entry->path);
        for (fs::path folder = destination.parent_path();; folder = folder.parent_path()) {
            // A folder already in the set had its parents added when it was first met, so the
            // climb can stop: a second file in music/a adds nothing. The other test ends the climb
            // at the root.
            if (!folders.insert(folder).second || !folder.has_relative_path()) break;
            if (folder == media_folder) {
                // The media folder's own name is an entry in its parent, and this run may have
                // created it.
                if (folder.has_parent_path()) folders.insert(folder.parent_path());
                break;
            }
        }
    }
    FlushPool pool{std::string(flush_failed_text)};
    for (const auto& folder : folders) {
        // A folder cannot be opened for writing; a read-only descriptor is enough to flush its
        // entries.
        Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return fail(errno_error().context(folder.string() + std::string(flush_failed_text)));
        HV_TRY_VOID(pool.push(std::move(fd), folder));
    }
    return pool.wait_all();
}

}  // namespace

void MediaShared::set_sync_phase(proto::MediaSyncPhase phase) {
    update_status([&](proto::MediaSync& s) { s.phase = phase; });
}

// One complete attempt, run on a thread of its own and blocking throughout. The state is saved
// three times: the wish first, then the digests learned by comparing, and last the version
// reached. A stop at any point before the last save leaves `wanted` unlike `current`, from which
// start_media_sync knows to resume.
Status sync_media_once(const proto::ReleaseVersion& version, MediaShared& shared, const std::atomic<bool>& cancel) {
    auto& ctx = shared.context;
    MediaState state = load_media_state(ctx.state_file);
    state.wanted = version;
    {
        // media_target_changed may write this value at the same time. The lock covers only the
        // copy and is released before the disk is touched.
        std::lock_guard lock(shared.channel_mu);
        state.channel_target = shared.channel_target;
    }
    HV_TRY_VOID(save_media_state(ctx.state_file, state));
    if (!ctx.trusted_key) return fail(std::string(no_key_text));
    if (!ctx.open_source) return fail("이 런처에는 릴리스 보관소가 정해져 있지 않다(--releases)");
    auto fetcher = HV_TRY(ctx.open_source());

    auto text = fetcher->manifest_text(version);
    if (!text) return fail(std::move(text.error()).context("미디어 " + version.str() + " 의 목록을 받지 못했다"));
    auto signed_manifest = release::parse_signed_manifest(*text);
    if (!signed_manifest) return fail(std::move(signed_manifest.error()).context("받은 목록을 해석하지 못했다"));
    auto manifest = release::verify_media_manifest(*signed_manifest, *ctx.trusted_key, version);
    if (!manifest) return fail(manifest.error().to_error());

    auto changes = HV_TRY(find_media_changes(ctx.media_folder, manifest->files, state.known, cancel));
    // Hashing a large folder takes long. Saving the digests here spares a later run that work if
    // the fetch below fails.
    HV_TRY_VOID(save_media_state(ctx.state_file, state));

    const fs::path blobs = ctx.media_folder / ".sync" / "blobs";
    const auto confirmed = HV_TRY(fetch_media_blobs(shared, *fetcher, changes, state.known, blobs, cancel));
    shared.set_sync_phase(proto::MediaSyncPhase::Switching);
    HV_TRY_VOID(place_media_files(shared, changes, blobs, cancel));
    HV_TRY_VOID(flush_placed_folders(ctx.media_folder, changes));

    // Changed in memory only; any return before the save below leaves the old version on disk.
    state.current = version;
    for (const auto* entry : changes) {
        const fs::path dest = release::join_relative(ctx.media_folder, entry->path);
        auto modified = write_time_of(dest);
        if (!modified) return fail(dest.string() + " 를 읽지 못했다");
        // A hard link to the content confirmed above is that content: it is not read again.
        // A copy (the folder on another device) is hashed here once.
        const auto placed = regular_file_id(dest);
        const auto blob = confirmed.find(entry->sha256);
        // The same device, inode and size mean the placed name leads to the very content hashed
        // during the fetch.
        if (placed && blob != confirmed.end() && *placed == blob->second) {
            state.known[entry->path] = Known{placed->size, *modified, entry->sha256};
            continue;
        }
        auto hashed = release::hash_file(dest);
        if (!hashed) return fail(std::move(hashed.error()).context(dest.string() + " 를 읽지 못했다"));
        if (hashed->digest != entry->sha256) return fail("놓은 파일의 내용이 목록과 다르다: " + entry->path);
        state.known[entry->path] = Known{hashed->size, *modified, hashed->digest};
    }
    std::set<std::string> listed;
    for (const auto& e : manifest->files) listed.insert(e.path);
    // Records of files that left the manifest go before the save, because the files themselves are
    // removed right after it.
    std::erase_if(state.known, [&](const auto& item) { return !listed.contains(item.first); });
    HV_TRY_VOID(save_media_state(ctx.state_file, state));
    // Comes after the save: files are deleted only once the disk records the new version as in
    // place.
    clean_media_folder(ctx.media_folder, manifest->files);

    log.info("미디어를 바꿔 놓았다", {{"version", version.str()},
                                      {"files", static_cast<std::uint64_t>(manifest->files.size())},
                                      {"changed", static_cast<std::uint64_t>(changes.size())},
                                      {"fetched_bytes", shared.progress.done_bytes.load()}});
    return {};
}

// ---- the task ----

std::chrono::seconds media_retry_delay(std::uint32_t failures) {
    // The delay doubles from one minute: 1 failure gives 60 seconds, 2 give 120, 9 give 15,360.
    // The tenth would give 30,720 and is held at 21,600, six hours. Returning early from 10 on
    // also keeps the shift small for any count.
    if (failures == 0) failures = 1;
    if (failures >= 10) return std::chrono::seconds(21'600);
    return std::chrono::seconds(std::min<std::int64_t>(60LL << (failures - 1), 21'600));
}

proto::MediaSync MediaSyncHandle::snapshot() const {
    proto::MediaSync s;
    {
        std::lock_guard lock(shared->status_mu);
        s = shared->status;
    }
    const auto& p = shared->progress;
    // Finished files plus the bytes of the one under way. The counters are read outside the status
    // lock, so they may be slightly newer than the phase beside them.
    s.done_bytes = p.done_bytes + p.file_bytes;
    s.total_bytes = p.total_bytes;
    s.done_files = p.done_files;
    s.total_files = p.total_files;
    return s;
}

namespace {

std::string chain_text(const Error& e) { return e.text(); }

// The run on a thread of its own, its outcome through the channel.
async::OneShotReceiver<Status> spawn_run(std::shared_ptr<MediaShared> shared, proto::ReleaseVersion version,
                                         std::shared_ptr<std::atomic<bool>> cancel) {
    // The thread is detached, so it owns shares of all it uses and may outlive the task that
    // started it.
    auto [tx, rx] = async::one_shot<Status>();
    // The count is captured first, so it ends last: after the sender has gone.
    std::thread([counted = BlockingJob(own_thread_jobs()), shared = std::move(shared), version = std::move(version),
                 cancel = std::move(cancel), tx = std::move(tx)]() mutable {
        Status outcome;
        // An exception that leaves a thread's function ends the process, so it is turned into a
        // failed status and goes the way of any other failure, retry included.
        try {
            outcome = sync_media_once(version, *shared, *cancel);
        } catch (const std::exception& e) {
            outcome = fail(std::string("미디어를 맞추는 작업이 중간에 죽었다: ") + e.what());
        }
        std::move(tx).send(std::move(outcome));
    }).detach();
    // A name from a structured binding is not moved on return by itself.
    return std::move(rx);
}

// Arguments are taken by value because the coroutine goes on after start_media_sync has returned.
// `failures` counts failed runs for the current target and sets the delay; `target` is the newest
// wish and stays set through retries. The task ends when the last target sender is gone.
asio::awaitable<void> media_sync_task(std::shared_ptr<MediaShared> shared,
                                      async::WatchReceiver<std::optional<MediaTarget>> targets,
                                      MediaSyncSettings settings) {
    auto& clock = *settings.clock;
    std::uint32_t failures = 0;
    std::optional<MediaTarget> target = targets.latest();
    for (;;) {
        // 1. A target.
        while (!target) {
            auto [ec, next] = co_await targets.async_changed();
            if (ec || !next) co_return;
            target = std::move(*next);
        }
        // 2. The run.
        const MediaTarget running = *target;
        // The note is made before `problem` is overwritten, so a report during a retry still shows
        // why the last run failed.
        shared->update_status([&](proto::MediaSync& s) {
            std::optional<std::string> note;
            if (failures > 0 && s.problem)
                note = fmt::format("다시 받는 중이다. 앞서 {}번 받지 못했다: {}", failures, *s.problem);
            s.wanted = running.version;
            s.started_at = running.asked_at;
            s.phase = proto::MediaSyncPhase::Checking;
            s.problem = std::move(note);
        });
        shared->progress.reset();
        log.info("미디어를 맞추기 시작한다", {{"version", running.version.str()}});
        // Each run has its own flag, so cancelling one cannot stop the next.
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto done = spawn_run(shared, running.version, cancel);

        // 3. The run's end or another target.
        std::optional<Status> outcome;
        bool switched = false;
        bool sender_gone = false;
        while (!outcome && !switched) {
            // Only readiness is raced: the run's end that comes as a target does is not lost.
            co_await (done.ready() || targets.ready());
            // The outcome is looked at before the targets: when both are ready, a finished run
            // counts as finished and not as cancelled.
            if (auto value = done.try_receive()) {
                outcome = std::move(*value);
                continue;
            }
            // Closed with no value means the sender went away without sending, which is handled as
            // a failed run and retried.
            if (done.is_closed()) {
                outcome = Status(fail("미디어를 맞추는 작업이 중간에 죽었다: 끝을 알리지 않았다"));
                continue;
            }
            // With no one left to give targets, the run is not cancelled; its end is awaited and
            // then the task returns.
            if (targets.is_closed()) {
                sender_gone = true;
                auto [ec2, value] = co_await done.async_receive();
                outcome = value ? std::move(*value) : Status{};
                break;
            }
            target = targets.latest();
            // Asking again for the version already in progress changes nothing, and the run goes
            // on.
            if (target && target->version == running.version) continue;
            *cancel = true;
            // The old run must be over before the next starts, since both would write the same
            // blobs folder and state file.
            co_await done.async_receive();
            log.info("다른 미디어를 시켜서 받던 것을 그만두었다", {{"version", running.version.str()}});
            failures = 0;
            switched = true;
        }
        if (sender_gone) co_return;
        if (switched) continue;

        if (*outcome) {
            failures = 0;
            // The status first: whoever reads the log line finds the report saying the same.
            shared->update_status([&](proto::MediaSync& s) {
                s.current = running.version;
                s.phase = proto::MediaSyncPhase::Synced;
                s.problem.reset();
            });
            log.info("미디어를 맞췄다", {{"version", running.version.str()}});
            // A new target for the same version is also taken here, and it starts a fresh
            // comparison of the folder.
            auto [ec, next] = co_await targets.async_changed();
            if (ec || !next) co_return;
            target = std::move(*next);
            continue;
        }

        // 4. After a failure.
        const std::string reason = chain_text(outcome->error());
        // A run that brought in some content starts the count over. After 5 failures, one more
        // with progress gives 1 and a delay of 60 seconds; without progress it gives 6 and 1,920
        // seconds.
        failures = shared->progress.made_progress ? 1 : failures + 1;
        const auto delay = media_retry_delay(failures);
        shared->update_status([&](proto::MediaSync& s) {
            s.phase = proto::MediaSyncPhase::Failed;
            s.problem = reason;
        });
        log.warn("미디어를 맞추지 못했다", {{"version", running.version.str()},
                                            {"reason", reason},
                                            {"failures", failures},
                                            {"retry_in_secs", static_cast<std::int64_t>(delay.count())}});
        // 5. The delay, or another target.
        auto event = co_await (clock.sleep_until(clock.now() + delay) || targets.ready());
        // Index 1 is the target side of the race. Any new target, the same version included, ends
        // the delay and clears the count; when the timer wins, the same target is tried again with
        // the count kept.
        if (event.index() == 1) {
            if (targets.is_closed()) co_return;
            target = targets.latest();
            failures = 0;
        }
    }
}

}  // namespace

MediaSyncHandle start_media_sync(const asio::any_io_executor& executor, const fs::path& data_dir,
                                 MediaRunContext context, MediaSyncSettings settings) {
    context.state_file = data_dir / "state" / "media.json";
    if (!context.executor) context.executor = executor;
    const MediaState state = load_media_state(context.state_file);

    proto::MediaSync status;
    status.current = state.current;
    status.wanted = state.wanted;
    status.follows_target = true;
    // Synced needs both versions present and equal. A state file that is missing or could not be
    // read has neither, and gives Idle.
    status.phase = state.current && state.wanted && *state.current == *state.wanted ? proto::MediaSyncPhase::Synced
                                                                                    : proto::MediaSyncPhase::Idle;
    auto [status_tx, status_rx] = async::watch(status);
    auto shared = std::make_shared<MediaShared>();
    shared->context = std::move(context);
    shared->status = status;
    shared->status_tx = std::move(status_tx);
    // Restored so that a channel target already heard before a restart is not taken for a new one.
    shared->channel_target = state.channel_target;

    std::optional<MediaTarget> first;
    // A wanted version with no current one also differs, so a first sync that was interrupted is
    // resumed as well.
    if (state.wanted && state.wanted != state.current) {
        log.info("다 맞추지 못한 미디어가 있다. 이어서 받는다", {{"version", state.wanted->str()}});
        first = MediaTarget{*state.wanted, std::max<std::int64_t>(settings.wall->now_ms(), 0)};
    }
    auto [target_tx, target_rx] = async::watch(first);
    asio::co_spawn(executor, media_sync_task(shared, std::move(target_rx), settings), asio::detached);
    // Copies of the handle share one target sender, and the task ends after the last copy is gone.
    return MediaSyncHandle{shared,
                           std::make_shared<async::WatchSender<std::optional<MediaTarget>>>(std::move(target_tx)),
                           std::move(status_rx), settings.wall};
}

// Only hands the target over and answers at once; the run's outcome shows up in the status.
std::expected<std::string, std::string> apply_media_target(const MediaSyncHandle& handle,
                                                           const proto::ReleaseVersion& version) {
    if (!handle.shared->context.trusted_key) return std::unexpected(std::string(no_key_text));
    {
        std::lock_guard lock(handle.shared->status_mu);
        const auto& s = handle.shared->status;
        const bool busy = s.phase == proto::MediaSyncPhase::Checking || s.phase == proto::MediaSyncPhase::Fetching ||
                          s.phase == proto::MediaSyncPhase::Switching;
        // Only a busy phase turns the request away. After a failure the same version goes through
        // and cuts the retry delay short.
        if (busy && s.wanted == version)
            return "미디어 " + version.str() + " 을 이미 받는 중입니다. 진행은 상태 보고에 나옵니다";
    }
    handle.target->set(MediaTarget{version, std::max<std::int64_t>(handle.wall->now_ms(), 0)});
    return "미디어 " + version.str() + " 을 맞추기 시작합니다. 진행은 상태 보고에 나옵니다";
}

// Acts only when the channel's target differs from the last one heard, so repeated notices of one
// version start one sync. An empty target is ignored and the remembered one stays.
void media_target_changed(const MediaSyncHandle& handle, const std::optional<proto::ReleaseVersion>& target) {
    if (!target) return;
    {
        std::lock_guard lock(handle.shared->channel_mu);
        if (handle.shared->channel_target == target) return;
        // Set before the target is applied, so the run that follows reads it and writes it to the
        // state file. The lock ends with this block and is not held while the target is applied.
        handle.shared->channel_target = target;
    }
    log.info("채널의 미디어 목표를 들었다. 맞춘다", {{"target", target->str()}});
    auto answer = apply_media_target(handle, *target);
    if (!answer)
        log.warn("채널의 미디어 목표를 맞추지 못한다", {{"target", target->str()}, {"reason", answer.error()}});
}

}  // namespace hv::launcher
