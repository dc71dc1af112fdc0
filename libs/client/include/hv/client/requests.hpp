#pragma once
// Numbered requests over a welcomed connection: each takes the connection's next number,
// goes out once, and is answered by the response that carries the number back. What comes
// meanwhile (a welcome, an answer to an earlier number that gave up, a kind the reader does not
// know) is skipped; every message that arrives restarts the wait. One request at a time per
// connection.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hv/client/connection.hpp"
#include "hv/error.hpp"
#include "hv/proto/operator.hpp"

namespace hv::client {

// The answer of the response with this request's number. A rejected message means the session
// ended: unauthorized is LoginRequired. An "Err" is `api_error` of it.
boost::asio::awaitable<Result<proto::OperatorResponse>> request(OperatorConnection& c, proto::OperatorRequest operation,
                                                                std::chrono::steady_clock::duration wait);
// `request` within the reply wait, whose answer must be done.
boost::asio::awaitable<Status> request_done(OperatorConnection& c, proto::OperatorRequest operation);

boost::asio::awaitable<Result<proto::FleetSnapshot>> request_fleet(OperatorConnection& c);
boost::asio::awaitable<Status> request_approve(OperatorConnection& c, proto::KioskId kiosk, proto::Fingerprint code);
boost::asio::awaitable<Status> request_reject(OperatorConnection& c, proto::KioskId kiosk, proto::Fingerprint code);
// Within the command wait; the device's output as it came, none when it had none.
boost::asio::awaitable<Result<std::optional<std::string>>> send_command(OperatorConnection& c, proto::KioskId kiosk,
                                                                        proto::DeviceCommand command);
// No version clears the channel's target.
boost::asio::awaitable<Status> request_set_target(OperatorConnection& c, proto::Channel channel,
                                                  std::optional<proto::ReleaseVersion> app);
boost::asio::awaitable<Status> request_set_media_target(OperatorConnection& c, proto::Channel channel,
                                                        std::optional<proto::ReleaseVersion> media);
boost::asio::awaitable<Status> request_set_channel(OperatorConnection& c, proto::KioskId kiosk, proto::Channel channel);
boost::asio::awaitable<Status> request_set_iot_api(OperatorConnection& c, proto::KioskId kiosk, proto::IotApiName name);
boost::asio::awaitable<Result<proto::ApprovedDevice>> request_export_device(OperatorConnection& c,
                                                                            proto::KioskId kiosk);
boost::asio::awaitable<Status> request_import_device(OperatorConnection& c, proto::ApprovedDevice device);
// The entries in the order received (newest first).
boost::asio::awaitable<Result<std::vector<proto::AuditEntry>>> request_audit(OperatorConnection& c,
                                                                             std::optional<proto::KioskId> kiosk,
                                                                             std::optional<std::uint64_t> since_s,
                                                                             std::optional<std::string> action,
                                                                             bool with_log_reads, std::uint32_t limit);

}  // namespace hv::client
