// The client over real sockets against the HTTP stub on loopback (and a TLS front before it):
// what goes out byte for byte, kept connections, caps, limits, redirects, cookies, the connect
// policy on every hop, and logs that never show a header's value.
#include "hv/http/client.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "hv/crypto/test_pki.hpp"
#include "hv/http/multipart.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/http_stub.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/thread_loop.hpp"
#include "hv/testing/tls_front.hpp"

namespace hv::http {
namespace {

namespace asio = boost::asio;
using hv::testing::HttpStub;
using hv::testing::ManualSteadyClock;
using namespace std::chrono_literals;
using namespace std::string_literals;

using Loop = hv::testing::ThreadLoop;

ClientSettings on_loopback() {
    ClientSettings s;
    s.policy = ConnectPolicy::strict_but_loopback();
    return s;
}

// One client on its own running loop. The loop is declared first so that it outlives the client,
// and the destructor lets go of the client while the loop is still there.
struct Fixture {
    Loop loop;
    std::shared_ptr<Client> client;
    explicit Fixture(ClientSettings settings = on_loopback()) : client(*Client::build(std::move(settings))) {}
    ~Fixture() { client.reset(); }
    // Starts a request without waiting for it, for tests that must act while it is under way. The
    // closure holds its own share of the client and its own copy of the request, and co_spawn
    // keeps the closure until the coroutine ends, so neither depends on the caller's variables.
    std::future<Result<Response>> start(Request request) {
        auto c = client;
        return asio::co_spawn(
            loop.io, [c, request]() -> asio::awaitable<Result<Response>> { co_return co_await c->fetch(request); },
            asio::use_future);
    }
    // Blocks the test's thread until the loop has finished the request, so consecutive calls never
    // overlap.
    Result<Response> fetch(Request request) { return start(std::move(request)).get(); }
};

Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

HttpStub::Answer ok(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpStub::Answer a;
    a.body = std::move(body);
    a.headers = std::move(headers);
    return a;
}

// The target may be a path or a full URL; it goes into Location as given. The reason phrase stays
// "Found" for other codes too, such as the 303 used below.
HttpStub::Answer redirect(std::string to, unsigned code = 302) {
    HttpStub::Answer a;
    a.status = code;
    a.reason = "Found";
    a.headers = {{"Location", std::move(to)}};
    return a;
}

TEST(HttpClient, GetsBodiesOverOneKeptConnection) {
    HttpStub stub;
    stub.script("/a.json", ok(R"({"a":1})", {{"X-Seen", "yes"}}));
    ClientSettings settings = on_loopback();
    settings.user_agent = "hv-test/1";
    Fixture f(settings);
    // Each fetch ends before the next begins, so one kept connection can serve all three.
    // Overlapping requests could need more than one and would break the connection count below.
    for (int i = 0; i < 3; ++i) {
        auto got = f.fetch(get(stub.url("/a.json?q=1")));
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->status, 200u);
        EXPECT_EQ(got->body, R"({"a":1})");
        // The stub sends "X-Seen" and the lookup uses lower case: header names match without
        // regard to case.
        EXPECT_EQ(got->header("x-seen"), "yes");
        EXPECT_EQ(got->url, stub.url("/a.json?q=1"));
    }
    EXPECT_EQ(stub.connections(), 1u);
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Comparing the raw text fixes the order of the headers and shows that nothing else is sent.
    // The Host header carries the port because it is not the default one for http.
    EXPECT_EQ(requests[0].raw, fmt::format("GET /a.json?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: hv-test/1\r\n"
                                           "Accept: */*\r\n\r\n",
                                           stub.port()));
}

TEST(HttpClient, AKeptConnectionThePeerClosedIsReplacedOnce) {
    HttpStub stub;
    HttpStub::Answer last = ok("one");
    // The connection ends after the first answer without a word to the client, which therefore
    // still holds it as reusable when the second fetch starts.
    last.close_unsaid = true;
    // A list of answers is given out in order, one for each request to the path.
    stub.script("/x", std::vector<HttpStub::Answer>{last, ok("two")});
    Fixture f;
    auto first = f.fetch(get(stub.url("/x")));
    ASSERT_TRUE(first) << first.error().text();
    auto second = f.fetch(get(stub.url("/x")));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->body, "two");
    // One connection for each answer: the dead one was replaced, and the caller saw no failure.
    EXPECT_EQ(stub.connections(), 2u);
}

