/*
 * Brings up the agent for a kiosk account and then keeps its settings and launcher in line, one
 * short cycle at a time. Service::start goes from folder check to config, pipe, recorded originals
 * and supervision context, and run_service then repeats cycle() with a pause between calls. A
 * cycle looks at the session and console, runs a settings pass when one is due, advances the
 * launcher supervision and lastly handles the trial confirmation. The pipe runs on its own thread
 * by default and meets the cycle through AgentShared, whose flags decide whether a trial agent may
 * be confirmed.
 */
#include "hv/agent/service.hpp"

#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "hv/agent/launcher_slots.hpp"
#include "hv/agent/legacy.hpp"
#include "hv/agent/tries.hpp"
#include "hv/decimal.hpp"
#include "hv/log.hpp"
#include "hv/overloaded.hpp"
#include "hv/platform/accounts.hpp"
#include "hv/platform/sessions.hpp"
#include "hv/proto/agent_pipe.hpp"
#include "hv/release/verify.hpp"
#include "hv/slots/files.hpp"
#include "hv/slots/folders.hpp"
#include "hv/text.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr hv::log::Target log("hv_agent::run");

constexpr auto cycle_pause = 2s;
constexpr auto config_retry = 60s;
// Compared with > on whole seconds, so a pass falls due 600 seconds after the last one: 599 > 599
// is false, 600 > 599 is true.
constexpr auto pass_interval_secs = 599;

const char* role_name(proto::AgentRole role) {
    switch (role) {
        case proto::AgentRole::Trial: return "trial";
        case proto::AgentRole::Current: return "current";
        case proto::AgentRole::Previous: return "previous";
        case proto::AgentRole::Bundled: return "bundled";
        default: return "unknown";
    }
}

std::string shown_value(const std::optional<Value>& v, const char* absent) { return v ? value_display(*v) : absent; }

// A row that already matches logs nothing, so a settled machine stays quiet. Skipped rows are told
// on the first pass alone, because the same reasons would otherwise come back with each timed
// pass.
void log_row(const SettingItem& item, bool first_pass) {
    const std::string target = target_display(item.target);
    const std::string now = shown_value(item.now, "(없음)");
    const std::string desired = shown_value(item.desired, "(지움)");
    std::visit(
        Overloaded{
            [](const action::Kept&) {},
            [&](const action::Changed& a) {
                log.info(item.why, {{"target", target}, {"now", now}, {"desired", desired}, {"reverted", a.reverted}});
            },
            [&](const action::WouldChange& a) {
                log.info(fmt::format("바꿀 것: {}", item.why),
                         {{"target", target}, {"now", now}, {"desired", desired}, {"reverted", a.reverted}});
            },
            [&](const action::Skipped& a) {
                if (first_pass)
                    log.info(fmt::format("건너뛴다: {}", item.why), {{"target", target}, {"reason", a.why}});
            },
            [&](const action::Failed& a) {
                log.warn(fmt::format("바꾸지 못했다: {}", item.why), {{"target", target}, {"error", a.error}});
            },
            [&](const action::Released&) {
                log.info(item.why, {{"target", target}, {"now", now}, {"desired", desired}});
            },
            [&](const action::WouldRelease&) {
                log.info(fmt::format("돌려놓을 것: {}", item.why),
                         {{"target", target}, {"now", now}, {"desired", desired}});
            },
        },
        item.action);
}

// Informs the log and nothing else: when the slots cannot be read, start still goes on to the
// folder check.
void warn_about_agent_slots(const fs::path& agent_dir) {
    auto slots = slots::load_agent_slots(agent_dir);
    if (!slots) {
        log.warn("어느 에이전트를 쓰는지 적힌 것을 읽지 못했다", {{"error", slots.error()}});
        return;
    }
    if (slots->last && slots->last->result == proto::TrialResult::Reverted)
        log.warn("hv-boot 가 시험한 에이전트를 되돌렸다", {{"version", slots->last->version.str()},
                                                           {"detail", slots->last->detail.value_or("")},
                                                           {"at", format_utc_ms(slots->last->at)}});
}

