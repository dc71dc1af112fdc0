#pragma once
// A kiosk's media status: the music on its speakers, the video on its second monitor and what
// it offers of both. The kiosk application writes it as the output of its answer to a media
// command; the operator tools read it. One declaration for both sides.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hv/json/codec.hpp"

namespace hv::proto {

// The music now playing.
struct MusicNow {
    std::string style;  // the style's id
    std::string style_name;
    std::string track;
    std::uint32_t number = 0;  // the track's number within its style, as people count
    bool playing = false;      // false while paused
    friend bool operator==(const MusicNow&, const MusicNow&) = default;
};
HV_RECORD(MusicNow, "MusicNow", HV_FIELD(style), HV_FIELD(style_name), HV_FIELD(track), HV_FIELD(number),
          HV_FIELD(playing));

// A music style the kiosk offers; `id` goes back in a play request.
struct StyleEntry {
    std::string id;
    std::string name;
    std::vector<std::string> tracks;  // in the kiosk's order
    friend bool operator==(const StyleEntry&, const StyleEntry&) = default;
};
HV_RECORD(StyleEntry, "StyleEntry", HV_FIELD(id), HV_FIELD(name), HV_FIELD(tracks, hv::json::defaulted));

struct VideoEntry {
    std::string id;
    std::string name;
    friend bool operator==(const VideoEntry&, const VideoEntry&) = default;
};
HV_RECORD(VideoEntry, "VideoEntry", HV_FIELD(id), HV_FIELD(name));

// Every member may be absent; null is taken for `music` and `video` (nothing playing, the
// clock on the second monitor) but not for the lists. Written with every member.
struct MediaStatus {
    std::optional<MusicNow> music;
    std::optional<VideoEntry> video;
    std::vector<StyleEntry> styles;
    std::vector<VideoEntry> videos;
    friend bool operator==(const MediaStatus&, const MediaStatus&) = default;
};
HV_RECORD(MediaStatus, "MediaStatus", HV_FIELD(music, hv::json::defaulted), HV_FIELD(video, hv::json::defaulted),
          HV_FIELD(styles, hv::json::defaulted), HV_FIELD(videos, hv::json::defaulted));

}  // namespace hv::proto
