/*
 * Turns a link's failed reads and opens into exceptions, and picks percentiles from samples.
 */
#include "common.hpp"

#include <algorithm>
#include <stdexcept>

namespace hv::bench::fleet {

asio::awaitable<std::string> next_text(Link& link) {
    auto got = co_await link.read();
    if (got.ec) throw boost::system::system_error(got.ec);
    co_return std::move(got.data);
}

asio::awaitable<void> open_or_throw(Link& link, std::string url, const hv::net::ConnectOptions& options) {
    if (auto opened = co_await link.open(std::move(url), options); !opened)
        throw std::runtime_error(opened.error().text());
}

// Takes p as a fraction and rounds to the nearest rank: five values at 0.9 give 0.9 * 4 + 0.5 =
// 4.1, so index 4, the largest.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace hv::bench::fleet