// The context gets the same pipe_open flag that agent_trial_confirmable loads later, which is how
// the cycle learns the state of the pipe.
AgentPipeContext pipe_context(std::string sddl, const std::shared_ptr<AgentShared>& shared, const ServiceSeams& seams) {
    AgentPipeContext c;
    c.name = std::string(proto::agent_pipe_name);
    c.sddl = std::move(sddl);
    c.pipe_open = shared->pipe_open;
    c.shared = shared;
    c.seams.clock = seams.clock;
    c.seams.sim = seams.sim;
    return c;
}

}  // namespace

// The thread is detached and outlives this call, so the context is moved into the lambda; mutable
// lets it be moved on from there.
void ServiceSeams::default_start_pipe(AgentPipeContext context) {
    std::thread([c = std::move(context)]() mutable { agent_pipe_thread(std::move(c)); }).detach();
}

std::optional<std::uint64_t> read_env_secs(const char* value) {
    if (!value) return std::nullopt;
    return unsigned_decimal(value);
}

// With neither variable set this is max(600, 300 + 180) = 600. With HV_APPLY_CHECK_SECS at 900 it
// is max(600, 1080) = 1080, so the deadline does not fall below the check time plus 180 seconds,
// except where that sum is capped at UINT64_MAX.
std::uint64_t launcher_trial_deadline() {
    const std::uint64_t a = read_env_secs(std::getenv("HV_AGENT_LAUNCHER_TRIAL_SECS")).value_or(600);
    const std::uint64_t b = read_env_secs(std::getenv("HV_APPLY_CHECK_SECS")).value_or(300);
    // A check time so large that 180 more would not fit is as good as no end.
    const std::uint64_t b_plus = b > UINT64_MAX - 180 ? UINT64_MAX : b + 180;
    return std::max(a, b_plus);
}

// Has no failing return: it blocks, sleeping through the seam between tries, until the file loads.
// Service::start therefore opens no kiosk pipe and touches no setting before there is a config.
Config read_config_with_retry(const fs::path& agent_dir, const ServiceSeams& seams) {
    const fs::path path = agent_dir / config_file_name;
    std::optional<std::string> last_logged;
    for (;;) {
        auto config = load_config(path);
        if (config) {
            log.info("설정을 읽었다", {{"config", path.string()}, {"kiosk_user", config->kiosk_user_sid}});
            return std::move(*config);
        }
        const std::string text = config.error().text();
        // An empty last_logged differs from every text, so the first failure is logged. After that
        // a lasting fault gives one line, and a new line appears when the error text changes.
        if (last_logged != text) {
            log.error("설정을 읽지 못했다. 1분마다 다시 읽는다", {{"error", config.error()}});
            last_logged = text;
        }
        seams.sleep(config_retry);
    }
}

// An open pipe is required in both modes, and in preview it is enough. Otherwise a launcher must
// have been seen, or there must be good reason why none could call.
bool agent_trial_confirmable(bool preview, const AgentShared& shared, std::string_view kiosk_sid,
                             const platform::SimRoot& sim) {
    const bool pipe_open = shared.pipe_open->load();
    if (preview) return pipe_open;
    if (!pipe_open) return false;
    if (shared.launcher_seen.load()) return true;
    // No launcher can be expected to call: none runs and the kiosk account has no session.
    return !process_running("hv-launcher.exe") && !user_has_session(sim, kiosk_sid);
}

// Does nothing unless the agent runs as a trial with a known version. cycle clears
// confirm_pending_ before calling, so this runs at most once per Service.
void confirm_agent_trial(const fs::path& agent_dir, const AgentIdentity& identity) {
    if (!identity.version || identity.role != proto::AgentRole::Trial) return;
    if (auto written = write_agent_confirm(agent_dir, *identity.version); !written) {
        log.error("hv-boot 에 확인을 보내지 못했다", {{"error", written.error()}});
        return;
    }
    log.info("첫 설정 맞추기를 마치고 런처가 다시 붙었다. hv-boot 에 확인을 보냈다",
             {{"version", identity.version->str()}});
}

