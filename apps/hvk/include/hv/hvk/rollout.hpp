#pragma once
// The vocabulary of roll-outs and server moves: the outcome of one change on one kiosk with its
// name and label, the release components and swappable layers, the result records hvk prints
// (as JSON in their field order, absent details as null) and the rules that name a device's
// outcome from its layers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/json/codec.hpp"
#include "hv/proto/channel.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/identity_json.hpp"

namespace hv::hvk {

// In this order: every value after `unchanged` is a failure.
enum class RolloutOutcome {
    Applied,
    Already,
    Unchanged,
    Refused,
    Unsupported,
    FallenBack,
    RolledBack,
    ApplyTimeout,
    Vanished,
    SendFailed,
    FetchFailed,
    FetchTimeout,
    Offline,
    NotSent,
};
HV_NAMES(RolloutOutcome, "applied", "already", "unchanged", "refused", "unsupported", "fallen_back", "rolled_back",
         "apply_timeout", "vanished", "send_failed", "fetch_failed", "fetch_timeout", "offline", "not_sent");
// The same values are the end of one change on one kiosk in every flow.
using Outcome = RolloutOutcome;

bool is_failure(RolloutOutcome outcome);
std::string_view outcome_name(RolloutOutcome outcome);
// The Korean label text reports print beside the kiosk ID.
std::string_view outcome_label(RolloutOutcome outcome);

// The outcome of an agent or launcher verdict name; any name it does not know is `refused`.
RolloutOutcome outcome_from_name(std::string_view name);
// The outcome of a media result name; any name it does not know is `send_failed`.
RolloutOutcome media_outcome_from_name(std::string_view name);

enum class Component { Agent, Launcher, App, Media };
HV_NAMES(Component, "agent", "launcher", "app", "media");

enum class Layer { Agent, Launcher };
HV_NAMES(Layer, "agent", "launcher");
// "에이전트" or "런처".
std::string_view layer_label(Layer layer);

struct LayerResult {
    Component component{};
    RolloutOutcome result{};
    std::optional<std::string> detail;
    friend bool operator==(const LayerResult&, const LayerResult&) = default;
};
HV_RECORD(LayerResult, "LayerResult", HV_FIELD(component), HV_FIELD(result), HV_FIELD(detail));

struct DeviceResult {
    proto::KioskId kiosk_id;
    RolloutOutcome result{};
    std::string from;  // what it ran before the roll-out, "-" when not recorded
    std::optional<std::string> detail;
    std::vector<LayerResult> layers;
    friend bool operator==(const DeviceResult&, const DeviceResult&) = default;
};
HV_RECORD(DeviceResult, "DeviceResult", HV_FIELD(kiosk_id), HV_FIELD(result), HV_FIELD(from), HV_FIELD(detail),
          HV_FIELD(layers));

// The output of `release ship`.
struct Report {
    proto::Channel channel{};
    proto::ReleaseVersion version;
    std::vector<Component> components;
    bool packed = false;
    bool ok = false;
    std::vector<DeviceResult> devices;
    friend bool operator==(const Report&, const Report&) = default;
};
HV_RECORD(Report, "Report", HV_FIELD(channel), HV_FIELD(version), HV_FIELD(components), HV_FIELD(packed), HV_FIELD(ok),
          HV_FIELD(devices));

// The output of `release agent` and `release launcher`.
struct LayerApplyResult {
    proto::KioskId kiosk_id;
    Layer layer{};
    proto::ReleaseVersion version;
    std::string result;  // the verdict name the flow reached
    std::string detail;
    friend bool operator==(const LayerApplyResult&, const LayerApplyResult&) = default;
};
HV_RECORD(LayerApplyResult, "LayerApplyResult", HV_FIELD(kiosk_id), HV_FIELD(layer), HV_FIELD(version),
          HV_FIELD(result), HV_FIELD(detail));

struct ServerMoveEntry {
    proto::KioskId kiosk_id;
    std::string result;
    std::string detail;
    std::optional<std::int64_t> issued_at;
    int exit_status = 0;  // the run's exit status comes from it; never written
    friend bool operator==(const ServerMoveEntry&, const ServerMoveEntry&) = default;
};
HV_RECORD(ServerMoveEntry, "ServerMoveEntry", HV_FIELD(kiosk_id), HV_FIELD(result), HV_FIELD(detail),
          HV_FIELD(issued_at));

// The output of `move-server`.
struct ServerMoveResult {
    std::string from;
    std::string to;
    std::optional<std::string> releases;
    std::vector<ServerMoveEntry> devices;
    friend bool operator==(const ServerMoveResult&, const ServerMoveResult&) = default;
};
HV_RECORD(ServerMoveResult, "ServerMoveResult", HV_FIELD(from), HV_FIELD(to), HV_FIELD(releases), HV_FIELD(devices));

// The device's record: the first failing layer, in list order, decides with its detail;
// without one, `applied` when any layer applied, else `already` (never `unchanged`).
DeviceResult device_result(proto::KioskId kiosk_id, std::string from, std::vector<LayerResult> layers);

}  // namespace hv::hvk
