#pragma once
// Operators' device commands as the kiosk carries them out: each goes to the duty that owns
// it, and every problem becomes a `failed` reply; nothing here fails towards the link.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/launcher/applier.hpp"
#include "hv/launcher/log_sources.hpp"
#include "hv/launcher/media_sync.hpp"
#include "hv/launcher/self_update.hpp"
#include "hv/launcher/supervisor.hpp"
#include "hv/proto/command.hpp"

namespace hv::launcher {

// The name of the log field `command`: the tag, and for media the media command's.
std::string_view command_name(const proto::DeviceCommand& command);

// ---- fetch_log ----

struct LogTail {
    std::string bytes;
    bool cut = false;  // the file was longer than the budget; its first, partial line is gone
};
// The last `budget` bytes of the file at most, from the first whole line on when cut.
Result<LogTail> read_log_tail(const std::filesystem::path& path, std::uint64_t budget);

// Whether a log line passes the request's tests; keeps the last time seen, so the
// continuation lines of one entry share its time.
class LogLineFilter {
public:
    // `contains` lower-cased and not empty, or none.
    LogLineFilter(std::optional<std::int64_t> cutoff, std::optional<std::string> contains)
        : cutoff_(cutoff), contains_(std::move(contains)) {}
    bool pass(std::string_view line);

private:
    std::optional<std::int64_t> cutoff_;
    std::optional<std::string> contains_;
    std::optional<std::int64_t> last_time_;
};

// The time at the head of a log line, in seconds since 1970, or none.
std::optional<std::int64_t> log_line_time(std::string_view line);

// The lines of the file (and of its older copy `.1` when the file was read whole) that pass
// the tests, the newest `lines` of them (0 counts as 1, at most 1000) within 262,144 bytes.
Result<std::string> fetch_log_text(const std::filesystem::path& path, std::uint32_t lines,
                                   std::optional<std::uint64_t> since_s, std::optional<std::string> contains,
                                   std::int64_t now_s);

// ---- the dispatch ----

// A reply that needs a wait of its own (a media command's answer); run on its own task.
using DeferredReply = std::function<boost::asio::awaitable<proto::CommandReply>()>;
using HandleResult = std::variant<proto::CommandReply, DeferredReply>;

struct CommandInputs {
    LogSources log_sources;
    bool dry_run_power = false;
    std::optional<SupervisorHandle> supervisor;  // none under --no-app
    std::shared_ptr<Applier> applier{};          // none under --no-app
    std::optional<MediaSyncHandle> media{};      // none: sync_media is unsupported
    async::SteadyClock* clock = &async::SteadyClock::real();
    // The launcher's and the agent's new builds; none: their commands are unsupported.
    std::shared_ptr<LayerUpdater> launcher_updater = nullptr;
    std::shared_ptr<LayerUpdater> agent_updater = nullptr;
};

// The media relay: the command to the application's current connection and its answer, within
// `limit`; without a connection a text chosen by the application's state.
boost::asio::awaitable<proto::CommandReply> relay_media_answer(proto::MediaCommand command, std::chrono::seconds limit,
                                                               AppLinkSender sender, proto::AppState state,
                                                               async::SteadyClock& clock);

HandleResult handle_command(const CommandInputs& inputs, const proto::DeviceCommand& command);

}  // namespace hv::launcher