TEST(HttpClient, PostSendsTheCallersHeadersAndBodyExactly) {
    HttpStub stub;
    stub.script("/v1/messages", ok("{}"));
    Fixture f;
    Request r = get(stub.url("/v1/messages"));
    r.method = Method::Post;
    r.headers = {{"x-api-key", "k-1"}, {"Content-Type", "application/json"}};
    r.body = R"({"a":1})";
    auto got = f.fetch(r);
    ASSERT_TRUE(got) << got.error().text();
    // The caller's headers follow the client's own, in the order given and with their spelling
    // kept. The length is the 7 bytes of {"a":1}; the doubled braces are how fmt writes a single
    // one. No User-Agent line appears because these settings name none.
    EXPECT_EQ(stub.requests().at(0).raw,
              fmt::format("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\nx-api-key: k-1\r\n"
                          "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{{\"a\":1}}",
                          stub.port()));
}

TEST(HttpClient, MultipartBodiesAreExactBytes) {
    // The first part is awkward on purpose: a zero byte, a line break followed by two dashes as in
    // a delimiter, and a quote in the file name. The explicit length of 10 keeps the bytes after
    // the zero. The second part has neither a file name nor a type, so both must be missing from
    // its headers.
    const FormPart parts[] = {
        {"file", std::string("RIFF\0\r\n--x", 10), "a\"b.wav", "audio/wav"},
        {"model", "whisper-1", std::nullopt, ""},
    };
    const FormBody form = multipart_form(parts, "BOUNDARY");
    EXPECT_EQ(form.content_type, "multipart/form-data; boundary=BOUNDARY");
    // The s suffix on the literal makes a std::string of its full length; as a plain C string the
    // expected text would end at the zero byte after RIFF. The quote in the file name is written
    // as %22, so it cannot end the quoted name early.
    EXPECT_EQ(form.body, ("--BOUNDARY\r\n"
                          "Content-Disposition: form-data; name=\"file\"; filename=\"a%22b.wav\"\r\n"
                          "Content-Type: audio/wav\r\n"
                          "\r\n"
                          "RIFF\0\r\n--x\r\n"
                          "--BOUNDARY\r\n"
                          "Content-Disposition: form-data; name=\"model\"\r\n"
                          "\r\n"
                          "whisper-1\r\n"
                          "--BOUNDARY--\r\n"s));

    // A random boundary each time; what reaches the service is the body as built.
    const FormBody a = multipart_form(parts);
    EXPECT_NE(a.content_type, multipart_form(parts).content_type);
    // A generated boundary is "hv-" followed by 32 more characters.
    EXPECT_EQ(a.content_type.size(), std::string_view("multipart/form-data; boundary=hv-").size() + 32);
    HttpStub stub;
    stub.script("/upload", ok("{}"));
    Fixture f;
    Request r = get(stub.url("/upload"));
    r.method = Method::Post;
    r.headers = {{"Content-Type", a.content_type}};
    r.body = a.body;
    ASSERT_TRUE(f.fetch(r));
    // Compares the body the stub received, so a change made while sending would show here even
    // though the form was built correctly.
    EXPECT_EQ(stub.requests().at(0).body, a.body);
    EXPECT_EQ(stub.requests().at(0).header("content-type"), a.content_type);
}

