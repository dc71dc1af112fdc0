#pragma once
// Server moves: a signed order moves this kiosk to another fleet server (and maybe another
// release store). The decision is kept in <data>/state/server.json and checked again at every
// start; a move to another server is tried on a second connection first and kept only when
// the new server welcomes the kiosk before the deadline. The state belongs to the device
// link task alone, so nothing here locks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hv/async/channel.hpp"
#include "hv/async/watch.hpp"
#include "hv/atomic_file.hpp"
#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/launcher/trial_link.hpp"
#include "hv/proto/command.hpp"
#include "hv/proto/report.hpp"
#include "hv/release/verify.hpp"
#include "hv/time.hpp"

namespace hv::launcher {

class Identity;
struct LinkSettings;

// ---- server.json ----

struct SavedCommit {
    proto::SignedMove order;
    std::string over;  // the installed server the move was made over
    std::optional<proto::SignedMove> releases_from;
    friend bool operator==(const SavedCommit&, const SavedCommit&) = default;
};
HV_RECORD(SavedCommit, "SavedCommit", HV_FIELD(order), HV_FIELD(over),
          HV_FIELD(releases_from, hv::json::defaulted | hv::json::omit_none));

struct SavedTrial {
    proto::SignedMove order;
    std::int64_t started_at = 0;
    std::int64_t deadline = 0;
    friend bool operator==(const SavedTrial&, const SavedTrial&) = default;
};
HV_RECORD(SavedTrial, "SavedTrial", HV_FIELD(order), HV_FIELD(started_at), HV_FIELD(deadline));

struct Saved {
    std::optional<SavedCommit> committed;
    std::optional<SavedTrial> trial;
    std::optional<proto::MoveOutcome> last;
    friend bool operator==(const Saved&, const Saved&) = default;
};
HV_RECORD(Saved, "Saved", HV_FIELD(committed, hv::json::defaulted | hv::json::omit_none),
          HV_FIELD(trial, hv::json::defaulted | hv::json::omit_none),
          HV_FIELD(last, hv::json::defaulted | hv::json::omit_none));

// None when the file does not exist; "<path> 를 읽지 못했다" or "<path> 를 해석하지 못했다".
Result<std::optional<Saved>> read_saved(const std::filesystem::path& path);

// ---- the state ----

// An order kept as signed together with what it says.
struct HeldOrder {
    proto::SignedMove signed_move;
    proto::MoveOrder order;
};

struct ServerChoice {
    std::string server;
    std::optional<std::string> releases;
    friend bool operator==(const ServerChoice&, const ServerChoice&) = default;
};

struct ServerMoveState {
    std::filesystem::path path;  // <data>/state/server.json
    proto::KioskId kiosk;
    proto::DevicePublicKey device;
    std::string installed_server;
    std::optional<std::string> installed_releases;
    std::optional<release::ReleaseKey> trusted_key;
    std::chrono::seconds window{300};

    struct Commit {
        HeldOrder order;
        std::string over;
        std::optional<HeldOrder> releases_from;
    };
    struct Trial {
        HeldOrder order;
        std::int64_t started_at = 0;
        std::int64_t deadline = 0;
        std::optional<std::string> progress;  // never written to the file
    };
    std::optional<Commit> committed;
    std::optional<Trial> trial;
    std::optional<proto::MoveOutcome> last;

    // The running trial link: its end and its progress text.
    std::optional<async::ChannelReceiver<TrialEnd>> trial_task;
    std::optional<async::WatchReceiver<std::optional<std::string>>> trial_progress;

    // Seams. The wall clock of every decision; the release store check of an order's store
    // (the refusal text, none when the store can be used); and where a changed store goes:
    // the launcher's release store setting.
    const hv::Clock* wall = &hv::Clock::system();
    std::function<std::optional<std::string>(std::string_view)> check_store;
    std::function<void(const std::optional<std::string>&)> replace_store;
    const WriteSeam* write_seam = nullptr;
};

// HV_SERVER_MOVE_TRIAL_SECS: an optional "+" and decimal digits, else 300 seconds.
std::chrono::seconds trial_window();
std::chrono::seconds trial_window_from(const char* text);

struct MoveStart {
    std::filesystem::path data_dir;
    proto::KioskId kiosk;
    proto::DevicePublicKey device;
    std::optional<release::ReleaseKey> trusted_key;
    std::string installed_server;
    std::optional<std::string> installed_releases;
    std::chrono::seconds window{300};
    std::int64_t now = 0;
};
// Never fails: every problem is logged and ends in the installed values.
ServerMoveState load_server_move(const MoveStart& start);

ServerChoice current_choice(const ServerMoveState& state);
proto::ServerReport server_report(const ServerMoveState& state);

// Trailing "/" and surrounding white space aside, ASCII letters without regard to case.
bool same_address(std::string_view a, std::string_view b);
// UTC "2025-03-01T09:05:00Z"; a negative time as 1970-01-01T00:00:00Z.
std::string format_time(std::int64_t ms);
proto::MoveOutcome make_outcome(const proto::MoveOrder& order, proto::MoveResult result, std::string detail,
                                std::int64_t at);

Saved saved_of(const ServerMoveState& state);
Status save_saved(const ServerMoveState& state);
void save_or_warn(const ServerMoveState& state);

// ---- orders ----

// The success text, or the refusal text.
std::expected<std::string, std::string> apply_move(ServerMoveState& state, const proto::SignedMove& signed_move,
                                                   std::int64_t now);
std::expected<ServerChoice, std::string> commit_trial(ServerMoveState& state, std::int64_t now);
void abandon_trial(ServerMoveState& state, std::string reason, std::int64_t now);

// ---- the link's side ----

// The command's reply text, with whether it succeeded.
std::expected<std::string, std::string> on_move_server(ServerMoveState& state, const proto::SignedMove& signed_move);
// Starts the trial link when a trial is open and none runs.
void start_trial_link(ServerMoveState& state, const boost::asio::any_io_executor& executor, const Identity& identity,
                      const proto::HostInfo& host, const LinkSettings& settings);
// Once the running trial link has ended, taking nothing (never without one): a race it loses
// leaves the end for take_trial_end.
boost::asio::awaitable<void> trial_ready(ServerMoveState& state);
// The end of the trial link, forgotten from now on; none while it still runs.
std::optional<TrialEnd> take_trial_end(ServerMoveState& state);
// True when the kiosk has moved: the link then connects to the new choice at once.
bool on_trial_result(ServerMoveState& state, const TrialEnd& end);
void switch_release_store(ServerMoveState& state, const ServerChoice& previous);

}  // namespace hv::launcher
