// What the kiosk fetches through its HTTP client, timed beside curl in the same run: a 5 MiB
// picture and 200 small JSON answers from the HTTP stub on loopback, each request read whole
// (the picture under its 5 MiB cap, the answers under the JSON cap), beside one `curl` fetching
// the same addresses, which also keeps its connection from one to the next. The client may take
// at most 1.25 times curl's time; the program says whether it did and fails when not.
#include <benchmark/benchmark.h>

#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "hv/bench/side_by_side.hpp"
#include "hv/http/client.hpp"
#include "hv/testing/http_stub.hpp"

namespace {

namespace asio = boost::asio;

constexpr double allowed_ratio = 1.25;
constexpr std::size_t picture_bytes = 5u << 20;
constexpr int json_answers = 200;

struct Fixture {
    hv::testing::HttpStub stub;
    std::vector<std::string> urls;  // the picture first, then the answers
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;

    Fixture() {
        std::mt19937_64 rng(7);
        std::string picture(picture_bytes, '\0');
        for (auto& c : picture) c = static_cast<char>(rng());
        hv::testing::HttpStub::Answer a;
        a.body = std::move(picture);
        a.headers = {{"Content-Type", "image/jpeg"}};
        stub.script("/picture.jpg", a);
        urls.push_back(stub.url("/picture.jpg"));
        for (int i = 0; i < json_answers; ++i) {
            hv::testing::HttpStub::Answer j;
            j.body = fmt::format(R"({{"documents":[{{"place_name":"카페 {}","x":"127.0276","y":"37.4979",)"
                                 R"("distance":"{}"}}],"meta":{{"total_count":1}}}})",
                                 i, 100 + i);
            j.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
            const std::string path = fmt::format("/v2/local/search/keyword.json/{}", i);
            stub.script(path, j);
            urls.push_back(stub.url(path + "?query=%EC%B9%B4%ED%8E%98&size=15"));
        }
        // The kiosk's loop: two threads.
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Fixture() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }

    // Every address in turn through a new client, as a fresh start of the kiosk would.
    hv::Status fetch_all() {
        hv::http::ClientSettings settings;
        settings.policy = hv::http::ConnectPolicy::strict_but_loopback();
        auto client = *hv::http::Client::build(settings);
        auto run = [client, this]() -> asio::awaitable<hv::Status> {
            for (std::size_t i = 0; i < urls.size(); ++i) {
                hv::http::Request r;
                r.url = urls[i];
                r.body_cap = i == 0 ? hv::http::picture_body_cap : hv::http::json_body_cap;
                r.timeout = std::chrono::seconds(8);
                auto got = co_await client->fetch(r);
                if (!got) co_return std::unexpected(got.error());
                if (got->status != 200 || got->body.empty()) co_return hv::fail("unexpected answer");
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

void BM_HttpClientFetches(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        if (auto done = f.fetch_all(); !done) {
            state.SkipWithError(done.error().text().c_str());
            break;
        }
        state.PauseTiming();
        f.stub.clear_requests();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * picture_bytes));
}

void BM_CurlFetches(benchmark::State& state) {
    auto& f = fixture();
    std::vector<std::string> curl = {"curl", "--silent", "--fail"};
    for (const auto& u : f.urls) {
        curl.push_back("-o");
        curl.push_back("/dev/null");
        curl.push_back(u);
    }
    for (auto _ : state) {
        if (!hv::bench::run_tool(curl)) {
            state.SkipWithError("curl failed");
            break;
        }
        state.PauseTiming();
        f.stub.clear_requests();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * picture_bytes));
}

// By the wall clock: curl's time is spent in a child process, the client's on the loop's threads.
BENCHMARK(BM_HttpClientFetches)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CurlFetches)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return hv::bench::side_by_side_main(
        argc, argv, [] { fixture(); },
        {{"BM_HttpClientFetches", "BM_CurlFetches", "hv::http fetching a 5 MiB picture and 200 JSON answers",
          "one curl of the same addresses"}},
        allowed_ratio);
}