// A fetch fails when no usable answer arrives. A 401 is an answer like any other, with its status
// and body, and judging it is left to the caller.
TEST(HttpClient, AStatusOutsideTwoHundredIsTheAnswer) {
    HttpStub stub;
    HttpStub::Answer refused = ok("abc");
    refused.status = 401;
    refused.reason = "Unauthorized";
    stub.script("/k", refused);
    Fixture f;
    auto got = f.fetch(get(stub.url("/k")));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 401u);
    EXPECT_EQ(got->body, "abc");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(HttpClient, OnlyRegisteredCodesHaveAReasonPhrase) {
    // Registered codes from each hundred stand beside codes that have no phrase here, such as 418,
    // 444 and 499, although those are seen in practice. 0 and 1000 are no valid status codes at
    // all and must still give a text instead of failing.
    const std::pair<unsigned, std::string_view> cases[] = {
        {100, "100 Continue"},
        {103, "103 Early Hints"},
        {200, "200 OK"},
        {308, "308 Permanent Redirect"},
        {425, "425 Too Early"},
        {429, "429 Too Many Requests"},
        {451, "451 Unavailable For Legal Reasons"},
        {502, "502 Bad Gateway"},
        {511, "511 Network Authentication Required"},
        {418, "418 <unknown status code>"},
        {444, "444 <unknown status code>"},
        {499, "499 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {0, "0 <unknown status code>"},
        {1000, "1000 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST(HttpClient, ABodyPastItsCapIsUnreadable) {
    struct Case {
        std::size_t size;
        std::uint64_t cap;
        bool ok;
    };
    // Each cap is tried at its edge: a body of exactly the cap passes and one byte more fails. A
    // cap of 0 is a real limit and does not mean unlimited, so it takes an empty body and refuses
    // a single byte.
    const Case cases[] = {{picture_body_cap, picture_body_cap, true},
                          {picture_body_cap + 1, picture_body_cap, false},
                          {0, 0, true},
                          {1, 0, false}};
    HttpStub stub;
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Scripting the path again replaces its earlier answer, so each case gets a body of its
        // own size.
        stub.script("/p", ok(std::string(c.size, 'p')));
        Request r = get(stub.url("/p"));
        r.body_cap = c.cap;
        auto got = f.fetch(r);
        if (c.ok) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->body.size(), c.size);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(failure_of(got.error()), Failure::TooBig);
            // This wording belongs to a body whose announced length is already over the cap. A
            // body that passes the cap without an announced length gets another text, checked in
            // the next test.
            EXPECT_EQ(got.error().text(),
                      fmt::format("답의 본문이 한도({}바이트)보다 커서 읽지 않았다: {}", c.cap, stub.url("/p")));
            // The failure still carries the answer's status, because the head had arrived before
            // the body was refused.
            EXPECT_EQ(answer_status_of(got.error()), 200u);
        }
    }
    // The status that came with the head stays known, announced body or not.
    for (const bool unannounced : {false, true}) {
        // 2048 bytes against a cap of 1024 go over it either way. The status is 502 so that a 200
        // filled in by default could not pass for the real one.
        HttpStub::Answer a = ok(std::string(2048, 'p'));
        a.status = 502;
        a.reason = "Bad Gateway";
        a.unannounced = unannounced;
        stub.script("/p", a);
        Request r = get(stub.url("/p"));
        r.body_cap = 1024;
        auto got = f.fetch(r);
        ASSERT_FALSE(got);
        EXPECT_EQ(failure_of(got.error()), Failure::TooBig);
        EXPECT_EQ(answer_status_of(got.error()), 502u) << unannounced;
    }
    // An error that came from no answer has no status, which differs from a status of 0.
    EXPECT_EQ(answer_status_of(Error("x")), std::nullopt);
    // 8 << 20 is 8,388,608 bytes, and the feed cap below is 4,194,304.
    EXPECT_EQ(json_body_cap, 8u << 20);
    EXPECT_EQ(feed_body_cap, 4u << 20);
}

TEST(HttpClient, ABodyWithoutALengthIsCutAtItsCapToo) {
    HttpStub stub;
    Fixture f;
    // With no length announced, the client can find out that the body is too long only by counting
    // as it reads, so the edge is tried again on this path.
    for (const std::size_t size : {feed_body_cap, feed_body_cap + 1}) {
        SCOPED_TRACE(size);
        HttpStub::Answer a = ok(std::string(size, 'f'));
        a.unannounced = true;
        stub.script("/feed.xml", a);
        Request r = get(stub.url("/feed.xml"));
        r.body_cap = feed_body_cap;
        auto got = f.fetch(r);
        if (size == feed_body_cap) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->body, std::string(size, 'f'));
            // Shows that the stub really left the length out; otherwise this test would repeat the
            // one before it.
            EXPECT_EQ(got->header("content-length"), std::nullopt);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(failure_of(got.error()), Failure::TooBig);
            // The number is feed_body_cap written out, 4 << 20.
            EXPECT_EQ(got.error().text(),
                      fmt::format("답의 본문이 한도(4194304바이트)를 넘어 읽지 않았다: {}", stub.url("/feed.xml")));
        }
    }
}

