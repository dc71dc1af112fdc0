#include "hv/server/operator.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "hv/async/deadline.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/json/codec.hpp"
#include "hv/json/reader.hpp"
#include "hv/log.hpp"
#include "hv/net/link_socket.hpp"
#include "hv/overloaded.hpp"
#include "hv/server/intake.hpp"
#include "hv/server/version.hpp"

namespace hv::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using proto::ApiError;
using proto::ErrorCode;
using proto::OperatorResponse;
using proto::RejectReason;
using proto::RequestResult;

constexpr hv::log::Target log("hv_server::operator");

using hv::Overloaded;

RequestResult done() { return OperatorResponse(proto::OperatorResponseDone{}); }

std::string version_or_dash(const std::optional<proto::ReleaseVersion>& v) { return v ? v->str() : "-"; }

// The password login up to its verdict, run on a login worker. None when the check threw
// instead of answering; the unsettled attempt then counts as a wrong password. The job
// borrows the state: the workers are joined before it is freed.
asio::awaitable<std::optional<Result<PasswordVerdict>>> check_password_off_thread(std::shared_ptr<ServerState> state,
                                                                                  std::string password,
                                                                                  std::int64_t now) {
    ServerState& s = *state;
    auto job = [&s, password = std::move(password), now] {
        return check_operator_password(s.login_failures, s.store, password, now);
    };
    try {
        co_return co_await s.login_workers.run(std::move(job));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// Ends the link's reads; an answer on its way still goes out.
void end_reads(net::WsStream& ws) {
    boost::system::error_code ignored;
    ws.next_layer().next_layer().shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
}

// Reads the next frame into `buffer`; false when the link ended or reading failed.
asio::awaitable<bool> read_frame(net::WsStream& ws, beast::flat_buffer& buffer) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, async::use_tuple);
    co_return !ec;
}

// The first frame within the hello limit. A ping or pong before it ends the link: only a
// text frame may open the conversation.
asio::awaitable<std::optional<std::string>> read_hello_frame(net::WsStream& ws, std::chrono::milliseconds limit) {
    bool control_frame = false;
    ws.control_callback([&ws, &control_frame](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) return;
        control_frame = true;
        // Ends the read in progress: the layer's pong and the next read both fail.
        boost::system::error_code ignored;
        ws.next_layer().next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    });
    beast::flat_buffer buffer;
    auto read = co_await async::with_deadline(async::SteadyClock::real(), limit,
                                              ws.async_read(buffer, async::use_tuple), [&ws] { end_reads(ws); });
    ws.control_callback();
    if (!read || control_frame) co_return std::nullopt;
    auto [ec, n] = *read;
    if (ec || !ws.got_text()) co_return std::nullopt;
    co_return beast::buffers_to_string(buffer.data());
}

// A first frame that did not decode, read again without its credential: a hello whose ticket
// alone is malformed is refused like any ticket that opens no session, not dropped unanswered.
struct AnyTicket {
    friend bool operator==(const AnyTicket&, const AnyTicket&) = default;
};
HV_VARIANT_RECORD(AnyTicket, "Credential::Session");

struct CredentialKind : std::variant<AnyTicket, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(CredentialKind, "Credential", "by", hv::json::unit_alt<AnyTicket>("session"), hv::json::unknown_alt());

struct HelloHead {
    proto::ProtoVersion proto;
    std::string client;
    std::optional<CredentialKind> credential;
    friend bool operator==(const HelloHead&, const HelloHead&) = default;
};
HV_VARIANT_RECORD(HelloHead, "OperatorUp::Hello", HV_FIELD(proto), HV_FIELD(client),
                  HV_FIELD(credential, hv::json::defaulted));

struct LoginUp : std::variant<HelloHead, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(LoginUp, "OperatorUp", "kind", hv::json::member_alt<HelloHead>("hello"), hv::json::unknown_alt());

