// remote_image: only what was handed out, only pictures, only so large, never into this machine
// or its LAN.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hv/kiosk/commands.hpp"
#include "hv/kiosk/feeds/pictures.hpp"
#include "hv/testing/http_stub.hpp"
#include "hv/testing/run.hpp"

namespace hv::kiosk::feeds {
namespace {

using hv::testing::HttpStub;

HttpStub::Answer picture(std::string type, std::string body) {
    HttpStub::Answer a;
    a.headers = {{"Content-Type", std::move(type)}};
    a.body = std::move(body);
    return a;
}

// The target may be a path on the same host, such as "/r2", or a full address; the tests use both.
HttpStub::Answer moved(std::string to) {
    HttpStub::Answer a;
    a.status = 302;
    a.reason = "Found";
    a.headers = {{"Location", std::move(to)}};
    return a;
}

// Runs remote_image through the command table against a stub server. The order of the members
// matters: shared takes its executor from io, so io must be built before it and destroyed after
// it.
struct Pictures : ::testing::Test {
    HttpStub stub;
    boost::asio::io_context io;
    Shared shared{io.get_executor(), hv::async::SteadyClock::real()};
    CommandTable table = kiosk_commands();

    // The stub listens on loopback, which the strict policy refuses, so the tests start with the
    // policy that lets loopback through.
    void SetUp() override { use(hv::http::ConnectPolicy::strict_but_loopback()); }

