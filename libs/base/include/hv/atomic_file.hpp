#pragma once
// Whole-file replacement that a power cut cannot leave empty or torn: the new content goes
// to <name>.partial, is flushed, optionally the old file is kept as <name>.bak, then one
// rename puts it in place and the folder is flushed.
#include <filesystem>
#include <string>
#include <string_view>

#include "hv/error.hpp"

namespace hv {

struct AtomicWrite {
    bool keep_backup = false;  // keep the replaced file as <name>.bak
    unsigned mode = 0644;      // permission bits of a new file (0600 for secrets)
};

Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         AtomicWrite options = {});
Result<std::string> read_file(const std::filesystem::path& path);
// Flushes a folder's entries (after a rename or a create inside it).
Status sync_dir(const std::filesystem::path& dir);

}  // namespace hv
