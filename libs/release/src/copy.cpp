/*
 * Copies up to limit bytes between two open descriptors and feeds the same bytes to a running
 * SHA-256. Each pass asks go_on, reads a block by offset, writes it out whole, then hashes and
 * counts it. A failure carries the errno and whether it arose on the write side.
 */
#include "hv/release/copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>

namespace hv::release {

// Input is read at from + copied, but output goes to the descriptor's current position, so writes
// to out must already land at from.
std::expected<void, CopyFailure> copy_hashed(int in, std::uint64_t from, int out, std::uint64_t limit,
                                             crypto::Sha256& sha, std::uint64_t& copied,
                                             const std::function<bool()>& go_on) {
    ::posix_fadvise(in, static_cast<off_t>(from), 0, POSIX_FADV_SEQUENTIAL);
    // Not cleared first: every byte used was just read into it.
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(copy_buffer_size, std::max<std::uint64_t>(limit, 1)));
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    copied = 0;
    std::uint64_t started = 0;  // writeback asked for up to here
    auto write_back = [&] {
        // Starts writeback without waiting for it, so success does not mean the data is on disk.
        if (copied > started)
            ::sync_file_range(out, static_cast<off_t>(from + started), static_cast<off_t>(copied - started),
                              SYNC_FILE_RANGE_WRITE);
        started = copied;
    };
    while (copied < limit) {
        if (!go_on()) return std::unexpected(CopyFailure{EINTR, false});
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit - copied));
        const ssize_t n = ::pread(in, buffer.get(), want, static_cast<off_t>(from + copied));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CopyFailure{errno, false});
        }
        // Input that ends early still counts as success; only copied being below limit shows it.
        if (n == 0) break;
        const std::uint8_t* data = buffer.get();
        for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
            const ssize_t w = ::write(out, data, left);
            if (w < 0) {
                if (errno == EINTR && go_on()) continue;
                return std::unexpected(CopyFailure{errno, true});
            }
            data += w;
            left -= static_cast<std::size_t>(w);
        }
        // Reached once the whole block is written: after a failed write, out may hold bytes that
        // neither sha nor copied includes.
        sha.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
        copied += static_cast<std::uint64_t>(n);
        if (copied - started >= copy_writeback_chunk) write_back();
    }
    write_back();
    return {};
}

}  // namespace hv::release
