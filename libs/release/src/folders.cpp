#include "hv/release/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/crash_point.hpp"
#include "hv/crypto.hpp"
#include "hv/fd.hpp"
#include "hv/hex.hpp"
#include "hv/release/paths.hpp"
#include "hv/text.hpp"
#include "text.hpp"

namespace hv::release {
namespace {

// Large reads let the CPU's SHA instructions, not the system calls, set the pace.
constexpr std::size_t hash_buffer_size = 1 << 20;

std::string shown(const fs::path& p) { return p.string(); }

// O_NONBLOCK keeps a FIFO planted in a release from stalling the open; the type check then
// refuses it along with every other file that is not regular.
constexpr int file_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

Result<FileHash> hash_fd(const Fd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<std::uint8_t> buffer(hash_buffer_size);
    crypto::Sha256 sha;
    std::uint64_t size = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) break;
        sha.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        size += static_cast<std::uint64_t>(n);
    }
    auto digest = sha.finish();
    return FileHash{size, hex_encode(digest)};
}

constexpr int folder_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY;

// Opens a listed file (or, with `last_flags` = folder_flags, a folder) below `dir` one part at
// a time, refusing a link at every step, so no part of the path can lead out of the release.
Result<Fd> open_listed(int dir, std::string_view path, int last_flags = file_flags) {
    Fd current;
    int at = dir;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        bool last = slash == std::string_view::npos;
        std::string part(path.substr(start, last ? slash : slash - start));
        int flags = last ? last_flags : folder_flags;
        Fd next(::openat(at, part.c_str(), flags));
        if (!next) return fail(os_error(errno));
        current = std::move(next);
        at = current.get();
        if (last) return current;
        start = slash + 1;
    }
}

bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

std::string lower_digest(std::string_view digest) {
    std::string out(digest);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One listed file checked as verify_files checks it: opened below `dir` without links, hashed
// whole, then size and digest compared.
ReleaseResult<void> check_entry(int dir, const FileEntry& entry) {
    auto missing = [&] { return std::unexpected(ReleaseError{ReleaseError::Missing{entry.path}}); };
    // A hand-made manifest could hold a path no reader would accept; it is never opened.
    if (!check_file_path(entry.path)) return missing();
    auto fd = open_listed(dir, entry.path);
    if (!fd) return missing();
    auto hash = hash_fd(*fd);
    if (!hash) return missing();
    if (hash->size != entry.size || !same_digest(hash->digest, entry.sha256))
        return std::unexpected(ReleaseError{ReleaseError::Corrupt{entry.path}});
    return {};
}

// A file of a release verified earlier on this machine, listed there with a digest and size.
struct ReuseSource {
    fs::path files_dir;
    std::string path;
};
// By lower-case digest and size.
using ReuseIndex = std::map<std::pair<std::string, std::uint64_t>, ReuseSource>;

// What the given releases' signed manifests list; a release whose manifest is missing or does
// not verify offers nothing.
ReuseIndex reusable_files(std::span<const proto::ReleaseVersion> reuse, std::span<const std::uint8_t, 32> key,
                          std::string_view component, const proto::ReleaseVersion& version, const fs::path& base) {
    ReuseIndex index;
    for (const auto& from : reuse) {
        if (from == version) continue;
        const fs::path folder = join_path(base, component, from.str());
        auto text = read_file(folder / "manifest.json", hv::state_file_limit);
        if (!text) continue;
        auto signed_manifest = parse_signed_manifest(*text);
        if (!signed_manifest) continue;
        auto manifest = verify_manifest(*signed_manifest, key, component, from);
        if (!manifest) continue;
        for (const auto& entry : manifest->files)
            index.try_emplace({lower_digest(entry.sha256), entry.size}, ReuseSource{folder / "files", entry.path});
    }
    return index;
}

// The whole of `in` into `out`: in the kernel where both ends allow it, else through a buffer.
bool copy_all(int in, int out) {
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n == 0) return true;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        break;
    }
    std::vector<char> buffer(hash_buffer_size);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))) != 0) return false;
    }
}

// Puts the earlier release's file at `destination`: a hard link, or a copy where no link can be
// made (the folder on another device, a file system without links), handed to the source's
// flush as a fetched file would be. Nothing on the way may be a link. False, with nothing left
// at the destination, when neither worked.
bool place_reused(const ReleaseSource& source, const ReuseSource& from, const fs::path& destination) {
    Fd files(::open(from.files_dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!files) return false;
    Fd parent;
    int at = files.get();
    std::string name = from.path;
    if (const auto slash = from.path.rfind('/'); slash != std::string::npos) {
        auto folder = open_listed(files.get(), std::string_view(from.path).substr(0, slash), folder_flags);
        if (!folder) return false;
        parent = std::move(*folder);
        at = parent.get();
        name = from.path.substr(slash + 1);
    }
    // Without AT_SYMLINK_FOLLOW a link is linked as the link itself, which the check refuses.
    if (::linkat(at, name.c_str(), AT_FDCWD, destination.c_str(), 0) == 0) return true;
    Fd in(::openat(at, name.c_str(), file_flags));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out) return false;
    if (copy_all(in.get(), out.get()) && source.flush_placed(std::move(out), destination)) return true;
    ::unlink(destination.c_str());
    return false;
}

