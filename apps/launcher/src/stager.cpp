/*
 * Fetches the app version named by the channel target into the releases folder ahead of time;
 * applying it is left to others. spawn_stager starts one detached coroutine and returns a handle:
 * targets go in through set_channel_target, and patch_report reads the state back. run_stager goes
 * round and round: read the target, try to stage it, publish a report, prune old folders, then
 * sleep until something changes. Blocking work goes to a pool, while the coroutine and its race
 * branches share a strand, so their common variables need no lock.
 */
#include "hv/launcher/stager.hpp"

#include <exception>
#include <limits>
#include <numeric>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hv/async/channel.hpp"
#include "hv/launcher/blocking.hpp"
#include "hv/log.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::ReleaseVersion;

constexpr hv::log::Target log("hv_launcher::stager");

// Runs `job` on the blocking pool; a job that throws gives the crash text.
template <class T>
asio::awaitable<Result<T>> stage_blocking(std::function<Result<T>()> job) {
    // Named first (g++ 12 rule: hv/async/named_arguments.hpp).
    std::function<Result<T>()> guarded = [job = std::move(job)]() -> Result<T> {
        // Caught on the pool thread, so an exception comes back as an ordinary error and is
        // retried like a failed download instead of ending the stager.
        try {
            return job();
        } catch (const std::exception& e) {
            return fail(fmt::format("받아 두는 작업이 중간에 죽었다: {}", e.what()));
        }
    };
    auto got = co_await run_blocking<Result<T>>(std::move(guarded));
    if (!got) co_return fail(std::string("받아 두는 작업이 중간에 죽었다: 결과 없이 끝났다"));
    co_return std::move(*got);
}

// An absent branch of a race: it never wins, and ends when the race is over.
asio::awaitable<void> sleep_forever(async::SteadyClock& clock) {
    co_await clock.sleep_until(async::SteadyClock::time_point::max());
}

// The last failure, valid for one version only. `times` counts failures in a row and sets the next
// delay, `reason` goes into the report, and no new attempt starts before `deadline`.
struct RetryState {
    ReleaseVersion version;
    std::string reason;
    async::SteadyClock::time_point deadline;
    std::uint32_t times = 0;
};

struct Stager {
    asio::any_io_executor executor;  // for the fetch
    asio::any_io_executor strand;    // the task and the branches of its races
    std::shared_ptr<ReleaseStoreSetting> store;
    fs::path releases;
    // Without a key each attempt fails before it opens a fetcher.
    std::optional<release::ReleaseKey> key;
    // May be absent, and each of its callbacks may be empty too; they are tested before every use.
    std::optional<StagerApplier> applier;
    StagerSettings settings;
    // Read by attempt() while a download runs and by run_stager between downloads. The two never
    // wait on it together, since run_stager is suspended for the whole of an attempt.
    async::WatchReceiver<std::optional<proto::ChannelTarget>> targets;
    async::WatchSender<proto::PatchReport> status;
    // The last report sent, which publish_patch_status compares with to leave out repeats.
    proto::PatchReport published;
    std::string from;  // the store of the last attempt, as logs show it
};

// Given up because the target moved. It is kept apart from Error so that it does not count as a
// failure or cause a delay.
struct Cancelled {};
using Attempt = std::variant<Cancelled, Error, release::Installed>;

// No target yet and a target without an app version come out the same: nothing to stage.
std::optional<ReleaseVersion> wanted_of(const std::optional<proto::ChannelTarget>& target) {
    return target ? target->app : std::nullopt;
}

