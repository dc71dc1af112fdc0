#pragma once
// The kiosk's music and video catalogs ("music/catalog.json" and "video/catalog.json" in the
// media folder): their records, how they are read, checked against the files and written for
// the pages. The launcher only copies these files; this is their one reader.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"

namespace hv::kiosk::media {

// A file a catalog names: its text as read, and after `check_media_catalogs` the full path of
// the file it resolved to. A path is only a text here; its form is judged by the check.
struct MediaPath {
    std::filesystem::path value;
    friend bool operator==(const MediaPath&, const MediaPath&) = default;
};
Status hv_json_read(const hv::json::Value& v, MediaPath& out);
// Writes the path's bytes as a string; the caller has made sure they are UTF-8.
void hv_json_write(hv::json::Writer& w, const MediaPath& p);

struct Style {
    std::string id;  // tracks name their style by it
    std::string name;
    std::string description;
    std::vector<std::string> videos;  // ids of the videos that go with the style
    friend bool operator==(const Style&, const Style&) = default;
};
HV_RECORD(Style, "Style", HV_FIELD(id), HV_FIELD(name), HV_FIELD(description, hv::json::defaulted),
          HV_FIELD(videos, hv::json::defaulted | hv::json::omit_default));

struct Track {
    std::string id;
    std::string style;  // the style's id
    MediaPath file;     // relative to the "music" folder
    std::optional<MediaPath> cover;
    std::vector<std::string> similar;  // ids of tracks
    friend bool operator==(const Track&, const Track&) = default;
};
HV_RECORD(Track, "Track", HV_FIELD(id), HV_FIELD(style), HV_FIELD(file),
          HV_FIELD(cover, hv::json::defaulted | hv::json::omit_none),
          HV_FIELD(similar, hv::json::defaulted | hv::json::omit_default));

// A video for the second monitor.
struct Video {
    std::string id;  // styles name their videos by it
    std::string name;
    std::string mood;
    MediaPath file;  // relative to the "video" folder
    friend bool operator==(const Video&, const Video&) = default;
};
HV_RECORD(Video, "Video", HV_FIELD(id), HV_FIELD(name), HV_FIELD(mood, hv::json::defaulted), HV_FIELD(file));

struct MusicCatalog {
    std::vector<Style> styles;
    std::vector<Track> tracks;
    friend bool operator==(const MusicCatalog&, const MusicCatalog&) = default;
};
HV_RECORD(MusicCatalog, "MusicCatalog", HV_FIELD(styles, hv::json::defaulted), HV_FIELD(tracks, hv::json::defaulted));

struct VideoCatalog {
    std::vector<Video> videos;
    friend bool operator==(const VideoCatalog&, const VideoCatalog&) = default;
};
HV_RECORD(VideoCatalog, "VideoCatalog", HV_FIELD(videos, hv::json::defaulted));

// The bytes of each file, whole. A failure is the reader's text with " at line L column C" of
// where reading stopped; nothing of a partly read catalog is kept. No byte-order mark is
// skipped.
Result<MusicCatalog> read_music_catalog(std::string_view bytes);
Result<VideoCatalog> read_video_catalog(std::string_view bytes);

// The file a catalog path names inside `folder`, or none: every component (either slash
// separates them) must be a plain name, and the joined path an existing regular file that is
// no link and is reached through no link from `folder` on.
std::optional<std::filesystem::path> resolve_media_file(const std::filesystem::path& folder, std::string_view path);

struct CheckedCatalogs {
    MusicCatalog music;
    VideoCatalog video;
    friend bool operator==(const CheckedCatalogs&, const CheckedCatalogs&) = default;
};

// The catalogs trimmed to what the files hold, in file order: a track without its file or
// its style goes, a cover that is not there goes, a style without tracks goes, a video
// without its file goes; `similar` and a style's `videos` keep only ids that remain. Paths
// become full paths. What it drops is simply gone.
CheckedCatalogs check_media_catalogs(MusicCatalog music, VideoCatalog video, const std::filesystem::path& music_dir,
                                     const std::filesystem::path& video_dir);

// One record as a JSON object; its paths must be UTF-8 (the text writers below check).
void write_style(hv::json::Writer& w, const Style& style);
void write_track(hv::json::Writer& w, const Track& track);
void write_video(hv::json::Writer& w, const Video& video);

// {"styles":[...],"tracks":[...],"videos":[...]}, compact; fails with "path contains invalid
// UTF-8 characters" when a path is not UTF-8, and then writes nothing.
Result<std::string> write_catalog_answer(const std::vector<Style>& styles, const std::vector<Track>& tracks,
                                         const std::vector<Video>& videos);

// The video object, or null; the same failure for a path that is not UTF-8.
Result<std::string> write_optional_video(const Video* video);

}  // namespace hv::kiosk::media
