#pragma once
// The host's figures as the kiosk reports them: its name, the OS release, processor and
// memory use, the mounted disks with their free space, and the time since boot.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace hv::platform {

struct MemoryFigures {
    std::uint64_t total = 0;      // bytes
    std::uint64_t available = 0;  // bytes
};

struct DiskSpace {
    std::filesystem::path mount;  // where the disk is mounted
    std::uint64_t available = 0;  // bytes an unprivileged user may still write
};

class SystemSource {
public:
    virtual ~SystemSource() = default;
    virtual std::string host_name() = 0;
    // The OS release's pretty name.
    virtual std::string os_name() = 0;
    // Processor use of the whole system in percent since the previous call (the first call
    // measures from boot), over at least a second: a call sooner gives the last figure again.
    // Not clamped: the caller keeps it within 0 to 100.
    virtual double cpu_percent() = 0;
    virtual MemoryFigures memory() = 0;
    // Where disks are mounted, in the mount table's order: a fresh list each time.
    virtual std::vector<std::filesystem::path> mounts() = 0;
    // A number that changes whenever the mount table may have changed since it was last
    // asked for, so a caller may keep what it chose from mounts() while it stays the same. A
    // source that cannot tell gives a new one on every call.
    virtual std::uint64_t mount_table_version() { return ++unknown_versions_; }
    // The free space of the disk mounted at `mount` now; 0 when it cannot be read.
    virtual std::uint64_t available(const std::filesystem::path& mount) = 0;
    // Every disk with its free space.
    std::vector<DiskSpace> disks() {
        std::vector<DiskSpace> out;
        for (auto& mount : mounts()) {
            const std::uint64_t free = available(mount);
            out.push_back({std::move(mount), free});
        }
        return out;
    }
    // Milliseconds since the system started, counting suspended time.
    virtual std::uint64_t uptime_ms() = 0;

private:
    std::uint64_t unknown_versions_ = 0;
};

// What runs here: gethostname, /etc/os-release, /proc/stat, /proc/meminfo, /proc/self/mounts
// with statvfs, CLOCK_BOOTTIME. A figure that cannot be read is 0 or empty.
std::unique_ptr<SystemSource> system_source();

// The changes of the mount table as an event loop hears of them: a caller on that loop learns
// whether the table changed from a counter, where mount_table_version() asks the system at
// every call. The loop sleeps until something is mounted or unmounted.
class MountTableWatch {
public:
    virtual ~MountTableWatch() = default;
    // Goes up by at least one after each change; a change is counted once the loop has run
    // the wake-up it causes.
    virtual std::uint64_t changes() const = 0;
};

// None when the table cannot be watched; the watch ends when the loop does.
std::shared_ptr<MountTableWatch> watch_mount_table(const boost::asio::any_io_executor& executor);

}  // namespace hv::platform