// One staging attempt, stopped when the target moves to another version. `reuse`: the releases
// already verified here whose files the new one may share.
asio::awaitable<Attempt> attempt(Stager& s, const ReleaseVersion& version, std::vector<ReleaseVersion> reuse) {
    // Read anew for each attempt, so a retry after a store change goes to the new store.
    auto store = read_current_store(*s.store);
    if (!store) co_return Error(store.error());
    s.from = store_text(*store);
    if (!s.key) co_return Error("이 런처에는 믿는 서명 열쇠가 없다. 어떤 릴리스도 받아들이지 않는다");
    StopFlag stop;
    auto source = open_fetcher(*store, stop, s.executor, s.settings.fetch);
    if (!source) co_return Error(source.error().text());

    auto [tx, rx] = async::one_shot<Result<release::Installed>>();
    // Captures nothing and takes all it needs as parameters. Those are kept in the coroutine
    // frame, whereas captures would live in this local lambda object, which a detached coroutine
    // may outlast.
    auto job = [](std::shared_ptr<const release::ReleaseSource> src, fs::path releases, ReleaseVersion v,
                  release::ReleaseKey key, std::vector<ReleaseVersion> from,
                  async::OneShotSender<Result<release::Installed>> out) -> asio::awaitable<void> {
        // Capturing the parameters by reference holds because the frame stays suspended at the
        // co_await below until the blocking job has finished.
        std::function<Result<release::Installed>()> stage = [&] {
            return stage_release_blocking(src, releases, v, key, from);
        };
        auto r = co_await stage_blocking(std::move(stage));
        std::move(out).send(std::move(r));
    };
    asio::co_spawn(s.strand, job(*source, s.releases, version, *s.key, std::move(reuse), std::move(tx)),
                   asio::detached);

    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    // Each round races the end of the job against a change of target. The job is spawned outside
    // the loop, so a lost round does not interrupt the download; only the stop flag does.
    for (;;) {
        std::optional<Result<release::Installed>> done;
        bool closed = false;
        auto take = [&]() -> asio::awaitable<void> {
            auto got = co_await rx.receive();
            done = got ? std::move(*got)
                       : Result<release::Installed>(fail("받아 두는 작업이 중간에 죽었다: 결과 없이 끝났다"));
        };
        std::optional<std::optional<proto::ChannelTarget>> moved;
        auto watch = [&]() -> asio::awaitable<void> {
            auto [ec, value] = co_await s.targets.async_changed();
            if (ec) co_return;
            if (!value) closed = true;
            moved = std::move(value);
        };
        auto [order, e1, e2] = co_await make_parallel_group(asio::co_spawn(s.strand, take(), asio::deferred),
                                                            asio::co_spawn(s.strand, watch(), asio::deferred))
                                   .async_wait(wait_for_one(), asio::use_awaitable);
        // Looked at first: if the job ended and the target changed in the same round, the finished
        // result still counts, and run_stager reads the newer target on its next round.
        if (done) {
            if (!*done) co_return std::move(done->error());
            co_return std::move(**done);
        }
        if (!moved) continue;
        // A new target that names the same version lets the download go on.
        if (!closed && wanted_of(**moved) == version) continue;
        // The flag only asks the job to stop. Waiting for its result afterwards makes sure it no
        // longer works in the releases folder when the next attempt or a prune begins.
        set_stop_flag(stop, true);
        auto ended = co_await rx.receive();  // discarded: the attempt is given up
        (void)ended;
        log.info("목표가 바뀌어 받던 것을 그만두었다", {{"version", version.str()}});
        co_return Cancelled{};
    }
}

// Adds the sizes listed in the manifest, not the bytes transferred, which can be fewer when files
// are reused. The 64-bit start value matters: with a plain 0 the sum would be kept in an int.
std::uint64_t listed_bytes(const release::Manifest& m) {
    return std::accumulate(m.files.begin(), m.files.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const release::FileEntry& e) { return sum + e.size; });
}

