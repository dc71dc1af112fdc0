// release apply and release rollback: the staged target switched on, one kiosk at a time, each
// watched in the fleet view to its verdict; one kiosk sent back to the release before.
#include <chrono>

#include <fmt/format.h>

#include "hv/client/requests.hpp"
#include "hv/hvk/apply_verdict.hpp"
#include "hv/hvk/connect.hpp"
#include "hv/hvk/failure.hpp"
#include "hv/hvk/output.hpp"
#include "hv/hvk/release.hpp"
#include "hv/text.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;
using client::PatchRow;
using client::PatchState;

constexpr auto poll_every = std::chrono::seconds(2);
// Elapsed time is cut to whole seconds, so 479.9 still counts as 479 and the watch gives up from
// 480 on. That is why the wait line announces watch_secs + 1, shown as "8분". The limit is tested
// between polls, so a request already under way may run past it.
constexpr std::int64_t watch_secs = 479;  // given up once more whole seconds have passed

// The reason a kiosk gets no command. The code matters only when the kiosk was named on the
// command line, where it goes into stop; in a channel run just the text is printed.
struct Skip {
    int code = 1;
    std::string text;
};

// Empty means the kiosk may be sent the command. A rolled back kiosk qualifies as well as a ready
// one, so a release that was undone can be tried again. The connected flag only splits the Unknown
// state into a launcher without patch support and a kiosk that is offline. The return after the
// switch catches values outside the enumeration.
std::optional<Skip> skip_of(const PatchRow& row, bool connected) {
    switch (row.state) {
        case PatchState::Ready:
        case PatchState::RolledBack: return std::nullopt;
        case PatchState::Unknown:
            if (connected) return Skip{1, "이 런처는 패치를 모릅니다"};
            return Skip{4, "지금 연결돼 있지 않습니다"};
        case PatchState::NoTarget: return Skip{1, "이 채널에 목표 버전이 없습니다"};
        case PatchState::Fetching: return Skip{1, fmt::format("목표 버전 {} 을 아직 받는 중입니다", row.target)};
        case PatchState::FetchFailed:
            return Skip{1, fmt::format("목표 버전을 받지 못했습니다: {}", row.detail.value_or(""))};
        case PatchState::Applying:
        case PatchState::Checking: return Skip{1, "적용이 진행 중입니다"};
        case PatchState::Applied: return Skip{1, "이미 목표 버전이 돌고 있습니다"};
    }
    return Skip{1, "이 런처는 패치를 모릅니다"};
}

// The pointer leads into the snapshot's own device list and dies when that snapshot is replaced.
// watch therefore looks the kiosk up again after each refresh of latest.
const proto::DeviceView* find_view(const proto::FleetSnapshot& snapshot, const proto::KioskId& kiosk) {
    for (const auto& view : snapshot.devices)
        if (view.kiosk_id == kiosk) return &view;
    return nullptr;
}

// Copied out of the first snapshot, so the plan stays as the user confirmed it while latest is
// overwritten by later polls.
struct Entry {
    proto::KioskId kiosk;
    PatchRow row;
};

// Watches one kiosk after its apply was answered until a verdict or the deadline.
// `latest` is the newest snapshot and is kept up to date.
asio::awaitable<Result<ApplyEnd>> watch(client::OperatorConnection& c, const proto::KioskId& kiosk,
                                        const ApplyBaseline& before, proto::FleetSnapshot& latest,
                                        async::SteadyClock& clock) {
    const auto started = clock.now();
    WaitLine line(fmt::format("  제대로 뜨는지 지켜보는 중. 최대 {} 기다립니다", span_text(watch_secs + 1)), clock,
                  out_is_terminal(), print_out);
    // Stays true once set: from then on a rollback seen in any poll belongs to this command.
    bool answered = false;
    for (;;) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
        if (elapsed > watch_secs) {
            line.end();
            co_return ApplyEnd{5, "기한 안에 결과를 받지 못했습니다. `hvk release status` 로 확인하세요."};
        }
        // The pause comes before the request, so the first look is taken about two seconds after
        // the command was answered.
        co_await clock.sleep_until(clock.now() + poll_every);
        auto snapshot = co_await client::request_fleet(c);
        // One failed request ends the whole watch with its error; it is not retried. The wait line
        // is closed first so that the error starts on a line of its own.
        if (!snapshot) {
            line.end();
            co_return fail(std::move(snapshot.error()));
        }
        latest = std::move(*snapshot);
        const proto::DeviceView* view = find_view(latest, kiosk);
        // Stays empty when the kiosk is absent from the new snapshot; the verdict function then
        // receives a null pointer and the wait line shows that an answer is awaited.
        std::optional<PatchRow> row;
        if (view) row = client::patch_row(*view);
        // A kiosk rolled back before this apply shows that rollback until it reports anew:
        // a rollback counts only once a report after the command carried another apply record.
        if (view && shows_new_apply(*view, before)) answered = true;
        auto end = release_apply_verdict(row ? &*row : nullptr);
        // Only a rollback verdict is held back. For a kiosk that was already rolled back, the
        // first poll may still show the old RolledBack row; with answered false the verdict is
        // dropped and polling goes on. Other verdicts are returned even while answered is false.
        if (end && row && row->state == PatchState::RolledBack && !answered) end.reset();
        if (!end) {
            line.step(kiosk.str(),
                      !answered || !row ? std::string_view("답을 기다리는 중") : patch_state_label(row->state));
            continue;
        }
        line.end();
        co_return std::move(*end);
    }
}

}  // namespace

