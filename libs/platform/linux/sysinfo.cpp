#include "hv/platform/sysinfo.hpp"

#include <fstream>

#include <mntent.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace hv::platform {
namespace {

struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

// The first line of /proc/stat: user nice system idle iowait irq softirq steal ...
CpuTimes read_cpu_times() {
    std::ifstream stat("/proc/stat");
    std::string label;
    stat >> label;
    CpuTimes t;
    if (label != "cpu") return t;
    std::uint64_t v = 0;
    for (int i = 0; i < 8 && stat >> v; ++i) {
        t.total += v;
        if (i != 3 && i != 4) t.busy += v;  // idle and iowait are not use
    }
    return t;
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

    double cpu_percent() override {
        const CpuTimes now = read_cpu_times();
        const std::uint64_t total = now.total - last_.total;
        const std::uint64_t busy = now.busy - last_.busy;
        last_ = now;
        return total == 0 ? 0.0 : 100.0 * static_cast<double>(busy) / static_cast<double>(total);
    }

    MemoryFigures memory() override {
        std::ifstream info("/proc/meminfo");
        MemoryFigures m;
        std::string key;
        std::uint64_t kib = 0;
        std::string unit;
        while (info >> key >> kib) {
            std::getline(info, unit);
            if (key == "MemTotal:")
                m.total = kib * 1024;
            else if (key == "MemAvailable:")
                m.available = kib * 1024;
        }
        return m;
    }

    std::vector<DiskSpace> disks() override {
        std::vector<DiskSpace> out;
        std::FILE* table = ::setmntent("/proc/self/mounts", "r");
        if (!table) return out;
        while (const mntent* entry = ::getmntent(table)) {
            struct statvfs fs {};
            if (::statvfs(entry->mnt_dir, &fs) != 0 || fs.f_blocks == 0) continue;
            out.push_back({entry->mnt_dir, static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize});
        }
        ::endmntent(table);
        return out;
    }

    std::uint64_t uptime_ms() override {
        timespec ts{};
        if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
    }

private:
    CpuTimes last_{};
};

}  // namespace

std::unique_ptr<SystemSource> system_source() { return std::make_unique<LinuxSystemSource>(); }

}  // namespace hv::platform
