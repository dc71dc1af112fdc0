// The IoT login's traffic, timed beside libcurl in the same run: 10,000 POSTs of a GraphQL body
// to the HTTP stub on loopback, each carrying the 30 cookies of the jar and answered with a
// Set-Cookie that the jar stores again, through the kiosk's cookie-keeping client; beside one
// libcurl easy handle with its cookie engine holding the same 30 cookies, which also keeps its
// connection. The client may take at most 1.25 times libcurl's time; the program says whether
// it did and fails when not.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "hv/bench/side_by_side.hpp"
#include "hv/kiosk/iot/session.hpp"
#include "hv/testing/http_stub.hpp"

namespace {

namespace asio = boost::asio;

// Times POSTs sent one after another through the kiosk's client and through a libcurl easy handle,
// both to one HTTP stub owned by a static Fixture. Before that, same_cookies_sent posts twice from
// each side and compares the Cookie headers the stub recorded, so unequal work ends the run. An
// iteration starts from a fresh 30-cookie jar and clears the stub's records with the clock paused.
// The client's coroutine runs on a Loop's threads while the benchmark thread waits on a future;
// libcurl works on the benchmark thread itself.
constexpr double allowed_ratio = 1.25;
constexpr int posts = 10'000;
constexpr int cookies_out = 30;
constexpr std::string_view body =
    R"({"query":"query DeviceListQuery($search: DeviceSearch) { deviceList(search: $search) )"
    R"({ items { id name type } } }","variables":{"search":{"placeId":"p1"}}})";

std::string cookie_value(int i) { return fmt::format("v{:02}-{}", i, std::string(24, 'x')); }

// A loop run by `n` threads.
struct Loop {
    asio::io_context io;
    // Keeps run() from returning while no handler is pending; otherwise the threads could end
    // before the first coroutine is spawned.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    explicit Loop(int n) {
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    }
    // The threads must be joined here, since destroying a joinable std::thread terminates the
    // program; stop() makes run() return even with handlers still pending.
    ~Loop() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

struct Fixture {
    hv::testing::HttpStub stub;
    // The kiosk's loop of two threads, and one thread for the client's own cost without the
    // hops between threads.
    Loop two{2};
    Loop one{1};

    Fixture() {
        hv::testing::HttpStub::Answer a;
        a.body = R"({"data":{"deviceList":{"items":[]}}})";
        // The answers all set the same name, sid, so a jar grows from 30 cookies to 31 and stays
        // there, however many posts follow.
        a.headers = {{"Content-Type", "application/json"}, {"Set-Cookie", "sid=answer-session; Path=/; HttpOnly"}};
        stub.script("/api/graphql", a);
    }

    // A login as start-up makes it, its jar holding the 30 cookies.
    std::shared_ptr<hv::kiosk::iot::IotLogin> login() {
        auto start = hv::kiosk::iot::iot_http_client(stub.url(), std::nullopt);
        if (!start) return nullptr;
        for (int i = 0; i < cookies_out; ++i)
            start->login->jar->store(stub.url("/"), fmt::format("c{:02}={}; Path=/", i, cookie_value(i)));
        return start->login;
    }

    // Posts one request at a time and blocks the caller until n are answered or the first failure
    // ends the loop. Call it from outside io's threads: on a loop's sole thread, get() would wait
    // for itself. The wait also keeps the closure alive, whose captured login and n the coroutine
    // reads.
    hv::Status post_all(asio::io_context& io, std::shared_ptr<hv::kiosk::iot::IotLogin> login, int n) {
        auto run = [login, n]() -> asio::awaitable<hv::Status> {
            for (int i = 0; i < n; ++i) {
                hv::http::Request r;
                r.method = hv::http::Method::Post;
                r.url = login->base + "/api/graphql";
                r.headers = {{"Origin", "app://halvora-kiosk"}, {"Content-Type", "application/json"}};
                r.body = body;
                r.timeout = hv::kiosk::iot::iot_request_timeout;
                auto got = co_await login->client->fetch(r);
                if (!got) co_return std::unexpected(got.error());
                if (got->status != 200) co_return hv::fail("unexpected answer");
            }
            co_return hv::Status{};
        };
        return asio::co_spawn(io, run(), asio::use_future).get();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

struct Curl {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    std::string answer;
    explicit Curl(const std::string& url) {
        // libcurl copies string options such as this URL, but keeps bare pointers to the header
        // list, the POST body and the answer buffer. So the list is freed in the destructor, body
        // points at a literal, and this object must stay at one address.
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the cookie engine, nothing read
        for (int i = 0; i < cookies_out; ++i) {
            // A Netscape cookie-file line, tab-separated: host, subdomain flag, path, secure flag,
            // expiry, name, value. Expiry 0 makes a session cookie, and the host must match the
            // one in the URL or the cookie is not sent.
            const std::string line = fmt::format("127.0.0.1\tFALSE\t/\tFALSE\t0\tc{:02}\t{}", i, cookie_value(i));
            curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
        }
        headers = curl_slist_append(headers, "Origin: app://halvora-kiosk");
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, 15L);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
        // The plus makes the lambda a plain function pointer, as a variadic call needs. Returning
        // a count other than size * n would abort the transfer.
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
                static_cast<std::string*>(out)->append(data, size * n);
                return size * n;
            });
    }
    ~Curl() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
    bool post() {
        answer.clear();
        long status = 0;
        // curl_easy_perform returns CURLE_OK for HTTP error statuses too, so the status is asked
        // for separately.
        return curl_easy_perform(easy) == CURLE_OK &&
               curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    }
};

