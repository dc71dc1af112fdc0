#include "hv/async/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "hv/async/use_tuple.hpp"

namespace hv::async {
namespace {

namespace asio = boost::asio;

class RealSteadyClock final : public SteadyClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> sleep_until(time_point at) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, at);
        // A cancelled wait is the normal end of a deadline whose task won: no exception for it.
        auto [ec] = co_await timer.async_wait(use_tuple);
        (void)ec;
    }
};

}  // namespace

SteadyClock& SteadyClock::real() {
    static RealSteadyClock clock;
    return clock;
}

}  // namespace hv::async
