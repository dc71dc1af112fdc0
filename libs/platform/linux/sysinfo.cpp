#include "hv/platform/sysinfo.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <mntent.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace hv::platform {
namespace {

// A /proc file read again from its start on every call through one descriptor kept open: the
// figures are taken at every report, and opening the file each time cost more than reading it.
class ProcFile {
public:
    explicit ProcFile(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~ProcFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ProcFile(const ProcFile&) = delete;
    ProcFile& operator=(const ProcFile&) = delete;

    int fd() const { return fd_; }
    // The file's first bytes, as many as fit; empty when it cannot be read.
    std::string_view read() {
        if (fd_ < 0) return {};
        const ssize_t n = ::pread(fd_, buffer_, sizeof buffer_, 0);
        return n > 0 ? std::string_view(buffer_, static_cast<std::size_t>(n)) : std::string_view{};
    }

private:
    int fd_;
    char buffer_[4096];
};

// Skips spaces, then reads one unsigned number; false at the end of the line or text.
bool next_number(std::string_view& text, std::uint64_t& value) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (ec != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

// The first line of /proc/stat: "cpu  user nice system idle iowait irq softirq steal ...".
CpuTimes parse_cpu_times(std::string_view text) {
    CpuTimes t;
    if (!text.starts_with("cpu ")) return t;
    text.remove_prefix(3);
    std::uint64_t v = 0;
    for (int i = 0; i < 8 && next_number(text, v); ++i) {
        t.total += v;
        if (i != 3 && i != 4) t.busy += v;  // idle and iowait are not use
    }
    return t;
}

// "Key:   12345 kB" anywhere in /proc/meminfo, in bytes; 0 when absent.
std::uint64_t meminfo_bytes(std::string_view text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t eol = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, eol - at);
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            line.remove_prefix(key.size() + 1);
            std::uint64_t kib = 0;
            return next_number(line, kib) ? kib * 1024 : 0;
        }
        at = eol + 1;
    }
    return 0;
}

class LinuxSystemSource final : public SystemSource {
public:
    std::string host_name() override {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0) return {};
        return name;
    }

    std::string os_name() override {
        std::ifstream release("/etc/os-release");
        for (std::string line; std::getline(release, line);) {
            constexpr std::string_view key = "PRETTY_NAME=";
            if (!line.starts_with(key)) continue;
            std::string value = line.substr(key.size());
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
        return {};
    }

    // The kernel writes every processor's and every interrupt's counts to make /proc/stat,
    // and a figure over less than a second says little, so it is read at most once a second.
    double cpu_percent() override {
        const auto at = std::chrono::steady_clock::now();
        if (sampled_ && at - sampled_at_ < std::chrono::seconds(1)) return percent_;
        const CpuTimes now = parse_cpu_times(stat_.read());
        const std::uint64_t total = now.total - last_.total;
        const std::uint64_t busy = now.busy - last_.busy;
        last_ = now;
        sampled_ = true;
        sampled_at_ = at;
        percent_ = total == 0 ? 0.0 : 100.0 * static_cast<double>(busy) / static_cast<double>(total);
        return percent_;
    }

    MemoryFigures memory() override {
        const std::string_view text = meminfo_.read();
        return {meminfo_bytes(text, "MemTotal"), meminfo_bytes(text, "MemAvailable")};
    }

    std::vector<std::filesystem::path> mounts() override {
        refresh_mounts();
        return mounts_;
    }

    std::uint64_t mount_table_version() override {
        refresh_mounts();
        return mounts_version_;
    }

    std::uint64_t available(const std::filesystem::path& mount) override {
        struct statvfs fs {};
        if (::statvfs(mount.c_str(), &fs) != 0) return 0;
        return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    }

    std::uint64_t uptime_ms() override {
        timespec ts{};
        if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
    }

private:
    void refresh_mounts() {
        if (!mounts_changed()) return;
        mounts_ = read_mount_table();
        ++mounts_version_;
    }

    // The kernel marks the open mount table with a priority event when anything is mounted
    // or unmounted (and the poll clears it), so the table is parsed again only then.
    bool mounts_changed() {
        if (!mounts_read_ || mounts_watch_.fd() < 0) {
            mounts_read_ = true;
            return true;
        }
        pollfd p{mounts_watch_.fd(), POLLPRI, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
    }

    // Mount points that hold blocks, in the table's order; pseudo file systems have none.
    // getmntent_r with a line of our own: getmntent's is one for the whole process, and the
    // link's and the media sync's sources read the table on threads of their own.
    static std::vector<std::filesystem::path> read_mount_table() {
        std::vector<std::filesystem::path> out;
        std::FILE* table = ::setmntent("/proc/self/mounts", "r");
        if (!table) return out;
        mntent entry{};
        // A longer line (overlay options) loses only its tail; the mount point comes second.
        std::array<char, 8192> line;
        while (::getmntent_r(table, &entry, line.data(), static_cast<int>(line.size()))) {
            struct statvfs fs {};
            if (::statvfs(entry.mnt_dir, &fs) != 0 || fs.f_blocks == 0) continue;
            out.emplace_back(entry.mnt_dir);
        }
        ::endmntent(table);
        return out;
    }

    ProcFile stat_{"/proc/stat"};
    ProcFile meminfo_{"/proc/meminfo"};
    ProcFile mounts_watch_{"/proc/self/mounts"};
    bool mounts_read_ = false;
    std::vector<std::filesystem::path> mounts_;
    std::uint64_t mounts_version_ = 0;
    CpuTimes last_{};
    bool sampled_ = false;
    std::chrono::steady_clock::time_point sampled_at_;
    double percent_ = 0;
};

// The kernel marks an open mount table with a priority event at each change; the loop's
// poller hears it through an open file of its own, so the source's own poll is not disturbed.
class LoopMountTableWatch final : public MountTableWatch, public std::enable_shared_from_this<LoopMountTableWatch> {
public:
    explicit LoopMountTableWatch(const boost::asio::any_io_executor& executor) : table_(executor) {}

    // Takes `fd` over when the loop can poll it.
    bool assign(int fd) {
        boost::system::error_code ec;
        table_.assign(fd, ec);
        return !ec;
    }

    std::uint64_t changes() const override { return changes_.load(std::memory_order_relaxed); }

    void wait() {
        table_.async_wait(boost::asio::posix::descriptor_base::wait_error,
                          [weak = weak_from_this()](const boost::system::error_code& ec) {
                              auto self = weak.lock();
                              if (ec || !self) return;
                              self->changes_.fetch_add(1, std::memory_order_relaxed);
                              self->wait();
                          });
    }

private:
    boost::asio::posix::stream_descriptor table_;
    std::atomic<std::uint64_t> changes_{0};
};

}  // namespace

std::unique_ptr<SystemSource> system_source() { return std::make_unique<LinuxSystemSource>(); }

std::shared_ptr<MountTableWatch> watch_mount_table(const boost::asio::any_io_executor& executor) {
    const int fd = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto watch = std::make_shared<LoopMountTableWatch>(executor);
    if (!watch->assign(fd)) {
        ::close(fd);
        return nullptr;
    }
    watch->wait();
    return watch;
}

}  // namespace hv::platform