// An empty state means the originals could not be read at start, and the pass then reads without
// changing. Otherwise it works on the State in the file, under the lock, and saves through the
// store.
void run_settings_pass(Machine& machine, const std::vector<DesiredSetting>& rows, std::optional<State>& state,
                       std::string_view kiosk_sid, const fs::path& agent_dir, bool preview, bool first_pass) {
    FolderStateStore store(agent_dir);
    std::vector<SettingItem> items;
    if (state) {
        // The commands save their own State too: hold the lock and start from the file's.
        auto lock = SettingsLock::acquire(agent_dir);
        if (!lock) {
            log.error("원래 값을 적은 파일을 잠그지 못했다. 이번에는 설정을 맞추지 않는다", {{"error", lock.error()}});
            return;
        }
        // If the reload fails, the State kept in memory since the last pass or start is used.
        if (auto reloaded = load_settings_state(agent_dir)) state = std::move(*reloaded);
        items = sync_settings(machine, rows, *state, kiosk_sid, !preview, store);
    } else {
        // Changing a value without a record of its original would make it impossible to put back,
        // so apply is false here. The empty State holds no originals, so there is nothing to
        // release either.
        State empty;
        items = sync_settings(machine, rows, empty, kiosk_sid, false, store);
    }
    for (const auto& item : items) log_row(item, first_pass);
}

// Can end in two ways. A refused folder gives a Service without config_, whose cycle() returns at
// once; otherwise the members cycle() relies on are filled before config_ is set. The call can
// last as long as the config stays unreadable.
Service Service::start(const fs::path& root, const AgentIdentity& identity, bool preview, ServiceSeams seams) {
    Service s;
    s.seams_ = std::move(seams);
    s.preview_ = preview;
    const fs::path agent_dir = slots::agent_folder(root);
    log.info("에이전트가 켜졌다", {{"role", identity.role ? role_name(*identity.role) : "직접 실행"},
                                   {"version", identity.version ? identity.version->str() : std::string("내장")},
                                   {"note", identity.note.value_or("")},
                                   {"dry_run", preview}});
    warn_about_agent_slots(agent_dir);

    // Comes before the config is read, so a refused folder decides nothing about accounts or
    // settings. A pipe is still started, with its own access string, and the reason goes into the
    // shared state.
    if (auto why = slots::check_folder_trust(agent_dir, root)) {
        log.error("에이전트 폴더를 믿을 수 없다. 아무것도 하지 않는다", {{"why", *why}});
        s.shared_ = new_agent_shared(agent_dir, identity, *why);
        s.seams_.start_pipe(pipe_context(std::string(untrusted_pipe_sddl), s.shared_, s.seams_));
        return s;
    }

    Config config = read_config_with_retry(agent_dir, s.seams_);
    // One seat object is shared by two users: the pipe side through shared_ and the launcher
    // supervision through seat_context_.
    auto seat = std::make_shared<SharedLauncherSeat>(
        load_launcher_slots(agent_dir, config, release::trusted_key(), identity.version, identity.role));
    s.shared_ = new_agent_shared(agent_dir, identity, std::nullopt);
    // Attached before the pipe starts, so a request cannot arrive while the seat is still missing.
    attach_launcher_seat(*s.shared_, seat);
    // Without an access string for the account the pipe stays unopened, but the settings passes
    // and the launcher supervision go on.
    if (auto sddl = agent_pipe_sddl(config.kiosk_user_sid); !sddl)
        log.error("런처의 요청을 받는 파이프를 열지 않는다", {{"error", sddl.error()}});
    else
        s.seams_.start_pipe(pipe_context(std::move(*sddl), s.shared_, s.seams_));

    // Must precede the emplace below, which builds kiosk_user_ from this machine.
    s.seams_.machine.sim = s.seams_.sim;
    s.kiosk_user_.emplace(config.kiosk_user_sid, s.seams_.machine);
    s.rows_ = desired_settings(config.block_task_manager, config.auto_logon);
    // On failure state_ stays empty, which run_settings_pass takes as the sign to read only.
    if (auto state = load_settings_state(agent_dir))
        s.state_ = std::move(*state);
    else
        log.error("원래 값을 적은 파일을 읽지 못했다. 설정은 바꾸지 않고 읽기만 한다", {{"error", state.error()}});
    // Originals an earlier lockdown left behind are taken over before the first pass changes anything.
    if (s.state_ && !preview) import_legacy_lockdown(agent_dir, *s.state_, config.kiosk_user_sid);

    s.seat_context_.trial_deadline_secs = launcher_trial_deadline();
    s.seat_context_.config = config;
    s.seat_context_.seat = seat;
    s.seat_context_.preview = preview;
    s.seat_context_.sim = s.seams_.sim;
    s.seat_context_.clock = s.seams_.clock;
    s.seat_context_.wall = s.seams_.wall;
    s.confirm_pending_ = identity.role == proto::AgentRole::Trial;
    // Moved last because the lines above still read config.
    s.config_ = std::move(config);
    return s;
}

