/*
 * Swaps the agent or the launcher of one kiosk to a given version and waits to learn how it went.
 * The two release commands pack their arguments into a LayerSwap for release_layer, which needs
 * the kiosk online and skips the swap if the version already runs. swap_layer notes the trial
 * state, sends the command and polls the fleet, leaving each judgement to layer_verdict. The
 * Verdict that comes back is printed, and its code decides how the command ends.
 */
#include "hv/hvk/layer.hpp"

#include <chrono>

#include <fmt/format.h>

#include "hv/client/errors.hpp"
#include "hv/client/requests.hpp"
#include "hv/hvk/connect.hpp"
#include "hv/hvk/failure.hpp"
#include "hv/hvk/output.hpp"

namespace hv::hvk {
namespace {

namespace asio = boost::asio;

constexpr auto poll_interval = std::chrono::seconds(2);
// Compared in whole seconds with a strict test: 899.9 s is cut to 899 and still waits, 900 s gives
// up. That is why the text shown to the operator adds 1.
constexpr long long last_waiting_second = 899;

proto::DeviceCommand swap_command(const LayerSwap& swap) {
    if (swap.layer == Layer::Launcher)
        return proto::DeviceCommandApplyLauncher{swap.version, swap.retry, swap.allow_older};
    return proto::DeviceCommandApplyAgent{swap.version, swap.retry, swap.allow_older};
}

// Null when the kiosk is gone from the list, which layer_verdict turns into "vanished". The
// pointer aims into the snapshot and is valid only as long as it lives.
const proto::DeviceView* find_listed(const proto::FleetSnapshot& snapshot, const proto::KioskId& kiosk) {
    for (const auto& v : snapshot.devices)
        if (v.kiosk_id == kiosk) return &v;
    return nullptr;
}

}  // namespace

asio::awaitable<Result<Verdict>> swap_layer(client::OperatorConnection& c, const proto::DeviceView& device,
                                            const LayerSwap& swap, async::SteadyClock& clock) {
    const proto::KioskId kiosk = device.kiosk_id;
    // Must be taken before the command goes out. A kiosk that refused this version earlier may
    // still show that refusal, and without this copy a retry would be judged failed at the first
    // poll.
    const LayerTrialState before = layer_trial_result(swap.layer, device);
    proto::DeviceCommand command = swap_command(swap);  // named: see connect_logged_in
    auto answer = co_await client::send_command(c, kiosk, std::move(command));
    if (!answer) {
        // Only a missing login leaves as an error. Other send failures become a Verdict, so
        // release_layer can still print a result for them.
        if (client::is_login_required(answer.error())) co_return fail(std::move(answer.error()));
        co_return send_failure_outcome(answer.error());
    }
    print_err(fmt::format("{}: {}\n", kiosk.str(), answer->value_or("")));
    // The deadline counts from the kiosk's answer, not from the start of the command.
    const auto start = clock.now();
    WaitLine line(fmt::format("  {}의 판정을 기다리는 중. 최대 {} 기다립니다", layer_label(swap.layer),
                              span_text(last_waiting_second + 1)),
                  clock, err_is_terminal(), print_err);
    for (;;) {
        // Tested before the sleep, so a last poll may land past the limit: at 899 s the loop
        // sleeps once more and still judges the view it gets at about 901 s.
        if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count() > last_waiting_second) {
            line.end();
            co_return Verdict{"기한 안에 결과를 받지 못했습니다. `hvk diagnose` 의 에이전트 칸으로 확인하세요.",
                              "timeout", 5};
        }
        co_await clock.sleep_until(clock.now() + poll_interval);
        HV_CO_TRY(snapshot, co_await client::request_fleet(c));
        // Judged whether connected or not: a launcher that restarts comes back in its next reports.
        const proto::DeviceView* view = find_listed(*snapshot, kiosk);
        if (auto verdict = layer_verdict(swap.layer, view, swap.version, before)) {
            line.end();
            co_return std::move(*verdict);
        }
        // The step an operator can see from here: whether the kiosk is connected while it swaps.
        line.step(kiosk.str(), view && view->online_since ? "시험 중" : "다시 붙기를 기다리는 중");
    }
}

// A null clock means the real one; both release commands pass null.
asio::awaitable<Status> release_layer(const Context& ctx, const LayerSwap& swap, async::SteadyClock* clock) {
    HV_CO_TRY(connection, co_await connect_logged_in(ctx.server));
    HV_CO_TRY(snapshot, co_await client::request_fleet(*connection));
    HV_CO_TRY(device, find_online_device(*snapshot, swap.kiosk, ""));

    const std::string_view label = layer_label(swap.layer);
    Verdict verdict;
    if (layer_runs_version(swap.layer, *device, swap.version)) {
        verdict = Verdict{fmt::format("이미 {} {} 이 돌고 있습니다", label, swap.version.str()), "already", 0};
    } else {
        HV_CO_TRY(judged, co_await swap_layer(*connection, *device, swap, clock ? *clock : async::SteadyClock::real()));
        verdict = std::move(*judged);
    }

    // The result is printed before the exit status is chosen, so a failed swap shows its detail
    // too. Code 0 covers both "already" and "applied".
    if (ctx.json) {
        auto printed =
            print_json(LayerApplyResult{swap.kiosk, swap.layer, swap.version, verdict.result, verdict.detail});
        if (!printed) co_return printed;
    } else {
        print_out(fmt::format("{}: {}\n", swap.kiosk.str(), verdict.detail));
    }
    if (verdict.code == 0) co_return Status{};
    co_return fail(stop(verdict.code, fmt::format("{}를 바꾸지 못했습니다.", label)));
}

asio::awaitable<Status> release_agent(const Context& ctx, const rel::Agent& args) {
    const LayerSwap swap{Layer::Agent, args.kiosk, args.version, args.retry, args.allow_older};
    co_return co_await release_layer(ctx, swap, nullptr);
}

asio::awaitable<Status> release_launcher(const Context& ctx, const rel::Launcher& args) {
    const LayerSwap swap{Layer::Launcher, args.kiosk, args.version, args.retry, args.allow_older};
    co_return co_await release_layer(ctx, swap, nullptr);
}

}  // namespace hv::hvk