// The protocol version of a hello whose only fault is a malformed ticket.
std::optional<proto::ProtoVersion> hello_with_bad_ticket(std::string_view text) {
    auto up = hv::json::decode<LoginUp>(text);
    auto* head = up ? std::get_if<HelloHead>(&*up) : nullptr;
    if (!head || !head->credential || !std::holds_alternative<AnyTicket>(*head->credential)) return std::nullopt;
    return head->proto;
}

// Only a hello carries a secret (a password or a ticket). A frame that is plainly a request is
// logged with the reader's own text; any other may be a hello gone wrong.
bool may_carry_secret(std::string_view text) {
    auto tagged = hv::json::parse_tagged(text, hv::json::TagSpec{"kind", "internally tagged enum OperatorUp"});
    return !tagged || tagged->tag != "request";
}

// A relay's answer as the store's thread wrote it; read by the link's task once the relay
// has returned.
struct EarlyAnswer {
    std::optional<net::TextFrame> frame;
    bool open = false;  // whether the link took what it could; false when it is broken or ended
    bool written = false;
};

// What a relayed command's outcome answers.
RequestResult command_result(CommandOutcome outcome) {
    if (!outcome) return std::move(outcome.error());
    return OperatorResponse(proto::OperatorResponseCommandDone{std::move(*outcome)});
}

// ---- the requests ----

RequestResult fleet(ServerState& state, std::int64_t now) {
    // Copied under the lock, encoded after it.
    auto snapshot = state.registry.lock()->build_fleet_snapshot(now);
    return OperatorResponse(std::move(snapshot));
}

RequestResult approve(ServerState& state, const OperatorLogin& login, const proto::OperatorRequestApprove& r,
                      std::int64_t now) {
    auto registry = state.registry.lock();
    auto key = registry->pending_key(r.kiosk_id, r.fingerprint);
    if (!key) return not_waiting_api_error(r.kiosk_id, r.fingerprint);
    if (auto stored = state.store.approve_device(r.kiosk_id, *key, now, login.actor()); !stored) {
        log.error("승인을 DB 에 기록하지 못했다", {{"kiosk", r.kiosk_id.str()}, {"error", stored.error()}});
        return internal_api_error("승인을 기록하지 못했습니다. 서버 로그를 확인하세요.");
    }
    registry->decide_pending(r.kiosk_id, r.fingerprint, PendingDecision::Approved, now);
    log.info("기기 승인", {{"kiosk", r.kiosk_id.str()}, {"code", r.fingerprint.str()}, {"remote", login.remote}});
    return done();
}

RequestResult reject(ServerState& state, const OperatorLogin& login, const proto::OperatorRequestReject& r,
                     std::int64_t now) {
    bool found = state.registry.lock()->decide_pending(r.kiosk_id, r.fingerprint, PendingDecision::Rejected, now);
    if (!found) return not_waiting_api_error(r.kiosk_id, r.fingerprint);
    if (auto written = state.store.write_reject_audit(r.kiosk_id, r.fingerprint, now, login.actor()); !written)
        log.error("승인 거절을 기록하지 못했다", {{"kiosk", r.kiosk_id.str()}, {"error", written.error()}});
    log.info("기기 승인 거절", {{"kiosk", r.kiosk_id.str()}, {"code", r.fingerprint.str()}, {"remote", login.remote}});
    return done();
}

RequestResult logout(ServerState& state, const OperatorLogin& login) {
    if (auto deleted = state.store.delete_session(login.digest); !deleted) {
        log.error("로그인 표를 지우지 못했다", {{"error", deleted.error()}});
        return internal_api_error("로그아웃하지 못했습니다. 서버 로그를 확인하세요.");
    }
    log.info("운영자 로그아웃", {{"remote", login.remote}, {"client", login.client}});
    return done();
}

