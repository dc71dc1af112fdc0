#include "hv/launcher/link.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "hv/async/alarm.hpp"
#include "hv/async/channel.hpp"
#include "hv/async/deadline.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/atomic_file.hpp"
#include "hv/launcher/commands.hpp"
#include "hv/launcher/iot_api.hpp"
#include "hv/launcher/server_move.hpp"
#include "hv/launcher/stager.hpp"
#include "hv/launcher/version.hpp"
#include "hv/log.hpp"
#include "hv/text.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::RejectReason;

constexpr hv::log::Target log("hv_launcher::link");
constexpr hv::log::Target screen_log("hv_launcher::screen");

constexpr auto identity_limit = 10s;
constexpr auto keepalive_period = 30s;
constexpr auto first_report_after = 500ms;
constexpr auto dropped_wait = 1s;
// A frame once begun must be whole within this, or the link is taken as stalled.
constexpr auto frame_limit = 10s;
constexpr auto rejected_wait = 300s;
// How long a moved link waits for the old server to answer its close.
constexpr auto goodbye_limit = 1s;

void write_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void to_console(const LinkSettings& settings, std::string_view text) {
    if (settings.console)
        settings.console(text);
    else
        write_stdout(text);
}

// One frame as the session sees it; `end` once the connection has ended or failed. A reply
// that waited on another duty comes the same way, to be sent.
struct Frame {
    bool end = false;
    bool text = false;
    std::string data;
    std::optional<proto::DeviceUp> reply;
    bool report_now = false;    // a duty's state changed: the next report goes at once
    bool report_due = false;    // the report time the session last named has come
    bool report_check = false;  // the session's own: a report goes if its time has come
    static Frame ended() {
        Frame f;
        f.end = true;
        return f;
    }
};

// The stream's only reader, so the session can wait for a frame and a time together. Beast
// allows one read beside one write, both from the session's executor.
asio::awaitable<void> read_frames(net::ClientStream& ws, std::shared_ptr<async::PushSender<Frame>> out) {
    for (;;) {
        boost::beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, async::use_tuple);
        if (ec) {
            out->push(Frame::ended());
            co_return;
        }
        out->push(Frame{false, ws.got_text(), boost::beast::buffers_to_string(buffer.data()), std::nullopt});
    }
}

// Asks the session for a report at each change of a watched state, until the session is over.
template <class T>
asio::awaitable<void> wake_on_change(async::WatchReceiver<T> state, std::shared_ptr<async::PushSender<Frame>> inbox) {
    for (;;) {
        auto [ec, value] = co_await state.async_changed();
        if (ec || !value) co_return;
        Frame f;
        f.report_now = true;
        if (!inbox->push(std::move(f))) co_return;
    }
}

// Tells the session through its inbox once `at` has come, so the session's own wait stays one
// plain receive; the next wait replaces this one. On the real clock a bare timer, no task.
void wake_at(async::Alarm& alarm, async::SteadyClock::time_point at, std::shared_ptr<async::PushSender<Frame>> inbox) {
    alarm.wait_until(at, [inbox = std::move(inbox)](bool due) {
        if (!due) return;
        Frame f;
        f.report_due = true;
        inbox->push(std::move(f));
    });
}

