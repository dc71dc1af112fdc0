#pragma once
// The launcher's log: every event on the console and, when it can be opened, in
// <data>/logs/launcher.log, which keeps one older copy, launcher.log.1. Operators read the
// file back through the log command, so its line format is fixed: UTC time with six
// fractional digits, the level in five characters, the target, the message, the fields.
#include <cstdint>
#include <filesystem>

#include "hv/error.hpp"
#include "hv/log.hpp"

namespace hv::launcher {

// A launcher.log larger than this is moved aside at the next start, and while the launcher
// runs before the next line once it has grown past it (a kiosk runs for months between starts).
inline constexpr std::uint64_t log_size_limit = 2'097'152;

// Creates the log folder, moves a file above the limit to launcher.log.1 (an older copy
// replaced; a failed move is passed over) and opens the file for appending.
Result<log::LogFile> open_log_file(const std::filesystem::path& path);

// Installs the process-wide logger once: the filter of HV_LOG ("info" when unset or when any
// of it cannot be read), the console with colours unless NO_COLOR holds something, and the
// file when it opened. Returns why the file could not be opened; the console logs either way.
Status init_logging(const std::filesystem::path& path);

}  // namespace hv::launcher
