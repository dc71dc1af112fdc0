#include "hv/server/commands.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>

#include "hv/async/channel.hpp"
#include "hv/async/deadline.hpp"
#include "hv/crypto.hpp"
#include "hv/log.hpp"
#include "hv/overloaded.hpp"
#include "hv/server/server_state.hpp"

namespace hv::server {
namespace {

namespace asio = boost::asio;
using proto::ApiError;
using proto::ErrorCode;

constexpr hv::log::Target log("hv_server::operator");

using hv::Overloaded;

std::string_view code_display_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::Unsupported: return "Unsupported";
        case ErrorCode::NotFound: return "NotFound";
        case ErrorCode::Offline: return "Offline";
        case ErrorCode::Timeout: return "Timeout";
        case ErrorCode::DeviceFailed: return "DeviceFailed";
        case ErrorCode::Internal: return "Internal";
        case ErrorCode::Conflict: return "Conflict";
        case ErrorCode::Unknown: return "Unknown";
    }
    return "Unknown";
}

std::string_view media_action_name(const proto::MediaCommand& media) {
    return std::visit(Overloaded{
                          [](const proto::MediaCommandStatus&) { return std::string_view("media_status"); },
                          [](const proto::MediaCommandPlayMusic&) { return std::string_view("play_music"); },
                          [](const proto::MediaCommandStopMusic&) { return std::string_view("stop_music"); },
                          [](const proto::MediaCommandPlayVideo&) { return std::string_view("play_video"); },
                          [](const proto::MediaCommandStopVideo&) { return std::string_view("stop_video"); },
                          [](const hv::json::Unknown&) { return std::string_view("media_unknown"); },
                      },
                      static_cast<const proto::MediaCommand::variant&>(media));
}

ApiError error_of(ErrorCode code, std::string message) { return ApiError{code, std::move(message)}; }

CommandOutcome outcome_of_reply(const proto::CommandReply& reply) {
    return std::visit(
        Overloaded{
            [](const proto::CommandReplyDone& done) -> CommandOutcome { return done.output; },
            [](const proto::CommandReplyFailed& failed) -> CommandOutcome {
                return std::unexpected(error_of(ErrorCode::DeviceFailed,
                                                fmt::format("기기가 명령을 해내지 못했습니다: {}", failed.reason)));
            },
            [](const proto::CommandReplyUnsupported&) -> CommandOutcome {
                return std::unexpected(error_of(ErrorCode::DeviceFailed,
                                                "기기의 런처가 이 명령을 모릅니다. 런처가 오래된 버전일 수 있습니다."));
            },
            [](const hv::json::Unknown&) -> CommandOutcome {
                return std::unexpected(
                    error_of(ErrorCode::DeviceFailed,
                             "기기가 이 서버가 모르는 답을 보냈습니다. 서버가 런처보다 오래된 버전일 수 있습니다."));
            },
        },
        static_cast<const proto::CommandReply::variant&>(reply));
}

// The command sent to the kiosk's live session: its reply slot, or the outcome when it was
// not sent.
std::expected<SessionTable::SentCommand, ApiError> send_to_kiosk(ServerState& state, const proto::KioskId& kiosk,
                                                                 proto::DeviceCommand command) {
    if (std::holds_alternative<hv::json::Unknown>(command))
        return std::unexpected(error_of(
            ErrorCode::Unsupported, "이 서버가 모르는 명령입니다. 서버가 운영자 도구보다 오래된 버전일 수 있습니다."));

    std::optional<std::uint64_t> serial = state.registry.lock()->online_serial(kiosk);
    if (!serial) {
        bool known = state.registry.lock()->knows_device(kiosk);
        if (!known) return std::unexpected(no_such_device(kiosk));
        return std::unexpected(
            error_of(ErrorCode::Offline,
                     fmt::format("{} 는 지금 연결돼 있지 않습니다. 명령을 보내지 않았습니다.", kiosk.str())));
    }

    auto sent = state.sessions.lock()->send_command(kiosk, *serial, std::move(command));
    if (!sent)
        return std::unexpected(error_of(
            ErrorCode::Offline, fmt::format("{} 의 연결이 방금 끊겼습니다. 명령을 보내지 않았습니다.", kiosk.str())));
    return std::move(*sent);
}

// The kiosk's session ended before it answered and its reply slots were dropped.
CommandOutcome lost_before_reply() {
    return std::unexpected(
        error_of(ErrorCode::Offline, "답을 받기 전에 기기의 연결이 끊겼습니다. 명령이 실행됐는지는 알 수 없습니다."));
}

CommandOutcome timed_out() {
    return std::unexpected(error_of(
        ErrorCode::Timeout,
        fmt::format("기기가 {}초 안에 답하지 않았습니다. 명령이 실행됐는지는 알 수 없습니다.", command_reply_wait_s)));
}