// The connection with its reader. Ending it closes the socket and waits for the reader, so
// nothing outlives the stream it reads.
class Connection {
public:
    Connection(net::ClientStream ws, async::SteadyClock& clock, const asio::any_io_executor& executor)
        : ws_(std::move(ws)), stall_(clock, executor) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    asio::awaitable<void> start() {
        // A peer that stops in the middle of a frame would hold the read, and the session, for
        // ever: each frame begun must be whole within the limit, else the socket is shut.
        ws_.next_layer().on_frame_begun([this] {
            const std::uint64_t frame = ws_.next_layer().frames().frames_begun();
            stall_.wait_until(stall_.clock().now() + frame_limit, [this, frame](bool due) {
                if (!due) return;
                const auto& frames = ws_.next_layer().frames();
                if (frames.frames_begun() == frame && frames.within_frame()) shut();
            });
        });
        auto [sender, receiver] = async::push_channel<Frame>();
        frames_ = std::move(receiver);
        inbox_ = std::make_shared<async::PushSender<Frame>>(std::move(sender));
        auto [done_tx, done_rx] = async::one_shot<bool>();
        done_ = std::move(done_rx);
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](net::ClientStream& ws, std::shared_ptr<async::PushSender<Frame>> out,
               async::OneShotSender<bool> done) -> asio::awaitable<void> {
                co_await read_frames(ws, std::move(out));
                std::move(done).send(true);
            }(ws_, inbox_, std::move(done_tx)),
            asio::detached);
        co_return;
    }

    // Where a reply that waited comes back to the session; pushing after the end drops it.
    const std::shared_ptr<async::PushSender<Frame>>& inbox() const { return inbox_; }

    // The next frame, or the end.
    asio::awaitable<Frame> next() {
        auto [ec, got] = co_await frames_.async_receive();
        co_return ec || !got ? Frame::ended() : std::move(*got);
    }

    // The next frame, or none when `at` came first.
    asio::awaitable<std::optional<Frame>> next(async::SteadyClock& clock, async::SteadyClock::time_point at) {
        // Raced against the report time on every round: a frame that comes as the time does is
        // still taken.
        co_await async::with_deadline(clock, at, frames_.ready());
        co_return take_frame();
    }

    // Once a frame waits or the reader has ended, taking nothing.
    asio::awaitable<void> frame_ready() { co_await frames_.ready(); }

    // A frame that waits, the end once the reader has ended, none while neither.
    std::optional<Frame> take_frame() {
        if (auto frame = frames_.try_receive()) return frame;
        if (frames_.is_closed()) return Frame::ended();
        return std::nullopt;
    }

    asio::awaitable<bool> send(const proto::DeviceUp& up) {
        ws_.text(true);
        // One buffer for every message: a report is written at each period, into the room
        // the last one left.
        proto::encode_device_up(up, out_);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(out_), async::use_tuple);
        co_return !ec;
    }

    asio::awaitable<bool> ping() {
        auto [ec] = co_await ws_.async_ping({}, async::use_tuple);
        co_return !ec;
    }

    asio::awaitable<void> end() {
        shut();
        co_await done_.receive();
    }

    // Ends with a close frame first. The close waits for the peer's answer, which the reader
    // takes; a peer that gives none within the limit has its socket shut.
    asio::awaitable<void> end_with_close(async::SteadyClock& clock) {
        auto [closed_tx, closed] = async::one_shot<bool>();
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](net::ClientStream& ws, async::OneShotSender<bool> done) -> asio::awaitable<void> {
                const boost::beast::websocket::close_reason goodbye(boost::beast::websocket::close_code::none);
                auto [ec] = co_await ws.async_close(goodbye, async::use_tuple);
                (void)ec;  // the move does not depend on a clean goodbye
                std::move(done).send(true);
            }(ws_, std::move(closed_tx)),
            asio::detached);
        const bool answered = co_await async::with_deadline(clock, goodbye_limit, done_.ready());
        if (!answered) co_await end();
        shut();
        co_await closed.receive();
    }

private:
    void shut() {
        stall_.cancel();
        boost::system::error_code ignored;
        ws_.next_layer().next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        ws_.next_layer().next_layer().close(ignored);
    }

    net::ClientStream ws_;
    std::string out_;  // the message being written
    async::ChannelReceiver<Frame> frames_;
    std::shared_ptr<async::PushSender<Frame>> inbox_;
    async::OneShotReceiver<bool> done_;
    async::Alarm stall_;  // the frame being read, against its limit
};

std::string_view outcome_name(const proto::CommandReply& reply) {
    static constexpr std::string_view names[] = {"done", "failed", "unsupported", "unknown"};
    static_assert(std::variant_size_v<proto::CommandReply::variant> == std::size(names));
    return names[reply.index()];
}

// A frame, the time (neither set), or the end of the running trial, whichever comes first.
struct Event {
    std::optional<Frame> frame;
    std::optional<TrialEnd> trial;
};

// The trial's end when it has come, else a frame that waits (the end of the link included).
Event take_event(Connection& link, ServerMoveState& move) {
    Event event;
    event.trial = take_trial_end(move);
    if (!event.trial) event.frame = link.take_frame();
    return event;
}

