#pragma once
// What the assistant is about to change and what came of it, and its music and video actions
// for the screen. Only written: the confirmation dialog and the answer to the screen read them.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hv/json/codec.hpp"
#include "hv/json/owned.hpp"

namespace hv::kiosk {

// The planned change of one device. `summary` is the change in words for the person who
// confirms it ("temperature=24, mode=COOL"); it stays in memory.
struct Planned {
    std::string device_id;
    std::string name;
    std::string summary;
    hv::json::OwnedValue args;  // an object; dotted keys already made nested objects
};
HV_RECORD(Planned, "Planned", HV_FIELD(device_id), HV_FIELD(name), HV_FIELD(args));

// What came of carrying out one plan; `ok` is true exactly when there is no `error`.
struct ControlOutcome {
    std::string device_id;
    std::string name;
    std::string summary;
    hv::json::OwnedValue args;
    bool ok = false;
    std::optional<std::string> error;
};
HV_RECORD(ControlOutcome, "ControlOutcome", HV_FIELD(device_id), HV_FIELD(name), HV_FIELD(args), HV_FIELD(ok),
          HV_FIELD(error, hv::json::omit_none));
// The tool loop's name for it.
using Action = ControlOutcome;

struct PlayMusic {
    std::string style;
    std::string name;
    std::vector<std::string> tracks;  // track ids in playing order
    std::optional<std::string> start;
    friend bool operator==(const PlayMusic&, const PlayMusic&) = default;
};
HV_VARIANT_RECORD(PlayMusic, "MediaAction::PlayMusic", HV_FIELD(style), HV_FIELD(name), HV_FIELD(tracks),
                  HV_FIELD(start, hv::json::omit_none));
struct StopMusic {
    friend bool operator==(const StopMusic&, const StopMusic&) = default;
};
HV_VARIANT_RECORD(StopMusic, "MediaAction::StopMusic");
struct PlayVideo {
    std::string video;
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

// {"device_id","name","args"}, for the confirmation dialog's list.
hv::json::OwnedValue write_planned(const Planned& plan);
// Append one compact object to `out`.
void write_control_outcome(const ControlOutcome& outcome, std::string& out);
void write_media_action(const MediaAction& action, std::string& out);

}  // namespace hv::kiosk
