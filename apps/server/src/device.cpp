#include "hv/server/device.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include "hv/async/deadline.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/crypto.hpp"
#include "hv/log.hpp"
#include "hv/proto/report.hpp"
#include "hv/server/intake.hpp"

namespace hv::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using boost::system::error_code;

constexpr hv::log::Target log("hv_server::device");

// The real clock lives as long as the process.
std::shared_ptr<async::SteadyClock> real_timers() {
    return std::shared_ptr<async::SteadyClock>(&async::SteadyClock::real(), [](async::SteadyClock*) {});
}

// The message just read, taken out of the buffer; the buffer lets its memory go, so that an
// idle link holds none.
std::string take_message(beast::flat_buffer& buffer) {
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.clear();
    buffer.shrink_to_fit();
    return text;
}

// Ends the link's reads for good and cancels what waits on its socket. A cancellation signal
// that reaches a WebSocket operation between two of its steps is lost, so a session never
// relies on one alone to stop a read or a write; the connection itself stays open until the
// session has done its closing steps.
void stop_link(net::WsStream& ws) {
    error_code ignored;
    auto& socket = ws.next_layer().next_layer();
    socket.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
    socket.cancel(ignored);
}

// A close from the kiosk ends the link at once: the WebSocket layer answers it and would then
// wait for the kiosk to end the connection, which a kiosk that keeps it open never does.
void end_reads_at_close(net::WsStream& ws, websocket::frame_type kind) {
    if (kind != websocket::frame_type::close) return;
    error_code ignored;
    ws.next_layer().next_layer().shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
}

// Stops the link when a task of the session ends, however it ends.
struct StopOnExit {
    net::WsStream& ws;
    ~StopOnExit() { stop_link(ws); }
};

