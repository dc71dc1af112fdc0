#pragma once
// A scripted operator tool: hello with a credential, numbered requests and their answers, and
// raw frames for the cases a real tool never sends. It runs an io context of its own, only
// while one of its calls waits.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hv/proto/operator.hpp"

namespace hv::testing {

class Link;

// The messages of the operator's side of the login.
proto::OperatorUp operator_hello(std::optional<proto::Credential> credential, std::string client,
                                 proto::ProtoVersion version = {1, 0});
proto::OperatorUp password_hello(std::string password, std::string client);

class OperatorClient {
public:
    // How long one read waits before the client gives up on the link; a safety net against
    // a test hanging, not a measured time.
    static constexpr std::chrono::seconds read_limit{20};

    explicit OperatorClient(const boost::asio::ip::tcp::endpoint& server, std::string target = "/v1/operator");
    ~OperatorClient();
    OperatorClient(const OperatorClient&) = delete;
    OperatorClient& operator=(const OperatorClient&) = delete;

    // ---- raw frames ----

    void send_text(std::string_view text);
    void send_binary(std::string_view bytes);
    void send_ping();
    void send_up(const proto::OperatorUp& up);

    // The next text frame, or none when the link ended.
    std::optional<std::string> read_text();
    std::optional<proto::OperatorDown> read_down();
    // True when the server ends the link without sending any further text.
    bool link_ends() { return !read_text(); }

    // ---- the login ----

    proto::OperatorDown hello(std::optional<proto::Credential> credential, std::string client = "operator-test",
                              proto::ProtoVersion version = {1, 0});
    proto::OperatorDown login_password(std::string password, std::string client = "operator-test") {
        return hello(proto::Credential(proto::CredentialPassword{std::move(password)}), std::move(client));
    }
    proto::OperatorDown login_token(const proto::SessionToken& token, std::string client = "operator-test") {
        return hello(proto::Credential(proto::CredentialSession{token}), std::move(client));
    }
    // A password login that must succeed; the ticket it issued.
    proto::IssuedSession log_in(std::string password, std::string client = "operator-test");

    // ---- requests ----

    std::uint64_t send_request(proto::OperatorRequest request);
    // The next answer, whatever it is; none when the link ended.
    std::optional<proto::OperatorDown> exchange(proto::OperatorRequest request) {
        send_request(std::move(request));
        return read_down();
    }
    // The result of a request that must be answered with a response to it.
    proto::RequestResult request(proto::OperatorRequest request);

private:
    void write(std::string data, bool text);

    boost::asio::io_context io_;
    std::shared_ptr<Link> link_;
    std::uint64_t last_id_ = 0;
};

// ---- reading results ----

inline const proto::OperatorResponse* ok(const proto::RequestResult& r) {
    return std::get_if<proto::OperatorResponse>(&r);
}
inline std::optional<proto::ApiError> err(const proto::RequestResult& r) {
    if (auto* e = std::get_if<proto::ApiError>(&r)) return *e;
    return std::nullopt;
}
inline bool is_done(const proto::RequestResult& r) {
    auto* resp = ok(r);
    return resp && std::holds_alternative<proto::OperatorResponseDone>(*resp);
}
// The fleet as `op` sees it; a refusal is a fault of the test's own set-up.
inline proto::FleetSnapshot fleet_of(OperatorClient& op) {
    auto r = op.request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    const auto* response = ok(r);
    if (!response) throw std::runtime_error("fleet refused");
    return std::get<proto::FleetSnapshot>(*response);
}
inline std::optional<proto::RejectReason> rejection(const proto::OperatorDown& down) {
    if (auto* r = std::get_if<proto::OperatorDownRejected>(&down)) return r->reason;
    return std::nullopt;
}

}  // namespace hv::testing