// One step of the service, meant to be repeated. kiosk_present_before_ is updated at the very end,
// so the comparison near the top is against the previous cycle.
void Service::cycle() {
    if (!config_) return;
    const std::string& kiosk_sid = config_->kiosk_user_sid;
    const platform::SimRoot& sim = seams_.sim;

    const KioskSession session = find_kiosk_session(sim, kiosk_sid);
    if (auto event = console_return_step(sim, tracker_, session, seams_.clock->now(), preview_))
        report_console_return(*shared_, *event, preview_, seams_.wall->now_ms());

    const auto console = query_console_user(sim);
    const auto kiosk = kiosk_console_session(console, kiosk_sid);
    // Set on the change from absent to present, not while the account stays. It remains set over
    // later cycles until the account's hive can be seen, since the hive may appear after the
    // session does.
    if (kiosk && !kiosk_present_before_) logon_pending_ = true;
    if (kiosk) {
        waiting_told_ = false;
    } else if (!waiting_told_) {
        // Said once per wait: on this build the console and the accounts are the stand-in's files.
        log.info("키오스크 계정이 콘솔에 로그인하기를 기다린다. 그때 런처를 띄운다",
                 {{"kiosk_user", kiosk_sid},
                  {"console", console ? console->name : std::string("(없음)")},
                  {"sessions", (sim.root / platform::sessions_file_name).string()},
                  {"accounts", (sim.root / platform::accounts_file_name).string()}});
        waiting_told_ = true;
    }

    bool pass = false;
    // A failed look counts as no hive and leaves logon_pending_ set for the next cycle. The timed
    // branches below still apply in the meantime.
    if (logon_pending_ && kiosk_user_->user_hive_present().value_or(false)) {
        log.info("키오스크 계정이 로그인했다. 계정에 거는 설정을 맞춘다");
        logon_pending_ = false;
        pass = true;
    } else if (!last_pass_) {
        pass = true;
    } else {
        const auto since = std::chrono::duration_cast<std::chrono::seconds>(seams_.clock->now() - *last_pass_);
        pass = since.count() > pass_interval_secs;
    }
    if (pass) {
        run_settings_pass(*kiosk_user_, rows_, state_, kiosk_sid, shared_->agent_dir, preview_, first_pass_pending_);
        if (state_) publish_drift(*shared_, state_->reverts);
        // Taken after the pass, and also when the pass gave up for want of the lock, so the next
        // try waits for the interval or a logon.
        last_pass_ = seams_.clock->now();
    }

    // The phase is moved in and the next one comes back, so the supervision carries its progress
    // from cycle to cycle here.
    phase_ = supervise_launcher_seat(std::move(phase_), kiosk, seat_context_, quick_exits_);

    // While the first pass is pending the else branch runs instead, so a confirmation comes in a
    // later cycle than the first pass at the earliest.
    if (confirm_pending_ && !first_pass_pending_) {
        if (agent_trial_confirmable(preview_, *shared_, kiosk_sid, sim)) {
            confirm_pending_ = false;
            confirm_agent_trial(shared_->agent_dir, shared_->identity);
        }
    } else if (first_pass_pending_) {
        if (!preview_) {
            auto resync = seams_.resync;
            // The lambda holds its own copy of the machine, because the detached thread may still
            // run after this cycle ends.
            if (!resync) resync = [machine = seams_.machine] { resync_time(machine); };
            std::thread(std::move(resync)).detach();
        }
        first_pass_pending_ = false;
    }
    kiosk_present_before_ = kiosk.has_value();
}

void run_service(const fs::path& root, const AgentIdentity& identity, bool preview, ServiceSeams seams) {
    // Copied before seams is moved into start, since both loops below need it.
    const auto sleep = seams.sleep;
    Service service = Service::start(root, identity, preview, std::move(seams));
    if (service.untrusted()) {
        // The process is kept alive because a detached pipe thread would end with it.
        for (;;) sleep(std::chrono::hours(1));
    }
    for (;;) {
        service.cycle();
        sleep(cycle_pause);
    }
}

}  // namespace hv::agent