// What every relay leaves, whatever its outcome: its log line and its audit row, with the
// time read at that moment.
struct RelayRecord {
    proto::KioskId kiosk;
    proto::DeviceCommand command;  // as relayed
    Actor actor;
    const Clock* clock;

    Store::AuditRow row(const CommandOutcome& outcome) const {
        std::string_view action = command_action_name(command);
        std::string detail = command_audit_detail(command, outcome);
        log.info("기기 명령",
                 {{"kiosk", kiosk.str()}, {"command", action}, {"detail", detail}, {"remote", actor.remote_addr}});
        return Store::AuditRow{kiosk, std::string(action), std::move(detail), clock->now_ms(), actor};
    }
};

void log_unwritten(const proto::KioskId& kiosk, const Status& written) {
    if (!written) log.error("기기 명령을 기록하지 못했다", {{"kiosk", kiosk.str()}, {"error", written.error()}});
}

// The outcome once its row is committed.
asio::awaitable<CommandOutcome> audited(ServerState& state, const RelayRecord& record, CommandOutcome outcome) {
    // Named (g++ 12 rule: hv/async/named_arguments.hpp).
    Store::AuditRow row = record.row(outcome);
    Status written = co_await state.audits.write(std::move(row));
    log_unwritten(record.kiosk, written);
    co_return outcome;
}

// Who ends a relay that went out: its reply or its lost link, taken on the store's thread,
// or the request's deadline, whichever comes first.
struct RelayEnd {
    std::atomic<bool> taken{false};
    std::optional<CommandOutcome> outcome;  // set by the store's thread, read once its row is written
    bool take() { return !taken.exchange(true); }
};

}  // namespace

std::string_view command_action_name(const proto::DeviceCommand& command) {
    return std::visit(
        Overloaded{
            [](const proto::DeviceCommandReboot&) { return std::string_view("reboot"); },
            [](const proto::DeviceCommandFetchLog&) { return std::string_view("fetch_log"); },
            [](const proto::DeviceCommandRestartApp&) { return std::string_view("restart_app"); },
            [](const proto::DeviceCommandApplyRelease&) { return std::string_view("apply_release"); },
            [](const proto::DeviceCommandRollbackRelease&) { return std::string_view("rollback_release"); },
            [](const proto::DeviceCommandApplyLauncher&) { return std::string_view("apply_launcher"); },
            [](const proto::DeviceCommandApplyAgent&) { return std::string_view("apply_agent"); },
            [](const proto::DeviceCommandMedia& m) { return media_action_name(m.media); },
            [](const proto::DeviceCommandMoveServer&) { return std::string_view("move_server"); },
            [](const proto::DeviceCommandSyncMedia&) { return std::string_view("sync_media"); },
            [](const hv::json::Unknown&) { return std::string_view("unknown"); },
        },
        static_cast<const proto::DeviceCommand::variant&>(command));
}

Result<proto::MoveOrderText> read_move_order(std::string_view text) {
    return hv::json::decode<proto::MoveOrderText>(text);
}

std::string command_audit_detail(const proto::DeviceCommand& command, const CommandOutcome& outcome) {
    std::string result = outcome
                             ? std::string("done")
                             : fmt::format("{}: {}", code_display_name(outcome.error().code), outcome.error().message);
    const auto* move = std::get_if<proto::DeviceCommandMoveServer>(&command);
    if (!move) return result;
    // The reader refuses anything but white space after the value.
    auto order = read_move_order(move->order.order);
    if (!order) return "(해석할 수 없는 명령) " + result;
    return fmt::format("to={} releases={} issued_at={} {}", order->server, order->releases ? *order->releases : "-",
                       hv::format_utc_ms(order->issued_at), result);
}

ApiError not_waiting_api_error(const proto::KioskId& kiosk, const proto::Fingerprint& code) {
    return error_of(
        ErrorCode::NotFound,
        fmt::format("{} (확인 코드 {}) 는 승인을 기다리고 있지 않습니다. 기기의 연결이 끊겼거나 이미 처리됐습니다.",
                    kiosk.str(), code.str()));
}

ApiError internal_api_error(std::string message) { return error_of(ErrorCode::Internal, std::move(message)); }

ApiError no_such_device(const proto::KioskId& kiosk) {
    return error_of(ErrorCode::NotFound, fmt::format("{} 라는 기기가 없습니다.", kiosk.str()));
}