TEST(HttpClient, TheTotalLimitEndsARequestThatGetsNoAnswer) {
    HttpStub stub;
    HttpStub::Answer hang;
    hang.hang = true;
    stub.script("/slow", hang);
    // Time on this clock moves only through advance, so an 8 second limit is tested without
    // waiting 8 seconds. The settings hold a plain pointer to it, so it is declared before the
    // fixture and outlives the client.
    ManualSteadyClock clock;
    ClientSettings settings = on_loopback();
    settings.clock = &clock;
    Fixture f(settings);
    Request r = get(stub.url("/slow"));
    r.timeout = 8s;
    auto pending = f.start(r);
    // Connecting, sending and waiting for the answer all wait for the same point.
    clock.wait_for_sleepers(ManualSteadyClock::start + 8s, 3);
    // One second short of the limit. The wait on the next line uses real time and gives a request
    // that ended too early the chance to show itself.
    clock.advance(7s);
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    // 7 s and 1 s make exactly 8 s, so the limit takes effect when it is reached, not after it.
    clock.advance(1s);
    auto got = pending.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(failure_of(got.error()), Failure::Timeout);
    EXPECT_EQ(got.error().text(), "요청이 8초 안에 끝나지 않았다: " + stub.url("/slow"));
    // The finished request leaves no timer behind on the clock, including those of its connecting
    // and sending steps.
    EXPECT_EQ(clock.waiting(), 0u);
}

TEST(HttpClient, AnAbortFromAnotherThreadEndsAWaitingRequestAtOnce) {
    HttpStub stub;
    HttpStub::Answer hang;
    hang.hang = true;
    stub.script("/slow", hang);
    ManualSteadyClock clock;
    ClientSettings settings = on_loopback();
    // This clock is not moved during the test, so the 8 second limit cannot be what ends the
    // request.
    settings.clock = &clock;
    Fixture f(settings);
    Request r = get(stub.url("/slow"));
    r.timeout = 8s;
    r.abort = std::make_shared<AbortSignal>();
    auto pending = f.start(r);
    // Waits until the request is really under way. An abort raised sooner could land before the
    // start, which is the separate case further down.
    clock.wait_for_sleepers(ManualSteadyClock::start + 8s, 3);
    // Raised on the test's thread while the request waits on the loop's. The request holds a share
    // of the same signal, since copying a Request copies the shared pointer.
    r.abort->abort();
    auto got = pending.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(failure_of(got.error()), Failure::Aborted);
    EXPECT_EQ(got.error().text(), "요청을 그만두었다: " + stub.url("/slow"));

    // Raised before the start: nothing is sent. The stub may still be writing down the first
    // request on its own thread.
    for (int i = 0; i < 500 && stub.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    // Removes the record of the first request, so the empty list at the end speaks for the second
    // fetch alone.
    stub.clear_requests();
    // r still carries the raised signal. Raising it is lasting: a later request with the same
    // signal ends at once, and a new attempt needs a new AbortSignal.
    auto again = f.fetch(r);
    ASSERT_FALSE(again);
    EXPECT_EQ(failure_of(again.error()), Failure::Aborted);
    EXPECT_TRUE(stub.requests().empty());
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndAtMostSoMany) {
    HttpStub stub;
    // Builds a chain, /r1 to /r2 and on to /r5, which is the only path with a plain answer. From
    // /r1 the end is four moves away, from /r2 three.
    for (int i = 1; i <= 4; ++i) stub.script(fmt::format("/r{}", i), redirect(fmt::format("/r{}", i + 1)));
    stub.script("/r5", ok("end"));
    struct Case {
        int max;
        const char* from;
        unsigned status;  // 0: too many
    };
    // With a maximum of 0 the redirect itself is the answer, a 302 and no failure. Four moves from
    // /r1 and three from /r2 just reach the end; three from /r1 stop at the fourth move.
    const Case cases[] = {{0, "/r1", 302}, {4, "/r1", 200}, {3, "/r2", 200}, {3, "/r1", 0}};
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} from {}", c.max, c.from));
        Request r = get(stub.url(c.from));
        r.max_redirects = c.max;
        auto got = f.fetch(r);
        if (c.status == 0) {
            ASSERT_FALSE(got);
            EXPECT_EQ(failure_of(got.error()), Failure::TooManyRedirects);
            // The text names the move that was refused and its target, /r5, not the address the
            // request began with. The 3 and 4 are written out because just one case gets here.
            EXPECT_EQ(got.error().text(), "다른 주소로 넘기기가 3번을 넘었다: 4 번째 이동: " + stub.url("/r5"));
            continue;
        }
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(got->body, "end");
            // The response reports the address that finally answered, so a caller can resolve
            // relative links against it.
            EXPECT_EQ(got->url, stub.url("/r5"));
        }
    }
}

