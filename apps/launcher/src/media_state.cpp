// The media state file, media.json: its records, read and written through a partial file.
#include "hv/launcher/media_sync.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "hv/atomic_file.hpp"
#include "hv/launcher/file_errors.hpp"
#include "hv/launcher/media_detail.hpp"
#include "hv/log.hpp"

namespace hv::launcher {
namespace {

namespace fs = std::filesystem;
using media_detail::system_error;

constexpr hv::log::Target log("hv_launcher::media_sync");

std::string u128_text(Uint128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v > 0) {
        out += static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

// ---- the state file ----

Status hv_json_read(const json::Value& v, FileTime& out) {
    if (v.kind() == json::Kind::uint) {
        out.ns = v.as_uint();
        return {};
    }
    // Past 64 bits the reader keeps a float and the literal: the digits are read from it.
    const std::string_view digits = v.number_text();
    if (v.kind() != json::Kind::flt || digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail(json::invalid_type(v, "u128"));
    Uint128 n = 0;
    constexpr auto max = ~static_cast<Uint128>(0);
    for (char c : digits) {
        const unsigned d = static_cast<unsigned>(c - '0');
        if (n > (max - d) / 10) return fail(json::invalid_value(v, "u128"));
        n = n * 10 + d;
    }
    out.ns = n;
    return {};
}

void hv_json_write(json::Writer& w, const FileTime& t) { w.raw(u128_text(t.ns)); }

std::string file_time_text(const FileTime& t) { return u128_text(t.ns); }

Result<MediaState> read_media_state(std::string_view bytes) { return json::decode<MediaState>(bytes); }

std::string write_media_state(const MediaState& state) { return json::encode_pretty(state); }

MediaState load_media_state(const fs::path& file) {
    auto bytes = read_file_if_present(file, hv::state_file_limit);
    if (bytes && !*bytes) return {};
    // A folder, a pipe or an oversized file under the name is as damaged as bad content.
    auto state = bytes ? read_media_state(**bytes) : Result<MediaState>(std::unexpected(std::move(bytes.error())));
    if (!state) {
        log.warn("미디어 상태 파일을 읽지 못했다. 처음부터 견준다",
                 {{"file", file.string()}, {"error", state.error()}});
        return {};
    }
    return std::move(*state);
}

Status save_media_state(const fs::path& file, const MediaState& state) {
    const fs::path folder = file.parent_path();
    if (folder.empty()) return fail("파일 경로에 폴더가 없다");
    std::error_code ec;
    ec = hv::create_folders(folder, hv::private_folder_mode);
    if (ec) return fail(create_folder_error(system_error(ec), folder));
    const std::string text = write_media_state(state);
    fs::path partial = file;
    partial += ".partial";
    if (auto w = write_file_synced(partial, text); !w)
        return fail(std::move(w.error()).context(partial.string() + " 를 쓰지 못했다"));
    // The folder is flushed too: a power cut must not bring back the state the sync replaced.
    if (auto moved = replace_file(partial, file); !moved)
        return fail(std::move(moved.error()).context(file.string() + " 로 바꾸지 못했다"));
    return {};
}

fs::path media_dir(const fs::path& data_dir) {
    const char* env = std::getenv("HV_MEDIA_DIR");
    fs::path folder = env && *env ? fs::path(env) : data_dir / "media";
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec);
    return ec ? folder : absolute;
}

}  // namespace hv::launcher
