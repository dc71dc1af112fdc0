/*
 * Turns the command line into one of three runs: printing the recorded slots, supervising in this
 * window, or supervising as a service. Both supervising runs end in boot_run, which settles the
 * folder's trust, opens the log, fills a BootContext and stays in supervise until the stop channel
 * says stop. As a service, service_main makes that channel and parks its sender in the shared
 * shell, where service_control picks it up on a stop or shutdown. The status run goes through
 * show_status alone and needs no channel.
 */
#include "hv/boot/boot.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "hv/atomic_file.hpp"
#include "hv/boot/supervise.hpp"
#include "hv/cli.hpp"
#include "hv/decimal.hpp"
#include "hv/json/codec.hpp"
#include "hv/log.hpp"
#include "hv/platform/eventlog.hpp"
#include "hv/platform/process.hpp"
#include "hv/platform/service.hpp"
#include "hv/proto/identity.hpp"
#include "hv/slots/files.hpp"
#include "hv/slots/folders.hpp"
#include "hv/time.hpp"

namespace hv::boot {
namespace {

constexpr hv::log::Target log("hv_boot");
constexpr std::uint64_t boot_log_limit = 2 * 1024 * 1024;
constexpr const char* about = "Halvora 키오스크 부트. 에이전트를 골라 띄우고 지켜본다";
constexpr const char* console_help =
    "서비스 관리자 없이 이 창에서 돈다. 시험할 때 쓴다. 에이전트의 출력도 이 창에 나온다";
constexpr const char* root_help = "데이터 뿌리. 에이전트 폴더(`agent`)가 이 아래에 있다";
constexpr const char* status_help = "어느 에이전트를 쓰는지, 시험 중인 것과 마지막 시험의 결과를 보여 준다";
constexpr const char* json_help = "JSON 으로 낸다";
// For status and console runs that get no root from --root or HV_KIOSK_ROOT. The service run takes
// its root from slots::kiosk_root() instead.
constexpr const char* default_root = "/var/lib/halvora/kiosk";

// The slot record as agent-slot.json has it, and whether the folder is trusted.
struct StatusView {
    // show_status fills this by position, so a field added or moved here must be added or moved
    // there and in the HV_RECORD list. `untrusted` holds the reason and is empty for a trusted
    // folder.
    slots::AppSlot current;
    std::optional<slots::AppSlot> previous;
    std::optional<slots::Trial> trial;
    std::optional<slots::Outcome> last;
    std::optional<slots::Refusal> refused;
    std::optional<std::string> untrusted;
};
HV_RECORD(StatusView, "StatusView", HV_FIELD(current), HV_FIELD(previous), HV_FIELD(trial), HV_FIELD(last),
          HV_FIELD(refused), HV_FIELD(untrusted));

// Without a default label a compiler can point out a result added later; values outside the
// enumerators still end as "Unknown".
std::string result_text(slots::TrialResult r) {
    switch (r) {
        case slots::TrialResult::Confirmed: return "Confirmed";
        case slots::TrialResult::Reverted: return "Reverted";
        case slots::TrialResult::Unknown: break;
    }
    return "Unknown";
}

// An empty NO_COLOR counts as unset. Output sent to a file or pipe stays plain whatever the
// variable says.
bool colour_wanted() {
    const char* no_colour = std::getenv("NO_COLOR");
    return ::isatty(STDOUT_FILENO) == 1 && !(no_colour && *no_colour);
}

// The boot log, never coloured; rotated at start past 2 MiB and, as the run lasts months, again
// whenever it passes 2 MiB. In a console run the lines are also shown beside the agent's.
Status open_boot_log(const fs::path& agent_dir, bool console) {
    const fs::path logs = agent_dir / "logs";
    std::error_code ec;
    ec = create_folders(logs, log_folder_mode);
    if (ec) return fail(os_error(ec).context(fmt::format("{} 폴더를 만들지 못했다", logs.string())));
    const fs::path path = logs / "boot.log";
    // On an error file_size gives the largest value, which is over the limit, so `!ec` is what
    // keeps a missing boot.log from being moved. A failed move is ignored, and the log is then
    // opened where it is.
    if (fs::file_size(path, ec) > boot_log_limit && !ec) fs::rename(path, log::rotated_path(path), ec);
    auto file = log::LogFile::open(path, boot_log_limit);
    if (!file) return fail(std::move(file.error()).context(fmt::format("{} 를 열지 못했다", path.string())));
    if (console)
        log::to_console_and_file({.colour = colour_wanted(), .file = std::move(*file)});
    else
        log::to_file(std::move(*file));
    return {};
}

// Shared by service_main, which puts the sender in, and service_control, which takes it out. The
// lock is needed because the two may run on different threads.
struct ServiceShell {
    std::mutex mu;
    std::optional<StopSender> stop_sender;
};
ServiceShell& shell() {
    static ServiceShell s;
    return s;
}

}  // namespace

std::uint64_t trial_time_from(const char* text) {
    constexpr std::uint64_t fallback = 420;
    // Null is what getenv gives for an unset variable. "90" gives 90, while "abc" falls back to
    // 420, seven minutes.
    if (!text) return fallback;
    return unsigned_decimal(text).value_or(fallback);
}

void report_event(const std::string& text) { platform::report_event("hv-boot", text); }

// The steps build on each other: trust decides whether a log file may be opened, the log must
// stand before anything is reported, and the built-in agent's path must be known before
// supervision, as it is the choice left when no release can run.
bool boot_run(const fs::path& root, bool console, StopReceiver& stop) {
    BootContext ctx;
    ctx.root = root;
    ctx.agent_dir = slots::agent_folder(root);
    ctx.console = console;
    // A folder that cannot be made is handled like one that is not trusted, so the run goes on
    // with the built-in agent. The trust check needs the folder to exist, hence the order.
    if (auto made = slots::create_hardened_folder(ctx.agent_dir); !made)
        ctx.untrusted = fmt::format("{} 를 만들지 못했다: {}", ctx.agent_dir.string(), made.error().text());
    else
        ctx.untrusted = slots::check_folder_trust(ctx.agent_dir, root);

    // boot.log lies inside the agent folder, so an untrusted folder gets no log file. The made-up
    // failure leads into the same console-only branch as a log that would not open.
    Status opened =
        ctx.untrusted ? Status(fail("에이전트 폴더를 믿을 수 없다")) : open_boot_log(ctx.agent_dir, console);
    const char* filter = std::getenv("HV_LOG");
    // An HV_LOG that is unset or not accepted as a filter gives "info".
    if (!filter || !log::try_set_filter(filter)) log::set_filter("info");
    if (!opened) {
        log::to_console_and_file({.colour = colour_wanted(), .file = std::nullopt});
        log.warn("로그 파일을 쓸 수 없다. 화면에만 남긴다", {{"error", opened.error()}});
    }
    if (ctx.untrusted) {
        log.error("에이전트 폴더를 믿을 수 없다. 그 폴더의 것은 읽지도 쓰지도 않고 내장 에이전트만 띄운다",
                  {{"why", *ctx.untrusted}});
        // With no log file in this case, the system log is the lasting place for the message.
        report_event(fmt::format(
            "hv-boot: 에이전트 폴더를 믿을 수 없어 내장 에이전트만 띄웁니다. 설치를 다시 하세요. {}", *ctx.untrusted));
    }
    log.info(proto::version_text("hv-boot", "0.1.0"));
    auto self = platform::own_program_path();
    if (!self) {
        log.error("hv-boot 실행 파일의 자리를 알 수 없다", {{"error", self.error()}});
        report_event(fmt::format("hv-boot: 실행 파일의 자리를 알 수 없어 멈춥니다: {}", self.error().text()));
        return true;
    }
    ctx.builtin_agent = self->parent_path() / "hv-agent.exe";
    // Without a key verify_agent_release turns down each release, so the run still works but
    // starts nothing except the built-in agent.
    ctx.trusted_key = release::trusted_key();
    if (!ctx.trusted_key) log.warn("이 hv-boot 에는 믿는 서명 열쇠가 없다. 내장 에이전트만 띄운다");
    ctx.trial_time = trial_time_from(std::getenv("HV_BOOT_TRIAL_SECS"));
    log.info("에이전트를 지켜본다", {{"root", root.string()}, {"bundled", ctx.builtin_agent.string()}});
    // Blocks until a stop. The loop keeps a reference to ctx, which lives in this frame for the
    // whole run.
    supervise(ctx, stop);
    log.info("멈췄다");
    return false;
}

Status show_status(const fs::path& root, bool json) {
    const fs::path agent_dir = slots::agent_folder(root);
    // Unlike boot_run, this does not create the folder first, so a kiosk that never ran can be
    // told apart below.
    const auto untrusted = slots::check_folder_trust(agent_dir, root);
    const slots::Slots s = HV_TRY(slots::load_agent_slots(agent_dir));
    if (json) {
        StatusView view{s.current, s.previous, s.trial, s.last, s.refused, untrusted};
        std::string text;
        // The encoder reports failure by throwing; it is turned into a Status here so that
        // boot_main has one kind of failure to print.
        try {
            text = json::encode_pretty(view);
        } catch (const std::exception&) {
            return fail("JSON 으로 바꾸지 못했습니다");
        }
        std::cout << text << "\n";
        return {};
    }
    std::error_code ec;
    // symlink_status does not follow links, so a link to nowhere counts as present and falls to
    // the trust message. The JSON output above has no such case and gives the trust check's own
    // words.
    const bool missing = fs::symlink_status(agent_dir, ec).type() == fs::file_type::not_found;
    // A folder not made yet is no sign of tampering: say what is missing, not that it is distrusted.
    if (missing)
        std::cout << fmt::format(
            "에이전트 폴더 {} 가 없습니다. hv-boot 가 이 키오스크 폴더(--root)에서 아직 돈 적이 없거나 --root 가 "
            "다릅니다. hv-boot 는 켜질 때 이 폴더를 만들고, 그때까지는 내장 에이전트만 띄웁니다\n",
            agent_dir.string());
    else if (untrusted)
        std::cout << fmt::format("에이전트 폴더를 믿을 수 없어 hv-boot 는 내장 에이전트만 띄웁니다: {}\n", *untrusted);
    std::cout << fmt::format("쓰는 에이전트: {}\n", slot_text(s.current));
    if (s.previous) std::cout << fmt::format("그 전 에이전트: {}\n", slot_text(*s.previous));
    if (s.trial) std::cout << fmt::format("시험 중: {} ({}번 띄움)\n", s.trial->version.str(), s.trial->launches);
    if (s.last)
        std::cout << fmt::format("마지막 시험: {} {} {}{}\n", s.last->version.str(), result_text(s.last->result),
                                 format_utc_ms(s.last->at), s.last->detail ? ": " + *s.last->detail : "");
    if (s.refused)
        std::cout << fmt::format("받지 않은 요청: {} {}: {}\n", s.refused->version.str(), format_utc_ms(s.refused->at),
                                 s.refused->detail);
    std::cout.flush();
    return {};
}

int boot_main(int argc, const char* const* argv) {
    CLI::App app(about, "hv-boot");
    hv::cli::korean(app, "hv-boot 0.1.0");
    bool console = false;
    std::string root = default_root;
    bool json = false;
    app.add_flag("--console", console, console_help);
    // The option wins over HV_KIOSK_ROOT, and the variable over the default.
    app.add_option("--root", root, root_help)->envname("HV_KIOSK_ROOT")->type_name("ROOT");
    auto* status = app.add_subcommand("status", status_help);
    status->add_flag("--json", json, json_help);
    app.require_subcommand(0, 1);
    // A value means that parsing already ended the program, as with help, the version or a usage
    // error, and it is the exit code.
    if (auto ended = hv::cli::parse(app, argc, argv)) return *ended;
    if (status->parsed()) {
        if (auto shown = show_status(root, json); !shown) {
            std::cerr << stop_text(shown.error()) << "\n";
            return 1;
        }
        return 0;
    }
    if (console) {
        // The sender is not used again but must stay in scope: its destructor closes the channel,
        // which the receiver takes as a stop.
        auto [sender, receiver] = make_stop_channel();
        return boot_run(root, true, receiver) ? 1 : 0;
    }
    if (auto served = run_service_dispatcher(); !served) {
        std::cerr << fmt::format(
            "서비스 관리자에 붙지 못했습니다({}). 서비스로 등록해 시작하거나, 창에서 시험할 때는 --console 을 주세요.\n",
            served.error().text());
        return 1;
    }
    return 0;
}

Status run_service_dispatcher() { return platform::service::run_dispatcher("hv-boot", service_main); }

void service_main() {
    namespace svc = platform::service;
    // The handler comes first, since the states set below are reported for a registered service.
    // Without it nothing is started.
    if (!svc::register_handler("hv-boot", service_control)) return;
    auto [sender, receiver] = make_stop_channel();
    {
        // The sender is stored before the running state announces that stop and shutdown are
        // accepted, so a control sent after that announcement finds it.
        std::lock_guard lock(shell().mu);
        shell().stop_sender.emplace(std::move(sender));
    }
    svc::set_status({.state = svc::running, .controls = svc::accept_stop | svc::accept_shutdown});
    const bool failed = service_worker(receiver);
    // A failed run gives the service-specific error with code 1; a normal stop gives 0 in both
    // places.
    svc::set_status({.state = svc::stopped,
                     .win32_exit_code = failed ? svc::error_service_specific : 0,
                     .service_exit_code = failed ? 1u : 0u});
}

std::uint32_t service_control(std::uint32_t code) {
    namespace svc = platform::service;
    switch (code) {
        case svc::control_stop:
        case svc::control_shutdown: {
            // Reported before the signal, because ending the agent takes time; the hint asks the
            // manager for up to 10 seconds.
            svc::set_status({.state = svc::stop_pending, .wait_hint_ms = 10000});
            std::optional<StopSender> sender;
            {
                std::lock_guard lock(shell().mu);
                // Taking the sender out makes a second stop or shutdown find nothing and just
                // return no_error. Only the swap needs the lock; the signal goes out after it is
                // released.
                sender.swap(shell().stop_sender);
            }
            if (sender) sender->send();
            return svc::no_error;
        }
        case svc::control_interrogate: return svc::no_error;
        default: return svc::error_call_not_implemented;
    }
}

bool service_worker(StopReceiver& stop) { return boot_run(slots::kiosk_root(), false, stop); }

}  // namespace hv::boot
