#pragma once
// One music or video action for the touch screen's page: an item of the assistant's answer,
// and the payload of the `media` event by which an operator's command reaches the screen.
// Written only, never read back.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hv/json/codec.hpp"

namespace hv::kiosk::media {

struct PlayMusic {
    std::string style;                 // the style's id
    std::string name;                  // the style's display name
    std::vector<std::string> tracks;   // track ids in playing order
    std::optional<std::string> start;  // the track to begin with
    friend bool operator==(const PlayMusic&, const PlayMusic&) = default;
};
HV_VARIANT_RECORD(PlayMusic, "MediaAction::PlayMusic", HV_FIELD(style), HV_FIELD(name), HV_FIELD(tracks),
                  HV_FIELD(start, hv::json::defaulted | hv::json::omit_none));

struct StopMusic {
    friend bool operator==(const StopMusic&, const StopMusic&) = default;
};
HV_VARIANT_RECORD(StopMusic, "MediaAction::StopMusic");

struct PlayVideo {
    std::string video;  // the video's id
    std::string name;
    friend bool operator==(const PlayVideo&, const PlayVideo&) = default;
};
HV_VARIANT_RECORD(PlayVideo, "MediaAction::PlayVideo", HV_FIELD(video), HV_FIELD(name));

struct StopVideo {
    friend bool operator==(const StopVideo&, const StopVideo&) = default;
};
HV_VARIANT_RECORD(StopVideo, "MediaAction::StopVideo");

struct MediaAction : std::variant<PlayMusic, StopMusic, PlayVideo, StopVideo> {
    using variant::variant;
};
HV_TAGGED(MediaAction, "MediaAction", "kind", hv::json::member_alt<PlayMusic>("play_music"),
          hv::json::unit_alt<StopMusic>("stop_music"), hv::json::member_alt<PlayVideo>("play_video"),
          hv::json::unit_alt<StopVideo>("stop_video"));

// Appends the action as one compact JSON object, `kind` first.
void write_media_action(const MediaAction& action, std::string& out);

}  // namespace hv::kiosk::media
