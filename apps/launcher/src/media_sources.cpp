// Where the media comes from: the part being received and hashed on its way in, the folder
// store and the http store.
#include "hv/launcher/media_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "hv/fd.hpp"
#include "hv/hex.hpp"
#include "hv/launcher/file_errors.hpp"
#include "hv/launcher/media_detail.hpp"
#include "hv/log.hpp"
#include "hv/release/copy.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/paths.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using media_detail::errno_error;
using media_detail::read_buffer_size;

}  // namespace

// ---- the part being received ----

Result<MediaPart> MediaPart::open(const fs::path& path, std::uint64_t size) {
    MediaPart part;
    part.path_ = path;
    // There is no O_TRUNC, so bytes left by an earlier attempt survive for resuming. O_APPEND puts
    // each write at the end whatever the file offset is, and O_NOFOLLOW refuses a part path that
    // is itself a symlink.
    part.fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!part.fd_) return fail(open_error(errno_error(), path));
    HV_TRY_VOID(part.hash_from_start(size));
    return part;
}

// Rebuilds the digest and length from the bytes on disk, so that a transfer can carry on behind
// them. The size argument is the most the file may hold: with 100, a part of 120 bytes is emptied
// and starts at 0, while one of 60 is read through and leaves length_ at 60. A part of exactly 100
// is kept whole.
Status MediaPart::hash_from_start(std::uint64_t size) {
    sha_ = crypto::Sha256();
    length_ = 0;
    broken_ = false;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(errno_error().context(path_.string() + " 를 읽지 못했다"));
    if (static_cast<std::uint64_t>(st.st_size) > size) {
        if (::ftruncate(fd_.get(), 0) != 0) return fail(write_into_error(errno_error(), path_));
        return {};
    }
    if (st.st_size == 0) return {};  // a fresh part, the usual case: nothing to read back
    const auto buffer = std::make_unique_for_overwrite<char[]>(read_buffer_size);
    for (;;) {
        // The offset is length_, which moves only after bytes are hashed, so a retry after EINTR
        // reads the same place again.
        const ssize_t n = ::pread(fd_.get(), buffer.get(), read_buffer_size, static_cast<off_t>(length_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_error().context(path_.string() + " 를 읽지 못했다"));
        if (n == 0) return {};
        sha_.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
        length_ += static_cast<std::uint64_t>(n);
    }
}

// The digest and length advance only after the whole write succeeds. A failed write may have left
// some of its bytes in the file, unhashed and uncounted, which is why the part is then marked
// broken.
Status MediaPart::append(std::span<const char> bytes) {
    if (const int err = write_all(fd_.get(), std::string_view(bytes.data(), bytes.size())); err != 0) {
        broken_ = true;
        return fail(write_into_error(os_error(err), path_));
    }
    sha_.update(std::string_view(bytes.data(), bytes.size()));
    length_ += bytes.size();
    return {};
}

// The part's present length is also the offset read from in the source. With 40 bytes held and a
// limit of 60, reading starts at 40; if 25 bytes are copied, length_ becomes 65.
Status MediaPart::append_from(int in, const fs::path& source, std::uint64_t limit,
                              std::atomic<std::uint64_t>* file_bytes) {
    const std::uint64_t from = length_;
    std::uint64_t copied = 0;
    auto copy = release::copy_hashed(in, from, fd_.get(), limit, sha_, copied, [&] {
        if (file_bytes) *file_bytes = from + copied;
        return true;
    });
    // This comes before the result is looked at, so bytes copied ahead of an error stay counted.
    length_ = from + copied;
    if (file_bytes) *file_bytes = length_;
    if (copy) return {};
    // A read error leaves broken_ alone, because the fault lies with the source and not with the
    // part; only a failed write sets it.
    if (!copy.error().writing) return fail(os_error(copy.error().error).context(source.string() + " 를 읽지 못했다"));
    broken_ = true;
    return fail(write_into_error(os_error(copy.error().error), path_));
}

// Truncates before resetting the digest and length, so a failure leaves both as they were, with
// the part marked broken.
Status MediaPart::restart() {
    if (::ftruncate(fd_.get(), 0) != 0) {
        broken_ = true;
        return fail(write_into_error(errno_error(), path_));
    }
    sha_ = crypto::Sha256();
    length_ = 0;
    return {};
}

Result<release::FileHash> MediaPart::finish() {
    // The disk starts on it now; the flush that waits for it comes later, on another thread.
    ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    // Whatever else wrote to it, the digest is of what it holds.
    struct stat st {};
    // A size that differs from length_ or cannot be read causes a full reread, which also corrects
    // length_. Passing the maximum keeps hash_from_start from emptying a file that has grown: with
    // 100 bytes counted and 130 on disk, the returned hash covers 130.
    if (::fstat(fd_.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != length_)
        HV_TRY_VOID(hash_from_start(std::numeric_limits<std::uint64_t>::max()));
    return release::FileHash{length_, hex_encode(sha_.finish())};
}

// Opens the file by its path, so no MediaPart is needed; fsync covers data written earlier through
// other descriptors too.
Status flush_to_disk(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::fsync(fd.get()) != 0)
        return fail(errno_error().context(path.string() + " 를 디스크에 내려 쓰지 못했다"));
    return {};
}

// ---- the folder store ----

Result<std::string> FolderMediaSource::manifest_text(const proto::ReleaseVersion& version) const {
    return release::read_manifest_text(store_, "media", version);
}

// Resumes behind what the part already holds, and a complete part returns before the source is
// even opened. The digest is not compared with the entry here; that is left to whoever calls
// finish.
Status FolderMediaSource::fetch_blob(const release::MediaEntry& entry, MediaPart& part,
                                     std::atomic<std::uint64_t>& file_bytes) const {
    file_bytes = part.length();
    if (part.length() == entry.size) return {};
    const fs::path source = release::media_blob_path(store_, entry.sha256);
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail(open_error(errno_error(), source));
    // The subtraction is unsigned and needs a part no longer than entry.size, which
    // MediaPart::open ensures when it is given that size.
    HV_TRY_VOID(part.append_from(in.get(), source, entry.size - part.length(), &file_bytes));
    if (part.length() < entry.size)
        return fail(fmt::format("보관소의 파일이 목록에 적힌 크기({}바이트)보다 작다. {}바이트에서 끝났다: {}",
                                entry.size, part.length(), source.string()));
    return {};
}

// ---- the http store ----

namespace {

constexpr hv::log::Target store_log("hv_launcher::store");

// Appends to the part, keeping the counter at its length.
Sink part_sink(MediaPart& part, std::atomic<std::uint64_t>& file_bytes) {
    // The sink holds references, so both the part and the counter must outlive it. The counter is
    // set after the append, so a failed write never shows as progress.
    return [&part, &file_bytes](std::span<const char> bytes) -> Status {
        HV_TRY_VOID(part.append(bytes));
        file_bytes = part.length();
        return {};
    };
}

}  // namespace

Result<std::string> HttpMediaSource::manifest_text(const proto::ReleaseVersion& version) const {
    return store_file_url(*http_, "media", version);
}

// Goes round a second time only when the server ignored a range request. That pass starts at 0,
// where the same answer is returned as an error, so the loop cannot repeat forever.
Status HttpMediaSource::fetch_blob(const release::MediaEntry& entry, MediaPart& part,
                                   std::atomic<std::uint64_t>& file_bytes) const {
    file_bytes = part.length();
    if (part.length() == entry.size) return {};
    const std::string url = store_url(http_->base(), {"media", "blobs", entry.sha256});
    const std::string too_big = fmt::format("보관소의 파일이 목록에 적힌 크기({}바이트)보다 크다", entry.size);
    for (;;) {
        const std::uint64_t from = part.length();
        // With 40 of 100 bytes held, this asks for at most 60 from offset 40; after a restart it
        // asks for at most 100 from 0.
        auto got = http_->download_to_sink(url, from, entry.size - from, too_big, part_sink(part, file_bytes));
        if (!got && got.error().find_kind<RangeIgnored>() && from > 0) {
            store_log.info("보관소가 이어 받기를 받지 않았다. 처음부터 받는다", {{"url", url}, {"from", from}});
            // The old bytes must go first, or the file sent from its beginning would be appended
            // behind them and hashed with them.
            HV_TRY_VOID(part.restart());
            // The sink touches the counter only when bytes arrive, so without this it would go on
            // showing the old progress.
            file_bytes = 0;
            continue;
        }
        if (!got) return fail(std::move(got.error()));
        if (part.length() < entry.size)
            return fail(fmt::format("보관소의 파일이 목록에 적힌 크기({}바이트)보다 작다. {}바이트에서 끝났다: {}",
                                    entry.size, part.length(), url));
        return {};
    }
}

// Chooses the kind of store once; callers then use the MediaSource interface without knowing which
// one they hold.
Result<std::shared_ptr<const MediaSource>> open_media_source(const ReleaseStoreSetting& setting,
                                                             const asio::any_io_executor& executor) {
    auto store = read_current_store(setting);
    if (!store) return fail(std::move(store.error()));
    auto fetcher = HV_TRY(open_media_fetcher(*store, StopFlag(), executor));
    if (const auto* folder = std::get_if<FolderStore>(&fetcher))
        return std::make_shared<const FolderMediaSource>(folder->path);
    // Whatever is not a folder is taken to be http; another alternative in the variant would make
    // std::get throw here.
    return std::make_shared<const HttpMediaSource>(std::get<std::shared_ptr<const HttpSource>>(std::move(fetcher)));
}

}  // namespace hv::launcher