// set_target and set_media_target: the one half changes, the other is pushed as it stands.
RequestResult set_channel_target(ServerState& state, const OperatorLogin& login, proto::Channel channel,
                                 const std::optional<proto::ReleaseVersion>& version, bool media, std::int64_t now) {
    auto registry = state.registry.lock();
    ChannelTarget target = registry->target_of_channel(channel);
    auto stored = media ? state.store.set_media_target(channel, version, now, login.actor())
                        : state.store.set_target(channel, version, now, login.actor());
    if (!stored) {
        if (media) {
            log.error("미디어 목표를 DB 에 기록하지 못했다",
                      {{"channel", proto::channel_text(channel)}, {"error", stored.error()}});
            return internal_api_error("미디어 목표를 기록하지 못했습니다. 서버 로그를 확인하세요.");
        }
        log.error("목표 버전을 DB 에 기록하지 못했다",
                  {{"channel", proto::channel_text(channel)}, {"error", stored.error()}});
        return internal_api_error("목표 버전을 기록하지 못했습니다. 서버 로그를 확인하세요.");
    }
    (media ? target.media : target.app) = version;
    auto kiosks = registry->set_channel_targets(channel, target);
    {
        auto sessions = state.sessions.lock();
        for (const auto& kiosk : kiosks) sessions->push_target(kiosk, target);
        if (media)
            log.info("채널의 미디어 목표", {{"channel", proto::channel_text(channel)},
                                            {"media", version_or_dash(version)},
                                            {"devices", kiosks.size()},
                                            {"remote", login.remote}});
        else
            log.info("채널의 목표 버전", {{"channel", proto::channel_text(channel)},
                                          {"app", version_or_dash(version)},
                                          {"devices", kiosks.size()},
                                          {"remote", login.remote}});
    }
    return done();
}

RequestResult set_channel(ServerState& state, const OperatorLogin& login, const proto::OperatorRequestSetChannel& r,
                          std::int64_t now) {
    auto registry = state.registry.lock();
    auto stored = state.store.set_channel(r.kiosk_id, r.channel, now, login.actor());
    if (!stored) {
        log.error("채널을 DB 에 기록하지 못했다", {{"kiosk", r.kiosk_id.str()}, {"error", stored.error()}});
        return internal_api_error("채널을 기록하지 못했습니다. 서버 로그를 확인하세요.");
    }
    // The store first: a row the registry does not know is still changed, and not_found.
    if (!*stored || !registry->set_device_channel(r.kiosk_id, r.channel)) return no_such_device(r.kiosk_id);
    if (auto target = registry->channel_target_of(r.kiosk_id)) state.sessions.lock()->push_target(r.kiosk_id, *target);
    log.info("기기의 채널",
             {{"kiosk", r.kiosk_id.str()}, {"channel", proto::channel_text(r.channel)}, {"remote", login.remote}});
    return done();
}

RequestResult set_iot_api(ServerState& state, const OperatorLogin& login, const proto::OperatorRequestSetIotApi& r,
                          std::int64_t now) {
    auto registry = state.registry.lock();
    auto endpoint = registry->find_iot_api(r.name);
    if (!endpoint) {
        auto names = registry->iot_api_names();
        if (names.empty())
            return ApiError{ErrorCode::NotFound,
                            "서버에 정해 둔 iot-api 가 없습니다. 서버를 --iot-api 이름=주소 로 띄워야 합니다."};
        return ApiError{ErrorCode::NotFound, fmt::format("{} 라는 iot-api 가 서버 설정에 없습니다. 고를 수 있는 것: {}",
                                                         r.name.str(), fmt::join(names, ", "))};
    }
    auto stored = state.store.set_iot_api(r.kiosk_id, *endpoint, now, login.actor());
    if (!stored) {
        log.error("iot-api 를 DB 에 기록하지 못했다", {{"kiosk", r.kiosk_id.str()}, {"error", stored.error()}});
        return internal_api_error("iot-api 를 기록하지 못했습니다. 서버 로그를 확인하세요.");
    }
    if (!*stored || !registry->set_device_iot_api(r.kiosk_id, r.name)) return no_such_device(r.kiosk_id);
    state.sessions.lock()->push_iot_api(r.kiosk_id, *endpoint);
    log.info("기기의 iot-api", {{"kiosk", r.kiosk_id.str()},
                                {"name", endpoint->name.str()},
                                {"url", endpoint->url.str()},
                                {"remote", login.remote}});
    return done();
}

