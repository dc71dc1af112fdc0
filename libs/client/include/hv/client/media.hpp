#pragma once
// A kiosk's media status: the music on its speakers, the video on its second monitor and what
// it offers of both, as the kiosk answers the media status command. One declaration reads the
// kiosk's output and writes the records of hvk's JSON output.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"

namespace hv::client {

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

// The `output` of the kiosk's command_done answer. Fails with one text (no chain): no output,
// or the reader's refusal ending in the line and column where reading stopped.
hv::Result<MediaStatus> parse_media_status(const std::optional<std::string>& output);

// "끔", or "발라드 · 3번째 곡" with " (멈춤)" while paused.
std::string music_label(const MediaStatus& status);
// "끔 (시계 화면)", or the video's name.
std::string video_label(const MediaStatus& status);

}  // namespace hv::client
