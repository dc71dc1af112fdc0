#pragma once
// The inside of a TLS context, shared by the facade's sources and its test support.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <memory>

#include "hv/crypto/tls.hpp"

namespace hv::crypto {

struct TlsContext::Impl {
    explicit Impl(SSL_CTX* native, bool server_side, std::size_t root_count)
        : ctx(native), server(server_side), roots(root_count) {}
    boost::asio::ssl::context ctx;  // owns the SSL_CTX
    bool server;
    std::size_t roots;
};

namespace detail {
struct TlsAccess {
    // Takes `native` over; the side is the one its method was made for.
    static TlsContext wrap(SSL_CTX* native, bool server, std::size_t roots) {
        return TlsContext(std::make_shared<TlsContext::Impl>(native, server, roots));
    }
    static std::shared_ptr<TlsContext::Impl> share(const TlsContext& c) { return c.impl_; }
};
}  // namespace detail

}  // namespace hv::crypto
