/*
 * Gives tests a blocking operator client on top of the asynchronous link. A network call starts
 * its work on the client's own loop and runs that loop until the result is there or read_limit has
 * passed, so nothing on the link moves between calls. Typed messages are encoded as JSON on the
 * way out and decoded in read_down on the way in.
 */
#include "hv/testing/operator.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include "hv/json/codec.hpp"
#include "hv/testing/link.hpp"
#include "spawned.hpp"

namespace hv::testing {

namespace asio = boost::asio;

namespace {

// Runs `task` on the client's own loop for at most `limit`; its result, none when it took longer.
template <class T>
std::optional<T> run_for(asio::io_context& io, asio::awaitable<T> task, std::chrono::seconds limit) {
    auto out = detail::spawn(io, std::move(task));
    // A loop that ran out of work stays stopped, and without restart run_for would return at once.
    // It also returns as soon as the task is done, so the limit is the longest wait and not the
    // usual one.
    io.restart();
    io.run_for(limit);
    return std::move(*out);
}

}  // namespace

proto::OperatorUp operator_hello(std::optional<proto::Credential> credential, std::string client,
                                 proto::ProtoVersion version) {
    return proto::OperatorUp(proto::OperatorUpHello{version, std::move(client), std::move(credential)});
}

proto::OperatorUp password_hello(std::string password, std::string client) {
    return operator_hello(proto::Credential(proto::CredentialPassword{std::move(password)}), std::move(client));
}

OperatorClient::OperatorClient(const asio::ip::tcp::endpoint& server, std::string target)
    : link_(std::make_shared<Link>(io_.get_executor())) {
    // Only the port of server is used, as the host is fixed to loopback. The outer optional is
    // empty on a timeout, and the inner result carries the connect error.
    auto opened = run_for(io_, link_->open(fmt::format("ws://127.0.0.1:{}{}", server.port(), target)), read_limit);
    if (!opened) throw std::runtime_error("the test operator could not connect in time");
    if (!*opened) throw std::runtime_error("the test operator could not connect: " + opened->error().text());
}

OperatorClient::~OperatorClient() {
    // Whatever is still pending ends here, before the link goes.
    link_->drop();
    // The closed socket fails what is pending, and this run lets those coroutines finish while the
    // link they use still exists.
    io_.restart();
    io_.run();
}

void OperatorClient::write(std::string data, bool text) {
    auto result = run_for(io_, link_->write(std::move(data), text), read_limit);
    if (!result) throw std::runtime_error("the test operator could not write in time");
    // An error_code tests true when it holds an error, so this is the failed write and the line
    // above the timeout.
    if (*result) throw boost::system::system_error(*result);
}

void OperatorClient::send_text(std::string_view text) { write(std::string(text), true); }
void OperatorClient::send_binary(std::string_view bytes) { write(std::string(bytes), false); }
void OperatorClient::send_up(const proto::OperatorUp& up) { send_text(json::encode(up)); }

void OperatorClient::send_ping() {
    std::optional<boost::system::error_code> result;
    link_->stream().async_ping({}, [&result](boost::system::error_code ec) { result = ec; });
    io_.restart();
    io_.run_for(read_limit);
    if (!result) throw std::runtime_error("the test operator could not ping in time");
    if (*result) throw boost::system::system_error(*result);
}

std::optional<std::string> OperatorClient::read_text() {
    for (;;) {
        // Binary frames are skipped, and each read gets a fresh read_limit, so the limit bounds
        // one wait and not the whole call.
        auto got = run_for(io_, link_->read(), read_limit);
        if (!got) {
            // The read that timed out is still pending; dropping the link ends it, so the client
            // cannot be used after this throw.
            link_->drop();
            io_.restart();
            io_.run();
            throw std::runtime_error("the server neither answered nor ended the link");
        }
        if (got->ec) return std::nullopt;
        if (got->text) return std::move(got->data);
    }
}

// Only an ended link gives nullopt; text that does not decode throws.
std::optional<proto::OperatorDown> OperatorClient::read_down() {
    auto text = read_text();
    if (!text) return std::nullopt;
    auto down = json::decode<proto::OperatorDown>(*text);
    if (!down) throw std::runtime_error("unreadable OperatorDown: " + down.error().text());
    return std::move(*down);
}

proto::OperatorDown OperatorClient::hello(std::optional<proto::Credential> credential, std::string client,
                                          proto::ProtoVersion version) {
    send_up(operator_hello(std::move(credential), std::move(client), version));
    auto down = read_down();
    if (!down) throw std::runtime_error("the link ended without an answer to the hello");
    return std::move(*down);
}

proto::IssuedSession OperatorClient::log_in(std::string password, std::string client) {
    auto down = login_password(std::move(password), std::move(client));
    auto* welcome = std::get_if<proto::OperatorDownWelcome>(&down);
    // A welcome that carries no session counts as a refusal too.
    if (!welcome || !welcome->session) throw std::runtime_error("the password login was refused");
    return *welcome->session;
}

std::uint64_t OperatorClient::send_request(proto::OperatorRequest request) {
    std::uint64_t id = ++last_id_;
    send_up(proto::OperatorUp(proto::OperatorUpRequest{id, std::move(request)}));
    return id;
}

proto::RequestResult OperatorClient::request(proto::OperatorRequest request) {
    std::uint64_t id = send_request(std::move(request));
    // The very next message has to be the answer. If send_request left id 3 unanswered and this
    // call sends id 4, a response with re 3 arriving first makes it throw.
    auto down = read_down();
    if (!down) throw std::runtime_error("the link ended without a response");
    auto* response = std::get_if<proto::OperatorDownResponse>(&*down);
    if (!response || response->re != id) throw std::runtime_error("no response to the request");
    return std::move(response->result);
}

}  // namespace hv::testing
