/*
 * New content goes to a partial file beside the target, is flushed and closed, and only then takes
 * the target's name by a rename; flushing the folder afterwards makes that name last through a
 * power cut. A writer stopped midway leaves its partial behind, and the pid in the partial's name
 * lets the clean-up tell it from one still being written. Around this stand the simpler helpers: a
 * synced write without a rename, folder creation, and reads bounded by a limit. The internal
 * helpers pass errno numbers, 0 for success, and the functions that callers use turn them into
 * error values.
 */
#include "hv/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "hv/fd.hpp"
#include "hv/time.hpp"

namespace hv {
namespace {

namespace fs = std::filesystem;

// Keeps the partial names of writers in this process apart, even when two threads write the same
// path in the same millisecond.
std::atomic<std::uint64_t> write_counter{0};

// Runs one system operation, unless the seam fails it first; 0 or the errno.
template <class F>
int run(const WriteSeam* seam, FileOp op, const fs::path& file, F&& call) {
    // An error from the seam stands in for the operation, which is then not run at all.
    if (seam && seam->before)
        if (int err = seam->before(op, file)) return err;
    // `call` must leave its cause in errno when it returns false, so lambdas around helpers that
    // return an error number store it in errno first.
    return call() ? 0 : errno;
}

// A new, renamed or removed name is an entry of its folder, and flushing the file alone does not
// put that entry on the disk. A bare file name has an empty parent path, which stands for the
// current folder.
int sync_folder(const fs::path& dir) {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

int write_partial(const fs::path& partial, std::string_view content, const AtomicWrite& o) {
    int fd_raw = -1;
    if (int err = run(o.seam, FileOp::create, partial, [&] {
            // O_EXCL refuses a name that already exists, so the clean-up below removes only a file
            // made here.
            fd_raw = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, o.mode);
            return fd_raw >= 0;
        }))
        return err;
    Fd fd(fd_raw);
    int err = run(o.seam, FileOp::write, partial, [&] {
        errno = write_all(fd.get(), content);
        return errno == 0;
    });
    if (!err) err = run(o.seam, FileOp::flush, partial, [&] { return ::fsync(fd.get()) == 0; });
    // Ownership is released before the close, so the descriptor is not closed a second time. When
    // the seam fails this step the lambda does not run, and `fd` closes the file on return.
    if (!err) err = run(o.seam, FileOp::close, partial, [&] { return ::close(fd.release()) == 0; });
    if (err) ::unlink(partial.c_str());
    return err;
}

// The old target stays where it is and gains the backup's name as a second link.
int keep_backup(const fs::path& target, const fs::path& bak) {
    // A link cannot take a name in use, so the older backup goes first; having none is no error.
    if (::unlink(bak.c_str()) != 0 && errno != ENOENT) return errno;
    if (::link(target.c_str(), bak.c_str()) == 0) return 0;
    // These three mean that a hard link cannot be made here, or that the file has no room for one
    // more. The target is then moved to the backup's name, which leaves its own name empty until
    // the new file is renamed in.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return errno;
    return ::rename(target.c_str(), bak.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::vector<fs::path> remove_leftover_partials(const fs::path& path) {
    std::vector<fs::path> removed;
    const std::string name = path.filename().string();
    if (name.empty()) return removed;
    const std::string lead = name + ".";
    constexpr std::string_view tail = ".partial";
    // "<pid>-<counter>-<ms>" of a writer that is gone; the pid part, when it is that form.
    const auto writer = [](std::string_view middle) -> std::optional<pid_t> {
        const auto dash = middle.find('-');
        if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
        const auto second = middle.find('-', dash + 1);
        // All three parts must be there and not empty: "412-0-1700000000000" passes, "412--17" and
        // "412-0-" do not.
        if (second == std::string_view::npos || second == dash + 1 || second + 1 == middle.size()) return std::nullopt;
        if (!std::ranges::all_of(middle, [](char c) { return c == '-' || (c >= '0' && c <= '9'); }))
            return std::nullopt;
        if (middle.find('-', second + 1) != std::string_view::npos) return std::nullopt;
        pid_t pid = 0;
        for (char c : middle.substr(0, dash)) {
            // Tested before each step so the number cannot overflow: 100,000,000 may still take
            // one digit, giving at most 1,000,000,009, which fits in 32 bits.
            if (pid > 100'000'000) return std::nullopt;
            pid = pid * 10 + (c - '0');
        }
        return pid;
    };
    const auto running = [](pid_t pid) {
        // Zero would make kill address the whole process group. This process's own pid counts as
        // gone, as when a restart is given the same number, so the clean-up must not run while
        // this process is writing the same path.
        if (pid <= 0 || pid == ::getpid()) return false;
        // Signal 0 only asks whether the process exists; EPERM means it does, under another user.
        return ::kill(pid, 0) == 0 || errno == EPERM;
    };
    std::error_code ec;
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (!entry.starts_with(lead) || !entry.ends_with(tail)) continue;
        if (entry != name + std::string(tail)) {
            // Nothing between lead and tail is no writer's name, and the length worked out below
            // would wrap under zero if the two overlapped.
            if (entry.size() <= lead.size() + tail.size()) continue;
            const auto pid =
                writer(std::string_view(entry).substr(lead.size(), entry.size() - lead.size() - tail.size()));
            if (!pid || running(*pid)) continue;
        }
        std::error_code sec;
        // Looks at the entry itself, so a symbolic link is removed as a link and what it points to
        // stays.
        const auto st = it->symlink_status(sec);
        if (sec || fs::is_directory(st)) continue;
        if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
    }
    return removed;
}

fs::path backup_path(const fs::path& path) {
    auto bak = path;
    // Appended to the whole name, so "a.json" gives "a.json.bak".
    bak += ".bak";
    return bak;
}

// Moves the name only; the source's content must already be flushed. An error from a folder flush
// comes after the rename, when the file is already at `target`.
Status replace_file(const fs::path& source, const fs::path& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) return fail(os_error(errno));
    if (int err = sync_folder(target.parent_path())) return fail(os_error(err));
    if (source.parent_path() != target.parent_path())
        if (int err = sync_folder(source.parent_path())) return fail(os_error(err));
    return {};
}

std::expected<void, WriteFailure> write_file_atomic(const fs::path& path, std::string_view content,
                                                    const AtomicWrite& options) {
    const WriteSeam* seam = options.seam;
    const std::uint64_t n = write_counter.fetch_add(1);
    const std::int64_t ms = seam && seam->now_ms ? seam->now_ms() : now_ms();
    auto partial = path;
    // The same folder means the same file system, which rename needs. The form is the one
    // remove_leftover_partials reads: "a.json.412-0-1700000000000.partial".
    partial += fmt::format(".{}-{}-{}.partial", ::getpid(), n, ms);
    auto failure = [](WriteStep step, const fs::path& file, int err) {
        return std::unexpected(WriteFailure{step, file, os_error(err)});
    };

    if (int err = write_partial(partial, content, options)) return failure(WriteStep::write, partial, err);

    struct stat st;
    // With no file under the name yet there is nothing to keep, and the write goes on without a
    // backup.
    if (options.keep_backup && ::lstat(path.c_str(), &st) == 0) {
        const auto bak = backup_path(path);
        if (int err = run(seam, FileOp::keep, path, [&] {
                errno = keep_backup(path, bak);
                return errno == 0;
            })) {
            ::unlink(partial.c_str());
            return failure(WriteStep::keep, path, err);
        }
    }
    if (int err = run(seam, FileOp::replace, path, [&] { return ::rename(partial.c_str(), path.c_str()) == 0; })) {
        ::unlink(partial.c_str());
        return failure(WriteStep::replace, path, err);
    }
    // By now `path` holds the new content and the partial is gone, so a failure here undoes
    // nothing; it says that the new name may not outlast a power cut.
    if (int err = run(seam, FileOp::flush_folder, path, [&] {
            errno = sync_folder(path.parent_path());
            return errno == 0;
        }))
        return failure(WriteStep::replace, path, err);
    return {};
}

// Unlike write_file_atomic, the name is missing or partly written while this runs. The content is
// flushed but not the folder entry, which takes a sync_dir on the folder.
Status write_file_synced(const fs::path& path, std::string_view content, unsigned mode) {
    // Made anew, never opened through what is there: a link planted under the name would
    // otherwise empty the file it points to.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return fail(os_error(errno));
    if (int err = write_all(fd.get(), content)) return fail(os_error(err));
    if (::fsync(fd.get()) != 0) return fail(os_error(errno));
    if (::close(fd.release()) != 0) return fail(os_error(errno));
    return {};
}

// Walks down from the top: "/a/b" tries "/", "/a" and "/a/b". Folders already there keep their
// mode.
std::error_code create_folders(const fs::path& folder, unsigned mode) {
    fs::path at;
    for (const auto& part : folder) {
        at /= part;
        if (::mkdir(at.c_str(), mode) == 0) {
            // The umask took bits away; the mode is what was asked for.
            if (::chmod(at.c_str(), mode) != 0) return {errno, std::generic_category()};
            continue;
        }
        if (errno != EEXIST) return {errno, std::generic_category()};
    }
    std::error_code ec;
    // EEXIST also comes back for a plain file under the last name, so the result is checked once
    // more.
    if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

Status sync_dir(const fs::path& dir) {
    if (int err = sync_folder(dir)) return fail(os_error(err));
    return {};
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path, std::size_t limit) {
    // Non-blocking, so a pipe planted under the name is refused rather than waited on.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        return fail(os_error(errno));
    }
    // Asked of the open descriptor, not the path, so the file judged is the file read.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
    if (S_ISDIR(st.st_mode)) return fail("파일이 아니라 폴더다");
    if (S_ISFIFO(st.st_mode)) return fail("파일이 아니라 파이프다");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return fail("파일이 아니라 장치다");
    if (!S_ISREG(st.st_mode)) return fail("일반 파일이 아니다");
    const auto too_large = [limit] { return fail(fmt::format("파일이 너무 크다(한도 {} 바이트)", limit)); };
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return too_large();
    // The size can change under the read: one byte past the limit is enough to refuse.
    std::string out;
    char buf[65536];
    for (;;) {
        // With a limit of 10 and 10 bytes read, one more byte is asked for: end of file accepts
        // the text, a byte makes 11 and refuses it.
        const std::size_t room = limit + 1 - out.size();
        const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, room));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) return too_large();
    }
}

Result<std::string> read_file(const fs::path& path, std::size_t limit) {
    auto text = HV_TRY(read_file_if_present(path, limit));
    // Here a missing file is an error like any other, worded as the system words it.
    if (!text) return fail(os_error(ENOENT));
    return std::move(*text);
}

}  // namespace hv
