#pragma once
// A test operator tool over a real socket: hello with a credential, numbered requests and
// their answers, and raw frames for the cases a real tool never sends. Beside it, what the
// operator link's tests share: the real server on a free loopback port over a database file
// that can outlive it (a restart opens the same file), a settable clock and a log capture.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "hv/json/codec.hpp"
#include "hv/log.hpp"
#include "hv/proto/operator.hpp"
#include "hv/time.hpp"
#include "hv/server/routes.hpp"
#include "hv/server/operator.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"

namespace hv::server::testing {

struct LinkServerOptions {
    std::filesystem::path db;  // kept after the server stops
    std::vector<proto::IotApi> iot_apis{};
    OperatorSettings settings{};
    std::optional<LinkSession> device{};  // the default kiosk link when none
};

// The server over `db`, with the operator link's settings given.
class LinkServer : public ServedDb {
public:
    explicit LinkServer(LinkServerOptions options)
        : ServedDb(options.db, ServerOptions{PeerMode::Direct, options.iot_apis, "127.0.0.1", links_of(options)}) {}

private:
    static Links links_of(const LinkServerOptions& options) {
        Links links = default_links();
        links.operators = operator_session(options.settings);
        if (options.device) links.device = *options.device;
        return links;
    }
};

class OperatorClient {
public:
    // How long one read waits before the client gives up on the link; a safety net against
    // a test hanging, not a measured time.
    static constexpr std::chrono::seconds read_limit{20};

    explicit OperatorClient(const boost::asio::ip::tcp::endpoint& server, std::string target = "/v1/operator") {
        ws_.next_layer().connect(server);
        ws_.handshake("127.0.0.1", target);
    }

    // ---- raw frames ----

    void send_text(std::string_view text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }
    void send_binary(std::string_view bytes) {
        ws_.binary(true);
        ws_.write(boost::asio::buffer(bytes));
    }
    void send_ping() { ws_.ping({}); }
    void send_up(const proto::OperatorUp& up) { send_text(hv::json::encode(up)); }

    // The next text frame, or none when the link ended.
    std::optional<std::string> read_text() {
        for (;;) {
            boost::beast::flat_buffer buffer;
            boost::system::error_code ec;
            bool finished = false;
            ws_.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
                ec = e;
                finished = true;
            });
            io_.restart();
            io_.run_for(read_limit);
            if (!finished) {
                boost::system::error_code ignored;
                ws_.next_layer().close(ignored);
                io_.restart();
                io_.run();
                throw std::runtime_error("the server neither answered nor ended the link");
            }
            if (ec) return std::nullopt;
            if (ws_.got_text()) return boost::beast::buffers_to_string(buffer.data());
        }
    }

    std::optional<proto::OperatorDown> read_down() {
        auto text = read_text();
        if (!text) return std::nullopt;
        auto down = hv::json::decode<proto::OperatorDown>(*text);
        if (!down) throw std::runtime_error("unreadable OperatorDown: " + down.error().text());
        return std::move(*down);
    }

    // True when the server ends the link without sending any further text.
    bool link_ends() { return !read_text(); }

    // ---- the login ----

    proto::OperatorDown hello(std::optional<proto::Credential> credential, std::string client = "operator-test",
                              proto::ProtoVersion version = {1, 0}) {
        send_up(proto::OperatorUp(proto::OperatorUpHello{version, std::move(client), std::move(credential)}));
        auto down = read_down();
        if (!down) throw std::runtime_error("the link ended without an answer to the hello");
        return std::move(*down);
    }
    proto::OperatorDown login_password(std::string password, std::string client = "operator-test") {
        return hello(proto::Credential(proto::CredentialPassword{std::move(password)}), std::move(client));
    }
    proto::OperatorDown login_token(const proto::SessionToken& token, std::string client = "operator-test") {
        return hello(proto::Credential(proto::CredentialSession{token}), std::move(client));
    }
    // A password login that must succeed; the ticket it issued.
    proto::IssuedSession log_in(std::string password, std::string client = "operator-test") {
        auto down = login_password(std::move(password), std::move(client));
        auto* welcome = std::get_if<proto::OperatorDownWelcome>(&down);
        if (!welcome || !welcome->session) throw std::runtime_error("the password login was refused");
        return *welcome->session;
    }

    // ---- requests ----

    std::uint64_t send_request(proto::OperatorRequest request) {
        std::uint64_t id = ++last_id_;
        send_up(proto::OperatorUp(proto::OperatorUpRequest{id, std::move(request)}));
        return id;
    }
    // The next answer, whatever it is; none when the link ended.
    std::optional<proto::OperatorDown> exchange(proto::OperatorRequest request) {
        send_request(std::move(request));
        return read_down();
    }
    // The result of a request that must be answered with a response to it.
    proto::RequestResult request(proto::OperatorRequest request) {
        std::uint64_t id = send_request(std::move(request));
        auto down = read_down();
        if (!down) throw std::runtime_error("the link ended without a response");
        auto* response = std::get_if<proto::OperatorDownResponse>(&*down);
        if (!response || response->re != id) throw std::runtime_error("no response to the request");
        return std::move(response->result);
    }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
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
inline std::optional<proto::RejectReason> rejection(const proto::OperatorDown& down) {
    if (auto* r = std::get_if<proto::OperatorDownRejected>(&down)) return r->reason;
    return std::nullopt;
}

}  // namespace hv::server::testing
