#pragma once
// The sim machine's files are asked for many times a second (every session query reads the
// session table), and they change seldom.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "hv/error.hpp"

namespace hv::platform::detail {

// What read_file_if_present gives for `path`. A file unchanged since it was last read (same
// file, size, modification and change times), whose change time lies well before that read so
// that no later write can carry the same times, is taken from memory; anything else is read.
Result<std::optional<std::string>> read_sim_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace hv::platform::detail
