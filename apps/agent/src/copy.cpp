#include "hv/agent/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "hv/crypto.hpp"
#include "hv/fd.hpp"
#include "hv/hex.hpp"
#include "hv/log.hpp"
#include "hv/platform/io_cancel.hpp"
#include "hv/release/copy.hpp"
#include "hv/release/manifest.hpp"

namespace hv::agent {
namespace {

constexpr hv::log::Target log("hv_agent::launcher_slot");

std::string shown(const fs::path& p) { return p.string(); }

// What the system says the descriptor's file is: every link on the way resolved.
Result<std::string> final_path(const Fd& fd) {
    std::array<char, PATH_MAX> buffer{};
    const std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
    ssize_t n = ::readlink(proc.c_str(), buffer.data(), buffer.size());
    if (n < 0) return fail(os_error(errno));
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// The staging root's own parts removed from `path`, or none when it lies elsewhere.
std::optional<fs::path> below(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p) {
        if (*p == "." || *p == "..") return std::nullopt;
        rest /= *p;
    }
    return rest;
}

Status ensure_plain_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(os_error(errno).context(fmt::format("{} 를 만들지 못했다", shown(path))));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return fail(os_error(errno).context(fmt::format("{} 를 읽지 못했다", shown(path))));
    if (!S_ISDIR(st.st_mode))
        return fail(fmt::format("{} 가 폴더가 아니거나 다른 곳으로 이어지는 연결이다", shown(path)));
    return {};
}

}  // namespace

StagingSource::StagingSource(fs::path root, std::string final_root)
    : root_(std::move(root)),
      final_root_(std::move(final_root)),
      flusher_(std::make_unique<FlushPool>(" 를 디스크에 내리지 못했다")) {}
StagingSource::StagingSource(StagingSource&&) noexcept = default;
StagingSource& StagingSource::operator=(StagingSource&&) noexcept = default;
StagingSource::~StagingSource() = default;

Result<StagingSource> StagingSource::open(const fs::path& data_dir) {
    const fs::path root = data_dir / "releases";
    // O_PATH with O_NOFOLLOW opens a link itself, so the type check below sees it.
    Fd fd(::open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(os_error(errno).context(fmt::format("런처가 받아 둔 곳 {} 를 열지 못했다", shown(root))));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(os_error(errno).context(fmt::format("런처가 받아 둔 곳 {} 를 열지 못했다", shown(root))));
    if (!S_ISDIR(st.st_mode))
        return fail(fmt::format("런처가 받아 둔 곳 {} 가 폴더가 아니거나 다른 곳으로 이어지는 연결이다", shown(root)));
    auto final_root = final_path(fd);
    if (!final_root)
        return fail(
            std::move(final_root.error()).context(fmt::format("런처가 받아 둔 곳 {} 를 열지 못했다", shown(root))));
    return StagingSource(root, std::move(*final_root));
}

namespace {

// The guarded open of a staged file: no link at its end, one name, and its real place the
// one its path names below the staging folder's real place.
// `found`, when given, receives what fstat said of it.
Result<Fd> open_in_staging(const StagingSource& source, const fs::path& path, struct stat* found = nullptr) {
    auto rest = below(source.staging_root(), path);
    if (!rest) return fail("받아 둔 곳 밖의 경로다");
    std::string expected = source.final_root();
    for (const auto& part : *rest) expected += "/" + part.string();

    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) return fail(fmt::format("{} 가 평범한 파일이 아니다(폴더이거나 연결이다)", shown(path)));
        return fail(os_error(errno).context(fmt::format("{} 를 열지 못했다", shown(path))));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(os_error(errno).context(fmt::format("{} 를 열지 못했다", shown(path))));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} 가 평범한 파일이 아니다(폴더이거나 연결이다)", shown(path)));
    if (st.st_nlink != 1) return fail(fmt::format("{} 에 다른 이름이 붙어 있다(하드 링크)", shown(path)));
    auto real = final_path(fd);
    if (!real) return fail(std::move(real.error()).context(fmt::format("{} 를 열지 못했다", shown(path))));
    if (!same_ignoring_ascii_case(*real, expected))
        return fail(fmt::format("{} 의 실제 자리가 다르다({}). 위 폴더에 다른 곳으로 이어지는 연결이 있다", shown(path),
                                *real));
    // The open was non-blocking only so that a FIFO could not stall it.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (found) *found = st;
    return fd;
}

}  // namespace

