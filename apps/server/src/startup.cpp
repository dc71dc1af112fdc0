#include "hv/server/startup.hpp"

#include <sys/resource.h>

#include <fstream>
#include <system_error>

namespace hv::server {
namespace {

// The database, its write-ahead log and shared memory, SQLite's passing temporary files.
constexpr std::uint64_t spare_descriptors = 8;

// The ceiling of a limit given as unlimited: the kernel refuses more than nr_open anyway.
rlim_t kernel_open_file_ceiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    rlim_t n = 0;
    if (in >> n && n > 0) return n;
    return 1'048'576;
}

std::uint64_t open_descriptors() {
    std::error_code ec;
    std::uint64_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

}  // namespace

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kernel_open_file_ceiling() : limit.rlim_max;
    if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
    return limit.rlim_cur;
}

std::uint64_t link_capacity(std::uint64_t open_file_limit) {
    const std::uint64_t used = open_descriptors() + spare_descriptors;
    return open_file_limit > used ? open_file_limit - used : 0;
}

bool reachable_from_other_pcs(const boost::asio::ip::tcp::endpoint& listen) { return !listen.address().is_loopback(); }

Error naming_database(Error error, const std::filesystem::path& db) {
    // The folder and open failures of open_store end with ": " and the place already.
    const std::string outer = error.chain().empty() ? std::string() : error.chain().front();
    const std::string folder = db.parent_path().string();
    if (outer.ends_with(": " + db.string()) || (!folder.empty() && outer.ends_with(": " + folder))) return error;
    return std::move(error).context("DB 를 쓸 수 없다: " + db.string());
}

}  // namespace hv::server
