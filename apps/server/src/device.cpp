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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include "hv/async/alarm.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/crypto.hpp"
#include "hv/log.hpp"
#include "hv/proto/report.hpp"
#include "hv/server/http.hpp"
#include "hv/server/intake.hpp"

namespace hv::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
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

enum class Phase {
    waiting,  // for an operator's decision: frames are dropped unread
    serving,  // welcomed: frames are acted on
};

// One kiosk's link from the upgrade on; touched only on the link's loop. The handshake is a
// task; from the proof on the link serves itself through callbacks: the frame being read, the
// next push, a waiting kiosk's decision and the silence limit each hold one small pending
// operation, where a task each, or one task waiting for them, would keep coroutine frames
// alive for as long as the kiosk stays connected. Every pending operation holds the link; the
// last one to finish after the end does the closing steps and lets the link go, which closes
// the connection.
class KioskLink : public std::enable_shared_from_this<KioskLink> {
public:
    KioskLink(std::shared_ptr<ServerState> s, DeviceSettings set, net::WsStream w)
        : state(std::move(s)), settings(std::move(set)), ws(std::move(w)), alarm(*settings.timers, ws.get_executor()) {}

    std::shared_ptr<ServerState> state;
    DeviceSettings settings;
    net::WsStream ws;
    beast::flat_buffer buffer;
    async::Alarm alarm;

    // Once proven.
    std::optional<proto::DeviceHello> hello;
    std::string id;  // the kiosk ID as log fields show it
    std::optional<proto::Fingerprint> code;
    std::shared_ptr<const std::atomic<std::uint64_t>> changes;  // the fleet view's push_changes()

    Phase phase = Phase::waiting;
    async::SteadyClock::time_point heard{};          // the last frame received or push sent
    std::optional<DeviceRegistry::Waiting> waiting;  // while the waiting entry may be this link's
    std::optional<std::uint64_t> serial;             // once marked online
    std::int64_t online_at = 0;                      // when it was
    bool registered = false;                         // in the session table
    async::PushReceiver<SessionPush> pushes;
    std::uint64_t handshake_reads = 0;  // which handshake read the alarm's deadline is for
    async::StopGroup::Member member;    // in the server's links until the closing steps are done

    async::SteadyClock& timers() { return *settings.timers; }
    const proto::KioskId& kiosk() const { return hello->kiosk_id; }

    // Takes over the proven kiosk and serves it until the link ends.
    void serve(RemoteAddr remote);

private:
    void admit(const RemoteAddr& remote);
    void read_next();
    void on_frame(error_code ec);
    void watch_silence();
    void on_silence_check();
    void wait_decision();
    void on_decision(error_code ec, std::optional<PendingDecision> decision);
    void welcome();
    void next_push();
    void on_push(error_code ec, std::optional<SessionPush> push);
    void send_push(SessionPush push);
    // After a sent message: the push already queued goes out at once, else the next is awaited.
    void after_sent(bool sent);
    // Sends one DeviceDown, then `then(link, sent)` unless the link is ending by then. With
    // `more`, another message follows at once and goes out in the same segment.
    template <class Then>
    void send(const proto::DeviceDown& message, Then then, bool more = false);
    void end();
    void settle();
    template <class F>
    void guarded(F&& f);
    // A completion handler that counts the operation as finished and runs `f` on this link.
    template <class F>
    auto step(F f);

    std::size_t pending_ = 0;  // operations under way
    bool ending_ = false;
    bool settled_ = false;
    std::exception_ptr fault_;
    std::string outgoing_;               // the message being written; freed once it is
    std::optional<SessionPush> queued_;  // taken from the channel while the message before it went out
    asio::cancellation_signal push_cancel_;
    asio::cancellation_signal decision_cancel_;
};

