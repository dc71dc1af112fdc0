#pragma once
// A system source whose figures the test sets.
#include <utility>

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
    std::vector<DiskSpace> disks() override { return disk_list; }
    std::uint64_t uptime_ms() override { return uptime; }
};

}  // namespace hv::platform
