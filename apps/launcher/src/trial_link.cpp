/*
 * Tries to get this device accepted by another server before a fixed deadline, and reports success
 * or the reason for failure. Each attempt opens a socket, sends a hello, signs the challenge it is
 * given and waits for a welcome or a rejection. A detached reader turns socket reads into queued
 * frames, so the attempt can wait for a frame and a time at once. Attempts that end in Retry are
 * repeated after a growing pause. The progress channel carries the latest obstacle, which becomes
 * part of the message when time runs out.
 */
#include "hv/launcher/trial_link.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/deadline.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/launcher/identity.hpp"
#include "hv/launcher/link_opening.hpp"
#include "hv/log.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr hv::log::Target log("hv_launcher::link");

// Counted once from the hello and not renewed by a challenge or an ignored frame: a server must
// send pending, welcome or a rejection within these 10 seconds.
constexpr auto answer_limit = 10s;
constexpr auto keepalive_period = 30s;

constexpr std::string_view pending_text =
    "새 서버가 이 기기를 모른다. 승인을 기다리고 있다. 새 서버에서 승인하면 옮긴다";

// With end set, the other fields carry nothing: it marks the failed read that stopped the reader.
// Otherwise data is one whole message, and text tells a text message from a binary one.
struct Frame {
    bool end = false;
    bool text = false;
    std::string data;
};

// The attempt's only reader, so a frame and a time can be waited for together.
// It holds the stream too, so an attempt dropped at the deadline never leaves it reading a
// freed stream; the attempt's closer ends the read.
asio::awaitable<void> read_frames(std::shared_ptr<net::ClientStream> ws, async::PushSender<Frame> out,
                                  async::OneShotSender<bool> done) {
    for (;;) {
        boost::beast::flat_buffer buffer;
        auto [ec, n] = co_await ws->async_read(buffer, async::use_tuple);
        if (ec) {
            // Pushed before done is sent, so an attempt waiting on the channel wakes at once
            // instead of running into its time limit.
            out.push(Frame{true, false, {}});
            break;
        }
        out.push(Frame{false, ws->got_text(), boost::beast::buffers_to_string(buffer.data())});
    }
    std::move(done).send(true);
}

// Shuts the socket on every way out of an attempt, a cancelled one included.
struct Closer {
    std::shared_ptr<net::ClientStream> ws;
    void close() const {
        boost::system::error_code ignored;
        ws->next_layer().next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        ws->next_layer().next_layer().close(ignored);
    }
    // On a normal finish close() has already run by hand, so this second call meets a closed
    // socket and its error is ignored.
    ~Closer() { close(); }
};

// Doubles from one second: attempts 1 to 5 give 1, 2, 4, 8 and 16 seconds, and from 6 on it stays
// at 30. Zero counts as the first attempt, which keeps the subtraction from wrapping; the test on
// e keeps the shift small.
std::chrono::seconds retry_wait(std::uint32_t attempts) {
    const std::uint32_t e = attempts == 0 ? 0 : attempts - 1;
    if (e < 5) return std::chrono::seconds(1u << e);
    return 30s;
}

std::string deadline_text(async::WatchReceiver<std::optional<std::string>>& progress) {
    auto seen = progress.latest();
    return "기한 안에 새 서버에 받아들여지지 않았다. 마지막으로 본 것: " +
           (seen ? *seen : std::string("새 서버에서 아무 답도 받지 못했다"));
}

}  // namespace

