/*
 * Creates a throwaway P-256 authority, issues leaf certificates signed by it, and loads one into a
 * server-side TLS context. Root and leaves go through the same steps: fresh key, unsigned
 * certificate, issuer name, extensions, then the signature, which must come last because it covers
 * all the rest. Results travel as PEM text, so the server context parses again what issue wrote.
 * Library failures end in one throwing helper.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

#include "../src/ossl.hpp"
#include "../src/tls_detail.hpp"
#include "hv/crypto/test_pki.hpp"

namespace hv::crypto::testing {
namespace {

using detail::Deleter;
using detail::PkeyPtr;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;

// The given text is used only when OpenSSL has queued no error of its own.
[[noreturn]] void fault(const char* what) { throw std::runtime_error(detail::take_error(what)); }

// Fits calls that return exactly 1 on success. X509_sign returns the signature's length instead,
// so its callers test for <= 0 themselves.
void check(int ok, const char* what) {
    if (ok != 1) fault(what);
}

PkeyPtr new_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fault("EVP_EC_gen");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Values such as "hash" and "keyid:always" are computed from these certificates, so the
    // subject's public key and the issuer's key identifier must already be set.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext) fault("X509V3_EXT_conf_nid");
    // Appends a copy at the end (-1), leaving the local extension to be freed here.
    check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

// A certificate for `key` named `name`, not yet signed.
X509Ptr new_cert(EVP_PKEY* key, const std::string& name, std::chrono::seconds from, std::chrono::seconds to) {
    // Shared by all authorities in the process and atomic, so certificates made from several
    // threads still get different serial numbers.
    static std::atomic<long> serial{1};
    X509Ptr cert(X509_new());
    if (!cert) fault("X509_new");
    check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++), "ASN1_INTEGER_set");
    // The offset counts from the current time: -3600 makes the certificate valid since an hour
    // ago, and a negative end gives one that has already expired.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(from.count()))) fault("X509_gmtime_adj");
    if (!X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(to.count()))) fault("X509_gmtime_adj");
    check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // The first -1 measures the name up to its terminating null; the second, with 0, appends it as
    // an entry of its own.
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                                     -1, -1, 0),
          "X509_NAME_add_entry_by_txt");
    return cert;
}

std::string pem_of(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) fault("BIO_new");
    check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
    // freed on return.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) fault("BIO_new");
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM_write_bio_PrivateKey");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The BIO reads the string in place without copying, so the text must outlive it.
BioPtr bio_of(const std::string& text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) fault("BIO_new_mem_buf");
    return bio;
}

}  // namespace

struct TestCa::Impl {
    PkeyPtr key;
    X509Ptr cert;
    std::string pem;
};

TestCa::TestCa(const std::string& name) : impl_(std::make_unique<Impl>()) {
    impl_->key = new_key();
    // Valid from one hour ago until 720 hours, or 30 days, ahead.
    impl_->cert = new_cert(impl_->key.get(), name, std::chrono::hours(-1), std::chrono::hours(24 * 30));
    X509* c = impl_->cert.get();
    // Naming itself as issuer, together with signing by its own key below, makes this a root.
    check(X509_set_issuer_name(c, X509_get_subject_name(c)), "X509_set_issuer_name");
    add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Leaves point back to this identifier; without it their "keyid:always" extension could not be
    // built.
    add_ext(c, c, NID_subject_key_identifier, "hash");
    if (X509_sign(c, impl_->key.get(), EVP_sha256()) <= 0) fault("X509_sign");
    impl_->pem = pem_of(c);
}

TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

const std::string& TestCa::cert_pem() const { return impl_->pem; }

IssuedCert TestCa::issue(const CertRequest& request) const {
    PkeyPtr key = new_key();
    // The common name is the first DNS name, else the first address, else a fixed text, so the
    // subject is filled even for a request that lists neither.
    std::string name = !request.dns_names.empty()      ? request.dns_names.front()
                       : !request.ip_addresses.empty() ? request.ip_addresses.front()
                                                       : std::string("hv test peer");
    X509Ptr cert = new_cert(key.get(), name, request.not_before, request.not_after);
    X509* issuer = impl_->cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)), "X509_set_issuer_name");
    add_ext(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
    // This is what a client context's server purpose check looks at, so a clientAuth certificate
    // serves to test a refusal.
    add_ext(cert.get(), issuer, NID_ext_key_usage, request.for_servers ? "serverAuth" : "clientAuth");
    add_ext(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    std::string alt;
    // Only the first entry goes without a comma: DNS names a and b with address x give
    // "DNS:a,DNS:b,IP:x". If both lists are empty, the extension is left out.
    for (const auto& d : request.dns_names) alt += (alt.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : request.ip_addresses) alt += (alt.empty() ? "IP:" : ",IP:") + ip;
    if (!alt.empty()) add_ext(cert.get(), issuer, NID_subject_alt_name, alt);
    // Signed with the authority's key, while the leaf's own key is only returned to the caller.
    if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) <= 0) fault("X509_sign");
    return IssuedCert{pem_of(cert.get()), pem_of(key.get())};
}

TlsContext server_context(const IssuedCert& issued) {
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) fault("SSL_CTX_new");
    auto cert_bio = bio_of(issued.cert_pem);
    X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    if (!cert) fault("PEM_read_bio_X509");
    auto key_bio = bio_of(issued.key_pem);
    PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!key) fault("PEM_read_bio_PrivateKey");
    // The context takes its own references to certificate and key, so the local owners can free
    // theirs on return.
    check(SSL_CTX_use_certificate(ctx.get(), cert.get()), "SSL_CTX_use_certificate");
    check(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), "SSL_CTX_use_PrivateKey");
    // Catches a key that does not belong to the certificate here, before any handshake is tried.
    check(SSL_CTX_check_private_key(ctx.get()), "SSL_CTX_check_private_key");
    // The root count is 0 because no roots are loaded on this side; true makes streams over this
    // context handshake as the server.
    return detail::TlsAccess::wrap(ctx.release(), true, 0);
}

}  // namespace hv::crypto::testing