asio::awaitable<CommandOutcome> relay_command(ServerState& state, const Actor& actor, const proto::KioskId& kiosk,
                                              proto::DeviceCommand command, std::chrono::milliseconds reply_wait,
                                              const Clock& clock, RelayCommitted committed) {
    // The relayed copy goes to the kiosk; this one is described in the audit row.
    auto record = std::make_shared<const RelayRecord>(RelayRecord{kiosk, command, actor, &clock});
    auto sent = send_to_kiosk(state, kiosk, std::move(command));
    if (!sent) {
        CommandOutcome outcome = std::unexpected(std::move(sent.error()));
        co_return co_await audited(state, *record, std::move(outcome));
    }

    // The reply is taken on the store's thread, where its row is committed with the rows of
    // other relays finishing meanwhile: it does not wait for this loop to pass it on, and
    // this loop's other links do not wait for the disk. The answer waits for the row.
    auto end = std::make_shared<RelayEnd>();
    auto [written, row_written] = async::one_shot<Status>();
    sent->reply.async_receive(
        asio::bind_executor(state.store_thread.executor(),
                            [&state, record, end, written = std::move(written), committed = std::move(committed)](
                                boost::system::error_code, std::optional<proto::CommandReply> reply) mutable {
                                if (!end->take()) return;  // the deadline came first
                                end->outcome = reply ? outcome_of_reply(*reply) : lost_before_reply();
                                auto then = [record, end, written = std::move(written),
                                             committed = std::move(committed)](Status status) mutable {
                                    // Logged before the answer leaves, as an answer from the loop would be.
                                    log_unwritten(record->kiosk, status);
                                    if (committed) committed(*end->outcome);
                                    std::move(written).send(std::move(status));
                                };
                                state.audits.hand_over(record->row(*end->outcome), std::move(then));
                            }));
    // Taken after the command has been pushed.
    auto got = co_await async::with_deadline(async::SteadyClock::real(), reply_wait, row_written.async_receive());
    if (!got) {
        if (end->take()) {
            state.sessions.lock()->forget_command(sent->id);
            CommandOutcome outcome = timed_out();
            co_return co_await audited(state, *record, std::move(outcome));
        }
        // The reply came as the time ran out: its row is on its way.
        auto late = co_await row_written.async_receive();
        got.emplace(std::move(late));
    }
    auto& [ec, status] = *got;
    if (ec || !status) throw std::runtime_error("저장 작업이 끝나기 전에 서버가 멈췄다");
    co_return std::move(*end->outcome);
}

proto::RequestResult export_device(ServerState& state, const proto::KioskId& kiosk) {
    std::optional<proto::Channel> channel = state.registry.lock()->device_channel(kiosk);
    auto key = state.store.approved_key(kiosk);
    if (!key) {
        log.error("기기 키를 읽지 못했다", {{"kiosk", kiosk.str()}, {"error", key.error()}});
        return internal_api_error("기기 키를 읽지 못했습니다. 서버 로그를 확인하세요.");
    }
    if (!channel || !*key) return no_such_device(kiosk);
    return proto::OperatorResponse(proto::ApprovedDevice{kiosk, **key, *channel});
}

proto::RequestResult import_device(ServerState& state, const Actor& actor, const proto::ApprovedDevice& device,
                                   std::int64_t now) {
    // The record's key passed the format check only; one that names no curve point could never
    // prove itself in a handshake, so it is not approved.
    if (!crypto::p256_public_key_valid(device.public_key.bytes()))
        return error_of(
            ErrorCode::Conflict,
            fmt::format(
                "{} 의 공개키가 P-256 곡선 위의 점이 아닙니다. 넣지 않았습니다. 내보낸 기록이 온전한지 확인하세요.",
                device.kiosk_id.str()));
    // Held across the store call, so whoever takes the fleet view sees the stored approval
    // and the registry's device together.
    auto registry = state.registry.lock();
    auto outcome = state.store.import_device(device.kiosk_id, device.public_key, device.channel, now, actor);
    if (!outcome) {
        log.error("들인 기기를 DB 에 기록하지 못했다", {{"kiosk", device.kiosk_id.str()}, {"error", outcome.error()}});
        return internal_api_error("기기를 기록하지 못했습니다. 서버 로그를 확인하세요.");
    }
    if (*outcome == ImportOutcome::OtherKey)
        return error_of(
            ErrorCode::Conflict,
            fmt::format(
                "{} 는 이 서버에 다른 키로 승인돼 있습니다. 넣지 않았습니다. 어느 쪽이 맞는 기기인지 확인하세요.",
                device.kiosk_id.str()));
    registry->register_approved(device.kiosk_id, device.public_key, device.channel, now);
    log.info("다른 서버의 기기를 들였다", {{"kiosk", device.kiosk_id.str()},
                                           {"code", proto::key_fingerprint(device.public_key).str()},
                                           {"channel", proto::channel_text(device.channel)},
                                           {"imported", *outcome == ImportOutcome::Added ? "Added" : "Kept"},
                                           {"remote", actor.remote_addr}});
    return proto::OperatorResponse(proto::OperatorResponseDone{});
}

}  // namespace hv::server
