#pragma once
// The media folder and its catalogs as the application loads them once at start. They are not
// changed afterwards, so every command reads them without a lock.
#include <filesystem>
#include <optional>

#include "hv/kiosk/media/catalog.hpp"

namespace hv::kiosk::media {

struct LoadedMedia {
    std::filesystem::path dir;
    MusicCatalog music;
    VideoCatalog video;
};

// `HV_MEDIA_DIR` when set and not empty (`env_value` is its value, null when unset), else
// "media" beside the application data folder; none when neither is known.
std::optional<std::filesystem::path> media_folder(const char* env_value,
                                                  const std::optional<std::filesystem::path>& app_data_dir);

// Reads "music/catalog.json" and "video/catalog.json" in `dir` and checks them against the
// files. A missing file is an empty catalog; an unreadable one too, with a warning. Logs
// "미디어 폴더를 읽었다" with what was loaded.
LoadedMedia load_media(const std::filesystem::path& dir);

}  // namespace hv::kiosk::media