bool cancelled(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        return ex.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// One handshake read: the next text message decoded, or none when nothing came in time, the
// link ended or the text did not decode. Other messages are dropped under the same deadline.
asio::awaitable<std::optional<proto::DeviceUp>> receive_device_up(net::WsStream& ws, beast::flat_buffer& buffer,
                                                                  async::SteadyClock& timers,
                                                                  std::chrono::milliseconds limit) {
    const auto deadline = timers.now() + limit;
    for (;;) {
        // The read is stopped only once the deadline has passed, which ends the link anyway.
        auto read = co_await async::with_deadline(timers, deadline, ws.async_read(buffer, async::use_tuple),
                                                  [&ws] { stop_link(ws); });
        if (!read) co_return std::nullopt;
        auto [read_error, read_size] = *read;
        (void)read_size;
        if (read_error) co_return std::nullopt;
        if (!ws.got_text()) {
            take_message(buffer);
            continue;
        }
        auto up = proto::decode_device_up(take_message(buffer));
        if (!up) {
            log.warn("본인 확인 메시지를 해석하지 못했다. 끊는다", {{"error", up.error()}});
            co_return std::nullopt;
        }
        if (auto* hello = std::get_if<proto::DeviceHello>(&*up)) {
            auto overlong = overlong_hello_text({{"launcher_version", hello->launcher_version},
                                                 {"hostname", hello->host.hostname},
                                                 {"os", hello->host.os}});
            if (overlong) {
                log.warn("본인 확인 메시지를 해석하지 못했다. 끊는다", {{"error", *overlong}});
                co_return std::nullopt;
            }
        }
        co_return std::move(*up);
    }
}

enum class Phase {
    waiting,  // for an operator's decision: frames are dropped unread
    serving,  // welcomed: frames are acted on
};

// One proven kiosk's session, shared by its three tasks (frames, silence, the session's own
// course), which all run on the link's loop.
struct Kiosk {
    Kiosk(std::shared_ptr<ServerState> s, const DeviceSettings& set, net::WsStream& w, beast::flat_buffer& b,
          proto::DeviceHello h)
        : state(std::move(s)),
          settings(set),
          timers(*set.timers),
          ws(w),
          buffer(b),
          hello(std::move(h)),
          id(hello.kiosk_id.str()),
          code(proto::key_fingerprint(hello.public_key)) {}

    std::shared_ptr<ServerState> state;
    const DeviceSettings& settings;
    async::SteadyClock& timers;
    net::WsStream& ws;
    beast::flat_buffer& buffer;
    proto::DeviceHello hello;
    std::string id;  // the kiosk ID as log fields show it
    proto::Fingerprint code;

    Phase phase = Phase::waiting;
    async::SteadyClock::time_point heard{};          // the last frame received or push sent
    std::optional<DeviceRegistry::Waiting> waiting;  // while the waiting entry may be this link's
    std::optional<std::uint64_t> serial;             // once marked online
    std::int64_t online_at = 0;                      // when it was
    bool registered = false;                         // in the session table
    async::PushReceiver<SessionPush> pushes;
    std::shared_ptr<const std::atomic<std::uint64_t>> changes;  // the fleet view's push_changes()
};

void leave_waiting(Kiosk& k) {
    if (!k.waiting) return;
    // Removes the entry only while it carries this link's token.
    k.state->registry.lock()->remove_pending_device(k.hello.kiosk_id, k.code, k.waiting->token);
    k.waiting.reset();
}

proto::DeviceDown down_of(SessionPush push) {
    if (auto* command = std::get_if<CommandPush>(&push))
        return proto::DeviceDownCommand{command->id, std::move(command->command)};
    if (auto* target = std::get_if<ChannelTarget>(&push)) return proto::DeviceDownTarget{std::move(*target)};
    return proto::DeviceDownIotApi{std::get<proto::IotApi>(std::move(push))};
}

void act_on(Kiosk& k, std::string_view text) {
    auto up = proto::decode_device_up(text);
    if (!up) {
        log.warn("해석할 수 없는 메시지를 버렸다", {{"kiosk", k.id}, {"error", up.error()}});
        return;
    }
    const auto& kiosk = k.hello.kiosk_id;
    if (auto* report = std::get_if<proto::DeviceUpReport>(&*up)) {
        // A number beyond the float range reads as infinity and would be written back as null,
        // which the operator tools refuse: one kiosk could break every operator's fleet view.
        if (!report->report || !proto::report_is_finite(*report->report)) {
            log.warn("보고에 유한하지 않은 수가 있어 버렸다. 마지막으로 받은 보고를 그대로 둔다", {{"kiosk", k.id}});
            return;
        }
        // Written once here, off the fleet view's lock, and spliced into every fleet answer.
        auto kept = proto::SharedReport::canonical(*report->report);
        report->report = nullptr;
        const auto t = k.settings.clock->now_ms();
        // Kept only while this link is the kiosk's current one; otherwise dropped unsaid.
        k.state->registry.lock()->store_report(kiosk, *k.serial, std::move(kept), t);
        return;
    }
    if (auto* result = std::get_if<proto::DeviceUpCommandResult>(&*up)) {
        const bool handed = k.state->sessions.lock()->deliver_reply(kiosk, result->id, std::move(result->reply));
        if (!handed) log.warn("기다리지 않는 명령의 답이 왔다. 버린다", {{"kiosk", k.id}, {"id", result->id}});
        return;
    }
    if (std::holds_alternative<proto::DeviceHello>(*up) || std::holds_alternative<proto::DeviceUpProof>(*up))
        log.warn("본인 확인 메시지가 다시 왔다. 무시한다", {{"kiosk", k.id}});
}

// The link's only reader from the proof on: a read is never cancelled while the session goes
// on, since a cancelled read ends a WebSocket link.
asio::awaitable<void> read_frames(Kiosk& k) {
    StopOnExit stop{k.ws};
    for (;;) {
        auto [ec, n] = co_await k.ws.async_read(k.buffer, async::use_tuple);
        (void)n;
        if (ec) {
            take_message(k.buffer);
            const bool quiet =
                ec == asio::error::operation_aborted || ec == websocket::error::closed || ec == asio::error::eof;
            if (!quiet && k.phase == Phase::serving) log.debug("연결 오류", {{"kiosk", k.id}, {"error", ec.message()}});
            co_return;
        }
        k.heard = k.timers.now();
        const bool text = k.ws.got_text();
        std::string message = take_message(k.buffer);
        if (k.phase == Phase::serving && text) act_on(k, message);
    }
}

// Ends once nothing has happened on the link for the silence limit.
asio::awaitable<void> watch_silence(Kiosk& k) {
    StopOnExit stop{k.ws};
    for (;;) {
        const auto at = k.heard + k.settings.silence;
        if (k.timers.now() >= at) break;
        co_await k.timers.sleep_until(at);
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
    if (k.phase == Phase::serving) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(k.settings.silence).count();
        log.warn(fmt::format("{}초 동안 소식이 없어 끊는다", seconds), {{"kiosk", k.id}});
    }
}

asio::awaitable<void> wait_until_cancelled() {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto [ec] = co_await never.async_wait(async::use_tuple);
    (void)ec;
}

// Opens the pushes of a kiosk the fleet view has marked online, its target and endpoint
// queued first, so these follow the welcome before any command. Taken after the fleet view's
// lock is released, never inside it: an operator's change pushed in the gap, before this
// entry existed, shows in the fleet view's change count, and the kiosk's target and endpoint
// as they then stand are pushed after the first ones.
void open_session(Kiosk& k, DeviceRegistry::Admission admission, std::int64_t at) {
    const auto& kiosk = k.hello.kiosk_id;
    std::vector<SessionPush> first;
    if (admission.target) first.emplace_back(std::move(*admission.target));
    if (admission.iot_api) first.emplace_back(std::move(*admission.iot_api));
    k.serial = admission.serial;
    k.online_at = at;
    std::uint64_t seen = admission.push_changes;
    {
        auto sessions = k.state->sessions.lock();
        k.pushes = sessions->register_session(kiosk, *k.serial, std::move(first));
        k.registered = true;
        if (k.changes->load() == seen) return;
    }
    for (;;) {
        std::optional<ChannelTarget> target;
        std::optional<proto::IotApi> api;
        {
            auto registry = k.state->registry.lock();
            seen = k.changes->load();
            target = registry->channel_target_of(kiosk);
            api = registry->iot_api_of(kiosk);
        }
        auto sessions = k.state->sessions.lock();
        // Another change in between pushes values newer than these: read again.
        if (k.changes->load() != seen) continue;
        if (target) sessions->push_target(kiosk, std::move(*target));
        if (api) sessions->push_iot_api(kiosk, std::move(*api));
        return;
    }
}

// The decision of a waiting kiosk, the welcome and the pushes; returns when the session is to
// end for a reason of its own.
asio::awaitable<void> run_kiosk(Kiosk& k) {
    StopOnExit stop{k.ws};
    const auto& kiosk = k.hello.kiosk_id;
    if (k.waiting) {
        auto [ec, decision] = co_await k.waiting->decision.async_receive();
        leave_waiting(k);
        // A closed channel: the entry was taken over by a newer link of the same key, or dropped.
        if (ec || !decision) co_return;
        if (*decision == PendingDecision::Rejected) {
            co_await reject_device(k.ws, proto::RejectReason::Denied);
            co_return;
        }
    }

    // The welcome road; after an approval the store is not read again.
    if (!k.serial) {
        const std::int64_t at = k.settings.clock->now_ms();
        auto admission = k.state->registry.lock()->admit(kiosk, k.hello.public_key, at);
        // Approved with this very key, or a newer approval replaced it meanwhile.
        if (!admission.serial) co_return;
        open_session(k, std::move(admission), at);
    }
    const std::int64_t t = k.online_at;
    if (auto touched = k.state->last_seen.note(k.state->store, kiosk, t); !touched)
        log.error("접속 시각을 기록하지 못했다", {{"kiosk", k.id}, {"error", touched.error()}});
    log.info("기기 접속", {{"kiosk", k.id}, {"launcher", k.hello.launcher_version}});
    k.phase = Phase::serving;
    k.heard = k.timers.now();
    if (!co_await send_device_down(k.ws, proto::DeviceDownWelcome{t})) co_return;

    for (;;) {
        auto [ec, push] = co_await k.pushes.async_receive();
        if (ec) co_return;
        if (!push) {
            // A newer link of the kiosk took the session table's entry: this one goes on
            // with its frames alone until it ends by itself.
            co_await wait_until_cancelled();
            co_return;
        }
        // Counted from the start of the send, so a kiosk that stops reading is dropped too.
        k.heard = k.timers.now();
        if (!co_await send_device_down(k.ws, down_of(std::move(*push)))) co_return;
    }
}

// What the session leaves behind: only while this link is still the kiosk's newest does it
// mark the kiosk offline, write its last-seen time and log the end.
void close_session(Kiosk& k) {
    leave_waiting(k);
    const auto& kiosk = k.hello.kiosk_id;
    if (k.registered) k.state->sessions.lock()->unregister_session(kiosk, *k.serial);
    k.pushes.close();  // pushes still queued are never sent
    if (!k.serial) return;
    const std::int64_t t = k.settings.clock->now_ms();
    const bool current = k.state->registry.lock()->mark_device_offline(kiosk, *k.serial, t);
    if (!current) return;
    if (auto touched = k.state->last_seen.note(k.state->store, kiosk, t); !touched)
        log.error("마지막 접속 시각을 기록하지 못했다", {{"kiosk", k.id}, {"error", touched.error()}});
    log.info("기기 연결 끊김", {{"kiosk", k.id}});
}

// A kiosk that proved its key, as the handshake leaves it.
struct Proven {
    proto::DeviceHello hello;
    std::shared_ptr<const std::atomic<std::uint64_t>> changes;  // the fleet view's push_changes()
};

// The hello, the challenge and the proof; none when the link is to end, every refusal
// answered and logged. A coroutine of its own, so that the handshake's messages are not kept
// in the frame of the session that goes on for as long as the kiosk stays.
asio::awaitable<std::optional<Proven>> prove_kiosk(ServerState& state, net::WsStream& ws, beast::flat_buffer& buffer,
                                                   async::SteadyClock& timers, const DeviceSettings& settings) {
    auto first = co_await receive_device_up(ws, buffer, timers, settings.handshake_read);
    if (!first) co_return std::nullopt;
    auto* hello_message = std::get_if<proto::DeviceHello>(&*first);
    if (!hello_message) {
        log.warn("첫 메시지가 Hello 가 아니다. 끊는다");
        co_return std::nullopt;
    }
    proto::DeviceHello hello = std::move(*hello_message);
    const std::string id = hello.kiosk_id.str();
    if (hello.proto.major != proto::proto_major) {
        log.warn("프로토콜이 맞지 않는 기기를 거절했다", {{"kiosk", id}, {"proto", hello.proto}});
        co_await reject_device(ws, proto::RejectReason::IncompatibleProtocol);
        co_return std::nullopt;
    }

    auto random = crypto::try_random_bytes(32);
    if (!random) {
        log.error("임의 값을 만들지 못했다. 끊는다", {{"error", random.error()}});
        co_return std::nullopt;
    }
    proto::ChallengeNonce nonce;
    std::copy_n(random->begin(), nonce.bytes.size(), nonce.bytes.begin());
    if (!co_await send_device_down(ws, proto::DeviceDownChallenge{nonce})) co_return std::nullopt;
    // Looked up while the kiosk signs: with the approved key's decoded point the verify does
    // not decompress the key.
    std::optional<proto::KeyPoint> point;
    std::shared_ptr<const std::atomic<std::uint64_t>> changes;
    {
        auto registry = state.registry.lock();
        point = registry->approved_point(hello.kiosk_id, hello.public_key);
        changes = registry->push_changes();
    }

    auto second = co_await receive_device_up(ws, buffer, timers, settings.handshake_read);
    if (!second) co_return std::nullopt;
    auto* proof = std::get_if<proto::DeviceUpProof>(&*second);
    if (!proof) {
        log.warn("Challenge 의 답이 Proof 가 아니다. 끊는다", {{"kiosk", id}});
        co_return std::nullopt;
    }
    // A fresh nonce per connection: a proof copied from another connection never passes.
    const bool proven =
        point ? proto::verify_proof(*point, nonce.bytes, hello.kiosk_id, proof->signature.bytes)
              : proto::verify_proof(hello.public_key, nonce.bytes, hello.kiosk_id, proof->signature.bytes);
    if (!proven) {
        log.warn("서명이 공개키와 맞지 않는 기기를 거절했다", {{"kiosk", id}});
        co_await reject_device(ws, proto::RejectReason::BadSignature);
        co_return std::nullopt;
    }
    co_return Proven{std::move(hello), std::move(changes)};
}

asio::awaitable<void> run_session(std::shared_ptr<ServerState> state, net::WsStream ws, RemoteAddr remote,
                                  DeviceSettings settings) {
    if (!settings.timers) settings.timers = real_timers();
    if (!settings.clock) settings.clock = &Clock::system();
    async::SteadyClock& timers = *settings.timers;
    beast::flat_buffer buffer;
    // The link's messages are small and often come in pairs (welcome and target): sent at
    // once, not held back for the peer's acknowledgement.
    error_code ignored;
    ws.next_layer().next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    // A stopping server ends the link as a silent kiosk would; a welcomed kiosk's session then
    // goes offline and writes its last-seen time.
    auto member = state->links.join(ws.get_executor(), [&ws] { stop_link(ws); });
    ws.read_message_max(unproven_message_max);
    ws.control_callback([&ws](websocket::frame_type kind, beast::string_view) { end_reads_at_close(ws, kind); });

    auto proven = co_await prove_kiosk(*state, ws, buffer, timers, settings);
    if (!proven) co_return;
    ws.read_message_max(net::link_max_message);

    Kiosk k(state, settings, ws, buffer, std::move(proven->hello));
    k.changes = std::move(proven->changes);
    proven.reset();
    const std::string& id = k.id;
    // Before anything is sent: the kiosk may act on the answer at once.
    k.heard = timers.now();
    bool replaces_approved = false;
    const std::int64_t at = settings.clock->now_ms();
    std::optional<DeviceRegistry::Admission> admitted;
    {
        // One visit to the fleet view: only the very key approved for this kiosk ID is
        // welcomed; another key waits for an operator, marked as replacing the approved one.
        auto registry = state->registry.lock();
        auto admission = registry->admit(k.hello.kiosk_id, k.hello.public_key, at);
        replaces_approved = admission.other_key_approved;
        if (admission.serial) {
            admitted = std::move(admission);
        } else {
            k.waiting = registry->add_pending_device(
                DeviceRegistry::PendingRequest{k.hello.kiosk_id, k.hello.public_key, remote_addr_text(remote),
                                               k.hello.launcher_version, k.hello.host, replaces_approved},
                settings.clock->now_ms());
        }
    }
    if (admitted) open_session(k, std::move(*admitted), at);
    if (!k.serial) {
        if (!k.waiting) {
            log.warn("승인 대기 목록이 가득 차서 돌려보냈다", {{"kiosk", id}});
            co_await reject_device(ws, proto::RejectReason::Busy);
            co_return;
        }
        log.info("승인을 기다리는 기기", {{"kiosk", id},
                                          {"code", k.code},
                                          {"remote", remote_addr_text(remote)},
                                          {"replaces_approved", replaces_approved}});
        if (!co_await send_device_down(ws, proto::DeviceDownPending{})) {
            leave_waiting(k);
            co_return;
        }
    }

    // From here three tasks share the link until the first of them ends: the reader, the
    // silence watch and the session's own course.
    ws.control_callback([&k](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) k.heard = k.timers.now();
        end_reads_at_close(k.ws, kind);
    });
    auto ex = co_await asio::this_coro::executor;
    auto [order, reader_error, silence_error, course_error] =
        co_await make_parallel_group(asio::co_spawn(ex, read_frames(k), asio::deferred),
                                     asio::co_spawn(ex, watch_silence(k), asio::deferred),
                                     asio::co_spawn(ex, run_kiosk(k), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    ws.control_callback();
    close_session(k);
    // A task that failed for another reason than being stopped is a program fault.
    for (const auto& e : {reader_error, silence_error, course_error})
        if (e && !cancelled(e)) std::rethrow_exception(e);
}

}  // namespace

asio::awaitable<Status> send_device_down(net::WsStream& ws, const proto::DeviceDown& message) {
    const std::string text = proto::encode_device_down(message);
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), async::use_tuple);
    (void)n;
    if (ec) co_return hv::fail(ec.message());
    co_return Status{};
}

asio::awaitable<void> reject_device(net::WsStream& ws, proto::RejectReason reason) {
    (void)co_await send_device_down(ws, proto::DeviceDownRejected{reason});
}

asio::awaitable<void> device_session(std::shared_ptr<ServerState> state, net::WsStream ws, RemoteAddr remote) {
    return run_session(std::move(state), std::move(ws), remote, DeviceSettings{});
}

LinkSession device_link(DeviceSettings settings) {
    return [settings = std::move(settings)](std::shared_ptr<ServerState> state, net::WsStream ws, RemoteAddr remote) {
        return run_session(std::move(state), std::move(ws), remote, settings);
    };
}

}  // namespace hv::server
