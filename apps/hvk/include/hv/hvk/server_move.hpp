#pragma once
// `move-server`: kiosks moved to another control server (or release store) with a signed
// order. Each kiosk's approval record is copied into the new server, the packing tool signs an
// order for it, and the order goes out through the current server; then both servers' fleet
// views are watched until each kiosk moved, stayed or refused, or 420 seconds pass.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"
#include "hv/hvk/release_tool.hpp"
#include "hv/hvk/rollout.hpp"
#include "hv/proto/command.hpp"
#include "hv/proto/operator.hpp"

namespace hv::hvk {

// The checks made before any connection; each failure is Stop 2 with its text.
Status check_move_target(const std::string& to);
Status check_move_releases(const std::string& releases, bool releases_folder);
// Equal once trimmed and stripped of trailing "/", ASCII letters compared without case.
bool same_server(std::string_view a, std::string_view b);

// "KSK-…(켜져 있음)" or "KSK-…(꺼져 있음)" per kiosk, in order.
std::vector<std::string> power_label(const std::vector<proto::DeviceView>& views);
// The plan shown (as Stop 2) when `--yes` is missing.
std::string move_plan(const std::vector<proto::DeviceView>& chosen, const std::string& to,
                      const std::optional<std::string>& releases, bool same);

// A kiosk that was sent an order, with the order's issue time.
struct AwaitedMove {
    proto::KioskId kiosk_id;
    std::int64_t issued_at = 0;
};
// The result of one awaited kiosk from the current server's view (`current`) and the new
// one's (`target`); none while undecided.
std::optional<ServerMoveEntry> move_verdict(const AwaitedMove& awaited, const proto::FleetSnapshot& current,
                                            const proto::FleetSnapshot& target);
// "timeout" for every kiosk still awaited at the deadline.
std::vector<ServerMoveEntry> move_timeout_results(const std::vector<AwaitedMove>& awaited);

// The signed order names exactly what was asked for: the kiosk, its exported key, the new
// server and store. A tool that signs anything else is not followed.
bool order_is_the_one_asked(const proto::MoveOrder& order, const proto::ApprovedDevice& device, const std::string& to,
                            const std::optional<std::string>& releases);

// The handler's seams: the clock of the polls and the deadline, and where the tool is found.
struct MoveSettings {
    async::SteadyClock* clock = nullptr;  // the real one when none
    ToolPlaces tool = tool_places();
};

boost::asio::awaitable<Status> move_server(const Context& ctx, const cmd::MoveServer& args);
boost::asio::awaitable<Status> move_server_with(const Context& ctx, const cmd::MoveServer& args,
                                                const MoveSettings& settings);

}  // namespace hv::hvk
