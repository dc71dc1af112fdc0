/*
 * Builds client TLS contexts that trust only the given PEM roots, and runs asynchronous TLS
 * streams over them. A context is assembled in a plain OpenSSL handle and passed to the shared
 * holder only once every step has succeeded. Each stream shares ownership of its context and takes
 * its handshake side from it. On a client stream, expect_host must run before the handshake, since
 * it sets the name or address the certificate is checked against; verify_failure explains a
 * refused certificate afterwards.
 */
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "hv/crypto/tls.hpp"
#include "ossl.hpp"
#include "tls_detail.hpp"

namespace hv::crypto {
namespace {

namespace ssl = boost::asio::ssl;
using detail::Deleter;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

// Every certificate of a PEM text into `store`; how many there were.
Result<std::size_t> add_roots(X509_STORE* store, std::string_view pem) {
    // The memory BIO takes its length as an int, so a larger text would be cut or turn negative in
    // the cast.
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) return fail("루트 인증서가 너무 크다");
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail(detail::take_error("BIO_new_mem_buf"));
    std::size_t count = 0;
    for (;;) {
        // Null means either the end of the text or a damaged block, and only the last queued error
        // tells them apart. With two good blocks, the third read finds no start line and the count
        // returned is 2.
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            unsigned long e = ERR_peek_last_error();
            // The reader's way of saying that no block is left.
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                break;
            }
            return fail(detail::take_error("PEM_read_bio_X509"));
        }
        // The store takes its own reference, so the local owner may free the certificate at the
        // end of each round.
        if (X509_STORE_add_cert(store, cert.get()) != 1) return fail(detail::take_error("X509_STORE_add_cert"));
        ++count;
    }
    return count;
}

}  // namespace

Result<TlsContext> TlsContext::client(std::string_view roots_pem) {
    // Errors left by earlier calls would otherwise be picked up as the reason for a failure here.
    ERR_clear_error();
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail(detail::take_error("SSL_CTX_new"));
    // The context's own store starts empty; the system's roots are never loaded into it.
    auto count = add_roots(SSL_CTX_get_cert_store(ctx.get()), roots_pem);
    if (!count) return fail(std::move(count.error()).context("믿을 루트 인증서를 읽지 못했다"));
    // Text with no PEM block reads without error and gives 0; refusing it here reports the cause
    // at setup rather than as a failed verification in each handshake.
    if (*count == 0) return fail("믿을 루트 인증서가 하나도 없다");
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // The chain must also be fit for a TLS server: a certificate whose extended usage is
    // clientAuth alone is refused even under a trusted root.
    if (SSL_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1)
        return fail(detail::take_error("SSL_CTX_set_purpose"));
    return detail::TlsAccess::wrap(ctx.release(), false, *count);
}

Result<TlsContext> TlsContext::client_from_file(const std::filesystem::path& roots_pem) {
    std::ifstream in(roots_pem, std::ios::binary);
    if (!in)
        return fail(fmt::format("루트 인증서 파일을 열지 못했다({}): {}", roots_pem.string(), std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file passes this test, since only the output stream is marked failed; client then
    // refuses it for having no roots.
    if (in.bad()) return fail(fmt::format("루트 인증서 파일을 읽지 못했다({})", roots_pem.string()));
    return with_context(client(text.str()), fmt::format("루트 인증서 파일({})", roots_pem.string()));
}

std::size_t TlsContext::root_count() const { return impl_->roots; }

struct TlsStream::Impl {
    Impl(socket_type socket, std::shared_ptr<TlsContext::Impl> ctx)
        : context(std::move(ctx)), stream(std::move(socket), context->ctx) {}
    // Declared before the stream because the stream is built from it; destruction runs in reverse,
    // so the context outlasts the stream.
    std::shared_ptr<TlsContext::Impl> context;
    ssl::stream<socket_type> stream;
};

TlsStream::TlsStream(socket_type socket, const TlsContext& context)
    : impl_(std::make_unique<Impl>(std::move(socket), detail::TlsAccess::share(context))) {}
TlsStream::~TlsStream() = default;
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;

TlsStream::socket_type& TlsStream::socket() noexcept { return impl_->stream.next_layer(); }

Status TlsStream::expect_host(std::string_view host) {
    ERR_clear_error();
    SSL* s = impl_->stream.native_handle();
    std::string name(host);
    boost::system::error_code ec;
    // Parsing decides the kind of check. An address is matched against the certificate's IP
    // entries and sends no server name, because that TLS extension carries host names only.
    boost::asio::ip::make_address(name, ec);
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), name.c_str()) != 1)
            return fail(Error(detail::take_error("X509_VERIFY_PARAM_set1_ip_asc"))
                            .context(fmt::format("인증서에서 찾을 주소로 쓸 수 없다: {}", name)));
        return {};
    }
    // The first call tells the server which name is wanted, the second makes verification demand
    // it; neither does the other's work.
    if (SSL_set_tlsext_host_name(s, name.c_str()) != 1 || SSL_set1_host(s, name.c_str()) != 1)
        return fail(Error(detail::take_error("SSL_set1_host"))
                        .context(fmt::format("인증서에서 찾을 이름으로 쓸 수 없다: {}", name)));
    // A wildcard must fill its whole label: * still matches, while a pattern such as w* does not.
    SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return {};
}

std::string TlsStream::verify_failure() const {
    long result = SSL_get_verify_result(impl_->stream.native_handle());
    // OpenSSL also reports OK when the peer presented no certificate, so an empty string alone
    // does not prove that the handshake succeeded.
    if (result == X509_V_OK) return {};
    return X509_verify_cert_error_string(result);
}

void TlsStream::start_handshake(VoidHandler handler) {
    auto side = impl_->context->server ? ssl::stream_base::server : ssl::stream_base::client;
    impl_->stream.async_handshake(side, std::move(handler));
}

void TlsStream::start_read(boost::asio::mutable_buffer buffer, SizeHandler handler) {
    // May complete with fewer bytes than the buffer holds, as may the write below; a caller
    // needing the full amount has to repeat the call.
    impl_->stream.async_read_some(buffer, std::move(handler));
}

void TlsStream::start_write(boost::asio::const_buffer buffer, SizeHandler handler) {
    impl_->stream.async_write_some(buffer, std::move(handler));
}

void TlsStream::start_shutdown(VoidHandler handler) {
    // Read before the handler is moved into the lambda. The lambda hides the handler's own
    // executor, so it is bound again to keep completion where the caller expects it.
    auto ex = boost::asio::get_associated_executor(handler, impl_->stream.get_executor());
    impl_->stream.async_shutdown(
        boost::asio::bind_executor(ex, [handler = std::move(handler)](boost::system::error_code ec) mutable {
            // A peer that closes the connection without answering the TLS close is counted as a
            // normal end; other errors reach the handler unchanged.
            if (ec == ssl::error::stream_truncated || ec == boost::asio::error::eof) ec = {};
            std::move(handler)(ec);
        }));
}

}  // namespace hv::crypto