Result<std::string> StagingSource::read_staged_manifest(std::string_view component,
                                                        const proto::ReleaseVersion& version) const {
    const fs::path path = root_ / component / version.str() / "manifest.json";
    auto fd = HV_TRY(open_in_staging(*this, path));
    std::string text;
    std::array<char, 8192> buffer{};
    // One byte past the limit tells a file of exactly the limit from a longer one.
    while (text.size() <= staged_manifest_limit) {
        std::size_t want = std::min(buffer.size(), static_cast<std::size_t>(staged_manifest_limit + 1 - text.size()));
        ssize_t n = ::read(fd.get(), buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR && !platform::io_cancelled()) continue;
            return fail(os_error(errno).context(fmt::format("{} 를 읽지 못했다", shown(path))));
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (text.size() > staged_manifest_limit) return fail(fmt::format("{} 가 너무 크다", shown(path)));
    return text;
}

Result<std::string> StagingSource::fetch_manifest(std::string_view component,
                                                  const proto::ReleaseVersion& version) const {
    if (manifest_) return *manifest_;
    return read_staged_manifest(component, version);
}

Status StagingSource::fetch_file(std::string_view component, const proto::ReleaseVersion& version,
                                 const release::FileEntry& entry, const fs::path& destination) const {
    HV_TRY_VOID(fetch_file_hashed(component, version, entry, destination));
    return flush_fetched();
}

Result<std::optional<release::FileHash>> StagingSource::fetch_file_hashed(std::string_view component,
                                                                          const proto::ReleaseVersion& version,
                                                                          const release::FileEntry& entry,
                                                                          const fs::path& destination) const {
    const fs::path source = release::join_relative(root_ / component / version.str() / "files", entry.path);
    struct stat st {};
    auto in = HV_TRY(open_in_staging(*this, source, &st));
    // The execute bits carry over as a plain copy keeps them: the stored program is started
    // from this copy. Nothing else of the staged mode does.
    const mode_t mode = 0644 | (st.st_mode & 0111);
    Fd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) return fail(os_error(errno).context(fmt::format("{} 를 만들지 못했다", shown(destination))));
    // The bytes are hashed as they are written, from the buffer they are written from: the
    // staged file may change under the copy, the hash is of what was stored.
    crypto::Sha256 sha;
    const std::uint64_t limit = entry.size == UINT64_MAX ? entry.size : entry.size + 1;
    std::uint64_t copied = 0;
    // A copy given up by its worker stops between chunks too, not only in a blocked read.
    auto copy =
        release::copy_hashed(in.get(), 0, out.get(), limit, sha, copied, [] { return !platform::io_cancelled(); });
    if (!copy) return fail(os_error(copy.error().error).context(fmt::format("{} 를 옮겨 적지 못했다", shown(source))));
    if (copied > entry.size) return fail(fmt::format("{} 가 목록에 적힌 크기보다 크다", shown(source)));
    HV_TRY_VOID(flush_placed(std::move(out), destination));
    return release::FileHash{copied, hex_encode(sha.finish())};
}

Status StagingSource::flush_placed(Fd file, const fs::path& path) const {
    return flusher_->push(std::move(file), path);
}

Status StagingSource::flush_fetched() const { return flusher_->wait_all(); }

Status copy_release_from_staging(const Component& component, const fs::path& data_dir, const fs::path& agent_dir,
                                 const std::optional<release::ReleaseKey>& trusted_key,
                                 const proto::ReleaseVersion& version) {
    if (!trusted_key) return fail("이 에이전트에는 믿는 서명 열쇠가 없다");
    auto source = HV_TRY(StagingSource::open(data_dir));
    auto text = HV_TRY(source.read_staged_manifest(component.name, version));
    auto signed_manifest = release::parse_signed_manifest(text);
    if (!signed_manifest)
        return fail(fmt::format("런처가 받아 둔 목록을 해석하지 못했다: {}", signed_manifest.error().text()));
    auto manifest = release::verify_manifest(*signed_manifest, *trusted_key, component.name, version);
    if (!manifest) return fail(manifest.error().to_error());

    std::uint64_t total = 0;
    bool overflow = false;
    for (const auto& entry : manifest->files)
        if (__builtin_add_overflow(total, entry.size, &total)) overflow = true;
    if (overflow || total > staged_release_limit)
        return fail(fmt::format("{} 릴리스가 너무 크다(한도 536870912 바이트)", component.name));
    log.debug("옮겨 적을 릴리스의 크기", {{"total", total}, {"component", component.name}});
    bool listed = false;
    for (const auto& entry : manifest->files)
        if (std::string_view(entry.path) == component.program_file) listed = true;
    if (!listed) return fail(fmt::format("릴리스에 {} 가 없다", component.program_file));

    source.hold_manifest(std::move(text));
    const fs::path base = agent_dir / "releases";
    HV_TRY_VOID(ensure_plain_folder(base));
    HV_TRY_VOID(ensure_plain_folder(base / component.name));
    auto shared = std::make_shared<const StagingSource>(std::move(source));
    auto installed = HV_TRY(release::install_release(shared, *trusted_key, component.name, version, base));
    const fs::path target = release::join_path(base, component.name, version.str());
    // A folder just placed is not read a third time: its files were hashed as they were
    // written, and the strict check compares those hashes. A kept one is read again.
    auto strict = release::verify_release_tree_strict(target, *trusted_key, component.name, version, installed.hashes);
    if (strict || installed.installed) return strict ? Status{} : fail(std::move(strict.error()));
    // install_release keeps a folder that passes the plain check; one with something planted
    // beside the listed files would then fail the strict check on every try. Placed afresh.
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) return fail(os_error(ec).context(fmt::format("{} 를 치우지 못했다", shown(target))));
    auto placed = HV_TRY(release::install_release(shared, *trusted_key, component.name, version, base));
    HV_TRY_VOID(release::verify_release_tree_strict(target, *trusted_key, component.name, version, placed.hashes));
    return {};
}

}  // namespace hv::agent
