#pragma once
// The release stager: keeps a verified copy of the application release the kiosk's channel
// targets ready under <data>/releases/app/<version>, before any operator orders the switch.
// It follows the targets the device link hands it, fetches from the release store in force,
// retries failures from 60 s doubling up to 6 h, and publishes what it is doing for the report.
// It never switches the application; the applier does, from the folder prepared here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/watch.hpp"
#include "hv/error.hpp"
#include "hv/launcher/store.hpp"
#include "hv/proto/channel.hpp"
#include "hv/proto/report.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/verify.hpp"

namespace hv::launcher {

// What the stager asks of the applier, when there is one. Both are called from the stager's
// task: `prune` on a blocking thread, `changed` on the run time.
struct StagerApplier {
    // Removes the release folders that are neither kept nor in use; true when nothing is left
    // to retry.
    std::function<bool(const std::vector<proto::ReleaseVersion>& keep)> prune;
    // Completes when the applier's published state changes next.
    std::function<boost::asio::awaitable<void>()> changed;
    // The release in force, when it is one: its files need not be fetched again.
    std::function<std::optional<proto::ReleaseVersion>()> current;
};

// The tests' seams; the defaults are the launcher's.
struct StagerSettings {
    std::chrono::seconds retry_base{60};
    std::chrono::seconds retry_max{21600};
    std::chrono::seconds prune_retry{60};
    async::SteadyClock* clock = &async::SteadyClock::real();
    FetchSettings fetch;
};

// The device link's and the report's hold on the stager. Dropping `targets` ends it.
struct StagerHandle {
    async::WatchSender<std::optional<proto::ChannelTarget>> targets;
    async::WatchReceiver<proto::PatchReport> status;
};

StagerHandle spawn_stager(boost::asio::any_io_executor executor, std::shared_ptr<ReleaseStoreSetting> store,
                          std::filesystem::path releases, std::optional<release::ReleaseKey> key,
                          std::optional<StagerApplier> applier, StagerSettings settings = {});

// Replaces the target the stager follows, waking it.
void set_channel_target(StagerHandle& stager, proto::ChannelTarget target);
// The stager's published status, every field copied.
proto::PatchReport patch_report(const StagerHandle& stager);

// Replaces the published status, waking its readers, only when a field differs.
void publish_patch_status(async::WatchSender<proto::PatchReport>& status, proto::PatchReport& published,
                          std::optional<proto::ReleaseVersion> target, std::optional<proto::ReleaseVersion> staged,
                          std::optional<std::string> problem);

// install_release for component `app`: blocking. Files that `reuse` (releases verified here
// before, the staged and the current one) already hold are taken from them, not fetched.
Result<release::Installed> stage_release_blocking(const std::shared_ptr<const release::ReleaseSource>& source,
                                                  const std::filesystem::path& releases,
                                                  const proto::ReleaseVersion& version, const release::ReleaseKey& key,
                                                  std::span<const proto::ReleaseVersion> reuse = {});

// The wait after the `times`-th failure in a row: base × 2^(times−1), the multiplier capped
// at 2^32−1 and the product saturating, then at most `max`.
std::chrono::seconds retry_delay(std::uint32_t times, std::chrono::seconds base, std::chrono::seconds max);

}  // namespace hv::launcher
