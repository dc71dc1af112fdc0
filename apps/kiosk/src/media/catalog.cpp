#include "hv/kiosk/media/catalog.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <unordered_set>

#include "hv/text.hpp"

namespace hv::kiosk::media {
namespace {

namespace json = hv::json;
namespace fs = std::filesystem;

constexpr json::ParseOptions catalog_parse{.max_depth = 128, .keep_ends = true};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the element after the one ending at `end` begins: past blanks, the comma and blanks.
std::size_t next_element(std::string_view text, std::size_t end) {
    while (end < text.size() && blank(text[end])) ++end;
    if (end < text.size() && text[end] == ',') ++end;
    while (end < text.size() && blank(text[end])) ++end;
    return end;
}

// Reading as the text goes: a record's array form that runs past its fields stops with
// "trailing characters" at the first element too many, and `stop` takes that place.
struct Reading {
    std::string_view text;
    std::optional<std::size_t> stop;
};

template <class T>
Status read_in_order(const json::Value& v, T& out, Reading& r);

template <class T>
Status read_record_in_order(const json::Value& v, T& out, Reading& r) {
    constexpr auto info = json::record_of<T>();
    constexpr std::size_t N = std::tuple_size_v<decltype(info.fields)>;
    if (!v.is_object() && !v.is_array()) return fail(json::invalid_type(v, json::record_expected<T>()));
    Status st;
    const auto items = v.items();
    if (v.is_object()) {
        std::array<bool, N> seen{};
        for (const json::Value& m : items) {
            bool matched = false;
            json::for_each_index(
                [&](auto I) {
                    constexpr auto f = std::get<I>(info.fields);
                    if (matched || m.key() != f.name) return;
                    matched = true;
                    if (seen[I]) {
                        json::detail::failed_here(m);
                        st = fail(json::duplicate_field(f.name));
                        return;
                    }
                    seen[I] = true;
                    st = read_in_order(m, out.*(f.ptr), r);
                },
                std::make_index_sequence<N>{});
            if (!st) break;
        }
        json::for_each_index(
            [&](auto I) {
                constexpr auto f = std::get<I>(info.fields);
                if (!st || seen[I] || (f.flags & json::defaulted)) return;
                st = fail(json::missing_field(f.name));
            },
            std::make_index_sequence<N>{});
    } else {
        json::for_each_index(
            [&](auto I) {
                constexpr auto f = std::get<I>(info.fields);
                if (!st) return;
                if (I < items.size())
                    st = read_in_order(items[I], out.*(f.ptr), r);
                else if (!(f.flags & json::defaulted))
                    st = fail(json::invalid_length(items.size(), json::record_array_expected<T>()));
            },
            std::make_index_sequence<N>{});
        if (st && items.size() > N) {
            r.stop = next_element(r.text, items[N - 1].end());
            st = fail("trailing characters");
        }
    }
    if (!st) json::detail::failed_here(v);
    return st;
}

template <class T>
constexpr bool record_list() {
    if constexpr (json::is_vector<T>::value)
        return json::Record<typename T::value_type>;
    else
        return false;
}

// What a catalog member expected, for a null where none is taken; the reader of JSON text
// calls a null "null", where the general reader says "unit value".
template <class T>
std::string expected_of() {
    if constexpr (std::is_same_v<T, std::string>)
        return "a string";
    else if constexpr (std::is_same_v<T, MediaPath>)
        return "path string";
    else if constexpr (json::is_vector<T>::value)
        return "a sequence";
    else
        return json::record_expected<T>();
}

template <class T>
Status read_in_order(const json::Value& v, T& out, Reading& r) {
    if constexpr (!json::is_optional<T>::value) {
        if (v.is_null()) {
            json::detail::failed_here(v);
            return fail(Error("invalid type: null, expected " + expected_of<T>()));
        }
    }
    if constexpr (json::Record<T> && !json::CustomRead<T>) {
        return read_record_in_order(v, out, r);
    } else if constexpr (record_list<T>()) {
        if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
        out.clear();
        out.reserve(v.items().size());
        for (const json::Value& item : v.items()) {
            out.emplace_back();
            HV_TRY_VOID(read_in_order(item, out.back(), r));
        }
        return {};
    } else {
        return json::read_field_value(v, out);
    }
}

template <class T>
Result<T> read_catalog(std::string_view text) {
    auto doc = json::parse(text, catalog_parse);
    if (!doc) return fail(std::move(doc.error()));
    json::detail::failed_at = nullptr;
    Reading r{text, std::nullopt};
    T out{};
    Status st = read_in_order(doc->root, out, r);
    const json::Value* at = json::detail::failed_at ? json::detail::failed_at : &doc->root;
    json::detail::failed_at = nullptr;
    if (st) return out;
    return fail(Error(st.error().text() + json::text_position(text, r.stop ? *r.stop : at->end() - 1)));
}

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

Result<MusicCatalog> read_music_catalog(std::string_view bytes) { return read_catalog<MusicCatalog>(bytes); }
Result<VideoCatalog> read_video_catalog(std::string_view bytes) { return read_catalog<VideoCatalog>(bytes); }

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
