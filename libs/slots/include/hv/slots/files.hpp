#pragma once
// The slot files in the agent folder. The boot supervisor alone writes agent-slot.json; the
// agent writes agent-try.json and agent-confirm.json and the boot supervisor takes each by
// renaming it away before reading, so a request written meanwhile waits for the next take.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hv/atomic_file.hpp"
#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/slots/records.hpp"

namespace hv::slots {

inline constexpr std::string_view slot_file_name = "agent-slot.json";
inline constexpr std::string_view try_file_name = "agent-try.json";
inline constexpr std::string_view confirm_file_name = "agent-confirm.json";

// <path>.bak
using hv::backup_path;
// Rename over the target, then flush the folder: the system error on failure.
using hv::replace_file;

// The record's indented JSON text written whole through a partial file of its own; the old
// file kept as <name>.bak. Missing folders on the way are made. `seam` is for tests.
Status write_json_text_atomic(const std::filesystem::path& target, std::string_view text,
                              const WriteSeam* seam = nullptr);
// A power-cut point of tests named `point`, hit when the partial file is whole and before it
// replaces the target.
WriteSeam crash_before_replace(std::string point);

template <class T>
Status write_json_atomic(const std::filesystem::path& target, const T& record, const WriteSeam* seam = nullptr) {
    return write_json_text_atomic(target, hv::json::encode_pretty(record), seam);
}

// None when the file does not exist.
Result<std::optional<Slots>> read_slots_file(const std::filesystem::path& path);
// The file, else its backup, else (when the file is missing) the default slots; when both
// fail, the file's own error.
Result<Slots> load_slots_with_backup(const std::filesystem::path& path);

Result<Slots> load_agent_slots(const std::filesystem::path& folder);
Status save_agent_slots(const std::filesystem::path& folder, const Slots& slots);

// None when no request waits. A request that cannot be read is gone after the call; one that
// was read stays taken (<name>.taken) until finish_requests, so a stop before its outcome is
// recorded leaves it to the next take, which then sets `again`.
Result<std::optional<TryRequest>> take_try_request(const std::filesystem::path& folder, bool* again = nullptr);
Result<std::optional<ConfirmRequest>> take_confirm_request(const std::filesystem::path& folder, bool* again = nullptr);
// Once what the taken requests asked for is recorded.
void finish_requests(const std::filesystem::path& folder);

// What the atomic writer leaves after a stop in the middle of a write: every regular file
// named *.partial in `folder`.
void remove_partial_files(const std::filesystem::path& folder);

}  // namespace hv::slots