TEST(HttpClient, APostRedirectedBySeeOtherGoesOnAsAGetAndAHopElsewhereTakesNoHeaders) {
    HttpStub stub;
    // localhost is another host than 127.0.0.1, though the same stub.
    stub.script("/form", redirect(fmt::format("http://localhost:{}/done", stub.port()), 303));
    stub.script("/done", ok("done"));
    Fixture f;
    Request r = get(stub.url("/form"));
    r.method = Method::Post;
    r.headers = {{"Authorization", "KakaoAK key"}, {"Content-Type", "text/plain"}};
    r.body = "x";
    r.max_redirects = 1;
    auto got = f.fetch(r);
    ASSERT_TRUE(got) << got.error().text();
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "KakaoAK key");
    // The whole second request is compared, which shows what is gone: the Authorization header,
    // the Content-Type, and the body with its length. Keeping the first would hand the key to
    // another host.
    EXPECT_EQ(requests[1].raw,
              fmt::format("GET /done HTTP/1.1\r\nHost: localhost:{}\r\nAccept: */*\r\n\r\n", stub.port()));
}

TEST(HttpClient, EachHopsAddressGoesThroughThePolicyBeforeConnecting) {
    HttpStub stub;
    // Nothing has to listen at this address, because the refusal comes before any attempt to
    // connect.
    stub.script("/img", redirect("http://10.0.0.1:9/inside.png"));
    stub.script("/ok", ok("fine"));
    {
        Fixture f;
        Request r = get(stub.url("/img"));
        r.max_redirects = 3;
        auto got = f.fetch(r);
        ASSERT_FALSE(got);
        EXPECT_EQ(failure_of(got.error()), Failure::Refused);
        EXPECT_EQ(got.error().text(),
                  "이 기기나 안쪽 망의 주소에는 연결하지 않는다: http://10.0.0.1:9/inside.png: 10.0.0.1 는 "
                  "10.0.0.1(private) 이다");
    }
    {
        // The program's policy refuses the stub itself, before any connection.
        ClientSettings strict;
        Fixture f(strict);
        auto got = f.fetch(get(stub.url("/ok")));
        ASSERT_FALSE(got);
        EXPECT_EQ(failure_of(got.error()), Failure::Refused);
        Fixture g(strict);
        auto named = g.fetch(get(fmt::format("http://localhost:{}/ok", stub.port())));
        ASSERT_FALSE(named);
        EXPECT_EQ(failure_of(named.error()), Failure::Refused);
    }
    EXPECT_EQ(stub.connections(), 1u);  // the first hop only
}

// A recorder, not a real cookie store: it ignores host, path and attributes and offers each stored
// cookie to each URL. The hooks run on the loop's threads, hence the lock. Tests touch the lists
// without it only before a fetch starts or after it has returned.
class RecordingJar final : public CookieHook {
public:
    std::optional<std::string> cookie_header(std::string_view url) override {
        std::lock_guard lock(mu);
        // Noted before the early return below, so a request that gets no cookies is still on
        // record as having asked.
        asked.emplace_back(url);
        // No value means that no Cookie header is sent at all, rather than an empty one.
        if (stored.empty()) return std::nullopt;
        std::string header;
        // Keeps the text before the first semicolon, so "a=1; Path=/" becomes "a=1". "c=3" has
        // none, and find then gives npos, which makes substr take all of it. Pairs are joined with
        // "; ".
        for (const auto& [u, v] : stored) header += (header.empty() ? "" : "; ") + v.substr(0, v.find(';'));
        return header;
    }
    void store_set_cookies(std::string_view url, std::span<const std::string> values) override {
        std::lock_guard lock(mu);
        for (const auto& v : values) stored.emplace_back(std::string(url), v);
    }
    std::mutex mu;
    std::vector<std::string> asked;
    std::vector<std::pair<std::string, std::string>> stored;
};