RequestResult audit(ServerState& state, const proto::OperatorRequestAudit& r, std::int64_t now) {
    AuditQuery query{r.kiosk_id, r.since_s, r.action, r.with_log_reads, r.limit};
    auto entries = state.store.read_audit(query, now);
    if (!entries) {
        log.error("감사 기록을 읽지 못했다", {{"error", entries.error()}});
        return internal_api_error("감사 기록을 읽지 못했습니다. 서버 로그를 확인하세요.");
    }
    return OperatorResponse(proto::OperatorResponseAudit{std::move(*entries)});
}

// Whether answering the request commits a change to the store.
bool writes_store(const proto::OperatorRequest& request) {
    return std::visit(Overloaded{
                          [](const proto::OperatorRequestApprove&) { return true; },
                          [](const proto::OperatorRequestReject&) { return true; },
                          [](const proto::OperatorRequestLogout&) { return true; },
                          [](const proto::OperatorRequestSetTarget&) { return true; },
                          [](const proto::OperatorRequestSetMediaTarget&) { return true; },
                          [](const proto::OperatorRequestSetChannel&) { return true; },
                          [](const proto::OperatorRequestSetIotApi&) { return true; },
                          [](const proto::OperatorRequestImportDevice&) { return true; },
                          [](const auto&) { return false; },
                      },
                      static_cast<const proto::OperatorRequest::variant&>(request));
}

// Every request but a relayed command, which waits for its kiosk.
RequestResult answer_at_once(ServerState& state, const OperatorLogin& login, const proto::OperatorRequest& request,
                             std::int64_t now) {
    return std::visit(
        Overloaded{
            [&](const proto::OperatorRequestFleet&) { return fleet(state, now); },
            [&](const proto::OperatorRequestApprove& r) { return approve(state, login, r, now); },
            [&](const proto::OperatorRequestReject& r) { return reject(state, login, r, now); },
            [&](const proto::OperatorRequestLogout&) { return logout(state, login); },
            [&](const proto::OperatorRequestCommand&) -> RequestResult { return done(); },  // relayed elsewhere
            [&](const proto::OperatorRequestSetTarget& r) {
                return set_channel_target(state, login, r.channel, r.app, false, now);
            },
            [&](const proto::OperatorRequestSetMediaTarget& r) {
                return set_channel_target(state, login, r.channel, r.media, true, now);
            },
            [&](const proto::OperatorRequestSetChannel& r) { return set_channel(state, login, r, now); },
            [&](const proto::OperatorRequestSetIotApi& r) { return set_iot_api(state, login, r, now); },
            [&](const proto::OperatorRequestAudit& r) { return audit(state, r, now); },
            [&](const proto::OperatorRequestExportDevice& r) { return export_device(state, r.kiosk_id); },
            [&](const proto::OperatorRequestImportDevice& r) {
                return import_device(state, login.actor(), r.device, now);
            },
            [&](const hv::json::Unknown&) -> RequestResult {
                return ApiError{ErrorCode::Unsupported,
                                "이 서버가 모르는 요청입니다. 서버가 운영자 도구보다 오래된 버전일 수 있습니다."};
            },
        },
        static_cast<const proto::OperatorRequest::variant&>(request));
}

// ---- the connection ----

enum class LoginEnd { Ended, Welcomed };

// A store or system fault during the login, answered rather than dropped: the tool can then tell
// it from a wrong credential or a lost link. No request was made, so the answer refers to none (0).
asio::awaitable<void> send_login_fault(net::WsStream& ws, std::string text) {
    const proto::OperatorDown failed(proto::OperatorDownResponse{0, internal_api_error(std::move(text))});
    co_await send_operator_down(ws, failed);
}

