#pragma once
// TLS for the links' clients: a context that trusts exactly the roots its caller gives (never
// the system's store), and a stream over a TCP socket that checks the server's certificate
// against them and against the host it was meant to reach. OpenSSL stays behind this header:
// the asynchronous operations hand their completion handlers to the facade's sources through
// `any_completion_handler`, so callers see only Asio.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "hv/error.hpp"

namespace hv::crypto {

namespace detail {
struct TlsAccess;
}

// Shared and immutable once made; copies are cheap and name the same context.
class TlsContext {
public:
    // A client that trusts the certificates in `roots_pem` (one or more PEM "CERTIFICATE"
    // blocks) and nothing else. The server's chain must lead to one of them, be valid now and
    // be meant for TLS servers; no revocation lists, no client certificate, the library's
    // default versions and cipher suites.
    static Result<TlsContext> client(std::string_view roots_pem);
    static Result<TlsContext> client_from_file(const std::filesystem::path& roots_pem);

    // How many roots a client context trusts.
    std::size_t root_count() const;

private:
    friend struct detail::TlsAccess;
    friend class TlsStream;
    struct Impl;
    explicit TlsContext(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// One TLS session over a TCP socket that it owns. The side it plays (client or server) is the
// context's. As with any Asio object, one operation of each kind at a time, from one strand.
class TlsStream {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;

    TlsStream(socket_type socket, const TlsContext& context);
    ~TlsStream();
    TlsStream(TlsStream&&) noexcept;
    TlsStream& operator=(TlsStream&&) noexcept;

    executor_type get_executor() noexcept { return socket().get_executor(); }
    socket_type& socket() noexcept;

    // The host the certificate must name: a DNS name (also sent as the server name) or an IP
    // address literal (checked against the certificate's IP addresses; no server name is sent,
    // as TLS allows none for an address). Call before the handshake.
    Status expect_host(std::string_view host);

    // Why the peer's certificate was refused ("unable to get local issuer certificate",
    // "hostname mismatch" ...), or empty when it was not.
    std::string verify_failure() const;

    template <class Token>
    auto async_handshake(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { start_handshake(VoidHandler(std::move(handler))); }, token);
    }
    template <class Token>
    auto async_read_some(boost::asio::mutable_buffer buffer, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer b) { start_read(b, SizeHandler(std::move(handler))); },
            token, buffer);
    }
    template <class Token>
    auto async_write_some(boost::asio::const_buffer buffer, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::const_buffer b) { start_write(b, SizeHandler(std::move(handler))); },
            token, buffer);
    }
    // Sends the close notice and waits for the peer's. A peer that closes the connection
    // without one has ended the session as well: that completes without error.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { start_shutdown(VoidHandler(std::move(handler))); }, token);
    }

private:
    using VoidHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    using SizeHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    void start_handshake(VoidHandler handler);
    void start_read(boost::asio::mutable_buffer buffer, SizeHandler handler);
    void start_write(boost::asio::const_buffer buffer, SizeHandler handler);
    void start_shutdown(VoidHandler handler);

    struct Impl;
    std::unique_ptr<Impl> impl_;  // on the heap: pending operations keep their place across moves
};

}  // namespace hv::crypto
