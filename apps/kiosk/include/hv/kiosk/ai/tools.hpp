#pragma once
// The assistant's tools as the model sees them, and the parts of them that touch nothing
// outside: the definitions offered with every request, the numbered device list put ahead of
// every question, the model's device changes checked against that same list, the payload of
// the confirmation dialog, and the music and video tools, which only add actions for the page.
// Every JSON value here keeps its members in the order they were made; the model and the
// page read them in that order.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hv/json/owned.hpp"
#include "hv/kiosk/media/catalog.hpp"
#include "hv/kiosk/records/devices.hpp"
#include "hv/kiosk/records/plans.hpp"
#include "hv/kiosk/records/routine_preview.hpp"

namespace hv::kiosk::ai {

// What one tool call tells the model: the result text and whether it is an error.
struct ToolOutcome {
    std::string text;
    bool is_error = false;
    friend bool operator==(const ToolOutcome&, const ToolOutcome&) = default;
};

// The tools array of one request: control_devices, search_nearby and get_weather, then the
// media tools the catalogs allow, then list_routines and run_routine when `with_routines`.
// Built anew for every request.
hv::json::OwnedValue build_tools(const media::MusicCatalog& music, const media::VideoCatalog& video,
                                 bool with_routines);

// The answer to list_routines, one {"id","name","favorite","changes"} per routine in order;
// each change is {"device": the device's name, "does": its texts joined by ", "}.
hv::json::OwnedValue routine_tool_records(std::span<const Routine> routines);

// play_music and stop_music when the music catalog has a style, then play_video and
// stop_video when the video catalog has a video.
std::vector<hv::json::OwnedValue> media_tool_definitions(const media::MusicCatalog& music,
                                                         const media::VideoCatalog& video);

// Carries out a music or video tool by adding its action to `media_list`, the question's; any
// other name is answered as no tool. `input` is the call's input, null when it had none.
// `shuffle_seed` fixes the order of a style's tracks; without it the system's random source
// picks it.
ToolOutcome run_media_tool(std::string_view tool, const hv::json::Value& input, const media::MusicCatalog& music,
                           const media::VideoCatalog& video, std::vector<MediaAction>& media_list,
                           std::optional<std::uint64_t> shuffle_seed = std::nullopt);

// "[이 공간의 기기]" and a line per device, numbered d1, d2 ... in list order.
std::string device_list_prompt(std::span<const Device> devices);
// One control inside a device's line: "switch(ON 또는 OFF)", "position[위치](0~100%)" ...
std::string describe_control(const Control& control);

// The changes of a control_devices input checked against the question's devices: one plan per
// device, in list order, or the one text that refuses them all. Nothing is kept of a refusal.
std::expected<std::vector<Planned>, std::string> plan_changes(const hv::json::Value& input,
                                                              std::span<const Device> devices);

// `value` stored in `object` under a dotted key, each dot a level of nested objects; a member
// already there is replaced where it stands.
void set_by_path(hv::json::OwnedValue& object, std::string_view key, hv::json::OwnedValue value);

// The plan in words, "position=60(60% 열림), switch=ON": the device's controls that `args`
// reaches, in the device's order.
std::string change_summary(const Device& device, const hv::json::Value& args);
// One control's part of that, or none when `args` does not reach it.
std::optional<std::string> planned_item_text(const hv::json::Value& args, const Control& control);

// The plans as the confirmation dialog lists them, each written as a Planned record.
hv::json::OwnedValue planned_list_json(std::span<const Planned> plans);
// The "ai-confirm" payload: {"id","changes"} for device changes, {"id","routine","changes":[]}
// for a routine run.
hv::json::OwnedValue confirm_payload(std::span<const Planned> changes, std::uint64_t id);
hv::json::OwnedValue confirm_payload(const Routine& routine, std::uint64_t id);

}  // namespace hv::kiosk::ai
