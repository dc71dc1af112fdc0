#include "hv/kiosk/media/catalog.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "hv/text.hpp"

namespace hv::kiosk::media {
namespace {

namespace json = hv::json;
namespace fs = std::filesystem;

// A component that is a drive ("C:") or another prefix is no plain name.
bool plain_name(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    if (part.size() >= 2 && part[1] == ':') return false;
    return true;
}

bool utf8_path(const MediaPath& p) { return hv::is_utf8(p.value.native()); }

bool utf8_paths(const Track& t) { return utf8_path(t.file) && (!t.cover || utf8_path(*t.cover)); }

Error invalid_path() { return Error("path contains invalid UTF-8 characters"); }

template <class T>
void write_record(json::Writer& w, const T& v) {
    json::write(w, v);
}

}  // namespace

Status hv_json_read(const json::Value& v, MediaPath& out) {
    if (!v.is_string()) return fail(json::invalid_type(v, "path string"));
    out.value = fs::path(std::string(v.as_string()));
    return {};
}

void hv_json_write(json::Writer& w, const MediaPath& p) { w.string(p.value.native()); }

Result<MusicCatalog> read_music_catalog(std::string_view bytes) { return json::decode_strict<MusicCatalog>(bytes); }
Result<VideoCatalog> read_video_catalog(std::string_view bytes) { return json::decode_strict<VideoCatalog>(bytes); }

std::optional<fs::path> resolve_media_file(const fs::path& folder, std::string_view path) {
    // A leading separator is a root, which no catalog path may name.
    if (path.empty() || path.front() == '/' || path.front() == '\\') return std::nullopt;
    // A path that ends in a separator names a folder, never a file.
    if (path.back() == '/' || path.back() == '\\') return std::nullopt;
    fs::path joined = folder;
    bool first = true;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find_first_of("/\\", at), path.size());
        const std::string_view part = path.substr(at, end - at);
        at = end + 1;
        // Doubled separators and a "." inside the path change nothing; a leading "." is refused.
        if (part.empty() || (part == "." && !first)) continue;
        if (!plain_name(part)) return std::nullopt;
        joined /= fs::path(std::string(part));
        first = false;
    }
    if (first) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(joined, ec)) return std::nullopt;
    return joined;
}

CheckedCatalogs check_media_catalogs(MusicCatalog music, VideoCatalog video, const fs::path& music_dir,
                                     const fs::path& video_dir) {
    std::unordered_set<std::string_view> style_ids;
    for (const Style& s : music.styles) style_ids.insert(s.id);

    std::vector<Track> tracks;
    tracks.reserve(music.tracks.size());
    for (Track& t : music.tracks) {
        auto file = resolve_media_file(music_dir, t.file.value.native());
        if (!file || !style_ids.contains(t.style)) continue;
        t.file.value = std::move(*file);
        if (t.cover) {
            auto cover = resolve_media_file(music_dir, t.cover->value.native());
            if (cover)
                t.cover->value = std::move(*cover);
            else
                t.cover.reset();
        }
        tracks.push_back(std::move(t));
    }

    std::unordered_set<std::string_view> used_styles;
    for (const Track& t : tracks) used_styles.insert(t.style);
    std::vector<Style> styles;
    for (Style& s : music.styles)
        if (used_styles.contains(s.id)) styles.push_back(std::move(s));

    std::vector<Video> videos;
    for (Video& v : video.videos) {
        auto file = resolve_media_file(video_dir, v.file.value.native());
        if (!file) continue;
        v.file.value = std::move(*file);
        videos.push_back(std::move(v));
    }

    std::unordered_set<std::string> track_ids;
    for (const Track& t : tracks) track_ids.insert(t.id);
    for (Track& t : tracks) std::erase_if(t.similar, [&](const std::string& id) { return !track_ids.contains(id); });
    std::unordered_set<std::string> video_ids;
    for (const Video& v : videos) video_ids.insert(v.id);
    for (Style& s : styles) std::erase_if(s.videos, [&](const std::string& id) { return !video_ids.contains(id); });

    CheckedCatalogs out;
    out.music.styles = std::move(styles);
    out.music.tracks = std::move(tracks);
    out.video.videos = std::move(videos);
    return out;
}

void write_style(json::Writer& w, const Style& style) { write_record(w, style); }
void write_track(json::Writer& w, const Track& track) { write_record(w, track); }
void write_video(json::Writer& w, const Video& video) { write_record(w, video); }

Result<std::string> write_catalog_answer(const std::vector<Style>& styles, const std::vector<Track>& tracks,
                                         const std::vector<Video>& videos) {
    if (!std::ranges::all_of(tracks, utf8_paths) ||
        !std::ranges::all_of(videos, [](const Video& v) { return utf8_path(v.file); }))
        return fail(invalid_path());
    json::Writer w;
    w.begin_object();
    w.key("styles");
    w.begin_array();
    for (const Style& s : styles) write_style(w, s);
    w.end_array();
    w.key("tracks");
    w.begin_array();
    for (const Track& t : tracks) write_track(w, t);
    w.end_array();
    w.key("videos");
    w.begin_array();
    for (const Video& v : videos) write_video(w, v);
    w.end_array();
    w.end_object();
    return w.take();
}

Result<std::string> write_optional_video(const Video* video) {
    if (!video) return std::string("null");
    if (!utf8_path(video->file)) return fail(invalid_path());
    json::Writer w;
    write_video(w, *video);
    return w.take();
}

}  // namespace hv::kiosk::media