// The next frame or the end of the running trial, whichever comes first. Only readiness is
// raced, so the side that loses keeps what it had for the next round.
asio::awaitable<Event> next_event(Connection& link, const LinkInputs& inputs) {
    Event event;
    if (!inputs.move || !inputs.move->trial_task) {
        auto frame = co_await link.next();
        event.frame = std::move(frame);
        co_return event;
    }
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        co_await (link.frame_ready() || trial_ready(*inputs.move));
        event = take_event(link, *inputs.move);
        if (event.trial || event.frame) co_return event;
    }
}

// The same, with none when `at` came first.
asio::awaitable<Event> next_event(Connection& link, const LinkInputs& inputs, async::SteadyClock& clock,
                                  async::SteadyClock::time_point at) {
    // Each result is named before it moves on (g++ 12 rule: hv/async/named_arguments.hpp).
    Event event;
    // A trial only starts between rounds, on this loop: without one there is nothing to race.
    if (!inputs.move || !inputs.move->trial_task) {
        auto frame = co_await link.next(clock, at);
        event.frame = std::move(frame);
        co_return event;
    }
    using namespace asio::experimental::awaitable_operators;
    co_await async::with_deadline(clock, at, link.frame_ready() || trial_ready(*inputs.move));
    co_return take_event(link, *inputs.move);
}

// The server move's order; its trial starts at once beside this session.
asio::awaitable<proto::CommandReply> move_server(const LinkInputs& inputs, const LinkSettings& settings,
                                                 const proto::SignedMove& order) {
    auto moved = on_move_server(*inputs.move, order);
    if (!moved) co_return proto::CommandReplyFailed{std::move(moved.error())};
    const auto executor = co_await asio::this_coro::executor;
    start_trial_link(*inputs.move, executor, *inputs.identity, inputs.host, settings);
    co_return proto::CommandReplyDone{std::move(*moved)};
}

asio::awaitable<void> await_deferred_reply(std::uint64_t id, std::string name, DeferredReply work,
                                           std::shared_ptr<async::PushSender<Frame>> inbox) {
    proto::CommandReply reply = co_await work();
    log.info("명령에 답한다", {{"id", id}, {"command", name}, {"outcome", outcome_name(reply)}});
    Frame frame;
    frame.reply = proto::DeviceUp(proto::DeviceUpCommandResult{id, std::move(reply)});
    inbox->push(std::move(frame));
}

}  // namespace

std::unique_ptr<LinkShared> open_link_shared(const fs::path& data_dir, std::string kiosk_id) {
    auto shared = std::make_unique<LinkShared>();
    shared->kiosk_id = std::move(kiosk_id);
    shared->approved_mark = data_dir / "state" / "approved";
    std::error_code ec;
    const bool approved = fs::exists(fs::symlink_status(shared->approved_mark, ec));
    auto [screen, screen_view] =
        async::watch(approved && !ec ? proto::Screen(proto::ScreenReady{shared->kiosk_id})
                                     : proto::Screen(proto::ScreenConnecting{shared->kiosk_id}));
    shared->screen = std::move(screen);
    shared->screen_view = std::move(screen_view);
    auto [welcomed, welcomed_view] = async::watch(false);
    shared->welcomed = std::move(welcomed);
    shared->welcomed_view = std::move(welcomed_view);
    return shared;
}

void clear_approved_mark(LinkShared& shared, const proto::Fingerprint& code) {
    std::error_code ec;
    fs::remove(shared.approved_mark, ec);
    if (ec) screen_log.warn("승인 표시를 지우지 못했다", {{"error", ec.message()}});
    shared.screen.set(proto::ScreenWaitingForApproval{shared.kiosk_id, code.str()});
}

void write_approved_mark(LinkShared& shared) {
    // Beside and renamed: a link planted under the name is replaced, never written through.
    if (auto written = write_file_atomic(shared.approved_mark, ""); !written)
        screen_log.warn("승인 표시를 적지 못했다", {{"error", written.error().cause}});
    shared.screen.set(proto::ScreenReady{shared.kiosk_id});
    shared.welcomed.set(true);
}

HostProbe open_host_probe(std::shared_ptr<platform::SystemSource> source, const fs::path& data_dir) {
    std::error_code ec;
    fs::path absolute = fs::absolute(data_dir, ec);
    if (ec) absolute = data_dir;
    proto::HostInfo host{source->host_name(), source->os_name()};
    return HostProbe{std::move(source), std::move(host), absolute.lexically_normal(), std::nullopt, nullptr};
}

