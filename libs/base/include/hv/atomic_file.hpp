#pragma once
// Whole-file replacement that a power cut cannot leave empty or torn: the new content goes to
// a partial file of its own beside the target, is flushed, optionally the old file is kept as
// <name>.bak, then one rename puts it in place and the folder is flushed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "hv/error.hpp"

namespace hv {

// The system operations of a replacement, in the order they run.
enum class FileOp { create, write, flush, close, keep, replace, flush_folder };

// Test seam: the time in the partial file's name, and a look before each operation that may
// fail it with an errno as the system would (0 lets it run).
struct WriteSeam {
    std::function<std::int64_t()> now_ms;
    std::function<int(FileOp, const std::filesystem::path&)> before;
};

struct AtomicWrite {
    bool keep_backup = false;  // keep the replaced file as <name>.bak
    unsigned mode = 0644;      // permission bits of a new file (0600 for secrets)
    const WriteSeam* seam = nullptr;
};

// The step that failed, for the caller to word: writing the partial file (create, write,
// flush, close), keeping the old target as the backup, or putting the new file in place.
enum class WriteStep { write, keep, replace };
struct WriteFailure {
    WriteStep step;
    std::filesystem::path file;  // the partial file for `write`, the target otherwise
    Error cause;                 // the system error, "<message> (os error N)"
};

// Writes through <name>.<process id>-<counter>-<Unix ms>.partial, created new, so two writers
// never share one; the counter is one per process and counts every write. The partial file is
// removed whatever step fails. The backup is a hard link to the old target, so the target is
// never missing; a file system without hard links moves the old target aside instead.
std::expected<void, WriteFailure> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                    const AtomicWrite& options = {});

// What writes of `path` left beside it when their process ended before the rename: partial
// files of write_file_atomic ("<name>.<process id>-<counter>-<ms>.partial") whose process no
// longer runs, and "<name>.partial". Only files and links are removed, never a folder; called
// before this process writes `path`, as its own process id then names no write under way. The
// paths removed.
std::vector<std::filesystem::path> remove_leftover_partials(const std::filesystem::path& path);

// <path>.bak: ".bak" appended to the last component.
std::filesystem::path backup_path(const std::filesystem::path& path);
// Renames `source` over `target` and flushes the folders of both; the system error on failure.
Status replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes `content` to `path`, made anew (whatever was there, a link too, is removed first, never
// written through), and flushes it to disk before returning: a
// temporary file of the caller's own naming, which a rename then puts in place. The system
// error on failure; the file is left as far as it got.
Status write_file_synced(const std::filesystem::path& path, std::string_view content, unsigned mode = 0644);

// Limits of the bounded reads, by what a file holds.
inline constexpr std::size_t small_file_limit = 4096;         // keys, IDs, process records
inline constexpr std::size_t state_file_limit = 1024 * 1024;  // state, slots, settings, manifests

// A regular file whole, at most `limit` bytes. A file over the limit, a folder, a pipe or a
// device is refused with its own text, never read or waited on; a missing file is the system
// error (ENOENT).
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit);
// The same, or none when the file does not exist.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path, std::size_t limit);
// Modes of the folders a program makes, named rather than left to the umask.
inline constexpr unsigned private_folder_mode = 0700;  // state, keys, tickets
inline constexpr unsigned log_folder_mode = 0750;

// Creates `folder` and any missing parents, each one made with exactly `mode`; folders that
// already exist keep theirs. The system error, or none.
std::error_code create_folders(const std::filesystem::path& folder, unsigned mode);

// Flushes a folder's entries (after a rename or a create inside it).
Status sync_dir(const std::filesystem::path& dir);

}  // namespace hv
