/*
 * Runs the real server over a database file, on a port the system picks, for as long as the object
 * lives. Any step of the setup that fails throws its error text from the constructor.
 */
#include "hv/testing/served_db.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "hv/server/store.hpp"

namespace hv::testing {

namespace asio = boost::asio;

ServedDb::ServedDb(const std::filesystem::path& db, ServerOptions options) : pool_(options.loops) {
    auto store = server::open_store(db);
    if (!store) throw std::runtime_error(store.error().text());
    auto state = server::build_server_state(std::move(*store), options.iot_apis, options.peers);
    if (!state) throw std::runtime_error(state.error().text());
    state_ = *state;
    auto router = options.links ? server::build_router(state_, *options.links) : server::build_router(state_);
    asio::ip::tcp::endpoint ep(asio::ip::make_address(options.listen), 0);
    auto served = server::HttpServer::bind(pool_, ep, std::move(router), options.http);
    if (!served) throw std::runtime_error(served.error().text());
    server_ = *served;
    // The status run() ends with reaches stop() through done_.
    asio::co_spawn(pool_.first(), server_->run(),
                   [this](std::exception_ptr, Status s) { done_.set_value(std::move(s)); });
    pool_.start();
}

// stop() comes first, while the pool still runs, because it waits for a status that the loop has
// to deliver.
ServedDb::~ServedDb() {
    stop();
    pool_.stop();
    pool_.join();
    state_->store_thread.join();
    state_->login_workers.join();
}

asio::ip::tcp::endpoint ServedDb::endpoint() const { return server_->local_endpoint(); }

// A promise gives its future once, so the status is kept for later calls, the destructor's among
// them.
Status ServedDb::stop() {
    if (!stopped_) {
        server_->shutdown();
        stopped_ = done_.get_future().get();
    }
    return *stopped_;
}

}  // namespace hv::testing
