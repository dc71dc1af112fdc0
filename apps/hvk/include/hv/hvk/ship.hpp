#pragma once
// `release ship`: pack a release (or take a stored one), set the channel's target only where
// some kiosk needs it, then bring the channel's online kiosks to it one at a time, layer by
// layer (agent, launcher, app), stopping at the first kiosk that cannot be brought through;
// media last, to the kiosks that came through, at once. Ends with a report of every kiosk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/client/rows.hpp"
#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"
#include "hv/hvk/release_tool.hpp"
#include "hv/hvk/rollout.hpp"
#include "hv/proto/operator.hpp"

namespace hv::hvk {

// The seams of one run: the clock of every wait, and where the packing tool is found.
struct ShipSettings {
    async::SteadyClock* clock = nullptr;  // the real one when none
    ToolPlaces tool = tool_places();
};

boost::asio::awaitable<Status> ship(const Context& ctx, const rel::Ship& args);
boost::asio::awaitable<Status> ship_with(const Context& ctx, const rel::Ship& args, const ShipSettings& settings);

// For each awaited ID, in order, the verdict `judge` gives on the release row of the first
// device listed with exactly that ID (none when it is no longer listed).
template <class Judge>
auto judge_awaited_devices(const std::vector<proto::KioskId>& awaited, const proto::FleetSnapshot& snapshot,
                           std::string_view version, Judge judge) {
    using V = decltype(judge(static_cast<const client::PatchRow*>(nullptr), version));
    std::vector<std::pair<proto::KioskId, V>> out;
    for (const auto& kiosk : awaited) {
        const proto::DeviceView* found = nullptr;
        for (const auto& d : snapshot.devices)
            if (d.kiosk_id == kiosk) {
                found = &d;
                break;
            }
        if (found) {
            const client::PatchRow row = client::patch_row(*found);
            out.emplace_back(kiosk, judge(&row, version));
        } else {
            out.emplace_back(kiosk, judge(nullptr, version));
        }
    }
    return out;
}

// What the kiosk ran before the roll-out, as recorded at its start; "-" when not recorded.
std::string version_before(const std::vector<std::pair<proto::KioskId, std::string>>& recorded,
                           const proto::KioskId& kiosk);

// The text report: header, a line per device (and per layer when the release has two or more
// components), the count line, and the closing sentence of a failed run.
std::string ship_lines(const Report& report);

struct ShipEnd {
    int code = 0;
    std::string text;  // empty for 0
    friend bool operator==(const ShipEnd&, const ShipEnd&) = default;
};
// The run's exit code and closing text from its device results.
ShipEnd ship_end(const std::vector<DeviceResult>& devices);

// The program files `--from` stands for that exist in the folder, as (component, path).
std::vector<std::pair<Component, std::filesystem::path>> from_folder(const std::filesystem::path& folder);
// Why the stored release of `component` cannot be shipped: its file list (read from the store)
// names no program file the kiosk side starts (hv-kiosk.exe, hv-launcher.exe, hv-agent.exe at
// the top of files/), or cannot be read. None for media and for a release that holds it.
std::optional<std::string> lacking_program(const std::filesystem::path& store, Component component,
                                           const proto::ReleaseVersion& version);

}  // namespace hv::hvk
