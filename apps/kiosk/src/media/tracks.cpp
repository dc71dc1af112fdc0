#include "hv/kiosk/media/tracks.hpp"

#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "hv/crypto.hpp"

namespace hv::kiosk::media {
namespace {

// FNV-1a, inline: style ids are short, and the general hash is a call per track.
struct IdHash {
    std::size_t operator()(std::string_view id) const noexcept {
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};

}  // namespace

std::vector<std::string> shuffled_style_tracks(const MusicCatalog& music, std::string_view style) {
    std::array<std::uint8_t, 8> bytes{};
    hv::crypto::random_bytes(bytes);
    std::uint64_t seed = 0;
    std::memcpy(&seed, bytes.data(), sizeof seed);
    return shuffled_style_tracks(music, style, seed);
}

std::vector<std::string> shuffled_style_tracks(const MusicCatalog& music, std::string_view style, std::uint64_t seed) {
    std::vector<std::string> ids;
    for (const Track& t : music.tracks)
        if (t.style == style) ids.push_back(t.id);
    std::uint64_t x = seed | 1;
    for (std::size_t c = ids.size(); c >= 2; --c) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::swap(ids[c - 1], ids[x % c]);
    }
    return ids;
}

std::vector<proto::StyleEntry> style_entries(const MusicCatalog& music) {
    std::vector<proto::StyleEntry> entries;
    entries.reserve(music.styles.size());
    // One look-up per track, then each list made at its size: a status is written for every
    // operator's media command, and a kiosk may hold thousands of tracks.
    std::unordered_map<std::string_view, std::vector<std::size_t>, IdHash> by_id;
    by_id.reserve(music.styles.size());
    for (const Style& s : music.styles) {
        by_id[s.id].push_back(entries.size());
        entries.push_back(proto::StyleEntry{s.id, s.name, {}});
    }
    constexpr auto none = static_cast<const std::vector<std::size_t>*>(nullptr);
    std::vector<const std::vector<std::size_t>*> owners(music.tracks.size(), none);
    std::vector<std::size_t> counts(entries.size(), 0);
    // Tracks mostly come grouped by style: the last style found is tried first.
    const std::vector<std::size_t>* last = nullptr;
    std::string_view last_id;
    for (std::size_t k = 0; k < music.tracks.size(); ++k) {
        const std::string& style = music.tracks[k].style;
        if (!last || style != last_id) {
            auto it = by_id.find(style);
            if (it == by_id.end()) continue;
            last = &it->second;
            last_id = it->first;
        }
        owners[k] = last;
        for (std::size_t i : *last) ++counts[i];
    }
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].tracks.reserve(counts[i]);
    for (std::size_t k = 0; k < music.tracks.size(); ++k)
        if (owners[k])
            for (std::size_t i : *owners[k]) entries[i].tracks.push_back(music.tracks[k].id);
    return entries;
}

}  // namespace hv::kiosk::media
