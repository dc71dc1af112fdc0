#include "hv/launcher/startup.hpp"

#include <malloc.h>

#include <csignal>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "hv/async/use_tuple.hpp"
#include "hv/launcher/agent.hpp"
#include "hv/launcher/applier.hpp"
#include "hv/launcher/commands.hpp"
#include "hv/launcher/iot_api.hpp"
#include "hv/launcher/link.hpp"
#include "hv/launcher/logfile.hpp"
#include "hv/launcher/media_sync.hpp"
#include "hv/launcher/self_update.hpp"
#include "hv/launcher/server_move.hpp"
#include "hv/launcher/stager.hpp"
#include "hv/launcher/store.hpp"
#include "hv/launcher/supervisor.hpp"
#include "hv/launcher/version.hpp"
#include "hv/log.hpp"
#include "hv/proto/identity.hpp"
#include "hv/text.hpp"
#include "hv/time.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr hv::log::Target log("hv_launcher");

// Steps that settle what the duties are handed; an error here ends start-up.
Result<Settled> settle(const Args& args) {
    const LogSources sources = log_sources(args.data_dir);
    auto logging = init_logging(sources.launcher);
    log.info(proto::version_text(program_name, program_version));
    if (!logging) log.warn("로그 파일을 쓸 수 없다. 화면에만 남긴다", {{"error", logging.error()}});

    auto identity = HV_TRY(load_or_create(args.data_dir));
    log.info("이 기기의 신원",
             {{"kiosk", identity.kiosk_id()}, {"code", identity.code()}, {"data_dir", args.data_dir.string()}});
    if (args.dry_run_power) log.warn("재시작 명령을 받아도 실제로는 재시작하지 않는다(--dry-run-power)");
    auto trusted_key = release::trusted_key();
    if (!trusted_key) log.warn("이 런처에는 믿는 서명 열쇠가 없다. 어떤 릴리스도 받아들이지 않는다");
    // Anyone with the sources can sign for the development key: fine for trying releases, never in use.
    if (release::trusts_development_key())
        log.warn("이 런처는 개발용 릴리스 열쇠를 믿는다. 실제 기기에는 -DHV_RELEASE_PUBLIC_KEY 로 만든 런처를 쓴다");

    return Settled{std::move(identity), trusted_key, args.data_dir / "releases", sources};
}

// The bundled application: --app, else hv-kiosk.exe in the install folder, else beside the
// launcher's own program.
fs::path app_program(const Args& args) {
    if (args.app) return *args.app;
    if (args.install_dir) return *args.install_dir / "hv-kiosk.exe";
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path(".") : self.parent_path()) / "hv-kiosk.exe";
}

// The release store in force; none only stops staging, never start-up.
std::shared_ptr<ReleaseStoreSetting> open_store_setting(const std::optional<std::string>& releases) {
    StoreChoice store = open_release_store(releases);
    if (store)
        log.info("새 버전은 이 보관소에서 받는다", {{"releases", store_text(*store)}});
    else
        log.warn("새 버전을 받아 두지 못한다", {{"reason", store.error()}});
    return make_store_setting(std::move(store));
}

// The store in force as the layer updaters reach it; each job opens its own source.
StoreAccess layer_store_access(std::shared_ptr<ReleaseStoreSetting> setting, asio::any_io_executor executor) {
    StoreAccess access;
    access.current = [setting]() -> Result<std::string> {
        StoreChoice store = read_current_store(*setting);
        if (!store) return fail(std::move(store.error()));
        return store_text(*store);
    };
    access.open = [executor](const std::string& text) -> Result<SourcePtr> {
        auto store = parse_store(text);
        if (!store) return fail(std::move(store.error()));
        return open_fetcher(*store, StopFlag{}, executor);
    };
    return access;
}

asio::awaitable<void> next_apply_change(std::shared_ptr<ApplierWatch> watch) {
    co_await wait_apply_verdict(watch.get());
}

