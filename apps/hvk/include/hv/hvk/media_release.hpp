#pragma once
// Kiosks' music and video brought to one media release: `sync_media` sent to the kiosks that
// need it (or, right after a channel's media target was set, kiosks that follow it left to act
// on their own), then their reports watched until each has finished, given up or run out of
// time. Only a state that differs from the one seen before the command counts as the answer.
// `release media` runs it for chosen kiosks or a channel; `release ship` for its media layer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/client/connection.hpp"
#include "hv/error.hpp"
#include "hv/hvk/args.hpp"
#include "hv/hvk/handlers.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/identity_json.hpp"
#include "hv/proto/operator.hpp"

namespace hv::hvk {

struct MediaResult {
    proto::KioskId kiosk_id;
    std::string result;  // "synced", "already", "unchanged", "failed", "timeout", "offline", ...
    std::optional<std::string> detail;
    std::optional<proto::ReleaseVersion> current;  // the media the kiosk reported in use then
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;
    friend bool operator==(const MediaResult&, const MediaResult&) = default;
};
HV_RECORD(MediaResult, "MediaResult", HV_FIELD(kiosk_id), HV_FIELD(result), HV_FIELD(detail), HV_FIELD(current),
          HV_FIELD(done_bytes), HV_FIELD(total_bytes));

// The output of `release media`.
struct MediaRollout {
    proto::ReleaseVersion version;
    bool ok = false;
    std::vector<MediaResult> devices;
    friend bool operator==(const MediaRollout&, const MediaRollout&) = default;
};
HV_RECORD(MediaRollout, "MediaRollout", HV_FIELD(version), HV_FIELD(ok), HV_FIELD(devices));

// The Korean label of a media result name; any name it does not know is "보내지 못함".
std::string_view media_label(std::string_view name);

struct MediaJudged {
    std::string result;
    std::optional<std::string> detail;
    friend bool operator==(const MediaJudged&, const MediaJudged&) = default;
};
// None while undecided. `device` is the kiosk in the newest fleet view (none once it is no
// longer listed); `before` its media state when it was put on the waiting list.
std::optional<MediaJudged> media_verdict(const proto::DeviceView* device, const proto::ReleaseVersion& version,
                                         const std::optional<proto::MediaSync>& before);

// For `release ship` when the channel's media target could not be set.
MediaResult target_failure_result(const proto::KioskId& kiosk, const Error& error);
// Every kiosk still awaited when the server link broke during the wait: "vanished".
std::vector<MediaResult> media_vanished_results(const std::vector<proto::KioskId>& awaited, const Error& error);

// Results in the order of `kiosks`. `channel_mode`: the channel's media target was just set for
// them; `store`: the release store for the unchanged check; `taken`: the fleet view taken before
// the target was set (none: one is asked for now), so that a kiosk that follows its channel and
// was quick to sync is not taken for one that was there already. Errors: a fleet request that
// fails, an unknown kiosk, a login that is needed while sending.
boost::asio::awaitable<Result<std::vector<MediaResult>>> roll_out_media(
    client::OperatorConnection& c, const std::vector<proto::KioskId>& kiosks, const proto::ReleaseVersion& version,
    std::chrono::seconds wait, bool channel_mode, const std::optional<std::filesystem::path>& store,
    async::SteadyClock& clock, const proto::FleetSnapshot* taken = nullptr);

// `release media`'s arguments split and checked; Stop 2 when they do not hold.
struct MediaRequest {
    std::vector<proto::KioskId> kiosks;
    std::optional<proto::Channel> channel;
    proto::ReleaseVersion version;
};
Result<MediaRequest> check_media_args(const std::vector<std::string>& targets,
                                      const std::optional<proto::Channel>& channel);
// 6 for a failure class, else 1 vanished, 5 timeout, 0 any done, 4 for none on.
int media_exit_code(const std::vector<MediaResult>& results);

boost::asio::awaitable<Status> release_media(const Context& ctx, const rel::Media& args);
// The same on `clock` (polls, progress spacing and the wait).
boost::asio::awaitable<Status> release_media_with(const Context& ctx, const rel::Media& args,
                                                  async::SteadyClock& clock);

}  // namespace hv::hvk
