/*
 * Closes owned descriptors, and reads or writes to the end despite short transfers and calls
 * interrupted by signals.
 */
#include "hv/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace hv {

void Fd::reset() noexcept {
    // The member becomes -1 before close runs, so a second reset does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<std::string> read_to_end(const Fd& fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Returns 0 or the errno value; after a failure, part of the data may already be written.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace hv