// The applier as the stager asks of it: the clean-up with its keep list, its next change and
// the release in force.
std::optional<StagerApplier> stager_applier(const std::shared_ptr<Applier>& applier) {
    if (!applier) return std::nullopt;
    auto watch = std::make_shared<ApplierWatch>(applier->watch());
    // A reader of its own, so reading it never takes a change from the wait above.
    auto view = std::make_shared<ApplierWatch>(applier->watch());
    return StagerApplier{[applier](const std::vector<proto::ReleaseVersion>& keep) {
                             std::set<std::string> kept;
                             for (const auto& v : keep) kept.insert(v.str());
                             return applier->prune_releases(kept);
                         },
                         [watch] { return next_apply_change(watch); },
                         [view]() -> std::optional<proto::ReleaseVersion> {
                             const auto snapshot = read_apply_report(*view);
                             if (const auto* release = std::get_if<proto::AppSlotRelease>(&snapshot.current))
                                 return release->version;
                             return std::nullopt;
                         }};
}

asio::awaitable<void> stop_signal(asio::signal_set& signals) { co_await signals.async_wait(async::use_tuple); }

// Start-up's passing allocations (the settled state, the first handshake and its signature)
// leave free pages in the heap that an idle launcher would hold for months: once a session is
// first welcomed they go back to the system.
asio::awaitable<void> trim_heap_once_welcomed(async::WatchReceiver<bool> welcomed) {
    for (;;) {
        auto [ec, now] = co_await welcomed.async_changed();
        if (ec || !now) co_return;
        if (*now) break;
    }
    ::malloc_trim(0);
}

}  // namespace