namespace {

// True when `mount` is a leading part of `path`, compared component by component.
bool mounted_above(const fs::path& mount, const fs::path& path) {
    auto p = path.begin();
    for (auto m = mount.begin(); m != mount.end(); ++m, ++p) {
        if (m->empty()) continue;  // the empty last component of "/media/"
        if (p == path.end() || *m != *p) return false;
    }
    return true;
}

std::size_t depth(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

// The deepest mount above `data_dir`, else the first one listed.
std::optional<fs::path> choose_disk(const std::vector<fs::path>& mounts, const fs::path& data_dir) {
    const fs::path* chosen = mounts.empty() ? nullptr : &mounts.front();
    std::size_t best = 0;
    bool matched = false;
    for (const auto& mount : mounts) {
        if (!mounted_above(mount, data_dir)) continue;
        // Equally deep mounts: the later one in the table is the one on top.
        if (!matched || depth(mount) >= best) {
            chosen = &mount;
            best = depth(mount);
            matched = true;
        }
    }
    if (!chosen) return std::nullopt;
    return *chosen;
}

}  // namespace

proto::HostMetrics measure_host(HostProbe& probe) {
    constexpr std::uint64_t mib = 1024 * 1024;
    auto& source = *probe.source;
    proto::HostMetrics m;
    m.cpu_pct = static_cast<float>(std::clamp(source.cpu_percent(), 0.0, 100.0));
    const auto mem = source.memory();
    m.mem_used_mb = (mem.total > mem.available ? mem.total - mem.available : 0) / mib;
    m.mem_total_mb = mem.total / mib;
    // The disk is chosen again only when the mount table has changed; its free space is
    // asked for every time.
    const std::uint64_t table = probe.mounts_watch ? probe.mounts_watch->changes() : source.mount_table_version();
    if (!probe.disk || probe.disk->mount_table != table)
        probe.disk = HostProbe::DiskChoice{table, choose_disk(source.mounts(), probe.data_dir)};
    m.disk_free_mb = probe.disk->mount ? source.available(*probe.disk->mount) / mib : 0;
    m.uptime_s = source.uptime_ms() / 1000;
    return m;
}

std::string approval_banner(const proto::KioskId& kiosk_id, const proto::Fingerprint& code) {
    std::string rule;
    for (int i = 0; i < 56; ++i) rule += "─";
    return "\n" + rule +
           "\n  승인을 기다리는 중입니다.\n  운영 도구에 보이는 확인 코드가 아래와 같으면 승인해 주세요.\n\n    키오스크 ID   " +
           kiosk_id.str() + "\n    확인 코드     " + code.str() + "\n" + rule + "\n";
}

std::chrono::seconds failure_backoff(std::uint32_t failures) {
    const std::uint32_t e = failures == 0 ? 0 : failures - 1;
    if (e < 5) return std::chrono::seconds(1u << e);  // 2^5 is past the cap
    return 30s;
}

std::optional<std::chrono::milliseconds> report_period_override() {
    const char* text = std::getenv("HV_LAUNCHER_REPORT_PERIOD_MS");
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (*end != '\0' || ms < 1) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

proto::LauncherReport build_report(const LinkInputs& inputs, const LinkSettings& settings) {
    proto::LauncherReport report;
    report.launcher_version = std::string(program_version);
    report.host = inputs.host;
    if (settings.metrics) report.metrics = settings.metrics();
    if (inputs.commands && inputs.commands->supervisor) report.app = inputs.commands->supervisor->app_status();
    report.patch = inputs.stager ? patch_report(*inputs.stager) : proto::PatchReport{};
    if (inputs.commands && inputs.commands->applier) {
        auto slot = inputs.commands->applier->read_apply_report();
        report.patch->current = std::move(slot.current);
        report.patch->previous = std::move(slot.previous);
        report.patch->apply = std::move(slot.apply);
    }
    if (inputs.commands && inputs.commands->media) report.media = inputs.commands->media->snapshot();
    if (inputs.agent) report.agent = async::WatchReceiver(*inputs.agent).latest();
    if (inputs.commands && inputs.commands->launcher_updater)
        report.launcher_update = inputs.commands->launcher_updater->read_update_state();
    if (inputs.commands && inputs.commands->agent_updater)
        report.agent_update = inputs.commands->agent_updater->read_update_state();
    if (inputs.move) {
        auto& move = *inputs.move;
        if (move.trial && move.trial_progress) move.trial->progress = move.trial_progress->latest();
        report.server = server_report(move);
    } else {
        proto::ServerReport server;
        server.server = inputs.server;
        report.server = std::move(server);
    }
    // Always given, none included: a missing member reads as a launcher that does not know it.
    report.iot_api.emplace(inputs.iot ? iot_api_address(*inputs.iot) : std::nullopt);
    return report;
}

asio::awaitable<SessionEnd> run_session(std::string url, const LinkInputs& inputs, const LinkSettings& settings) {
    auto& clock = *settings.clock;
    const Identity& identity = *inputs.identity;

    // 1. Connect.
    auto opened = co_await async::with_deadline(clock, connect_limit, open_link_socket(url, settings));
    if (!opened) {
        log.warn("서버 접속이 시간 안에 끝나지 않았다", {{"url", url}});
        co_return SessionEnd{SessionEnd::Failed};
    }
    if (!*opened) {
        log.warn("서버에 접속하지 못했다", {{"url", url}, {"error", opened->error()}});
        co_return SessionEnd{SessionEnd::Failed};
    }
    Connection link(std::move(**opened), clock, co_await asio::this_coro::executor);
    co_await link.start();
    // The report times of the welcomed phase.
    async::Alarm report_alarm(clock, co_await asio::this_coro::executor);
    bool goodbye = false;  // a move leaves the old server with a close frame

    auto session = [&]() -> asio::awaitable<SessionEnd> {
        // 2. Hello.
        // Messages are named before they are sent (g++ 12 rule: hv/async/named_arguments.hpp).
        const proto::DeviceUp hello = make_hello(identity, inputs.host);
        if (!co_await link.send(hello)) co_return SessionEnd{SessionEnd::Failed};
        bool pending_shown = false;
        const auto identity_deadline = clock.now() + identity_limit;
        auto keepalive_at = clock.now() + keepalive_period;

        // 3. Handshake, until welcome.
        for (;;) {
            const auto at = pending_shown ? keepalive_at : identity_deadline;
            auto event = co_await next_event(link, inputs, clock, at);
            if (event.trial) {
                if (on_trial_result(*inputs.move, *event.trial)) co_return SessionEnd{SessionEnd::Moved};
                continue;
            }
            auto& frame = event.frame;
            if (!frame) {
                if (!pending_shown) {
                    log.warn("서버가 본인 확인에 시간 안에 답하지 않았다", {{"url", url}});
                    co_return SessionEnd{SessionEnd::Failed};
                }
                if (!co_await link.ping()) co_return SessionEnd{SessionEnd::Dropped};
                keepalive_at = clock.now() + keepalive_period;
                continue;
            }
            if (frame->end) co_return SessionEnd{pending_shown ? SessionEnd::Dropped : SessionEnd::Failed};
            if (!frame->text) continue;
            auto down = proto::decode_device_down(frame->data);
            if (!down) {
                log.warn("해석할 수 없는 메시지를 버렸다", {{"error", down.error()}});
                continue;
            }
            if (auto* challenge = std::get_if<proto::DeviceDownChallenge>(&*down)) {
                const Bytes signature =
                    identity.sign(proto::challenge_message(challenge->nonce.bytes, identity.kiosk_id()));
                const proto::DeviceUp proof = proto::DeviceUpProof{proto::DeviceSignature{signature}};
                if (!co_await link.send(proof)) co_return SessionEnd{SessionEnd::Failed};
            } else if (std::holds_alternative<proto::DeviceDownPending>(*down)) {
                if (pending_shown) continue;
                const auto code = identity.code();
                to_console(settings, approval_banner(identity.kiosk_id(), code));
                clear_approved_mark(*inputs.shared, code);
                pending_shown = true;
            } else if (std::holds_alternative<proto::DeviceDownWelcome>(*down)) {
                break;
            } else if (auto* rejected = std::get_if<proto::DeviceDownRejected>(&*down)) {
                co_return SessionEnd{SessionEnd::Rejected, rejected->reason};
            }
            // Commands, targets and endpoints wait for the welcome; before it they are dropped.
        }

        // 5. Welcome.
        write_approved_mark(*inputs.shared);
        if (pending_shown) to_console(settings, approved_text);
        log.info("서버에 접속했다", {{"url", url}});
        std::uint64_t seq = 0;
        auto report_at = clock.now() + first_report_after;
        wake_at(report_alarm, report_at, link.inbox());
        if (inputs.stager) {
            // Ends at the first change after the session: its push then finds the inbox closed.
            auto status = inputs.stager->status;
            status.latest();
            asio::co_spawn(co_await asio::this_coro::executor, wake_on_change(std::move(status), link.inbox()),
                           asio::detached);
        }
        if (inputs.commands) {
            const auto executor = co_await asio::this_coro::executor;
            // A crash loop, an apply's verdict and a finished media sync reach the fleet at once,
            // not at the next periodic report.
            if (inputs.commands->supervisor) {
                auto status = inputs.commands->supervisor->status;
                status.latest();
                asio::co_spawn(executor, wake_on_change(std::move(status), link.inbox()), asio::detached);
            }
            if (inputs.commands->applier) {
                auto state = inputs.commands->applier->watch();
                state.latest();
                asio::co_spawn(executor, wake_on_change(std::move(state), link.inbox()), asio::detached);
            }
            if (inputs.commands->media) {
                auto state = inputs.commands->media->status;
                state.latest();
                asio::co_spawn(executor, wake_on_change(std::move(state), link.inbox()), asio::detached);
            }
            for (const auto* updater : {&inputs.commands->launcher_updater, &inputs.commands->agent_updater}) {
                if (!*updater) continue;
                auto record = (*updater)->self_update_notified();
                record.latest();
                asio::co_spawn(co_await asio::this_coro::executor, wake_on_change(std::move(record), link.inbox()),
                               asio::detached);
            }
        }

        // The next report goes in the next round, behind what has already come: changes at
        // one moment give one report.
        auto report_soon = [&] {
            report_at = std::min(report_at, clock.now());
            Frame check;
            check.report_check = true;
            link.inbox()->push(std::move(check));
        };
        auto send_report = [&]() -> asio::awaitable<bool> {
            ++seq;
            auto report = std::make_shared<const proto::LauncherReport>(build_report(inputs, settings));
            const proto::DeviceUp up = proto::DeviceUpReport{seq, std::move(report)};
            co_return co_await link.send(up);
        };

        // 6. Welcomed: reports on time, frames as they come.
        for (;;) {
            auto event = co_await next_event(link, inputs);
            if (event.trial) {
                const bool moved = on_trial_result(*inputs.move, *event.trial);
                // The server sees at once what became of the move.
                const bool sent = co_await send_report();
                if (moved) {
                    goodbye = true;
                    co_return SessionEnd{SessionEnd::Moved};
                }
                if (!sent) co_return SessionEnd{SessionEnd::Dropped};
                report_at = clock.now() + settings.report_period;
                wake_at(report_alarm, report_at, link.inbox());
                continue;
            }
            auto& frame = event.frame;
            if (frame->end) co_return SessionEnd{SessionEnd::Dropped};
            if (frame->report_now) {
                report_soon();
                continue;
            }
            if (frame->report_due || frame->report_check) {
                // A wake-up that was on its way as an earlier report re-armed the alarm.
                if (clock.now() < report_at) continue;
                if (!co_await send_report()) co_return SessionEnd{SessionEnd::Dropped};
                report_at = clock.now() + settings.report_period;
                wake_at(report_alarm, report_at, link.inbox());
                continue;
            }
            if (frame->reply) {
                const proto::DeviceUp result = std::move(*frame->reply);
                if (!co_await link.send(result)) co_return SessionEnd{SessionEnd::Dropped};
                continue;
            }
            if (!frame->text) continue;
            auto down = proto::decode_device_down(frame->data);
            if (!down) {
                log.warn("해석할 수 없는 메시지를 버렸다", {{"error", down.error()}});
                continue;
            }
            if (auto* command = std::get_if<proto::DeviceDownCommand>(&*down)) {
                const std::string name(command_name(command->command));
                log.info("운영자의 명령을 받았다", {{"id", command->id}, {"command", name}});
                proto::CommandReply reply = proto::CommandReplyUnsupported{};
                auto* move = std::get_if<proto::DeviceCommandMoveServer>(&command->command);
                if (move && inputs.move) {
                    reply = co_await move_server(inputs, settings, move->order);
                } else if (inputs.commands) {
                    auto handled = handle_command(*inputs.commands, command->command);
                    if (auto* deferred = std::get_if<DeferredReply>(&handled)) {
                        // Its own task, so a slow duty never holds the link up.
                        asio::co_spawn(co_await asio::this_coro::executor,
                                       await_deferred_reply(command->id, name, std::move(*deferred), link.inbox()),
                                       asio::detached);
                        continue;
                    }
                    reply = std::move(std::get<proto::CommandReply>(handled));
                }
                log.info("명령에 답한다", {{"id", command->id}, {"command", name}, {"outcome", outcome_name(reply)}});
                const proto::DeviceUp result = proto::DeviceUpCommandResult{command->id, std::move(reply)};
                if (!co_await link.send(result)) co_return SessionEnd{SessionEnd::Dropped};
                // The order changed the server-move state: the server sees it in the next report.
                if (move && inputs.move) report_soon();
            } else if (auto* target = std::get_if<proto::DeviceDownTarget>(&*down)) {
                if (inputs.commands && inputs.commands->media)
                    media_target_changed(*inputs.commands->media, target->target.media);
                if (inputs.stager) set_channel_target(*inputs.stager, target->target);
            }
            if (auto* chosen = std::get_if<proto::DeviceDownIotApi>(&*down); chosen && inputs.iot) {
                if (auto url = choose_iot_api(*inputs.iot, chosen->iot_api)) {
                    if (inputs.commands && inputs.commands->supervisor)
                        inputs.commands->supervisor->change_iot_endpoint(std::move(*url));
                    report_soon();
                }
            }
            // Handshake messages after the welcome are dropped.
        }
    };
    const SessionEnd end = co_await session();
    // A test clock's wait is a task of its own, which ends here rather than at its time.
    report_alarm.cancel();
    if (goodbye)
        co_await link.end_with_close(clock);
    else
        co_await link.end();
    co_return end;
}

asio::awaitable<void> run_link(const LinkInputs& inputs, const LinkSettings& settings) {
    auto& clock = *settings.clock;
    const auto executor = co_await asio::this_coro::executor;
    std::uint32_t failures = 0;
    for (;;) {
        std::string server = inputs.server;
        if (inputs.move) {
            start_trial_link(*inputs.move, executor, *inputs.identity, inputs.host, settings);
            server = current_choice(*inputs.move).server;
        }
        const SessionEnd end = co_await run_session(device_url(server), inputs, settings);
        std::chrono::seconds wait{};
        switch (end.kind) {
            case SessionEnd::Moved: failures = 0; break;
            case SessionEnd::Dropped:
                failures = 0;
                log.warn("서버와의 연결이 끊겼다. 다시 접속한다");
                wait = dropped_wait;
                break;
            case SessionEnd::Failed:
                ++failures;  // wraps at 2^32, as the back-off rule counts
                wait = failure_backoff(failures);
                break;
            case SessionEnd::Rejected:
                log.error(fmt::format("{} 5분 뒤에 다시 시도한다", reject_reason_text(end.reason)),
                          {{"reason", proto::debug_text(end.reason)}});
                wait = rejected_wait;
                break;
        }
        const auto wake = clock.now() + wait;
        if (!inputs.move) {
            co_await clock.sleep_until(wake);
            continue;
        }
        // A trial that ends meanwhile is settled now; a move cuts the wait short.
        using namespace asio::experimental::awaitable_operators;
        while (clock.now() < wake) {
            auto got = co_await (clock.sleep_until(wake) || trial_ready(*inputs.move));
            auto end = take_trial_end(*inputs.move);
            if (!end) {
                if (got.index() == 0) break;
                continue;
            }
            if (on_trial_result(*inputs.move, *end)) {
                failures = 0;
                break;
            }
        }
    }
}

}  // namespace hv::launcher