// One handshake read: the next text message decoded, or none when nothing came in time, the
// link ended or the text did not decode. Other messages are dropped under the same deadline.
asio::awaitable<std::optional<proto::DeviceUp>> receive_device_up(KioskLink& k, std::chrono::milliseconds limit) {
    // The read is stopped only once the deadline has passed, which ends the link anyway; a
    // deadline that comes after its read has ended must not end a later one.
    const std::uint64_t read = ++k.handshake_reads;
    k.alarm.wait_until(k.timers().now() + limit, [self = k.shared_from_this(), read](bool due) {
        if (due && self->handshake_reads == read) stop_link(self->ws);
    });
    struct Disarm {
        KioskLink& k;
        ~Disarm() {
            ++k.handshake_reads;
            k.alarm.cancel();
        }
    } disarm{k};
    auto& ws = k.ws;
    auto& buffer = k.buffer;
    for (;;) {
        auto [read_error, read_size] = co_await ws.async_read(buffer, async::use_tuple);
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

// A kiosk that proved its key, as the handshake leaves it.
struct Proven {
    proto::DeviceHello hello;
    std::shared_ptr<const std::atomic<std::uint64_t>> changes;  // the fleet view's push_changes()
};

// The hello, the challenge and the proof; none when the link is to end, every refusal
// answered and logged. A coroutine of its own, so that the handshake's messages are not kept
// in the frame of the session that goes on for as long as the kiosk stays.
asio::awaitable<std::optional<Proven>> prove_kiosk(KioskLink& k) {
    auto& ws = k.ws;
    auto first = co_await receive_device_up(k, k.settings.handshake_read);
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
        auto registry = k.state->registry.lock();
        point = registry->approved_point(hello.kiosk_id, hello.public_key);
        changes = registry->push_changes();
    }

    auto second = co_await receive_device_up(k, k.settings.handshake_read);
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

void leave_waiting(KioskLink& k) {
    if (!k.waiting) return;
    // Removes the entry only while it carries this link's token.
    k.state->registry.lock()->remove_pending_device(k.kiosk(), *k.code, k.waiting->token);
    k.waiting.reset();
}

proto::DeviceDown down_of(SessionPush push) {
    if (auto* command = std::get_if<CommandPush>(&push))
        return proto::DeviceDownCommand{command->id, std::move(command->command)};
    if (auto* target = std::get_if<ChannelTarget>(&push)) return proto::DeviceDownTarget{std::move(*target)};
    return proto::DeviceDownIotApi{std::get<proto::IotApi>(std::move(push))};
}

void act_on(KioskLink& k, std::string_view text) {
    auto up = proto::decode_device_up(text);
    if (!up) {
        log.warn("해석할 수 없는 메시지를 버렸다", {{"kiosk", k.id}, {"error", up.error()}});
        return;
    }
    const auto& kiosk = k.kiosk();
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

// Opens the pushes of a kiosk the fleet view has marked online, its target and endpoint
// queued first, so these follow the welcome before any command. Taken after the fleet view's
// lock is released, never inside it: an operator's change pushed in the gap, before this
// entry existed, shows in the fleet view's change count, and the kiosk's target and endpoint
// as they then stand are pushed after the first ones.
void open_session(KioskLink& k, DeviceRegistry::Admission admission, std::int64_t at) {
    const auto& kiosk = k.kiosk();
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

// What the session leaves behind: only while this link is still the kiosk's newest does it
// mark the kiosk offline, write its last-seen time and log the end.
void close_session(KioskLink& k) {
    leave_waiting(k);
    const auto& kiosk = k.kiosk();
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

template <class F>
auto KioskLink::step(F f) {
    return [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable {
        --self->pending_;
        self->guarded([&] { f(*self, std::forward<decltype(args)>(args)...); });
        self->settle();
    };
}

template <class F>
void KioskLink::guarded(F&& f) {
    try {
        f();
    } catch (...) {
        // A program fault: the link ends and the fault goes on to the session's task.
        if (!fault_) fault_ = std::current_exception();
        end();
    }
}

void KioskLink::serve(RemoteAddr remote) {
    const auto self = shared_from_this();  // until its pending operations hold it
    // Before anything is sent: the kiosk may act on the answer at once.
    heard = timers().now();
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) heard = timers().now();
        end_reads_at_close(ws, kind);
    });
    guarded([&] {
        read_next();
        watch_silence();
        admit(remote);
    });
    settle();
}

// One visit to the fleet view: only the very key approved for this kiosk ID is welcomed;
// another key waits for an operator, marked as replacing the approved one.
void KioskLink::admit(const RemoteAddr& remote) {
    bool replaces_approved = false;
    const std::int64_t at = settings.clock->now_ms();
    std::optional<DeviceRegistry::Admission> admitted;
    {
        auto registry = state->registry.lock();
        auto admission = registry->admit(kiosk(), hello->public_key, at);
        replaces_approved = admission.other_key_approved;
        if (admission.serial) {
            admitted = std::move(admission);
        } else {
            waiting = registry->add_pending_device(
                DeviceRegistry::PendingRequest{kiosk(), hello->public_key, remote_addr_text(remote),
                                               hello->launcher_version, hello->host, replaces_approved},
                settings.clock->now_ms());
        }
    }
    if (admitted) {
        open_session(*this, std::move(*admitted), at);
        welcome();
        return;
    }
    if (!waiting) {
        log.warn("승인 대기 목록이 가득 차서 돌려보냈다", {{"kiosk", id}});
        send(proto::DeviceDownRejected{proto::RejectReason::Busy}, [](KioskLink& k, bool) { k.end(); });
        return;
    }
    log.info("승인을 기다리는 기기", {{"kiosk", id},
                                      {"code", *code},
                                      {"remote", remote_addr_text(remote)},
                                      {"replaces_approved", replaces_approved}});
    send(proto::DeviceDownPending{}, [](KioskLink& k, bool sent) {
        if (sent)
            k.wait_decision();
        else
            k.end();
    });
}

// The link's only reader from the proof on: a read is never cancelled while the session goes
// on, since a cancelled read ends a WebSocket link.
void KioskLink::read_next() {
    ++pending_;
    ws.async_read(buffer, step([](KioskLink& k, error_code ec, std::size_t) { k.on_frame(ec); }));
}

void KioskLink::on_frame(error_code ec) {
    if (ec) {
        take_message(buffer);
        const bool quiet =
            ec == asio::error::operation_aborted || ec == websocket::error::closed || ec == asio::error::eof;
        if (!quiet && !ending_ && phase == Phase::serving)
            log.debug("연결 오류", {{"kiosk", id}, {"error", ec.message()}});
        end();
        return;
    }
    heard = timers().now();
    const bool text = ws.got_text();
    std::string message = take_message(buffer);
    if (ending_) return;
    if (phase == Phase::serving && text) act_on(*this, message);
    read_next();
}

// Ends the link once nothing has happened on it for the silence limit. The alarm is not moved
// for every frame: when it comes, it looks at the last one and waits on from there.
void KioskLink::watch_silence() {
    ++pending_;
    alarm.wait_until(heard + settings.silence, step([](KioskLink& k, bool) { k.on_silence_check(); }));
}

void KioskLink::on_silence_check() {
    if (ending_) return;
    if (timers().now() < heard + settings.silence) {
        watch_silence();
        return;
    }
    if (phase == Phase::serving) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.silence).count();
        log.warn(fmt::format("{}초 동안 소식이 없어 끊는다", seconds), {{"kiosk", id}});
    }
    end();
}

void KioskLink::wait_decision() {
    ++pending_;
    waiting->decision.async_receive(asio::bind_cancellation_slot(
        decision_cancel_.slot(),
        asio::bind_executor(ws.get_executor(),
                            step([](KioskLink& k, error_code ec, std::optional<PendingDecision> decision) {
                                k.on_decision(ec, decision);
                            }))));
}

void KioskLink::on_decision(error_code ec, std::optional<PendingDecision> decision) {
    leave_waiting(*this);
    if (ending_) return;
    // A closed channel: the entry was taken over by a newer link of the same key, or dropped.
    if (ec || !decision) {
        end();
        return;
    }
    if (*decision == PendingDecision::Rejected) {
        send(proto::DeviceDownRejected{proto::RejectReason::Denied}, [](KioskLink& k, bool) { k.end(); });
        return;
    }
    // The welcome road; after an approval the store is not read again.
    const std::int64_t at = settings.clock->now_ms();
    auto admission = state->registry.lock()->admit(kiosk(), hello->public_key, at);
    // Approved with this very key, or a newer approval replaced it meanwhile.
    if (!admission.serial) {
        end();
        return;
    }
    open_session(*this, std::move(admission), at);
    welcome();
}

void KioskLink::welcome() {
    const std::int64_t t = online_at;
    if (auto touched = state->last_seen.note(state->store, kiosk(), t); !touched)
        log.error("접속 시각을 기록하지 못했다", {{"kiosk", id}, {"error", touched.error()}});
    log.info("기기 접속", {{"kiosk", id}, {"launcher", hello->launcher_version}});
    phase = Phase::serving;
    heard = timers().now();
    // The target and endpoint queued at the registration follow the welcome in its segment.
    queued_ = pushes.try_receive();
    send(
        proto::DeviceDownWelcome{t}, [](KioskLink& k, bool sent) { k.after_sent(sent); }, queued_.has_value());
}

void KioskLink::after_sent(bool sent) {
    if (!sent) {
        end();
        return;
    }
    if (auto push = std::exchange(queued_, std::nullopt)) {
        send_push(std::move(*push));
        return;
    }
    next_push();
}

void KioskLink::next_push() {
    ++pending_;
    pushes.async_receive(asio::bind_cancellation_slot(
        push_cancel_.slot(),
        asio::bind_executor(ws.get_executor(), step([](KioskLink& k, error_code ec, std::optional<SessionPush> push) {
                                k.on_push(ec, std::move(push));
                            }))));
}

void KioskLink::on_push(error_code ec, std::optional<SessionPush> push) {
    if (ending_) return;
    if (ec) {
        end();
        return;
    }
    // A newer link of the kiosk took the session table's entry: this one goes on with its
    // frames alone until it ends by itself.
    if (!push) return;
    send_push(std::move(*push));
}

void KioskLink::send_push(SessionPush push) {
    // Counted from the start of the send, so a kiosk that stops reading is dropped too.
    heard = timers().now();
    queued_ = pushes.try_receive();
    send(
        down_of(std::move(push)), [](KioskLink& k, bool sent) { k.after_sent(sent); }, queued_.has_value());
}

template <class Then>
void KioskLink::send(const proto::DeviceDown& message, Then then, bool more) {
    outgoing_ = proto::encode_device_down(message);
    ws.text(true);
    if (more) ws.next_layer().more_follows();
    ++pending_;
    ws.async_write(asio::buffer(outgoing_), step([then](KioskLink& k, error_code ec, std::size_t) {
                       std::string().swap(k.outgoing_);
                       if (k.ending_) return;
                       then(k, !ec);
                   }));
}

// Stops whatever is still under way; the last of it to finish settles the link.
void KioskLink::end() {
    if (ending_) return;
    ending_ = true;
    stop_link(ws);
    alarm.cancel();
    push_cancel_.emit(asio::cancellation_type::terminal);
    decision_cancel_.emit(asio::cancellation_type::terminal);
}

void KioskLink::settle() {
    if (!ending_ || pending_ > 0 || settled_) return;
    settled_ = true;
    queued_.reset();
    ws.control_callback();
    guarded([&] { close_session(*this); });
    member = {};
    log_task_failure(fault_);
}

asio::awaitable<void> run_session(std::shared_ptr<ServerState> state, net::WsStream ws, RemoteAddr remote,
                                  DeviceSettings settings) {
    if (!settings.timers) settings.timers = real_timers();
    if (!settings.clock) settings.clock = &Clock::system();
    auto link = std::make_shared<KioskLink>(std::move(state), std::move(settings), std::move(ws));
    // The link's messages are small and often come in pairs (welcome and target): sent at
    // once, not held back for the peer's acknowledgement.
    error_code ignored;
    link->ws.next_layer().next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    // A stopping server ends the link as a silent kiosk would; a welcomed kiosk's session then
    // goes offline and writes its last-seen time.
    auto member = link->state->links.join(link->ws.get_executor(), [weak = std::weak_ptr<KioskLink>(link)] {
        if (auto l = weak.lock()) stop_link(l->ws);
    });
    link->ws.read_message_max(unproven_message_max);
    link->ws.control_callback(
        [&ws = link->ws](websocket::frame_type kind, beast::string_view) { end_reads_at_close(ws, kind); });

    auto proven = co_await prove_kiosk(*link);
    if (!proven) co_return;
    link->ws.read_message_max(net::link_max_message);
    link->id = proven->hello.kiosk_id.str();
    link->code = proto::key_fingerprint(proven->hello.public_key);
    link->hello = std::move(proven->hello);
    link->changes = std::move(proven->changes);
    proven.reset();

    // From here the link serves itself and this task ends: nothing of it stays with the link.
    link->member = std::move(member);
    link->serve(remote);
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
