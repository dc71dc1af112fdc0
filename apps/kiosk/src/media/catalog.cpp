#include "hv/kiosk/media/catalog.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hv/json/streamed.hpp"
#include "hv/links.hpp"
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

// The items `keep` says yes to, in their order, moved down in place; `keep` may change them.
// A list that lost most of its items gives their room back.
template <class T, class Keep>
void keep_if(std::vector<T>& items, Keep keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!keep(items[i])) continue;
        if (kept != i) items[kept] = std::move(items[i]);
        ++kept;
    }
    if (kept == items.size()) return;
    const bool most = kept < items.size() / 2;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
    if (most) items.shrink_to_fit();
}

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

// Straight from the text: a tree of a catalog of many thousand tracks would take many times the
// file.
Result<MusicCatalog> read_music_catalog(std::string_view bytes) { return json::decode_streamed<MusicCatalog>(bytes); }
Result<VideoCatalog> read_video_catalog(std::string_view bytes) { return json::decode_streamed<VideoCatalog>(bytes); }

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
    // Only what lies in the folder itself, as the launcher's sync keeps it: a link on the way,
    // or the file a link, could lead anywhere.
    if (!hv::refuse_links_on_path(folder, joined)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(joined, ec))) return std::nullopt;
    return joined;
}

CheckedCatalogs check_media_catalogs(MusicCatalog music, VideoCatalog video, const fs::path& music_dir,
                                     const fs::path& video_dir) {
    // Trimmed in place, and the id sets only view the records: a catalog of many thousand
    // tracks is held once.
    std::vector<Track>& tracks = music.tracks;
    {
        std::unordered_set<std::string_view> style_ids;
        for (const Style& s : music.styles) style_ids.insert(s.id);
        keep_if(tracks, [&](Track& t) {
            auto file = resolve_media_file(music_dir, t.file.value.native());
            if (!file || !style_ids.contains(t.style)) return false;
            t.file.value = std::move(*file);
            if (t.cover) {
                auto cover = resolve_media_file(music_dir, t.cover->value.native());
                if (cover)
                    t.cover->value = std::move(*cover);
                else
                    t.cover.reset();
            }
            return true;
        });
    }

    std::unordered_set<std::string_view> used_styles;
    for (const Track& t : tracks) used_styles.insert(t.style);
    keep_if(music.styles, [&](const Style& s) { return used_styles.contains(s.id); });

    keep_if(video.videos, [&](Video& v) {
        auto file = resolve_media_file(video_dir, v.file.value.native());
        if (!file) return false;
        v.file.value = std::move(*file);
        return true;
    });

    std::unordered_set<std::string_view> track_ids;
    for (const Track& t : tracks) track_ids.insert(t.id);
    for (Track& t : tracks) keep_if(t.similar, [&](const std::string& id) { return track_ids.contains(id); });
    std::unordered_set<std::string_view> video_ids;
    for (const Video& v : video.videos) video_ids.insert(v.id);
    for (Style& s : music.styles) keep_if(s.videos, [&](const std::string& id) { return video_ids.contains(id); });

    CheckedCatalogs out;
    out.music = std::move(music);
    out.video = std::move(video);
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
