/*
 * Plays the kiosk's end of the device protocol and counts the outcome in Run. kiosk_session opens
 * the link, says hello, answers the challenge with a proof, then handles frames until the run
 * stops or the link fails. The first welcome starts reporter on the same executor, and from then
 * on both send over the one link. Message sizes are noted along the way in Run and in the kiosk's
 * pushed list.
 */
#include "kiosks.hpp"

#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/report.hpp"

namespace hv::bench::fleet {

namespace {

std::string report_frame(std::uint64_t seq, const Kiosk& k, std::mt19937& rng) {
    auto report = std::make_shared<LauncherReport>();
    report->launcher_version = "0.1.0";
    report->host = HostInfo{"kiosk-" + k.identity.id().str(), "Windows 11 Pro 23H2"};
    report->metrics = HostMetrics{static_cast<float>(rng() % 1000) / 10.0f, 3100, 8192, 120000, 86400 + seq};
    report->app = AppReport{AppState::Running, "2026.11.09-1", 0};
    return hv::json::encode(hv::testing::report_up(std::move(report), seq));
}

}  // namespace

asio::awaitable<void> reporter(Kiosk& k, Run& run) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    const auto interval = std::chrono::duration<double>(run.report_interval_s);
    // A draw of 250 with a 30 s interval makes the first wait 7.5 s. Without this spread, kiosks
    // welcomed together would report together.
    t.expires_after(
        std::chrono::duration_cast<Clock::duration>(interval * (static_cast<double>(k.rng() % 1000) / 1000.0)));
    while (!run.stopping) {
        co_await t.async_wait(asio::use_awaitable);
        if (run.stopping) break;
        // The timer runs on while reporting is off, so the kiosks are still spread out when it is
        // switched on.
        if (run.reporting) {
            k.link->send(report_frame(++k.seq, k, k.rng));
            ++run.reports;
        }
        t.expires_after(std::chrono::duration_cast<Clock::duration>(interval));
    }
}

hv::net::ConnectOptions leaving_from(const Kiosk& k) {
    hv::net::ConnectOptions options;
    options.local_address = k.source;
    return options;
}

asio::awaitable<void> kiosk_session(Kiosk& k, Run& run) {
    try {
        auto ex = co_await asio::this_coro::executor;
        // Named (g++ 12 rule: hv/async/named_arguments.hpp).
        const hv::net::ConnectOptions from = leaving_from(k);
        co_await open_or_throw(*k.link, device_url(run.port), from);
        k.link->send(
            hv::json::encode(DeviceUp(k.identity.hello(ProtoVersion{1, 0}, "0.1.0", HostInfo{"kiosk", "Windows 11"}))));
        const std::string first = co_await next_text(*k.link);
        run.challenge_bytes.store(first.size(), std::memory_order_relaxed);
        auto challenge = hv::json::decode<DeviceDown>(first);
        // Null both for a frame that did not decode and for one of another kind.
        auto* c = challenge ? std::get_if<DeviceDownChallenge>(&*challenge) : nullptr;
        if (!c) throw std::runtime_error("no challenge");
        k.link->send(hv::json::encode(k.identity.proof(c->nonce)));
        bool reporter_started = false;
        while (!run.stopping) {
            const std::string text = co_await next_text(*k.link);
            auto frame = hv::json::decode<DeviceDown>(text);
            if (!frame) continue;
            // A pending kiosk just keeps reading, so a later welcome arrives on the same link.
            if (std::holds_alternative<DeviceDownPending>(*frame)) {
                ++run.pending;
            } else if (std::holds_alternative<DeviceDownWelcome>(*frame)) {
                run.welcome_bytes.store(text.size(), std::memory_order_relaxed);
                ++run.welcomed;
                // A repeated welcome must not start a second reporter, which would double the
                // reports.
                if (!reporter_started) {
                    reporter_started = true;
                    // Reports on their own timer, spread over the interval.
                    asio::co_spawn(ex, reporter(k, run), asio::detached);
                }
            } else if (auto* cmd = std::get_if<DeviceDownCommand>(&*frame)) {
                run.command_bytes.store(text.size(), std::memory_order_relaxed);
                k.link->send(hv::json::encode(hv::testing::result_up(cmd->id, CommandReply(CommandReplyDone{}))));
            } else if (auto* rej = std::get_if<DeviceDownRejected>(&*frame)) {
                (void)rej;
                throw std::runtime_error("rejected");
            } else if (reporter_started) {
                std::lock_guard lock(run.pushed_mu);
                k.pushed.push_back(text.size());
            }
        }
    } catch (...) {
        // Links are expected to break once the run is stopping, so only earlier failures count.
        if (!run.stopping) ++run.failed;
    }
}

void leave_all(std::vector<std::unique_ptr<Kiosk>>& kiosks) {
    // The handler holds its own share of the link, which therefore lasts until the drop has run
    // even if the Kiosk is gone by then.
    for (auto& k : kiosks) asio::post(k->link->executor(), [link = k->link] { link->drop(); });
}

}  // namespace hv::bench::fleet
