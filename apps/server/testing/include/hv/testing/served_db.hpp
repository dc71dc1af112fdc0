#pragma once
// The real server in this process, composed as the program composes it (hv::server::Server)
// over a real SQLite file, serving on a free port of a loopback address: the server's test
// support, for its own tests and those of the programs and libraries that talk to it.
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/io_pool.hpp"
#include "hv/server/device.hpp"
#include "hv/server/operator.hpp"
#include "hv/server/server.hpp"
#include "hv/testing/temp_dir.hpp"
#include "hv/time.hpp"

namespace hv::testing {

struct ServerOptions {
    server::PeerMode peers = server::PeerMode::Direct;
    std::vector<proto::IotApi> iot_apis{};
    std::string listen = "127.0.0.1";
    std::optional<server::Links> links{};  // the real sessions when none
    server::HttpSettings http{};
    std::size_t loops = 2;                                     // two: links of one test may live on different threads
    const Clock* clock = &Clock::system();                     // the stop's time
    async::SteadyClock* timers = &async::SteadyClock::real();  // the last-seen writer's rounds, the stop's grace
};

// Serves the database file `db`, which outlives it, so a restart opens the same file.
class ServedDb {
public:
    ServedDb(const std::filesystem::path& db, ServerOptions options);
    // Stops, ends the loops and finishes as the program does.
    ~ServedDb();
    ServedDb(const ServedDb&) = delete;
    ServedDb& operator=(const ServedDb&) = delete;

    unsigned short port() const { return endpoint().port(); }
    boost::asio::ip::tcp::endpoint endpoint() const;
    server::ServerState& state() const { return server_->state(); }
    server::HttpServer& http() { return server_->http(); }

    // The operator password, as `hv-server set-password` stores it.
    Status set_operator_password(std::string_view password);

    // Stops as the program does on its stop signal and waits until serving has ended.
    Status stop();

private:
    async::IoPool pool_;
    std::unique_ptr<server::Server> server_;
    std::promise<Status> done_;
    std::optional<Status> stopped_;
};

namespace served_detail {
// Made before the server, so the folder outlives it.
struct OwnDir {
    TempDir dir_;
};
}  // namespace served_detail

// A served database in a folder of its own, gone with the server.
class TestServer : private served_detail::OwnDir, public ServedDb {
public:
    explicit TestServer(ServerOptions options = {})
        : ServedDb(dir_.path() / "data" / "control.db", std::move(options)) {}
};

}  // namespace hv::testing