// Works in stages: pick candidates, drop those that cannot take the command, confirm the rest,
// then send to one kiosk at a time and watch each to its end. Nothing is sent before the
// confirmation.
asio::awaitable<Status> apply_over(client::OperatorConnection& c, const rel::Apply& args, async::SteadyClock& clock) {
    HV_CO_TRY(snapshot, co_await client::request_fleet(c));

    std::vector<proto::DeviceView> candidates;
    // A named kiosk takes precedence over a channel. With neither, no candidate is found and the
    // run ends successfully with the message that there is nothing to apply.
    if (args.kiosk) {
        HV_CO_TRY(view, find_device(*snapshot, *args.kiosk));
        candidates.push_back(std::move(*view));
    } else {
        for (const auto& view : snapshot->devices)
            if (args.channel && view.channel == *args.channel) candidates.push_back(view);
    }

    std::vector<Entry> list;
    for (const auto& view : candidates) {
        PatchRow row = client::patch_row(view);
        if (auto skip = skip_of(row, view.online_since.has_value())) {
            // The reason may contain detail text reported by the kiosk, so control characters are
            // escaped before it reaches the terminal.
            const std::string text = escaped_controls(skip->text);
            // For a named kiosk the reason becomes the failure of the command; in a channel run it
            // is printed and the other kiosks go on.
            if (args.kiosk) co_return fail(stop(skip->code, fmt::format("{}: {}", row.kiosk_id, text)));
            print_out(fmt::format("  {} 건너뜀: {}\n", row.kiosk_id, text));
            continue;
        }
        list.push_back({view.kiosk_id, std::move(row)});
    }
    if (list.empty()) {
        print_out("적용할 기기가 없습니다.\n");
        co_return Status{};
    }

    // With yes set, both the listing of version changes and the question are left out.
    if (!args.yes) {
        for (const auto& e : list)
            print_out(fmt::format("  {}  {} → {}\n", e.row.kiosk_id, e.row.running, e.row.target));
        HV_CO_TRY(
            yes,
            confirm(fmt::format(
                "{}대의 앱을 지금 바꿔 띄울까요? 손님 화면이 잠깐 꺼집니다. 제대로 뜨지 않으면 기기가 스스로 되돌립니다.",
                list.size())));
        if (!*yes) {
            print_out("보내지 않았습니다.\n");
            co_return Status{};
        }
    }

    // The first snapshot is moved from here on and must not be read again; list holds its own
    // copies.
    proto::FleetSnapshot latest = std::move(*snapshot);
    for (const auto& e : list) {
        auto version = proto::release_version_from_str(e.row.target);
        if (!version) co_return fail(version.error().message());
        // The kiosk as it stood just before the command: the newest snapshot holding it.
        const ApplyBaseline before = apply_baseline(find_view(latest, e.kiosk));
        // Named values (g++ 12 rule: hv/async/named_arguments.hpp).
        proto::KioskId kiosk = e.kiosk;
        proto::DeviceCommand command = proto::DeviceCommandApplyRelease{*version};
        HV_CO_TRY(output, co_await client::send_command(c, std::move(kiosk), std::move(command)));
        print_out(fmt::format("{}: {}\n", e.row.kiosk_id, escaped_controls(output->value_or(""))));
        // watch replaces latest on each successful poll, so the baseline of the next kiosk comes
        // from the last poll made for this one, not from the state at the start of the run.
        HV_CO_TRY(end, co_await watch(c, e.kiosk, before, latest, clock));
        print_out(escaped_controls(fmt::format("{}: {}", e.row.kiosk_id, end->text)) + "\n");
        // A non-zero end stops the loop, so a release that fails on the first of five kiosks is
        // not sent to the other four.
        if (end->code != 0) co_return fail(stop(end->code, "여기서 멈춥니다. 남은 기기에는 보내지 않았습니다."));
    }
    co_return Status{};
}

asio::awaitable<Status> release_apply(const Context& ctx, const rel::Apply& args) {
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    co_return co_await apply_over(*connection, args, async::SteadyClock::real());
}

// Sends the command and prints the kiosk's answer; unlike apply, it does not watch for the
// outcome. With yes set, the online check and the check for a previous version are skipped too,
// and the command is sent without a snapshot being fetched.
asio::awaitable<Status> release_rollback(const Context& ctx, const rel::Rollback& args) {
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    const std::string kiosk = args.kiosk.str();
    if (!args.yes) {
        HV_CO_TRY(snapshot, co_await client::request_fleet(*connection));
        HV_CO_TRY(view, find_online_device(*snapshot, args.kiosk, ""));
        const PatchRow row = client::patch_row(*view);
        // Each level of the report may be absent, so they are tested from the outside in. The
        // pointer leads into view, which has to outlive its use.
        const proto::PatchReport* patch =
            view->report && view->report->value && view->report->value->patch ? &*view->report->value->patch : nullptr;
        if (!patch || !patch->previous) co_return fail(fmt::format("{} 에는 되돌릴 버전이 없습니다.", kiosk));
        print_out(fmt::format("  {}  {} → {}\n", kiosk, row.running, proto::app_slot_text(*patch->previous)));
        HV_CO_TRY(yes, confirm("이전 버전으로 되돌릴까요? 손님 화면이 잠깐 꺼집니다."));
        if (!*yes) {
            print_out("보내지 않았습니다.\n");
            co_return Status{};
        }
    }
    proto::KioskId target = args.kiosk;  // named: see apply_over
    proto::DeviceCommand command = proto::DeviceCommandRollbackRelease{};
    HV_CO_TRY(output, co_await client::send_command(*connection, std::move(target), std::move(command)));
    print_out(fmt::format("{}: {}\n", kiosk, escaped_controls(output->value_or(""))));
    co_return Status{};
}

}  // namespace hv::hvk
