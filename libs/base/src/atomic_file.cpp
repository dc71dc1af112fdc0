#include "hv/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fmt/std.h>

namespace hv {
namespace {

std::string sys_error(int err) { return std::strerror(err); }

Error io_error(std::string_view what, const std::filesystem::path& p, int err) {
    return Error(fmt::format("{} ({}): {}", what, p.string(), sys_error(err)));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Status write_all(int fd, std::string_view data, const std::filesystem::path& p) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error("파일을 쓰지 못했다", p, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Status sync_dir(const std::filesystem::path& dir) {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(io_error("폴더를 열지 못했다", dir, errno));
    if (::fsync(fd.get()) != 0) return fail(io_error("폴더를 디스크에 쓰지 못했다", dir, errno));
    return {};
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         AtomicWrite options) {
    const auto dir = path.parent_path();
    auto partial = path;
    partial += ".partial";
    {
        Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode));
        if (fd.get() < 0) return fail(io_error("임시 파일을 만들지 못했다", partial, errno));
        HV_TRY_VOID(write_all(fd.get(), content, partial));
        if (::fsync(fd.get()) != 0)
            return fail(io_error("임시 파일을 디스크에 쓰지 못했다", partial, errno));
        if (::close(fd.release()) != 0)
            return fail(io_error("임시 파일을 닫지 못했다", partial, errno));
    }
    if (options.keep_backup) {
        auto bak = path;
        bak += ".bak";
        // A hard link keeps the old content under .bak without a moment where <name> is missing.
        ::unlink(bak.c_str());
        if (::link(path.c_str(), bak.c_str()) != 0 && errno != ENOENT) {
            std::error_code ec;
            std::filesystem::copy_file(path, bak, std::filesystem::copy_options::overwrite_existing, ec);
            if (ec) return fail(io_error("이전 파일을 보관하지 못했다", bak, ec.value()));
        }
    }
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(partial.c_str());
        return fail(io_error("파일을 바꾸지 못했다", path, err));
    }
    return sync_dir(dir);
}

Result<std::string> read_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(io_error("파일을 열지 못했다", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error("파일을 읽지 못했다", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace hv
