#pragma once
// Tests only: a certificate authority made on the spot, the server certificates it issues, and
// the server-side TLS context a test peer answers with. Keys live in memory for one test run;
// none is ever written to the tree.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hv/crypto/tls.hpp"

namespace hv::crypto::testing {

struct CertRequest {
    std::vector<std::string> dns_names{};
    std::vector<std::string> ip_addresses{};
    // Validity relative to now.
    std::chrono::seconds not_before{-3600};
    std::chrono::seconds not_after{24 * 3600};
    // False: the certificate is meant for TLS clients instead.
    bool for_servers = true;
};

struct IssuedCert {
    std::string cert_pem;
    std::string key_pem;
};

// A self-signed P-256 root. Failures of the library are program faults here (they throw).
class TestCa {
public:
    explicit TestCa(const std::string& name = "hv test root");
    ~TestCa();
    TestCa(TestCa&&) noexcept;
    TestCa& operator=(TestCa&&) noexcept;

    const std::string& cert_pem() const;
    IssuedCert issue(const CertRequest& request) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What a TLS test server presents: the certificate and its key. Throws when they do not load.
TlsContext server_context(const IssuedCert& cert);

}  // namespace hv::crypto::testing
