#pragma once
// The one pass that copies a file and hashes it: each chunk is read once into a buffer, written
// from it and hashed from it, so the digest is of the bytes stored even when the source changes
// under the copy. Writeback of the copy starts as it goes, so the flush that must follow waits
// for little. Shared by every kiosk-side copy that must know what it wrote.
#include <cstdint>
#include <expected>
#include <functional>

#include "hv/crypto.hpp"

namespace hv::release {

// Why a hashed copy stopped: the errno of the read or of the write that failed (EINTR when
// `go_on` said stop), and which of the two it was.
struct CopyFailure {
    int error = 0;
    bool writing = false;
};

// Sizes of the pass, measured over releases and media of a few hundred MiB: 16 KiB is a third
// slower, 64 KiB to 1 MiB alike within what a shared machine can tell, and a kernel copy
// followed by reading the copy back to hash it a tenth slower than this. The disk is asked to
// start writing every MiB.
inline constexpr std::size_t copy_buffer_size = 256 << 10;
inline constexpr std::uint64_t copy_writeback_chunk = 1 << 20;

// Up to `limit` bytes of `in` from its byte `from` on, appended to `out` (which holds `from`
// bytes, its offset at their end) and fed to `sha`, until `in` ends or the limit is reached.
// `copied` is raised after each chunk written; `go_on`, asked before each read and after an
// interrupted call, stops the copy when false. What was written stays on failure.
std::expected<void, CopyFailure> copy_hashed(int in, std::uint64_t from, int out, std::uint64_t limit,
                                             crypto::Sha256& sha, std::uint64_t& copied,
                                             const std::function<bool()>& go_on);

}  // namespace hv::release
