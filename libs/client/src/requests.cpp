/*
 * Sends operator requests over an open connection and waits for the matching answers. All go
 * through `request`, which numbers the message, sends it and reads until a response with that
 * number arrives; the callers then check that the answer has the expected kind. The connection is
 * held by reference and answers with another number are dropped, so it must outlive the call and
 * carry one request at a time.
 */
#include "hv/client/requests.hpp"

#include <utility>

#include "hv/client/errors.hpp"

namespace hv::client {
namespace {

namespace asio = boost::asio;
using namespace proto;

Error unexpected(const OperatorResponse& answer) {
    return Error("서버가 예상과 다른 답을 보냈습니다: " + diagnostic_text(answer));
}

// `request` with `wait`, whose answer must be of kind T.
template <class T>
asio::awaitable<Result<T>> request_for(OperatorConnection& c, OperatorRequest operation,
                                       std::chrono::steady_clock::duration wait) {
    // A failure of the exchange itself leaves here with its own error; only a successful answer of
    // another kind becomes `unexpected`.
    HV_CO_TRY(answer, co_await request(c, std::move(operation), wait));
    if (auto* wanted = std::get_if<T>(&*answer)) co_return std::move(*wanted);
    co_return fail(unexpected(*answer));
}

}  // namespace

asio::awaitable<Result<OperatorResponse>> request(OperatorConnection& c, OperatorRequest operation,
                                                  std::chrono::steady_clock::duration wait) {
    const std::uint64_t id = c.take_next_id();
    // The message is named (g++ 12 rule: hv/async/named_arguments.hpp).
    const OperatorUp message = OperatorUpRequest{id, std::move(operation)};
    HV_CO_TRY(sent, co_await send_up(c, message));
    for (;;) {
        // `wait` starts anew for each message read, so it limits the server's silence, not the
        // whole request: with a wait of 10 s and an unrelated message every 5 s the loop goes on.
        HV_CO_TRY(down, co_await receive_down(c, wait));
        // No password goes out in this exchange, so Unauthorized reads as login required here.
        if (auto* rejected = std::get_if<OperatorDownRejected>(&*down))
            co_return fail(rejection_error(rejected->reason, false));
        auto* response = std::get_if<OperatorDownResponse>(&*down);
        // Skips a late answer to an earlier request, for example id 6 while 7 is awaited, and
        // messages of other kinds.
        if (!response || response->re != id) continue;
        if (auto* error = std::get_if<ApiError>(&response->result)) co_return fail(api_error(*error));
        co_return std::move(std::get<OperatorResponse>(response->result));
    }
}

// For operations whose answer holds no data: the Done kind alone is success, and any other kind is
// an error.
asio::awaitable<Status> request_done(OperatorConnection& c, OperatorRequest operation) {
    HV_CO_TRY(answer, co_await request(c, std::move(operation), c.waits().reply));
    if (!std::holds_alternative<OperatorResponseDone>(*answer)) co_return fail(unexpected(*answer));
    co_return Status{};
}

asio::awaitable<Result<FleetSnapshot>> request_fleet(OperatorConnection& c) {
    OperatorRequest operation = OperatorRequestFleet{};
    HV_CO_TRY(answer, co_await request(c, std::move(operation), c.waits().reply));
    if (auto* fleet = std::get_if<FleetSnapshot>(&*answer)) co_return std::move(*fleet);
    co_return fail("기기 목록이 아닌 응답이 왔습니다: " + diagnostic_text(*answer));
}

// A plain function, not a coroutine: the arguments move on into `request_done`, and nothing is
// sent until the result is awaited.
asio::awaitable<Status> request_approve(OperatorConnection& c, KioskId kiosk, Fingerprint code) {
    return request_done(c, OperatorRequestApprove{std::move(kiosk), std::move(code)});
}

asio::awaitable<Status> request_reject(OperatorConnection& c, KioskId kiosk, Fingerprint code) {
    return request_done(c, OperatorRequestReject{std::move(kiosk), std::move(code)});
}

asio::awaitable<Result<std::optional<std::string>>> send_command(OperatorConnection& c, KioskId kiosk,
                                                                 DeviceCommand command) {
    OperatorRequest operation = OperatorRequestCommand{std::move(kiosk), std::move(command)};
    // Uses the command wait, not the reply wait. A command that succeeded without output gives a
    // successful Result holding an empty optional, which callers must tell apart from a failure.
    HV_CO_TRY(done, co_await request_for<OperatorResponseCommandDone>(c, std::move(operation), c.waits().command));
    co_return std::move(done->output);
}

asio::awaitable<Status> request_set_target(OperatorConnection& c, Channel channel, std::optional<ReleaseVersion> app) {
    return request_done(c, OperatorRequestSetTarget{channel, std::move(app)});
}

asio::awaitable<Status> request_set_media_target(OperatorConnection& c, Channel channel,
                                                 std::optional<ReleaseVersion> media) {
    return request_done(c, OperatorRequestSetMediaTarget{channel, std::move(media)});
}

asio::awaitable<Status> request_set_channel(OperatorConnection& c, KioskId kiosk, Channel channel) {
    return request_done(c, OperatorRequestSetChannel{std::move(kiosk), channel});
}

asio::awaitable<Status> request_set_iot_api(OperatorConnection& c, KioskId kiosk, IotApiName name) {
    return request_done(c, OperatorRequestSetIotApi{std::move(kiosk), std::move(name)});
}

// The record has the type `request_import_device` takes, so an exported device can be handed to it
// unchanged.
asio::awaitable<Result<ApprovedDevice>> request_export_device(OperatorConnection& c, KioskId kiosk) {
    return request_for<ApprovedDevice>(c, OperatorRequestExportDevice{std::move(kiosk)}, c.waits().reply);
}

asio::awaitable<Status> request_import_device(OperatorConnection& c, ApprovedDevice device) {
    return request_done(c, OperatorRequestImportDevice{std::move(device)});
}

asio::awaitable<Result<std::vector<AuditEntry>>> request_audit(OperatorConnection& c, std::optional<KioskId> kiosk,
                                                               std::optional<std::uint64_t> since_s,
                                                               std::optional<std::string> action, bool with_log_reads,
                                                               std::uint32_t limit) {
    // Absent filters are sent as absent; nothing is filtered or sorted here, so the entries keep
    // the order of the answer.
    OperatorRequest operation =
        OperatorRequestAudit{std::move(kiosk), since_s, std::move(action), with_log_reads, limit};
    HV_CO_TRY(audit, co_await request_for<OperatorResponseAudit>(c, std::move(operation), c.waits().reply));
    co_return std::move(audit->entries);
}

}  // namespace hv::client
