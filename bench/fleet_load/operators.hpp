#pragma once
// The simulated operators: a login with the password, fleet requests and relayed commands over
// the real operator protocol; and `hvk status` timed against a bare client.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "common.hpp"
#include "kiosks.hpp"

namespace hv::bench::fleet {

class Operator {
public:
    explicit Operator(asio::io_context& loop) : link_(std::make_shared<Link>(loop.get_executor())) {}
    auto executor() { return link_->executor(); }

    asio::awaitable<void> login(std::uint16_t port);

    // One request; gives the result once its response arrived.
    asio::awaitable<RequestResult> request(OperatorRequest req);

    std::size_t last_size() const { return last_size_; }
    Clock::time_point last_arrival() const { return last_arrival_; }
    // The last request: sent to its answer received, in ms.
    double last_ms() const { return std::chrono::duration<double, std::milli>(last_arrival_ - last_sent_).count(); }

private:
    std::shared_ptr<Link> link_;
    std::uint64_t next_ = 0;
    std::size_t last_size_ = 0;
    Clock::time_point last_arrival_{};
    Clock::time_point last_sent_{};
};

inline bool is_ok(const RequestResult& r) { return std::holds_alternative<OperatorResponse>(r); }

struct Relayed {
    std::mutex mu;
    std::vector<double> latencies_ms;
    std::atomic<int> failures{0};
    std::atomic<std::size_t> response_bytes{0};  // the answer's size, for the reference
};

// One operator relaying restart_app to random kiosks, one at a time, until the count or the
// time runs out.
asio::awaitable<void> relay(Operator& op, const std::vector<std::unique_ptr<Kiosk>>& kiosks, int count,
                            Clock::time_point until, unsigned seed, Relayed& out);

// `hvk --json status` and `hvk status` against a bare client's connect, fleet request and
// decode of the same fleet, each the median of `runs`, in seconds. The bare client runs as a
// process of its own, started as hvk is, since a process's start and first pages are part of
// what any command-line client costs; the same calls inside this warm process are shown beside.
struct HvkFigures {
    double bare_s = 0;
    double in_process_s = 0;
    double json_s = 0;
    double text_s = 0;
    std::size_t devices = 0;
};

HvkFigures time_hvk(const Options& opt, std::uint16_t port, const std::filesystem::path& dir);

// Runs one operator coroutine on the operator's strand and waits for it.
template <class T>
T block_on(Operator& op, asio::awaitable<T> f) {
    return asio::co_spawn(op.executor(), std::move(f), asio::use_future).get();
}

}  // namespace hv::bench::fleet
