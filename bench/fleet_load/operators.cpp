/*
 * Plays the operator side of the protocol: logs in with the password, sends numbered requests,
 * waits for the answer with the same number, and on top of that relays restart commands and
 * collects their latencies. Each request leaves its send time, arrival time and answer size in the
 * Operator, so a caller reads them before the next request overwrites them. time_hvk times the
 * same fleet query four ways, inside this process, in a bare client process and through hvk with
 * and without --json, and keeps the median of each.
 */
#include "operators.hpp"

#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "hv/client/connection.hpp"
#include "hv/client/requests.hpp"
#include "hv/json/codec.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"

namespace hv::bench::fleet {

// Has to finish before the first request. The first message after the hello decides: one that does
// not decode, or is no welcome, throws.
asio::awaitable<void> Operator::login(std::uint16_t port) {
    co_await open_or_throw(*link_, fmt::format("ws://127.0.0.1:{}/v1/operator", port));
    link_->send(hv::json::encode(hv::testing::password_hello(kPassword, "fleet-load")));
    const std::string text = co_await next_text(*link_);
    auto welcome = hv::json::decode<OperatorDown>(text);
    if (!welcome || !std::holds_alternative<OperatorDownWelcome>(*welcome))
        throw std::runtime_error("operator login refused");
}

asio::awaitable<RequestResult> Operator::request(OperatorRequest req) {
    const std::uint64_t id = ++next_;
    std::string text = hv::json::encode(OperatorUp(OperatorUpRequest{id, std::move(req)}));
    // Timed from here on the link's own loop, as the reference's operator times its asks.
    last_sent_ = Clock::now();
    link_->send(std::move(text));
    // Messages other than the answer to this id are read and dropped, so an Operator carries one
    // request at a time: a second reader would swallow the first one's answer. The arrival and
    // size are written for every message and therefore describe the matching one at the return.
    for (;;) {
        const std::string text = co_await next_text(*link_);
        last_arrival_ = Clock::now();  // written and carried; our own reading comes after
        last_size_ = text.size();
        auto down = hv::json::decode<OperatorDown>(text);
        if (!down) throw std::runtime_error("unreadable answer: " + down.error().text());
        if (auto* r = std::get_if<OperatorDownResponse>(&*down); r && r->re == id) co_return r->result;
    }
}

asio::awaitable<void> relay(Operator& op, const std::vector<std::unique_ptr<Kiosk>>& kiosks, int count,
                            Clock::time_point until, unsigned seed, Relayed& out) {
    std::mt19937 rng(seed);
    // The time is checked between commands only, so one sent just before `until` is still awaited
    // and counted.
    for (int i = 0; i < count && Clock::now() < until; ++i) {
        const auto& k = kiosks[rng() % kiosks.size()];
        // Named first (g++ 12 rule: hv/async/named_arguments.hpp).
        OperatorRequest req(OperatorRequestCommand{k->identity.id(), DeviceCommand(DeviceCommandRestartApp{})});
        RequestResult r = co_await op.request(std::move(req));
        const double ms = op.last_ms();
        out.response_bytes.store(op.last_size(), std::memory_order_relaxed);
        if (!is_ok(r)) {
            ++out.failures;
            continue;
        }
        // Taken after the await, so the coroutine never suspends holding the lock that operators
        // on other loops share.
        std::lock_guard lock(out.mu);
        out.latencies_ms.push_back(ms);
    }
}

HvkFigures time_hvk(const Options& opt, std::uint16_t port, const std::filesystem::path& dir) {
    const std::string server = fmt::format("ws://127.0.0.1:{}", port);
    const std::filesystem::path operators = dir / "operator";
    ::setenv("HV_OPERATOR_DIR", operators.c_str(), 1);
    const std::filesystem::path store = operators / "sessions";
    const std::string label = "fleet-load (hvk)";
    // Named options (g++ 12 rule: hv/async/named_arguments.hpp).
    const hv::client::ClientOptions options;
    asio::io_context io;
    // Runs one coroutine to its end on this thread. An exception rethrown in the completion
    // handler leaves io.run(), so an empty `out` is not dereferenced.
    auto finish = [&io]<class T>(asio::awaitable<T> task) {
        std::optional<T> out;
        auto keep = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
        asio::co_spawn(io, keep, [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        // run() leaves the context stopped once its work is done; without the restart a second
        // call would return at once with no result.
        io.restart();
        io.run();
        return std::move(*out);
    };
    auto login = finish(hv::client::login_with_password(server, label, kPassword, store, options));
    if (!login) throw std::runtime_error("hvk login: " + login.error().text());

    auto bare = [&]() -> asio::awaitable<hv::Result<FleetSnapshot>> {
        auto c = co_await hv::client::connect_with_ticket(server, label, store, options);
        if (!c) co_return hv::fail(std::move(c.error()));
        co_return co_await hv::client::request_fleet(*c);
    };
    HvkFigures f;
    std::vector<double> bare_s, in_process_s, json_s, text_s;
    const hv::testing::Env env{{"HV_OPERATOR_DIR", operators.string()}};
    for (int i = 0; i < opt.hvk_runs; ++i) {
        auto t = Clock::now();
        auto fleet = finish(bare());
        in_process_s.push_back(seconds_since(t));
        if (!fleet) throw std::runtime_error("fleet: " + fleet.error().text());
        f.devices = fleet->devices.size();

        t = Clock::now();
        auto own = hv::testing::run(HV_BARE_CLIENT_BIN, {server, label, store.string()}, env);
        bare_s.push_back(seconds_since(t));
        // The child has to print exactly the device count and a newline, so 200 devices must give
        // "200\n"; both clients then saw fleets of the same size.
        if (own.code != 0 || own.out != fmt::format("{}\n", f.devices))
            throw std::runtime_error("fleet-bare-client: " + own.err + own.out);

        t = Clock::now();
        auto json = hv::testing::run(opt.hvk_bin, {"--server", server, "--json", "status"}, env);
        json_s.push_back(seconds_since(t));
        if (json.code != 0) throw std::runtime_error("hvk --json status: " + json.err);

        t = Clock::now();
        auto text = hv::testing::run(opt.hvk_bin, {"--server", server, "status"}, env);
        text_s.push_back(seconds_since(t));
        if (text.code != 0) throw std::runtime_error("hvk status: " + text.err);
    }
    f.bare_s = percentile(bare_s, 0.5);
    f.in_process_s = percentile(in_process_s, 0.5);
    f.json_s = percentile(json_s, 0.5);
    f.text_s = percentile(text_s, 0.5);
    return f;
}

}  // namespace hv::bench::fleet