// The reference arguments must outlive the coroutine; run_trial_link ensures this by holding its
// inputs in its own frame while it awaits.
asio::awaitable<AttemptEnd> try_new_server(std::string url, const Identity& identity, const proto::HostInfo& host,
                                           ProgressSender& progress, const LinkSettings& settings) {
    auto& clock = *settings.clock;
    auto opened = co_await async::with_deadline(clock, connect_limit, open_link_socket(url, settings));
    // Two layers of failure: the outer result is empty when connect_limit passed, the inner one
    // when opening itself failed. Both are worth another try.
    if (!opened) co_return AttemptEnd{AttemptEnd::Retry, "새 서버 접속이 시간 안에 끝나지 않았다"};
    if (!*opened) co_return AttemptEnd{AttemptEnd::Retry, "새 서버에 접속하지 못했다: " + opened->error().text()};
    auto stream = std::make_shared<net::ClientStream>(std::move(**opened));
    net::ClientStream& ws = *stream;
    const Closer closer{stream};

    auto [frames_tx, frames] = async::push_channel<Frame>();
    auto [done_tx, done] = async::one_shot<bool>();
    asio::co_spawn(co_await asio::this_coro::executor, read_frames(stream, std::move(frames_tx), std::move(done_tx)),
                   asio::detached);

    auto send = [&ws](const proto::DeviceUp& up) -> asio::awaitable<bool> {
        ws.text(true);
        // Kept in the coroutine's frame because the write refers to these bytes until it
        // completes.
        const std::string text = proto::encode_device_up(up);
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), async::use_tuple);
        co_return !ec;
    };

    auto attempt = [&]() -> asio::awaitable<AttemptEnd> {
        const proto::DeviceUp hello = make_hello(identity, host);
        if (!co_await send(hello)) co_return AttemptEnd{AttemptEnd::Retry, "새 서버에 인사를 보내지 못했다"};
        bool pending_seen = false;
        const auto answer_at = clock.now() + answer_limit;
        auto keepalive_at = clock.now() + keepalive_period;
        for (;;) {
            // Until pending arrives, a timeout ends the attempt; afterwards it merely means a ping
            // is due. The first ping is timed from the hello: with pending at 3 seconds it goes
            // out at 30, not 33.
            auto got = co_await async::with_deadline(clock, pending_seen ? keepalive_at : answer_at, frames.receive());
            if (!got) {
                if (!pending_seen)
                    co_return AttemptEnd{AttemptEnd::Retry, "새 서버가 본인 확인에 시간 안에 답하지 않았다"};
                auto [ec] = co_await ws.async_ping({}, async::use_tuple);
                if (ec) co_return AttemptEnd{AttemptEnd::Retry, "새 서버와의 연결이 끊겼다"};
                keepalive_at = clock.now() + keepalive_period;
                continue;
            }
            // An empty result means the channel closed, an end frame that the read failed; either
            // way no more messages can come.
            if (!*got || (*got)->end) co_return AttemptEnd{AttemptEnd::Retry, "새 서버가 연결을 끊었다"};
            const Frame& frame = **got;
            if (!frame.text) continue;
            auto down = proto::decode_device_down(frame.data);
            if (!down) {
                log.warn("새 서버가 보낸 해석할 수 없는 메시지를 버렸다", {{"error", down.error()}});
                continue;
            }
            if (auto* challenge = std::get_if<proto::DeviceDownChallenge>(&*down)) {
                // The signature covers both the server's nonce and this kiosk's id, so it answers
                // this one challenge for this one device.
                const Bytes signature =
                    identity.sign(proto::challenge_message(challenge->nonce.bytes, identity.kiosk_id()));
                const proto::DeviceUp proof = proto::DeviceUpProof{proto::DeviceSignature{signature}};
                if (!co_await send(proof))
                    co_return AttemptEnd{AttemptEnd::Retry, "새 서버에 본인 확인을 보내지 못했다"};
            } else if (std::holds_alternative<proto::DeviceDownPending>(*down)) {
                // A repeated pending within one attempt is neither logged nor published again.
                if (!pending_seen) {
                    log.info(pending_text, {{"url", url}});
                    progress.set(std::string(pending_text));
                }
                pending_seen = true;
            } else if (std::holds_alternative<proto::DeviceDownWelcome>(*down)) {
                const boost::beast::websocket::close_reason goodbye(boost::beast::websocket::close_code::none);
                auto [ec] = co_await ws.async_close(goodbye, async::use_tuple);
                (void)ec;  // the move does not depend on a clean goodbye
                co_return AttemptEnd{AttemptEnd::Welcomed, {}};
            } else if (auto* rejected = std::get_if<proto::DeviceDownRejected>(&*down)) {
                // Busy is treated as passing and leads to another attempt; any other reason is
                // final and ends the whole trial.
                std::string text = "새 서버가 거절했다: " + std::string(reject_reason_text(rejected->reason));
                co_return AttemptEnd{
                    rejected->reason == proto::RejectReason::Busy ? AttemptEnd::Retry : AttemptEnd::Refused,
                    std::move(text)};
            }
            // Commands, targets and endpoints of the new server are none of the trial's business.
        }
    };
    AttemptEnd end = co_await attempt();
    // The order matters: closing makes the reader's outstanding read fail, and only then can done
    // arrive. Waiting first could hang on a silent server.
    closer.close();
    co_await done.receive();
    co_return end;
}

asio::awaitable<TrialEnd> run_trial_link(TrialLinkInputs in) {
    auto& clock = *in.settings->clock;
    std::uint32_t attempts = 0;
    for (;;) {
        // The trial's deadline also cuts off an attempt in progress, so a long wait for approval
        // cannot outlast it.
        auto ended = co_await async::with_deadline(
            clock, in.deadline, try_new_server(in.url, *in.identity, in.host, in.progress, *in.settings));
        if (!ended) co_return TrialEnd{false, deadline_text(in.progress_view)};
        if (ended->kind == AttemptEnd::Welcomed) co_return TrialEnd{true, {}};
        if (ended->kind == AttemptEnd::Refused) co_return TrialEnd{false, std::move(ended->text)};
        log.info("새 서버에 아직 받아들여지지 않았다. 다시 해 본다", {{"url", in.url}, {"reason", ended->text}});
        in.progress.set(ended->text);
        ++attempts;  // wraps at 2^32 as the back-off counts
        const auto wake = clock.now() + retry_wait(attempts);
        // A pause that would reach the deadline leaves no time for another attempt. With 5 seconds
        // left after the fourth failure, the 8-second pause is cut to 5 and the trial then fails.
        if (wake >= in.deadline) {
            co_await clock.sleep_until(in.deadline);
            co_return TrialEnd{false, deadline_text(in.progress_view)};
        }
        co_await clock.sleep_until(wake);
    }
}

}  // namespace hv::launcher
