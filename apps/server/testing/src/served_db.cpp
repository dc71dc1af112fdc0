/*
 * Runs a real server inside the test process, from opening its database to finishing it. The
 * constructor opens the store, binds, starts serving and only then starts the loops; a failure to
 * open or bind throws. The outcome of serving travels through one promise to stop(), which the
 * destructor calls too.
 */
#include "hv/testing/served_db.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "hv/server/auth.hpp"
#include "hv/server/store.hpp"

namespace hv::testing {

namespace asio = boost::asio;

ServedDb::ServedDb(const std::filesystem::path& db, ServerOptions options) : pool_(options.loops) {
    auto store = server::open_store(db);
    if (!store) throw std::runtime_error(store.error().text());
    server::ServerSettings settings{.peers = options.peers,
                                    .iot_apis = std::move(options.iot_apis),
                                    .links = std::move(options.links),
                                    .http = std::move(options.http),
                                    .clock = options.clock,
                                    .timers = options.timers};
    asio::ip::tcp::endpoint ep(asio::ip::make_address(options.listen), 0);
    auto served = server::Server::bind(pool_, std::move(*store), ep, std::move(settings));
    if (!served) throw std::runtime_error(served.error().text());
    server_ = std::move(*served);
    // The callback uses this object's promise, so the loops must be joined before the members go.
    server_->start([this](Status s) { done_.set_value(std::move(s)); });
    pool_.start();
}

ServedDb::~ServedDb() {
    stop();
    pool_.stop();
    pool_.join();
    server_->finish();
}

asio::ip::tcp::endpoint ServedDb::endpoint() const { return server_->local_endpoint(); }

Status ServedDb::set_operator_password(std::string_view password) {
    return server::set_operator_password(server_->state().store, password);
}

Status ServedDb::stop() {
    if (!stopped_) {
        // A promise gives out its future only once, so the kept result answers later calls, the
        // destructor's included.
        auto done = done_.get_future();
        // The settings above leave stop_grace at its default, so the wait is that default plus
        // five seconds.
        server_->stop();
        // The stop's grace ends the loops, and with them whatever serving would have reported.
        if (done.wait_for(server::ServerSettings{}.stop_grace + std::chrono::seconds(5)) == std::future_status::ready)
            stopped_ = done.get();
        else
            stopped_ = fail("serving did not end within the stop's grace");
    }
    return *stopped_;
}

}  // namespace hv::testing