// Takes the shared pointer by value, so the coroutine frame keeps the Stager alive although nobody
// else holds it.
asio::awaitable<void> run_stager(std::shared_ptr<Stager> self) {
    Stager& s = *self;
    auto& clock = *s.settings.clock;
    auto store_view = s.store->view;
    store_view.latest();
    std::optional<ReleaseVersion> wanted;
    // Known only in memory. After a restart it is empty, so the wanted version goes through an
    // attempt again, which may find the folder already whole.
    std::optional<ReleaseVersion> staged;
    std::optional<RetryState> retry;
    bool prune_retry = false;
    // Until the first target arrives the keep list would be empty, and pruning with it could
    // remove folders that are still wanted.
    bool target_seen = false;

    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    for (;;) {
        // 1. The target as it stands.
        const auto target = s.targets.latest();
        if (target) target_seen = true;
        wanted = wanted_of(target);

        // 2-4. An attempt, unless one for this version waits for its time.
        if (retry && (!wanted || *wanted != retry->version)) retry.reset();
        const bool waiting = retry && clock.now() < retry->deadline;
        if (!waiting && wanted && wanted != staged) {
            std::optional<std::string> problem;
            if (retry)
                problem = fmt::format("다시 받는 중이다. 앞서 {}번 받지 못했다: {}", retry->times, retry->reason);
            // Published before the long wait as well, so the report names the new target while it
            // is still downloading.
            publish_patch_status(s.status, s.published, wanted, staged, problem);
            const ReleaseVersion version = *wanted;
            std::vector<ReleaseVersion> reuse;
            if (staged) reuse.push_back(*staged);
            // The release in use can share files even when it was not staged in this run. It is
            // skipped when it equals the staged one, which is already in the list.
            if (s.applier && s.applier->current)
                if (auto current = s.applier->current(); current && current != staged) reuse.push_back(*current);
            Attempt outcome = co_await attempt(s, version, std::move(reuse));
            if (std::holds_alternative<Cancelled>(outcome)) {
                // Otherwise the next round reads the new target at once, with no delay.
                if (s.targets.is_closed()) co_return;
                continue;
            }
            if (auto* error = std::get_if<Error>(&outcome)) {
                const std::string reason = error->text();
                // A retry still present here belongs to this same version, since any other was
                // cleared at the top of the round.
                const std::uint32_t times = retry ? retry->times + 1 : 1;
                const auto delay = retry_delay(times, s.settings.retry_base, s.settings.retry_max);
                log.warn("새 버전을 받아 두지 못했다", {{"version", version.str()},
                                                        {"reason", reason},
                                                        {"times", times},
                                                        {"retry_in_secs", delay.count()}});
                retry = RetryState{version, reason, clock.now() + delay, times};
            } else {
                const auto& installed = std::get<release::Installed>(outcome);
                if (installed.installed)
                    log.info("새 버전을 받아 두었다. 운영자가 적용을 시키면 바뀐다",
                             {{"version", version.str()},
                              {"from", s.from},
                              {"files", installed.manifest.files.size()},
                              {"bytes", listed_bytes(installed.manifest)}});
                else
                    log.info("새 버전은 전에 받아 둔 것이 온전하다. 다시 받지 않는다. 운영자가 적용을 시키면 바뀐다",
                             {{"version", version.str()}});
                staged = version;
                retry.reset();
            }
        }

        // 6. What the report shows.
        publish_patch_status(s.status, s.published, wanted, staged,
                             retry ? std::optional<std::string>(retry->reason) : std::nullopt);

        // 7. Folders nobody needs any more.
        if (target_seen && s.applier && s.applier->prune) {
            std::vector<ReleaseVersion> keep;
            if (wanted) keep.push_back(*wanted);
            if (staged && staged != wanted) keep.push_back(*staged);
            // s is captured by reference but the list by value; the coroutine waits for the job to
            // end, so both last long enough.
            std::function<Result<bool>()> prune = [&, keep] { return Result<bool>(s.applier->prune(keep)); };
            auto pruned = co_await stage_blocking(std::move(prune));
            // A prune that crashed and one that answered false are treated alike: on_time wakes
            // the loop to try again after settings.prune_retry.
            prune_retry = !pruned || !*pruned;
        } else {
            prune_retry = false;
        }

        // 8. Until something changes.
        enum class Woke { None, Target, TargetClosed, Applier, Store, StoreClosed, Retry, Prune };
        Woke woke = Woke::None;
        auto on_target = [&]() -> asio::awaitable<void> {
            auto [ec, value] = co_await s.targets.async_changed();
            // An error code means the wait itself was broken off, for instance because another
            // branch won; woke is then left alone.
            if (!ec) woke = value ? Woke::Target : Woke::TargetClosed;
        };
        auto on_applier = [&]() -> asio::awaitable<void> {
            // A branch that returned at once would win each race and make the loop spin, so a
            // missing callback sleeps instead.
            if (!s.applier || !s.applier->changed) co_return co_await sleep_forever(clock);
            co_await s.applier->changed();
            // Must not overwrite a reason set by another branch in the same race: TargetClosed and
            // Store are acted on below, while Applier only means another round.
            if (woke == Woke::None) woke = Woke::Applier;
        };
        auto on_store = [&]() -> asio::awaitable<void> {
            // Waiting on a closed channel would also return at once, round after round.
            if (store_view.is_closed()) co_return co_await sleep_forever(clock);
            auto [ec, value] = co_await store_view.async_changed();
            if (!ec) woke = value ? Woke::Store : Woke::StoreClosed;
        };
        auto on_time = [&]() -> asio::awaitable<void> {
            auto at = async::SteadyClock::time_point::max();
            if (retry) at = retry->deadline;
            // The earlier time wins. With a retry due in 60 s and a prune due in 10 s, it wakes
            // after 10 s, and the retry keeps its own deadline.
            if (prune_retry) at = std::min(at, clock.now() + s.settings.prune_retry);
            if (at == async::SteadyClock::time_point::max()) co_return co_await sleep_forever(clock);
            co_await clock.sleep_until(at);
            // A sleep cut short by another branch can get here too; only one that ran its full
            // time may name the reason.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() == asio::cancellation_type::none) woke = retry ? Woke::Retry : Woke::Prune;
        };
        // The group cancels the losers and completes only after all four have ended, so the
        // lambdas' references to this round's variables stay valid.
        co_await make_parallel_group(asio::co_spawn(s.strand, on_target(), asio::deferred),
                                     asio::co_spawn(s.strand, on_applier(), asio::deferred),
                                     asio::co_spawn(s.strand, on_store(), asio::deferred),
                                     asio::co_spawn(s.strand, on_time(), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
        if (woke == Woke::TargetClosed) co_return;
        // The failures were those of the old store, so the new one is tried at once and the count
        // starts again.
        if (woke == Woke::Store) retry.reset();
    }
}

}  // namespace

// Doubles the base with each failure and stops at max: with base 30 s and max 600 s the delays are
// 30, 60, 120, 240, 480, then 600. A count of 0 is treated like 1.
std::chrono::seconds retry_delay(std::uint32_t times, std::chrono::seconds base, std::chrono::seconds max) {
    const std::uint32_t exponent = times == 0 ? 0 : times - 1;
    // The exponent is bounded because shifting a 64-bit value by 64 or more is undefined; from 32
    // on a fixed large factor is used.
    const std::uint64_t multiplier =
        exponent >= 32 ? std::numeric_limits<std::uint32_t>::max() : (std::uint64_t{1} << exponent);
    const auto b = static_cast<std::uint64_t>(base.count());
    // Checked by division before multiplying. A product that wrapped round could come out small
    // and slip under max as a short delay.
    const std::uint64_t product = (b != 0 && multiplier > std::numeric_limits<std::uint64_t>::max() / b)
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : b * multiplier;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(product, static_cast<std::uint64_t>(max.count()))));
}