Status launcher_main(Runtime& runtime, const Args& args) {
    // Watched before anything else, so a stop asked for during start-up ends the run at once.
    // Signals that cannot be listened for end the run as the signal would.
    std::optional<asio::signal_set> signals(std::in_place, runtime.main_loop());
    boost::system::error_code unheard;
    signals->add(SIGINT, unheard);
    if (!unheard) signals->add(SIGTERM, unheard);

    // The duties started from here on are handed their shares of it.
    const Settled settled = HV_TRY(settle(args));
    auto shared = open_link_shared(args.data_dir, settled.identity.kiosk_id().str());
    HostProbe probe = open_host_probe(platform::system_source(), args.data_dir);
    // On the link's loop, which measures the host for the reports.
    probe.mounts_watch = platform::watch_mount_table(runtime.main_loop().get_executor());
    IotApiState iot = load_iot_api(args.data_dir);
    std::optional<SupervisorHandle> supervisor;
    std::shared_ptr<Applier> applier;
    if (!args.no_app) {
        applier = Applier::load_app_slot(ApplierSettings{args.data_dir, settled.releases, app_program(args),
                                                         settled.trusted_key, runtime.io().get_executor()});
        const fs::path exe = applier->current_app_exe();
        log.info("이 앱을 띄우고 지켜본다", {{"app", exe.string()}});
        supervisor = spawn_supervisor(
            runtime.io().get_executor(),
            SupervisorSettings{exe, args.data_dir / "app", settled.log_sources.app,
                               proto::app_pipe_name(settled.identity.kiosk_id()), shared->screen_view,
                               iot.chosen ? std::optional<std::string>(iot.chosen->url.str()) : std::nullopt});
        // An apply watch cut short by the last stop starts again.
        applier->resume_apply_watch(supervisor->app_switch());
    } else {
        log.warn("키오스크 앱을 띄우지 않는다(--no-app)");
    }
    const std::optional<std::string> installed_releases =
        args.releases ? std::optional<std::string>(utf8_lossy(*args.releases)) : std::nullopt;
    ServerMoveState move =
        load_server_move(MoveStart{args.data_dir, settled.identity.kiosk_id(), settled.identity.public_key(),
                                   settled.trusted_key, args.server, installed_releases, trial_window(), now_ms()});
    // The store in force: a committed move's, else --releases as given (its bytes need not be
    // UTF-8); a later move replaces it.
    const auto chosen_releases = current_choice(move).releases;
    const auto store_setting =
        open_store_setting(chosen_releases == installed_releases ? args.releases : chosen_releases);
    move.check_store = [](std::string_view text) -> std::optional<std::string> {
        if (auto store = parse_store(text); !store) return std::move(store.error());
        return std::nullopt;
    };
    move.replace_store = [store_setting](const std::optional<std::string>& text) {
        store_setting->sender.set(open_release_store(text));
    };
    // Under --no-app there is no applier and the stager prunes nothing.
    StagerHandle stager = spawn_stager(runtime.io().get_executor(), store_setting, settled.releases,
                                       settled.trusted_key, stager_applier(applier));
    // Launcher and agent builds go to the agent; a launcher on trial confirms itself to it.
    auto layer_updater = [&](Layer layer) {
        return std::make_shared<LayerUpdater>(
            runtime.io().get_executor(), LayerSettings{layer, settled.releases, settled.trusted_key,
                                                       layer_store_access(store_setting, runtime.io().get_executor())});
    };
    auto launcher_updater = layer_updater(Layer::Launcher);
    auto agent_updater = layer_updater(Layer::Agent);
    // The media sync holds its placements while this reads false.
    auto confirmed_trial = start_trial_confirm(
        runtime.io().get_executor(), TrialInputs{.supervisor = supervisor, .welcomed = shared->welcomed_view});

    CommandInputs commands{settled.log_sources, args.dry_run_power, supervisor, applier};
    commands.launcher_updater = launcher_updater;
    commands.agent_updater = agent_updater;

    MediaRunContext media_context;
    media_context.media_folder = media_dir(args.data_dir);
    log.info("음악과 영상은 이 폴더에 맞춘다", {{"media", media_context.media_folder.string()}});
    media_context.trusted_key = settled.trusted_key;
    media_context.open_source = [store_setting, executor = runtime.io().get_executor()] {
        return open_media_source(*store_setting, executor);
    };
    media_context.trial_confirmed = [confirmed_trial]() mutable { return confirmed_trial.latest(); };
    if (applier) media_context.apply_report = [applier] { return applier->read_apply_report().apply; };
    media_context.supervisor = std::move(supervisor);
    // A source of its own: the link's one is read on the link's thread.
    media_context.system = platform::system_source();
    commands.media = start_media_sync(runtime.io().get_executor(), args.data_dir, std::move(media_context));

    LinkInputs link_inputs{&settled.identity, shared.get(), probe.host, args.server, &commands};
    link_inputs.stager = &stager;
    link_inputs.agent = spawn_agent_poll(runtime.io().get_executor(), AgentPollSettings{});
    link_inputs.move = &move;
    link_inputs.iot = &iot;
    LinkSettings link_settings;
    link_settings.metrics = [&probe] { return measure_host(probe); };
    if (auto period = report_period_override()) link_settings.report_period = *period;
    // The link runs on the main thread, beside the wait for the stop.
    asio::co_spawn(runtime.main_loop(), run_link(link_inputs, link_settings), asio::detached);
    asio::co_spawn(runtime.main_loop(), trim_heap_once_welcomed(shared->welcomed_view), asio::detached);

    if (!unheard) runtime.block_on(stop_signal(*signals));
    signals.reset();
    // The link is dropped before what it was handed goes away, and before the stop line, so
    // that line is the run's last.
    runtime.shutdown();
    log.info("종료 신호를 받았다");
    return {};
}

std::string startup_failure_text(const Error& error) {
    const auto& chain = error.chain();
    std::string out = "Error: " + (chain.empty() ? std::string{} : chain.front());
    if (chain.size() <= 1) return out;
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (chain.size() == 2)
            out += "\n    " + chain[i];
        else
            out += fmt::format("\n    {}: {}", i - 1, chain[i]);
    }
    return out;
}

}  // namespace hv::launcher
