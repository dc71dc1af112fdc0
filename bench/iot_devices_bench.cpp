// The device tab's read, timed beside curl in the same run: `iot_devices` for a place of 500
// devices, whose answer from the HTTP stub on loopback is 1 MiB, through the command table, the
// gate and the GraphQL call, to the JSON array the page gets; beside one `curl` posting the
// same body to the same stub as many times, keeping its connection. The command may take at
// most 1.5 times curl's time; the program says whether it did and fails when not.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "hv/bench/side_by_side.hpp"
#include "hv/json/owned.hpp"
#include "hv/json/writer.hpp"
#include "hv/kiosk/commands.hpp"
#include "hv/kiosk/iot/devices.hpp"
#include "hv/kiosk/iot/operations.hpp"
#include "hv/kiosk/iot/session.hpp"
#include "hv/kiosk/shared.hpp"
#include "hv/testing/http_stub.hpp"

namespace {

namespace asio = boost::asio;
namespace iot = hv::kiosk::iot;

constexpr double allowed_ratio = 1.5;
constexpr int devices = 500;
constexpr std::size_t answer_bytes = 1u << 20;
constexpr int reads = 10;  // per run, on both sides

// One device item of about 2 KiB, as the service sends them: the listed fields, a state and
// metrics with some bulk.
std::string device_item(int i) {
    static const char* kinds[] = {"LIGHT", "BLIND", "AIR_CONDITIONER", "SWITCH", "PC"};
    std::string metrics;
    for (int m = 0; m < 24; ++m)
        metrics += fmt::format(R"({}{{"at":"2026-12-27T{:02}:00:00+09:00","power":{}.{},"temp":2{}.5}})", m ? "," : "",
                               m, 10 + i % 90, m, m % 10);
    return fmt::format(
        R"({{"id":"dev-{:04}","name":"거실 조명 {}","serial":"SN-{:08}","type":"ZIGBEE","protocol":"zigbee-3.0",)"
        R"("kind":"{}","features":["onOff","level","color"],"attributes":{{"minTemperature":18,"maxTemperature":30,)"
        R"("modes":["COOL","HEAT","DRY"],"fanModes":["LOW","HIGH"]}},"accountId":"acc-1","placeId":"P1",)"
        R"("addonHostId":null,"state":{{"on":{},"level":{},"color":"#ffcc00"}},"latestMetric":[{}],)"
        R"("issueStatus":"OK"}})",
        i, i, i, kinds[i % 5], i % 2 ? "true" : "false", i % 100, metrics);
}

std::string device_answer() {
    std::string items;
    for (int i = 0; i < devices; ++i) items += (i ? "," : "") + device_item(i);
    std::string body = fmt::format(R"({{"data":{{"deviceList":{{"items":[{}],"note":")", items);
    // Padded to exactly 1 MiB inside a member the kiosk passes over.
    if (body.size() + 4 > answer_bytes) throw std::runtime_error("device items past 1 MiB");
    body.append(answer_bytes - body.size() - 4, 'x');
    body += "\"}}}";
    return body;
}

struct Fixture {
    hv::testing::HttpStub stub;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    hv::kiosk::Shared shared{io.get_executor(), hv::async::SteadyClock::real()};
    hv::kiosk::CommandTable table = hv::kiosk::kiosk_commands();
    std::filesystem::path body_file =
        std::filesystem::temp_directory_path() / fmt::format("hv-iot-devices-bench-{}.json", ::getpid());

    Fixture() {
        hv::testing::HttpStub::Answer a;
        a.body = device_answer();
        a.headers = {{"Content-Type", "application/json"}};
        stub.script("/api/graphql", a);
        auto start = iot::iot_http_client(stub.url(), std::nullopt);
        if (!start) throw std::runtime_error(start.error().text());
        *start->login->granted_serial.lock() = "69196";
        *shared.iot_login.lock() = start->login;
        hv::kiosk::Granted granted;
        granted.place = *hv::json::OwnedValue::parse(R"({"id":"P1","name":"101동"})");
        shared.iot_auth.set(granted);

        // curl's body is the kiosk's, byte for byte.
        hv::json::Writer w;
        w.begin_object();
        w.key("query");
        w.string(iot::device_list_query);
        w.key("variables");
        w.raw(R"({"search":{"placeId":{"eq":"P1"}}})");
        w.end_object();
        std::ofstream(body_file, std::ios::binary) << w.text();
        // The kiosk's loop: two threads.
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Fixture() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        std::filesystem::remove(body_file);
    }

    hv::Status read_devices() {
        auto run = [this]() -> asio::awaitable<hv::Status> {
            for (int i = 0; i < reads; ++i) {
                auto got = co_await table.run(shared, "iot_devices", "");
                if (!got) co_return std::unexpected(got.error());
                if (got->size() < answer_bytes / 2) co_return hv::fail("short device list");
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

void BM_IotDevices(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        if (auto done = f.read_devices(); !done) {
            state.SkipWithError(done.error().text().c_str());
            break;
        }
        state.PauseTiming();
        f.stub.clear_requests();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reads * answer_bytes));
}

void BM_CurlPosts(benchmark::State& state) {
    auto& f = fixture();
    std::vector<std::string> curl = {"curl", "--silent", "--fail"};
    for (int i = 0; i < reads; ++i) {
        if (i) curl.push_back("--next");
        for (const char* arg : {"-H", "Origin: app://halvora-kiosk", "-H", "Content-Type: application/json"})
            curl.push_back(arg);
        curl.push_back("--data-binary");
        curl.push_back("@" + f.body_file.string());
        curl.push_back("-o");
        curl.push_back("/dev/null");
        curl.push_back(f.stub.url("/api/graphql"));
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
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reads * answer_bytes));
}

// By the wall clock: curl's time is spent in a child process, the command's on the loop's threads.
BENCHMARK(BM_IotDevices)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CurlPosts)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return hv::bench::side_by_side_main(
        argc, argv, [] { fixture(); },
        {{"BM_IotDevices", "BM_CurlPosts", "iot_devices reading 500 devices (1 MiB) 10 times",
          "one curl posting the same body 10 times"}},
        allowed_ratio);
}
