#pragma once
// What the catalogs give the players and the operators: a style's tracks in playing order and
// the styles as a media status lists them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hv/kiosk/media/catalog.hpp"
#include "hv/proto/media.hpp"

namespace hv::kiosk::media {

// The ids of the style's tracks, in catalog order, shuffled by a 64-bit xorshift generator
// seeded from the system's random source; an unknown style gives none.
std::vector<std::string> shuffled_style_tracks(const MusicCatalog& music, std::string_view style);
// The same from a given state (its lowest bit is set, so it is never zero).
std::vector<std::string> shuffled_style_tracks(const MusicCatalog& music, std::string_view style, std::uint64_t seed);

// One entry per style in catalog order, with the ids of its tracks in catalog order.
std::vector<proto::StyleEntry> style_entries(const MusicCatalog& music);

}  // namespace hv::kiosk::media
