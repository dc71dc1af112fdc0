/*
 * Moves slot records and requests between memory and the agent folder. Saving encodes the record
 * and hands it to the atomic writer, which keeps the old file as the backup that loading falls
 * back to. A request passes through three steps in order: it is renamed to its .taken name, read
 * and parsed, then deleted by finish_requests once the caller has recorded the outcome. Failures
 * come back as a Status or Result, while clean-up ignores them.
 */
#include "hv/slots/files.hpp"

#include "hv/atomic_file.hpp"
#include "hv/crash_point.hpp"

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace hv::slots {
namespace {

namespace fs = std::filesystem;

// The slot store's records nest no deeper than this.
constexpr hv::json::ParseOptions parse_options{.max_depth = 128};

template <class T>
Result<T> parse_record(std::string_view text) {
    return hv::json::decode<T>(text, parse_options);
}

fs::path taken_path(const fs::path& folder, std::string_view name) {
    fs::path taken = folder / name;
    taken += ".taken";
    return taken;
}

// The taken file stays until the caller has recorded what it did with the request, so a stop in
// between leaves it to be taken up again.
template <class T>
Result<std::optional<T>> take_request(const fs::path& folder, std::string_view name, bool* again) {
    const fs::path file = folder / name;
    const fs::path taken = taken_path(folder, name);
    if (again) *again = false;
    // The rename replaces a .taken file left by an earlier stop, so a newer request wins over the
    // unfinished one and `again` stays false.
    if (std::rename(file.c_str(), taken.c_str()) != 0) {
        if (errno != ENOENT) return fail(os_error(errno).context(fmt::format("{} 를 가져오지 못했다", file.string())));
        std::error_code ec;
        // Nothing new waits, but a leftover .taken file means an earlier take was not finished, so
        // it is read once more below.
        if (!fs::exists(fs::symlink_status(taken, ec))) return std::nullopt;
        if (again) *again = true;
    }
    crash_point("request-taken");
    auto bytes = read_file(taken, hv::state_file_limit);
    crash_point("request-read");
    // A read failure is carried into `record` so that both kinds of failure share the removal
    // below. The error is copied, not moved, because the returned text still needs it.
    auto record = bytes ? parse_record<T>(*bytes) : Result<T>(std::unexpected(bytes.error()));
    if (!record) {
        std::error_code ignored;
        fs::remove(taken, ignored);
        if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("{} 를 읽지 못했다", taken.string())));
        return fail(std::move(record.error()).context(fmt::format("{} 를 해석하지 못했다", file.string())));
    }
    return std::move(*record);
}

}  // namespace

Status write_json_text_atomic(const fs::path& target, std::string_view text, const WriteSeam* seam) {
    const fs::path parent = target.parent_path();
    // A bare name such as agent-slot.json has an empty parent and is refused before any folder is
    // made.
    if (parent.empty()) return fail("파일 경로에 폴더가 없다");
    std::error_code ec;
    ec = create_folders(parent, private_folder_mode);
    if (ec) return fail(os_error(ec).context(fmt::format("{} 폴더를 만들지 못했다", parent.string())));
    // A path ending in a slash, such as a/b/, has an empty file name.
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..") return fail("파일 이름이 없다");
    auto written = write_file_atomic(target, text, {.keep_backup = true, .seam = seam});
    if (written) return {};
    WriteFailure& f = written.error();
    const std::string file = f.file.string();
    switch (f.step) {
        case WriteStep::write: return fail(std::move(f.cause).context(fmt::format("{} 를 쓰지 못했다", file)));
        case WriteStep::keep: return fail(std::move(f.cause).context(fmt::format("{} 를 남겨 두지 못했다", file)));
        case WriteStep::replace: break;
    }
    return fail(std::move(f.cause).context(fmt::format("{} 로 바꾸지 못했다", file)));
}

WriteSeam crash_before_replace(std::string point) {
    return WriteSeam{.now_ms = nullptr, .before = [point = std::move(point)](FileOp op, const fs::path&) {
                         if (op == FileOp::replace) crash_point(point);
                         return 0;
                     }};
}

Result<std::optional<Slots>> read_slots_file(const fs::path& path) {
    auto bytes = read_file_if_present(path, hv::state_file_limit);
    if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("{} 를 읽지 못했다", path.string())));
    // A missing file is a success without a value, which lets load_slots_with_backup tell it from
    // a damaged one.
    if (!*bytes) return std::nullopt;
    auto slots = parse_record<Slots>(**bytes);
    if (!slots) return fail(std::move(slots.error()).context(fmt::format("{} 를 해석하지 못했다", path.string())));
    return std::move(*slots);
}

Result<Slots> load_slots_with_backup(const fs::path& path) {
    auto first = read_slots_file(path);
    if (first && *first) return std::move(**first);
    auto backup = read_slots_file(backup_path(path));
    if (backup && *backup) return std::move(**backup);
    // The file was missing and the backup gave nothing; an error from the backup is dropped. When
    // the file exists but is unusable, defaults would hide that, so its error is returned instead.
    if (first) return Slots{};
    return fail(std::move(first.error()));
}

Result<Slots> load_agent_slots(const fs::path& folder) { return load_slots_with_backup(folder / slot_file_name); }

Status save_agent_slots(const fs::path& folder, const Slots& slots) {
    // Power-cut points of tests: the partial file flushed, the old file kept as the backup,
    // the new one moved in.
    static const WriteSeam points{.now_ms = nullptr, .before = [](FileOp op, const fs::path&) {
                                      if (op == FileOp::close) crash_point("slot-partial-flushed");
                                      if (op == FileOp::replace) crash_point("slot-backup-kept");
                                      if (op == FileOp::flush_folder) crash_point("slot-moved-in");
                                      return 0;
                                  }};
    return write_json_atomic(folder / slot_file_name, slots, &points);
}

Result<std::optional<TryRequest>> take_try_request(const fs::path& folder, bool* again) {
    return take_request<TryRequest>(folder, try_file_name, again);
}

Result<std::optional<ConfirmRequest>> take_confirm_request(const fs::path& folder, bool* again) {
    return take_request<ConfirmRequest>(folder, confirm_file_name, again);
}

void finish_requests(const fs::path& folder) {
    std::error_code ignored;
    // Both names are removed whichever was taken, so the outcomes of both must be recorded before
    // this call.
    for (auto name : {try_file_name, confirm_file_name}) fs::remove(taken_path(folder, name), ignored);
}

void remove_partial_files(const fs::path& folder) {
    std::error_code ec;
    // A folder that cannot be opened sets `ec` and the loop does not run; a failed step ends it
    // the same way.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code ignored;
        // symlink_status does not follow links, so a link named x.partial stays.
        if (p.extension() == ".partial" && fs::is_regular_file(fs::symlink_status(p, ignored))) fs::remove(p, ignored);
    }
}

}  // namespace hv::slots
