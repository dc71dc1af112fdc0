#include "hv/kiosk/media/startup.hpp"

#include <string>
#include <system_error>

#include "hv/atomic_file.hpp"
#include "hv/log.hpp"

namespace hv::kiosk::media {
namespace {

namespace fs = std::filesystem;

constexpr hv::log::Target log("hv_kiosk::media");

// A catalog lists every track of the kiosk. 8 MiB lists some 50,000 tracks, more music than a
// kiosk's disk holds; a larger file is refused rather than read into memory many times its size.
constexpr std::size_t catalog_file_limit = 8 * 1024 * 1024;

template <class Catalog, class Read>
Catalog load_one(const fs::path& path, Read read, std::string_view failed) {
    auto bytes = hv::read_file_if_present(path, catalog_file_limit);
    if (!bytes) {
        log.warn(failed, {{"error", bytes.error()}});
        return {};
    }
    if (!*bytes) return {};
    auto catalog = read(**bytes);
    if (!catalog) {
        log.warn(failed, {{"error", catalog.error()}});
        return {};
    }
    return std::move(*catalog);
}

}  // namespace

std::optional<fs::path> media_folder(const char* env_value, const std::optional<fs::path>& app_data_dir) {
    if (env_value && *env_value) return fs::path(env_value);
    if (!app_data_dir) return std::nullopt;
    fs::path app = app_data_dir->lexically_normal();
    if (!app.has_filename()) app = app.parent_path();  // "x/app/" is the folder "x/app"
    return app.parent_path() / "media";
}

LoadedMedia load_media(const fs::path& dir) {
    std::error_code ec;
    // The checked catalogs hold full paths; a relative folder would move with the working folder.
    fs::path full = fs::absolute(dir, ec);
    if (ec) full = dir;
    const fs::path music_dir = full / "music";
    const fs::path video_dir = full / "video";
    auto music = load_one<MusicCatalog>(music_dir / "catalog.json", read_music_catalog, "음악 목록을 읽지 못했다");
    auto video = load_one<VideoCatalog>(video_dir / "catalog.json", read_video_catalog, "영상 목록을 읽지 못했다");
    auto checked = check_media_catalogs(std::move(music), std::move(video), music_dir, video_dir);
    log.info("미디어 폴더를 읽었다", {{"dir", full.string()},
                                      {"styles", checked.music.styles.size()},
                                      {"tracks", checked.music.tracks.size()},
                                      {"videos", checked.video.videos.size()}});
    return LoadedMedia{std::move(full), std::move(checked.music), std::move(checked.video)};
}

}  // namespace hv::kiosk::media