// The password login. The issued ticket, or none when the connection is over.
asio::awaitable<std::optional<proto::IssuedSession>> password_login(const std::shared_ptr<ServerState>& state,
                                                                    net::WsStream& ws, std::string password,
                                                                    const std::string& client,
                                                                    const std::string& remote, std::int64_t now,
                                                                    TokenDigest& digest) {
    auto verdict = co_await check_password_off_thread(state, std::move(password), now);
    if (verdict && !*verdict) {
        log_internal_error("운영자 비밀번호를 읽지 못했다", verdict->error());
        std::string text = "로그인을 확인하지 못했습니다. 서버 로그를 확인하세요.";
        co_await send_login_fault(ws, std::move(text));
        co_return std::nullopt;
    }
    PasswordVerdict v = verdict ? **verdict : PasswordVerdict::Wrong;
    switch (v) {
        case PasswordVerdict::Locked:
            log.warn("틀린 비밀번호가 너무 많아 비밀번호 로그인을 잠시 막고 있다", {{"remote", remote}});
            co_await send_rejection(ws, RejectReason::TooManyAttempts);
            co_return std::nullopt;
        case PasswordVerdict::NotConfigured:
            co_await send_rejection(ws, RejectReason::NotConfigured);
            co_return std::nullopt;
        case PasswordVerdict::Wrong:
            log.warn("틀린 운영자 비밀번호", {{"remote", remote}, {"client", client}});
            co_await send_rejection(ws, RejectReason::Unauthorized);
            co_return std::nullopt;
        case PasswordVerdict::Right: break;
    }
    auto token = random_token();
    if (!token) {
        log_internal_error("로그인 표를 만들지 못했다", token.error());
        std::string text = "로그인을 기록하지 못했습니다. 서버 로그를 확인하세요.";
        co_await send_login_fault(ws, std::move(text));
        co_return std::nullopt;
    }
    digest = token_digest(*token);
    std::int64_t expires_at = now + session_lifetime_ms;
    auto job = [&store = state->store, digest, now, expires_at, actor = Actor{client, remote}] {
        return store.create_session(digest, now, expires_at, actor);
    };
    Status created = co_await state->store_thread.run(std::move(job));
    if (!created) {
        log_internal_error("로그인 표를 기록하지 못했다", created.error());
        std::string text = "로그인을 기록하지 못했습니다. 서버 로그를 확인하세요.";
        co_await send_login_fault(ws, std::move(text));
        co_return std::nullopt;
    }
    log.info("운영자 로그인", {{"remote", remote}, {"client", client}});
    co_return proto::IssuedSession{*token, expires_at};
}

// A relayed command, answered from the store's thread as its row is committed when the kiosk
// replies, so the answer does not wait for this loop to wake; by this task otherwise. The store's
// thread writes only while this task waits for the relay, when nothing else writes on the link.
// False when the link ended.
asio::awaitable<bool> relay_and_answer(ServerState& state, net::WsStream& ws,
                                       const std::shared_ptr<net::OffLoopWriter>& writer, const OperatorLogin& login,
                                       std::uint64_t id, proto::OperatorRequestCommand& request,
                                       const OperatorSettings& settings) {
    auto early = std::make_shared<EarlyAnswer>();
    RelayCommitted committed = [early, writer, id](const CommandOutcome& outcome) {
        const proto::OperatorDown answer(proto::OperatorDownResponse{id, command_result(outcome)});
        early->frame.emplace(proto::encode_operator_down(answer));
        early->open = writer->write_now(*early->frame);
        early->written = true;
    };
    const Actor actor = login.actor();
    CommandOutcome outcome = co_await relay_command(state, actor, request.kiosk_id, std::move(request.command),
                                                    settings.reply_wait, *settings.clock, std::move(committed));
    if (!early->written) {
        const proto::OperatorDown answer(proto::OperatorDownResponse{id, command_result(std::move(outcome))});
        co_return static_cast<bool>(co_await send_operator_down(ws, answer));
    }
    if (!early->open) co_return false;
    // The rest of what the socket did not take at once.
    co_return static_cast<bool>(co_await ws.next_layer().async_write_text(*early->frame));
}

