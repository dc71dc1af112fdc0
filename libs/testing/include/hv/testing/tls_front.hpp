#pragma once
// A TLS front on a free port of 127.0.0.1, as the reverse proxy before a real server: it ends
// TLS with the test's certificate and passes each connection's bytes on to a plain backend,
// both ways. It runs on the test's loop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hv/crypto/tls.hpp"

namespace hv::testing {

class TlsFront {
public:
    TlsFront(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint backend, crypto::TlsContext tls);
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace hv::testing