Status write_new(const fs::path& path, std::string_view content) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return fail(os_error(errno));
    while (!content.empty()) {
        ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

bool exists_here(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

Status remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);  // removes links themselves, never what they point to
    if (ec) return fail(os_error(ec));
    return {};
}

Error release_error(const ReleaseError& e) { return e.to_error(); }

// The part of a placement that happens inside the temporary folder: the files copied and
// checked, then the manifest written beside them.
// A file found in `reuse` is placed from there and checked at once; one that fails the check
// (changed on disk since its release was verified) is removed and fetched like any other. Every
// file is hashed once, and the outcome (what stands in the folder, which error comes first) is
// that of fetching them all.
Result<KnownHashes> fill_temporary(const ReleaseSource& source, std::string_view component,
                                   const proto::ReleaseVersion& version, const Manifest& manifest,
                                   std::string_view manifest_bytes, const fs::path& temporary,
                                   const ReuseIndex& reuse) {
    const fs::path files = temporary / "files";
    KnownHashes hashes(manifest.files.size());
    Fd files_dir;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const auto& entry = manifest.files[i];
        fs::path destination = join_relative(files, entry.path);
        fs::path folder = destination.parent_path();
        if (folder.empty()) return fail("파일 경로에 폴더가 없다");
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail(os_error(ec).context(fmt::format("{} 폴더를 만들지 못했다", shown(folder))));
        if (auto found = reuse.find({lower_digest(entry.sha256), entry.size});
            found != reuse.end() && place_reused(source, found->second, destination)) {
            if (!files_dir) files_dir = Fd(::open(files.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
            if (files_dir && check_entry(files_dir.get(), entry)) {
                // Read whole just now: the final pass only sees that it is still that file.
                hashes[i] = FileHash{entry.size, lower_digest(entry.sha256)};
                continue;
            }
            ::unlink(destination.c_str());
        }
        hashes[i] = HV_TRY(source.fetch_file_hashed(component, version, entry, destination));
    }
    HV_TRY_VOID(source.flush_fetched());
    if (auto verified = verify_files(files, manifest, hashes); !verified) return fail(release_error(verified.error()));
    if (auto written = write_new(temporary / "manifest.json", manifest_bytes); !written)
        return fail(std::move(written.error()).context("목록을 적지 못했다"));
    return hashes;
}

}  // namespace

Status ReleaseSource::flush_placed(Fd file, const fs::path& path) const {
    if (::fsync(file.get()) != 0 || ::close(file.release()) != 0)
        return fail(os_error(errno).context(fmt::format("{} 를 디스크에 내리지 못했다", shown(path))));
    return {};
}

fs::path join_path(const fs::path& base, std::string_view first, std::string_view second) {
    return base / first / second;
}

fs::path join_relative(const fs::path& base, std::string_view manifest_path) {
    fs::path out = base;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = manifest_path.find('/', start);
        out /= manifest_path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

fs::path media_blob_path(const fs::path& base, std::string_view name) { return base / "media" / "blobs" / name; }

Result<FileHash> hash_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), file_flags));
    if (!fd) return fail(os_error(errno));
    return hash_fd(fd);
}