// Both sides send the same 31 cookies once the answer's has come back.
bool same_cookies_sent() {
    auto& f = fixture();
    f.stub.clear_requests();
    auto login = f.login();
    if (!login || !f.post_all(f.two.io, login, 2)) return false;
    Curl curl(f.stub.url("/api/graphql"));
    if (!curl.post() || !curl.post()) return false;
    const auto requests = f.stub.requests();
    f.stub.clear_requests();
    // Splits a Cookie header and sorts the parts, so that the order of sending does not matter.
    // For "a=1; b=2" it cuts at 3, then finds no separator, takes the rest up to 8, and sets at to
    // 10, which ends the loop.
    auto pairs = [](std::string h) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < h.size();) {
            std::size_t end = h.find("; ", at);
            if (end == std::string::npos) end = h.size();
            out.push_back(h.substr(at, end - at));
            at = end + 2;
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // Requests 0 and 1 are the client's, 2 and 3 libcurl's. The second of each pair is compared,
    // since sid arrives with the first answer: 30 + 1 cookies.
    return requests.size() == 4 && pairs(requests[1].header("Cookie")).size() == cookies_out + 1 &&
           pairs(requests[1].header("Cookie")) == pairs(requests[3].header("Cookie"));
}

void BM_IotClientPosts(benchmark::State& state, int threads) {
    auto& f = fixture();
    asio::io_context& io = threads == 2 ? f.two.io : f.one.io;
    for (auto _ : state) {
        state.PauseTiming();
        auto login = f.login();
        state.ResumeTiming();
        if (auto done = login ? f.post_all(io, login, posts) : hv::fail("no login"); !done) {
            state.SkipWithError(done.error().text().c_str());
            break;
        }
        state.PauseTiming();
        f.stub.clear_requests();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * posts);
}

void BM_LibcurlPosts(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto curl = std::make_unique<Curl>(f.stub.url("/api/graphql"));
        state.ResumeTiming();
        for (int i = 0; i < posts; ++i)
            if (!curl->post()) {
                state.SkipWithError("libcurl failed");
                // A break would leave just the inner loop, and the iteration would carry on after
                // the error.
                return;
            }
        state.PauseTiming();
        curl.reset();
        f.stub.clear_requests();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * posts);
}

// Wall time is used because the posts run on the loop's threads, not on the benchmark's own. The
// capture yields the name BM_IotClientPosts/TwoThreads, which main refers to.
BENCHMARK_CAPTURE(BM_IotClientPosts, TwoThreads, 2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_IotClientPosts, OneThread, 1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibcurlPosts)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int code = hv::bench::side_by_side_main(
        argc, argv,
        [] {
            if (!same_cookies_sent()) {
                std::fprintf(stderr, "the two sides do not send the same cookies\n");
                std::exit(2);
            }
        },
        {{"BM_IotClientPosts/TwoThreads", "BM_LibcurlPosts",
          "the IoT client on the kiosk's loop of two threads posting 10,000 times with 30 cookies",
          "libcurl's easy interface with its cookie engine"},
         {"BM_IotClientPosts/OneThread", "BM_LibcurlPosts", "the same on a loop of one thread", "libcurl"}},
        allowed_ratio);
    curl_global_cleanup();
    return code;
}