asio::awaitable<void> serve_requests(std::shared_ptr<ServerState> state, net::WsStream& ws, const OperatorLogin& login,
                                     const OperatorSettings& settings) {
    auto writer = ws.next_layer().off_loop_writer();
    // No answer leaves from the store's thread once this task has ended.
    struct Shut {
        net::OffLoopWriter& writer;
        ~Shut() { writer.shut(); }
    } shut{*writer};
    beast::flat_buffer buffer;
    for (;;) {
        if (!co_await read_frame(ws, buffer)) co_return;
        // Binary frames are no link messages; pings, pongs and closes never get here.
        if (!ws.got_text()) continue;
        const std::string text = beast::buffers_to_string(buffer.data());
        auto up = proto::decode_operator_up(text);
        if (!up) {
            log.warn("해석할 수 없는 운영자 메시지를 버렸다",
                     {{"error", may_carry_secret(text) ? Error(hide_string_values(up.error().text())) : up.error()}});
            continue;
        }
        auto* request = std::get_if<proto::OperatorUpRequest>(&*up);
        if (!request) continue;  // another hello or an unknown message

        auto live = state->store.session_valid(login.digest, settings.clock->now_ms());
        if (!live) {
            log.error("로그인 표를 확인하지 못했다. 끊는다", {{"error", live.error()}});
            co_return;
        }
        if (!*live) {
            co_await send_rejection(ws, RejectReason::Unauthorized);
            co_return;
        }
        // Named values (g++ 12 rule: hv/async/named_arguments.hpp).
        std::uint64_t id = request->id;
        if (std::holds_alternative<proto::OperatorRequestFleet>(request->request)) {
            // Handles copied under the lock; the kept blocks go out from where they lie.
            auto kept = state->registry.lock()->keep_fleet_snapshot(settings.clock->now_ms());
            const FleetAnswer answer = encode_fleet_answer(id, std::move(kept));
            const std::vector<std::string_view> pieces = answer.pieces();
            if (!co_await send_operator_pieces(ws, pieces)) co_return;
            continue;
        }
        if (auto* command = std::get_if<proto::OperatorRequestCommand>(&request->request)) {
            if (!co_await relay_and_answer(*state, ws, writer, login, id, *command, settings)) co_return;
            continue;
        }
        RequestResult result = co_await handle_request(*state, login, std::move(request->request), settings);
        const proto::OperatorDown answer(proto::OperatorDownResponse{id, std::move(result)});
        if (!co_await send_operator_down(ws, answer)) co_return;
    }
}

asio::awaitable<void> operator_link(std::shared_ptr<ServerState> state, net::WsStream ws, RemoteAddr remote_addr,
                                    OperatorSettings settings) {
    // A stopping server ends the link once the request in progress, if any, is answered.
    auto member = state->links.join(ws.get_executor(), [&ws] { end_reads(ws); });
    ws.read_message_max(unproven_message_max);
    // An answer goes out whole at once: held back for the peer's acknowledgement, the last
    // piece of a fleet snapshot waited out the peer's delayed ACK (some 40 ms on loopback).
    boost::system::error_code ignored;
    ws.next_layer().next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);

    // The hello
    auto first = co_await read_hello_frame(ws, settings.hello_limit);
    if (!first) co_return;
    auto up = proto::decode_operator_up(*first);
    auto* hello = up ? std::get_if<proto::OperatorUpHello>(&*up) : nullptr;
    if (!up) {
        if (auto version = hello_with_bad_ticket(*first)) {
            co_await send_rejection(ws, version->major != operator_proto.major ? RejectReason::IncompatibleProtocol
                                                                               : RejectReason::Unauthorized);
            co_return;
        }
    }
    // A client text too long for the audit and the logs is a malformed hello too.
    if (!hello || overlong_hello_text({{"client", hello->client}})) {
        // No error field: a hello that fails to decode may carry the password in its text.
        log.warn("운영자 연결의 첫 메시지가 Hello 가 아니다. 끊는다");
        co_return;
    }
    if (hello->proto.major != operator_proto.major) {
        co_await send_rejection(ws, RejectReason::IncompatibleProtocol);
        co_return;
    }
    std::string remote = remote_addr_text(remote_addr);
    std::int64_t now = settings.clock->now_ms();

    // The credential
    std::optional<proto::IssuedSession> issued;
    TokenDigest digest{};
    auto* password = hello->credential ? std::get_if<proto::CredentialPassword>(&*hello->credential) : nullptr;
    auto* session = hello->credential ? std::get_if<proto::CredentialSession>(&*hello->credential) : nullptr;
    if (password) {
        issued = co_await password_login(state, ws, std::move(password->password), hello->client, remote, now, digest);
        if (!issued) co_return;
    } else if (session) {
        // A ticket from an earlier login; its expiry is not extended.
        digest = token_digest(session->token);
        auto live = state->store.session_valid(digest, now);
        if (!live) {
            log_internal_error("로그인 표를 확인하지 못했다", live.error());
            std::string text = "로그인을 확인하지 못했습니다. 서버 로그를 확인하세요.";
            co_await send_login_fault(ws, std::move(text));
            co_return;
        }
        if (!*live) {
            co_await send_rejection(ws, RejectReason::Unauthorized);
            co_return;
        }
    } else {
        co_await send_rejection(ws, RejectReason::Unauthorized);
        co_return;
    }

    // The welcome
    ws.read_message_max(net::link_max_message);
    OperatorLogin login{hello->client, remote, digest};
    log.debug("운영자 도구 접속", {{"client", login.client}});
    const proto::OperatorDown welcome(
        proto::OperatorDownWelcome{operator_proto, std::string(program_version), std::move(issued)});
    if (!co_await send_operator_down(ws, welcome)) co_return;

    // The requests
    co_await serve_requests(std::move(state), ws, login, settings);
}

}  // namespace

