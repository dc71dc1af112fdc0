#pragma once
// New builds of the launcher and of the session agent: the launcher fetches and stages them and
// hands them to the agent, which copies, checks and tries them; the launcher never replaces
// either itself. A launcher the agent started on trial confirms itself once a server welcomed it
// and the application ran well, and ends itself when the application cannot come up at all.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/watch.hpp"
#include "hv/error.hpp"
#include "hv/launcher/agent.hpp"
#include "hv/launcher/supervisor.hpp"
#include "hv/proto/command.hpp"
#include "hv/proto/report.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/verify.hpp"

namespace hv::launcher {

enum class Layer { Launcher, Agent };
// "런처" or "에이전트", in messages and log fields.
std::string_view layer_text(Layer layer);
// The release component: "launcher" or "agent".
std::string_view layer_component(Layer layer);

using SourcePtr = std::shared_ptr<const release::ReleaseSource>;

// The release store in force as the layer jobs reach it.
struct StoreAccess {
    // The store's text, or the reason there is none.
    std::function<Result<std::string>()> current;
    // A release source for that store.
    std::function<Result<SourcePtr>(const std::string& store)> open;
};

struct LayerSettings {
    Layer layer = Layer::Launcher;
    std::filesystem::path releases;  // <data>/releases
    std::optional<release::ReleaseKey> trusted_key;
    StoreAccess store;
    std::string pipe = std::string(proto::agent_pipe_name);
    ServerCheck check = check_agent_service;
    async::SteadyClock* clock = &async::SteadyClock::real();
};

// One layer's updater, shared by the device commands, its jobs and the report. Its update
// record is in memory only: none until the first command of this run.
class LayerUpdater {
public:
    LayerUpdater(boost::asio::any_io_executor executor, LayerSettings settings);

    const LayerSettings& settings() const { return settings_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }

    std::optional<proto::LauncherUpdate> read_update_state() const;
    // A reader woken at every change of the record.
    async::WatchReceiver<std::optional<proto::LauncherUpdate>> self_update_notified() const {
        return sender_.subscribe();
    }

    // Replaces the record only when no job runs: the refusal names the version under way.
    std::optional<proto::LauncherUpdate> start_if_idle(proto::LauncherUpdate record);
    void publish(proto::LauncherUpdate record);

private:
    boost::asio::any_io_executor executor_;
    LayerSettings settings_;
    mutable std::mutex mu_;
    std::optional<proto::LauncherUpdate> record_;
    async::WatchSender<std::optional<proto::LauncherUpdate>> sender_;
};

// Accepts the command at once and runs its job as a task, or refuses while a job of this
// layer is under way.
proto::CommandReply apply_layer(const std::shared_ptr<LayerUpdater>& updater, const proto::ReleaseVersion& version,
                                bool retry, bool allow_older);

// The job of one accepted command: stage, hand to the agent, record how it went.
boost::asio::awaitable<void> run_layer_update(std::shared_ptr<LayerUpdater> updater, proto::ReleaseVersion version,
                                              bool retry, bool allow_older);

// Blocking: removes every copy of the component staged before, then installs the release.
Status stage_layer_blocking(const SourcePtr& source, std::string_view component, const proto::ReleaseVersion& version,
                            const release::ReleaseKey& key, const std::filesystem::path& releases);

// ---- a launcher on trial ----

// How the watchdog judges the application: well, too early to say, or the problem.
struct TrialJudgement {
    enum Kind { Good, Wait, Problem };
    Kind kind = Wait;
    std::string why;
};
TrialJudgement trial_app_problem(proto::AppState state, std::uint32_t restarts_since_start, bool seen_running,
                                 std::chrono::seconds since_start);

// HV_APPLY_CHECK_SECS in whole seconds, 300 when unset or unreadable.
std::chrono::seconds trial_healthy_time();

struct TrialInputs {
    std::string pipe = std::string(proto::agent_pipe_name);
    ServerCheck check = check_agent_service;
    std::optional<SupervisorHandle> supervisor = std::nullopt;  // none under --no-app
    async::WatchReceiver<bool> welcomed = {};
    async::SteadyClock* clock = &async::SteadyClock::real();
    // Ends the process; the tests' seam.
    std::function<void(int)> exit = {};
};

// For a launcher started with HV_LAUNCHER_ROLE "trial" and a valid HV_LAUNCHER_VERSION: starts
// the confirmation and, when it runs the application, the watchdog. The flag reads false until
// the confirmation has an answer; for any other launcher it reads true from the start.
async::WatchReceiver<bool> start_trial_confirm(const boost::asio::any_io_executor& executor, TrialInputs inputs);

}  // namespace hv::launcher
