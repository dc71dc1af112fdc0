// Loading the roots a TLS client trusts. Handshakes against real servers are the transport's
// tests (libs/net).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hv/crypto/test_pki.hpp"
#include "hv/crypto/tls.hpp"

namespace {

namespace c = hv::crypto;

TEST(TlsRoots, EveryCertificateOfTheTextIsTrustedAndOtherTextSkipped) {
    c::testing::TestCa a("first root"), b("second root");
    // Plain words before and between the blocks, as bundles often carry, must neither end the
    // reading nor count as roots.
    std::string bundle = "# first\n" + a.cert_pem() + "\nsome words between\n" + b.cert_pem();
    auto ctx = c::TlsContext::client(bundle);
    ASSERT_TRUE(ctx) << ctx.error().text();
    EXPECT_EQ(ctx->root_count(), 2u);
}

TEST(TlsRoots, TextsWithoutAUsableCertificateAreRefused) {
    c::testing::TestCa ca;
    // Its private key is valid PEM but no certificate, so it has to count as nothing found rather
    // than as damage.
    auto issued = ca.issue({.dns_names = {"peer.test"}});
    std::string damaged = ca.cert_pem();
    // Starts nine characters into the base64 after the BEGIN line and overwrites eight with "!",
    // which base64 does not have. Length and markers stay, so the block is still found but cannot
    // be decoded.
    damaged.replace(damaged.find('\n') + 10, 8, "!!!!!!!!");
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"empty", "", "믿을 루트 인증서가 하나도 없다"},
        {"no PEM at all", "not a certificate", "믿을 루트 인증서가 하나도 없다"},
        {"a key only", issued.key_pem, "믿을 루트 인증서가 하나도 없다"},
        {"a damaged block", damaged, "믿을 루트 인증서를 읽지 못했다"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto ctx = c::TlsContext::client(k.text);
        ASSERT_FALSE(ctx);
        // Only the front of the chain is compared; causes further along may be worded freely.
        EXPECT_EQ(ctx.error().chain().front(), k.error);
    }
}

TEST(TlsRoots, FromAFileOrAMissingFile) {
    c::testing::TestCa ca;
    // The process id keeps test processes running side by side out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("hv-tls-roots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read.
    std::ofstream(dir / "roots.pem") << ca.cert_pem();

    auto ctx = c::TlsContext::client_from_file(dir / "roots.pem");
    ASSERT_TRUE(ctx) << ctx.error().text();
    EXPECT_EQ(ctx->root_count(), 1u);

    auto missing = c::TlsContext::client_from_file(dir / "none.pem");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "루트 인증서 파일을 열지 못했다(" + (dir / "none.pem").string() + "): No such file or directory");
    std::filesystem::remove_all(dir);
}

}  // namespace