TEST(HttpClient, EverySetCookieReachesTheHookAndItsCookieHeaderIsSent) {
    HttpStub stub;
    HttpStub::Answer hop = redirect("/home");
    // The cookie is set by the redirect itself, which the caller never sees as a response. It must
    // be stored before the next hop asks for its cookies.
    hop.headers.emplace_back("Set-Cookie", "a=1; Path=/");
    stub.script("/login", hop);
    // Two separate headers with different spelling of the name. Both have to arrive as values of
    // their own, since joining them with a comma would spoil cookies.
    stub.script("/home", ok("home", {{"Set-Cookie", "b=2; HttpOnly"}, {"set-cookie", "c=3"}}));
    auto jar = std::make_shared<RecordingJar>();
    ClientSettings settings = on_loopback();
    settings.cookies = jar;
    Fixture f(settings);
    Request r = get(stub.url("/login"));
    r.max_redirects = 1;
    ASSERT_TRUE(f.fetch(r));
    const std::vector<std::pair<std::string, std::string>> want = {
        {stub.url("/login"), "a=1; Path=/"}, {stub.url("/home"), "b=2; HttpOnly"}, {stub.url("/home"), "c=3"}};
    // Compared before the next fetch, whose answer adds b and c to the list a second time.
    EXPECT_EQ(jar->stored, want);
    // The hook is asked once for each hop with that hop's own URL, not once for the whole request.
    EXPECT_EQ(jar->asked, (std::vector<std::string>{stub.url("/login"), stub.url("/home")}));
    ASSERT_TRUE(f.fetch(get(stub.url("/home"))));
    const auto requests = stub.requests();
    // The three requests show the jar filling up: nothing at /login, a=1 at the redirected /home,
    // and all three cookies when /home is fetched again.
    EXPECT_EQ(requests.at(0).count("cookie"), 0u);
    EXPECT_EQ(requests.at(1).header("cookie"), "a=1");
    EXPECT_EQ(requests.at(2).header("cookie"), "a=1; b=2; c=3");
}

TEST(HttpClient, NoHeaderValueReachesTheLog) {
    // Created before the client and set to debug, so the more talkative log lines are captured as
    // well.
    hv::testing::LogCapture logs("debug");
    HttpStub stub;
    // Each planted value contains the word "secret", whether it comes from the answer, the jar or
    // the request, so one count at the end covers them all.
    stub.script("/s", ok("{}", {{"Set-Cookie", "sid=answer-secret"}, {"X-Token", "answer-secret"}}));
    auto jar = std::make_shared<RecordingJar>();
    jar->stored.emplace_back("", "sid=jar-secret");
    ClientSettings settings = on_loopback();
    settings.cookies = jar;
    Fixture f(settings);
    Request r = get(stub.url("/s"));
    r.headers = {{"Authorization", "KakaoAK request-secret"}};
    ASSERT_TRUE(f.fetch(r));
    // A line break inside a value would start a second header on the wire. The client refuses the
    // request and names the header but not its value, as the error text may end up in a log too.
    r.headers = {{"Authorization", "bad\r\nX: request-secret"}};
    auto refused = f.fetch(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(failure_of(refused.error()), Failure::BadRequest);
    EXPECT_EQ(refused.error().text(), "요청 머리 \"Authorization\" 에 쓸 수 없는 글자가 있다");
    // Still just the first request: the refused one was not sent.
    EXPECT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests().at(0).header("cookie"), "sid=jar-secret");
    // Without any captured lines the count below would be zero for the wrong reason.
    EXPECT_FALSE(logs.lines().empty());
    EXPECT_EQ(logs.count("secret"), 0u);
}