ReleaseResult<void> verify_files(const fs::path& files_dir, const Manifest& manifest, const KnownHashes& known) {
    Fd dir;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const auto& entry = manifest.files[i];
        auto missing = [&] { return std::unexpected(ReleaseError{ReleaseError::Missing{entry.path}}); };
        // A hand-made manifest could hold a path no reader would accept; it is never opened.
        if (!check_file_path(entry.path)) return missing();
        if (!dir) {
            dir = Fd(::open(files_dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
            if (!dir) return missing();
        }
        if (i >= known.size() || !known[i]) {
            if (auto ok = check_entry(dir.get(), entry); !ok) return ok;
            continue;
        }
        auto fd = open_listed(dir.get(), entry.path);
        if (!fd) return missing();
        // A file not read again must still be the regular file of that size it was written as.
        const FileHash& hash = *known[i];
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return missing();
        if (static_cast<std::uint64_t>(st.st_size) != hash.size)
            return std::unexpected(ReleaseError{ReleaseError::Corrupt{entry.path}});
        if (hash.size != entry.size || !same_digest(hash.digest, entry.sha256))
            return std::unexpected(ReleaseError{ReleaseError::Corrupt{entry.path}});
    }
    return {};
}

Result<Manifest> verify_release_dir(const fs::path& folder, std::span<const std::uint8_t, 32> key,
                                    std::string_view component, const proto::ReleaseVersion& version,
                                    const KnownHashes& known) {
    const fs::path manifest_path = folder / "manifest.json";
    auto text = read_file(manifest_path, hv::state_file_limit);
    if (!text) return fail(std::move(text.error()).context(fmt::format("{} 를 읽지 못했다", shown(manifest_path))));
    auto signed_manifest = parse_signed_manifest(*text);
    if (!signed_manifest) return fail(std::move(signed_manifest.error()).context("목록을 해석하지 못했다"));
    auto manifest = verify_manifest(*signed_manifest, key, component, version);
    if (!manifest) return fail(release_error(manifest.error()));
    if (auto files = verify_files(folder / "files", *manifest, known); !files)
        return fail(release_error(files.error()));
    return std::move(*manifest);
}

Result<std::string> read_manifest_text(const fs::path& store, std::string_view component,
                                       const proto::ReleaseVersion& version) {
    const fs::path path = join_path(store, component, version.str()) / "manifest.json";
    auto text = read_file(path, hv::state_file_limit);
    if (!text) return fail(std::move(text.error()).context(fmt::format("{} 를 읽지 못했다", shown(path))));
    return text;
}

Result<std::string> FolderSource::fetch_manifest(std::string_view component,
                                                 const proto::ReleaseVersion& version) const {
    return read_manifest_text(store_, component, version);
}

Status FolderSource::fetch_file(std::string_view component, const proto::ReleaseVersion& version,
                                const FileEntry& entry, const fs::path& destination) const {
    const fs::path source = join_relative(join_path(store_, component, version.str()) / "files", entry.path);
    std::error_code ec;
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(os_error(ec).context(fmt::format("{} 를 받지 못했다", shown(source))));
    return {};
}

Result<Installed> install_release(const std::shared_ptr<const ReleaseSource>& source,
                                  std::span<const std::uint8_t, 32> key, std::string_view component,
                                  const proto::ReleaseVersion& version, const fs::path& base,
                                  std::span<const proto::ReleaseVersion> reuse) {
    const fs::path target = join_path(base, component, version.str());
    if (auto present = verify_release_dir(target, key, component, version))
        return Installed{std::move(*present), false, {}};

    auto bytes = source->fetch_manifest(component, version);
    if (!bytes)
        return fail(
            std::move(bytes.error()).context(fmt::format("{} {} 의 목록을 받지 못했다", component, version.str())));
    auto signed_manifest = parse_signed_manifest(*bytes);
    if (!signed_manifest) return fail(std::move(signed_manifest.error()).context("받은 목록을 해석하지 못했다"));
    auto manifest = verify_manifest(*signed_manifest, key, component, version);
    if (!manifest) return fail(release_error(manifest.error()));

    if (!target.has_parent_path()) return fail("받아 둘 곳의 경로에 폴더가 없다");
    const fs::path temporary = target.parent_path() / (".partial-" + version.str());
    if (exists_here(temporary)) {
        if (auto removed = remove_tree(temporary); !removed)
            return fail(std::move(removed.error()).context(fmt::format("{} 를 치우지 못했다", shown(temporary))));
    }
    const ReuseIndex reusable = reusable_files(reuse, key, component, version, base);
    auto filled = fill_temporary(*source, component, version, *manifest, *bytes, temporary, reusable);
    if (!filled) {
        (void)remove_tree(temporary);
        return fail(std::move(filled.error()));
    }
    crash_point("release-partial-filled");
    if (exists_here(target)) {
        if (auto removed = remove_tree(target); !removed)
            return fail(std::move(removed.error()).context(fmt::format("{} 를 치우지 못했다", shown(target))));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail(os_error(errno).context(fmt::format("{} 로 옮기지 못했다", shown(target))));
    return Installed{std::move(*manifest), true, std::move(*filled)};
}

Result<Pruned> prune_releases(const fs::path& base, std::string_view component, const std::set<std::string>& keep) {
    const fs::path folder = base / component;
    auto listing_error = [&](const std::error_code& ec) {
        return fail(os_error(ec).context(fmt::format("{} 를 읽지 못했다", shown(folder))));
    };
    Pruned out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return out;
        return listing_error(ec);
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return listing_error(ec);
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        if (!hv::is_utf8(name)) continue;
        std::string_view version = name;
        if (version.starts_with(".partial-")) version.remove_prefix(std::string_view(".partial-").size());
        if (!proto::release_version_from_str(version)) continue;
        if (keep.contains(std::string(version))) continue;
        // Judged from the listing itself: a link to a folder is a link, not a folder.
        std::error_code type_ec;
        if (entry.symlink_status(type_ec).type() != fs::file_type::directory || type_ec) continue;
        if (auto removed = remove_tree(entry.path()); removed)
            out.removed.push_back(name);
        else
            out.failed.emplace_back(name, std::move(removed.error()));
    }
    if (ec) return listing_error(ec);
    std::sort(out.removed.begin(), out.removed.end());
    return out;
}

}  // namespace hv::release