asio::awaitable<void> operator_login(std::shared_ptr<ServerState> state, net::WsStream ws, RemoteAddr remote) {
    return operator_link(std::move(state), std::move(ws), remote, OperatorSettings{});
}

LinkSession operator_session(OperatorSettings settings) {
    return [settings](std::shared_ptr<ServerState> state, net::WsStream ws, RemoteAddr remote) {
        return operator_link(std::move(state), std::move(ws), remote, settings);
    };
}

asio::awaitable<RequestResult> handle_request(ServerState& state, const OperatorLogin& login,
                                              proto::OperatorRequest request, const OperatorSettings& settings) {
    const std::int64_t now = settings.clock->now_ms();
    // A request that commits a change is answered from the store's thread, after the commit:
    // this loop's other links go on meanwhile.
    if (writes_store(request)) {
        // Named (g++ 12 rule: hv/async/named_arguments.hpp).
        auto job = [&state, login, request = std::move(request), now] {
            return answer_at_once(state, login, request, now);
        };
        RequestResult result = co_await state.store_thread.run(std::move(job));
        co_return result;
    }
    co_return answer_at_once(state, login, request, now);
}

asio::awaitable<Status> send_operator_down(net::WsStream& ws, const proto::OperatorDown& message) {
    net::TextFrame frame(proto::encode_operator_down(message));
    co_return co_await ws.next_layer().async_write_text(frame);
}

asio::awaitable<Status> send_operator_pieces(net::WsStream& ws, const std::vector<std::string_view>& pieces) {
    net::TextFrame frame(pieces);
    co_return co_await ws.next_layer().async_write_text(frame);
}

asio::awaitable<Status> send_rejection(net::WsStream& ws, RejectReason reason) {
    const proto::OperatorDown rejected(proto::OperatorDownRejected{reason});
    co_return co_await send_operator_down(ws, rejected);
}

void log_internal_error(std::string_view message, const Error& error) { log.error(message, {{"error", error}}); }

std::string hide_string_values(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '"') {
            // A quoted value with backslash escapes, as the JSON reader and the identity
            // rules write it.
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            out += "\"…\"";
            i = std::min(j + 1, text.size());
        } else if (c == '`') {
            // Between backticks stand our own names and hints, except where the reader shows
            // what it found: an unknown variant's name or a number.
            std::size_t j = text.find('`', i + 1);
            if (j == std::string_view::npos) j = text.size();
            std::string_view before(out);
            bool found = before.ends_with("variant ") || before.ends_with("integer ") || before.ends_with("point ");
            out += found ? std::string("`…`") : std::string(text.substr(i, j + 1 - i));
            i = std::min(j + 1, text.size());
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace hv::server