TEST(HttpClient, ConcurrentRequestsFromTheLoopsThreadsAllComeBackWhole) {
    HttpStub stub;
    for (int i = 0; i < 20; ++i) {
        // Each path has its own length and letter: /3 answers with 70,003 times "d". Bytes that
        // strayed from one answer into another would show in either.
        HttpStub::Answer a = ok(std::string(70'000 + static_cast<std::size_t>(i), static_cast<char>('a' + i)));
        // Delays of 0, 1 and 2 ms in turn let answers finish in another order than their requests
        // were started.
        a.delay = std::chrono::milliseconds(i % 3);
        stub.script(fmt::format("/{}", i), a);
    }
    Fixture f;
    std::vector<std::future<Result<Response>>> pending;
    // All 40 requests are started before the first is awaited, and the second round asks for each
    // path again while the first may still be running.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 20; ++i) pending.push_back(f.start(get(stub.url(fmt::format("/{}", i)))));
    for (std::size_t k = 0; k < pending.size(); ++k) {
        // The futures lie in starting order, so the position gives back the path: k = 27 is path 7
        // of the second round.
        const int i = static_cast<int>(k % 20);
        auto got = pending[k].get();
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->body, std::string(70'000 + static_cast<std::size_t>(i), static_cast<char>('a' + i)));
    }
}

// The stub behind a TLS front whose certificate `issuer` issued, on a loop of one thread that
// stops before the front goes.
struct HttpsFront {
    // Declared before the front, which is built on it, so it is destroyed after the front.
    asio::io_context io;
    std::optional<hv::testing::TlsFront> front;
    std::thread thread;
    HttpsFront(const HttpStub& stub, const hv::crypto::testing::TestCa& issuer) {
        // The certificate names localhost and no address, so the test has to connect by that name
        // for the check of the host to succeed.
        front.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), stub.port()),
                      hv::crypto::testing::server_context(issuer.issue({.dns_names = {"localhost"}})));
        thread = std::thread([this] {
            // Keeps run from returning while the front has nothing to do.
            auto work = asio::make_work_guard(io);
            io.run();
        });
    }
    ~HttpsFront() {
        // The work guard would otherwise hold run open, and the join below would wait forever.
        io.stop();
        thread.join();
    }
};

TEST(HttpClient, HttpsIsReachedThroughTheTrustedRootsOnly) {
    hv::crypto::testing::TestCa trusted{"hv http test root"};
    hv::crypto::testing::TestCa other{"hv other root"};
    HttpStub stub;
    stub.script("/x", ok("secure"));
    for (const bool trusted_issuer : {true, false}) {
        SCOPED_TRACE(trusted_issuer);
        // The two rounds differ in one thing, who issued the front's certificate, so the refusal
        // in the second can be put down to trust.
        HttpsFront https(stub, trusted_issuer ? trusted : other);
        const auto& front = *https.front;
        ClientSettings settings = on_loopback();
        // The client's roots hold the trusted authority and not the other one.
        settings.roots = *crypto::TlsContext::client(trusted.cert_pem());
        Fixture f(settings);
        auto got = f.fetch(get(fmt::format("https://localhost:{}/x", front.port())));
        if (trusted_issuer) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->body, "secure");
        } else {
            ASSERT_FALSE(got);
            // A certificate that fails the check counts as a failure to connect, not as a bad
            // answer.
            EXPECT_EQ(failure_of(got.error()), Failure::Connect);
            // Compares the fixed beginning only; the rest, from the port on, is shown if the check
            // fails.
            EXPECT_TRUE(got.error().text().starts_with("연결하지 못했다: localhost:")) << got.error().text();
        }
    }
}

TEST(HttpText, ABodyIsQuotedUpToFiveHundredCharacters) {
    EXPECT_EQ(shown_body("abc"), "abc");
    std::string hangul;
    // Each of these characters takes 3 bytes in UTF-8, so the text is 1,500 bytes long. It must
    // come back whole, which shows that the limit counts characters and not bytes.
    for (int i = 0; i < 500; ++i) hangul += "가";
    EXPECT_EQ(shown_body(hangul), hangul);
    // The 501st character is replaced by the ellipsis, which comes on top of the 500.
    EXPECT_EQ(shown_body(hangul + "나"), hangul + "…");
    // A lone 0xFF is not valid UTF-8 and becomes U+FFFD, written here as its three bytes, so the
    // quoted text stays valid.
    EXPECT_EQ(shown_body("a\xff"), "a\xEF\xBF\xBD");
}

TEST(HttpText, QueryPairsAreFormEncodedInOrder) {
    const std::pair<std::string, std::string> pairs[] = {
        {"query", "카페"}, {"x", "127"}, {"q", "a b&c=d+e/f~"}, {"sort", "distance"}};
    // This is form encoding, not the path kind: a space becomes "+", a real plus becomes %2B, and
    // "~" is escaped too. The pairs keep the order given and are not sorted.
    EXPECT_EQ(form_urlencoded(pairs), "query=%EC%B9%B4%ED%8E%98&x=127&q=a+b%26c%3Dd%2Be%2Ff%7E&sort=distance");
}

}  // namespace
}  // namespace hv::http
