#pragma once
// What the media state file, the media sources and the media sync share inside the launcher.
#include <cerrno>
#include <cstddef>
#include <system_error>

#include "hv/error.hpp"

namespace hv::launcher::media_detail {

inline Error system_error(const std::error_code& ec) { return os_error(ec); }
inline Error errno_error() { return os_error(errno); }

// Large reads let the CPU's SHA instructions, not the system calls, set the pace.
inline constexpr std::size_t read_buffer_size = 1 << 20;

}  // namespace hv::launcher::media_detail
