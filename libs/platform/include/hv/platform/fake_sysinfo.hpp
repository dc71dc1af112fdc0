#pragma once
// A system source whose figures the test sets.
#include <filesystem>
#include <utility>
#include <vector>

#include "hv/platform/sysinfo.hpp"

namespace hv::platform {

class FakeSystemSource final : public SystemSource {
public:
    std::string host = "KIOSK-TEST";
    std::string os = "Test OS 1";
    double cpu = 0;
    MemoryFigures mem;
    std::vector<DiskSpace> disk_list;
    std::uint64_t uptime = 0;

    std::string host_name() override { return host; }
    std::string os_name() override { return os; }
    double cpu_percent() override { return cpu; }
    MemoryFigures memory() override { return mem; }
    std::vector<std::filesystem::path> mounts() override {
        std::vector<std::filesystem::path> out;
        for (const auto& d : disk_list) out.push_back(d.mount);
        return out;
    }
    std::uint64_t available(const std::filesystem::path& mount) override {
        // Of two disks at one mount point the later is on top, as the system sees it.
        std::uint64_t found = 0;
        for (const auto& d : disk_list)
            if (d.mount == mount) found = d.available;
        return found;
    }
    std::uint64_t uptime_ms() override { return uptime; }
};

}  // namespace hv::platform