    // Replaces only the fetcher. The record of shown images stays in shared, so an address handed
    // out before a change of policy still counts afterwards.
    void use(hv::http::ConnectPolicy policy) {
        hv::http::ClientSettings client;
        client.policy = policy;
        auto images = build_remote_images(shared.shown_images, std::move(client));
        ASSERT_TRUE(images) << images.error().text();
        shared.remote_images = *images;
    }
    void hand_out(const std::string& url) {
        const std::vector<std::string> urls{url};
        shared.shown_images->record_handed_out(urls);
    }
    // An io_context that has run out of work stays stopped, and without restart() a second call in
    // the same test would not run its task. The url goes into the JSON unescaped, so it must hold
    // no quote or backslash.
    CommandReply image(const std::string& url) {
        io.restart();
        return hv::testing::run_task(io, table.run(shared, "remote_image", fmt::format(R"({{"url":"{}"}})", url)));
    }
    // On an unexpected success the test is marked failed with the reply printed, and the empty
    // text returned keeps the caller from reading an error that is not there.
    std::string error_of(const std::string& url) {
        auto r = image(url);
        EXPECT_FALSE(r) << *r;
        return r ? std::string() : r.error().text();
    }
};

TEST_F(Pictures, AHandedOutPictureReachesThePageAsBase64) {
    // The length is given because the bytes contain zeros: without it the string would end after
    // four. Eleven bytes are three groups of three and two left over, so the base64 ends in one
    // "=".
    const std::string bytes("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11);
    stub.script("/a.jpg", picture("image/jpeg", bytes));
    hand_out(stub.url("/a.jpg"));
    EXPECT_EQ(image(stub.url("/a.jpg")), CommandReply(R"({"content_type":"image/jpeg","base64":"/9j/4AAQSkZJRgA="})"));
    // The type is compared without regard to case and without its parameters, and the page gets
    // the reduced form image/webp.
    stub.script("/b.webp", picture("Image/WebP; charset=binary", "RIFF"));
    hand_out(stub.url("/b.webp"));
    EXPECT_EQ(image(stub.url("/b.webp")), CommandReply(R"({"content_type":"image/webp","base64":"UklGRg=="})"));
}

TEST_F(Pictures, AnAddressNeverHandedOutIsNotFetched) {
    stub.script("/a.jpg", picture("image/png", "png"));
    hand_out(stub.url("/a.jpg"));
    EXPECT_EQ(error_of(stub.url("/b.jpg")), "찾아 준 적이 없는 사진 주소다");
    // Addresses are matched as exact text: an added "?" or a capital letter makes a different
    // address, even where a server might treat them alike.
    EXPECT_EQ(error_of(stub.url("/a.jpg") + "?"), "찾아 준 적이 없는 사진 주소다");
    EXPECT_EQ(error_of(stub.url("/A.jpg")), "찾아 준 적이 없는 사진 주소다");
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Pictures, OnlyTheFourPictureTypesAndOnlyFiveMebibytes) {
    stub.script("/page", picture("text/html; charset=utf-8", "<html><script>alert(1)</script></html>"));
    hand_out(stub.url("/page"));
    EXPECT_EQ(error_of(stub.url("/page")), "사진이 아닌 답이다(text/html): " + stub.url("/page"));
    stub.script("/svg", picture("image/svg+xml", "<svg/>"));
    hand_out(stub.url("/svg"));
    EXPECT_EQ(error_of(stub.url("/svg")), "사진이 아닌 답이다(image/svg+xml): " + stub.url("/svg"));
    // The body starts like a GIF, but the bytes are not consulted: without a Content-Type the
    // answer is refused.
    HttpStub::Answer untyped;
    untyped.body = "GIF89a";
    stub.script("/none", untyped);
    hand_out(stub.url("/none"));
    EXPECT_EQ(error_of(stub.url("/none")), "사진이 아닌 답이다(종류 없음): " + stub.url("/none"));

    stub.script("/big.png", picture("image/png", std::string(6u << 20, 'x')));
    hand_out(stub.url("/big.png"));
    const std::string big = error_of(stub.url("/big.png"));
    EXPECT_TRUE(big.starts_with("사진이 5 MiB 보다 크다: ")) << big;
    // Exactly 5 MiB, 5242880 bytes, is still accepted, so the limit is inclusive.
    stub.script("/five.gif", picture("image/gif", std::string(5u << 20, 'x')));
    hand_out(stub.url("/five.gif"));
    EXPECT_TRUE(image(stub.url("/five.gif")));

    // This answer has no Content-Type either, yet the error names the 404: the status is judged
    // before the type.
    stub.script("/gone.png", HttpStub::Answer{404, "Not Found", {}, "", {}, false, false});
    hand_out(stub.url("/gone.png"));
    EXPECT_EQ(error_of(stub.url("/gone.png")), "사진 주소가 404 Not Found 로 답했다: " + stub.url("/gone.png"));
}

TEST_F(Pictures, ThreeRedirectsAreFollowedAndAFourthIsNot) {
    stub.script("/r1", moved("/r2"));
    stub.script("/r2", moved("/r3"));
    stub.script("/r3", moved("/p.png"));
    stub.script("/p.png", picture("image/png", "png"));
    // Only the first address has to be handed out. /r2, /r3 and /p.png never were, and are reached
    // through the redirects.
    hand_out(stub.url("/r1"));
    EXPECT_EQ(image(stub.url("/r1")), CommandReply(R"({"content_type":"image/png","base64":"cG5n"})"));
    // Putting /r0 in front makes the same chain four redirects long, one more than is followed.
    stub.script("/r0", moved("/r1"));
    hand_out(stub.url("/r0"));
    EXPECT_FALSE(image(stub.url("/r0")));
}

TEST_F(Pictures, AnAddressInsideThisMachineOrItsLanIsNeverConnectedTo) {
    // A listed private address is refused before any connection: nothing listens there.
    hand_out("http://10.0.0.1/cam.jpg");
    const std::string lan = error_of("http://10.0.0.1/cam.jpg");
    EXPECT_TRUE(lan.starts_with("사진을 받지 못했다: 이 기기나 안쪽 망의 주소에는 연결하지 않는다")) << lan;

    // The program's own policy refuses loopback too, on the first hop and after a redirect.
    stub.script("/p.png", picture("image/png", "png"));
    hand_out(stub.url("/p.png"));
    use(hv::http::ConnectPolicy::strict());
    EXPECT_FALSE(image(stub.url("/p.png")));
    // The address was handed out, so the policy alone refuses it, and the stub has seen no
    // request.
    EXPECT_TRUE(stub.requests().empty());
    use(hv::http::ConnectPolicy::strict_but_loopback());
    // The first hop is allowed loopback, so the refusal can come only from checking the redirect's
    // target as well.
    stub.script("/hop", moved("http://10.0.0.1/cam.jpg"));
    hand_out(stub.url("/hop"));
    const std::string hop = error_of(stub.url("/hop"));
    EXPECT_NE(hop.find("이 기기나 안쪽 망의 주소에는 연결하지 않는다"), std::string::npos) << hop;
}

TEST(Base64, PaddingByRemainder) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    // These 24 bits split into 62, 63, 62, 63, the two values whose characters differ between the
    // standard and the URL alphabet. The standard one, with "+" and "/", is expected.
    EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

}  // namespace
}  // namespace hv::kiosk::feeds