void publish_patch_status(async::WatchSender<proto::PatchReport>& status, proto::PatchReport& published,
                          std::optional<ReleaseVersion> target, std::optional<ReleaseVersion> staged,
                          std::optional<std::string> problem) {
    proto::PatchReport next;
    next.target = std::move(target);
    next.staged = std::move(staged);
    next.problem = std::move(problem);
    // An equal report is not sent, so those watching the status are not woken for nothing.
    // run_stager relies on this, as it publishes in each round.
    if (next == published) return;
    published = next;
    status.set(std::move(next));
}

Result<release::Installed> stage_release_blocking(const std::shared_ptr<const release::ReleaseSource>& source,
                                                  const fs::path& releases, const ReleaseVersion& version,
                                                  const release::ReleaseKey& key,
                                                  std::span<const ReleaseVersion> reuse) {
    // Runs on the calling thread until the release is in place or has failed, which is why
    // attempt() passes it through stage_blocking.
    return release::install_release(source, key, "app", version, releases, reuse);
}

StagerHandle spawn_stager(asio::any_io_executor executor, std::shared_ptr<ReleaseStoreSetting> store, fs::path releases,
                          std::optional<release::ReleaseKey> key, std::optional<StagerApplier> applier,
                          StagerSettings settings) {
    // Starts without a target, so the stager idles until set_channel_target is called.
    auto [targets_tx, targets_rx] = async::watch<std::optional<proto::ChannelTarget>>(std::nullopt);
    auto [status_tx, status_rx] = async::watch<proto::PatchReport>(proto::PatchReport{});
    asio::any_io_executor strand = asio::make_strand(executor);
    auto stager = std::make_shared<Stager>(Stager{executor,
                                                  strand,
                                                  std::move(store),
                                                  std::move(releases),
                                                  key,
                                                  std::move(applier),
                                                  std::move(settings),
                                                  std::move(targets_rx),
                                                  std::move(status_tx),
                                                  proto::PatchReport{},
                                                  {}});
    // Nobody waits for the detached task; it ends by itself once run_stager sees that the targets
    // channel in the handle has been closed.
    asio::co_spawn(strand, run_stager(std::move(stager)), asio::detached);
    return StagerHandle{std::move(targets_tx), std::move(status_rx)};
}

void set_channel_target(StagerHandle& stager, proto::ChannelTarget target) { stager.targets.set(std::move(target)); }

proto::PatchReport patch_report(const StagerHandle& stager) {
    // Works on a copy of the receiver, since the handle is const and stays unchanged by the
    // reading.
    auto view = stager.status;
    return view.latest();
}

}  // namespace hv::launcher
