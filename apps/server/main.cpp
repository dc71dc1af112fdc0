// hv-server: reads its command line, then either sets the operator password or serves the
// fleet until Ctrl+C.
#include <sched.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "hv/async/use_tuple.hpp"
#include "hv/log.hpp"
#include "hv/server/cli.hpp"
#include "hv/server/fleet_memory.hpp"
#include "hv/server/server.hpp"
#include "hv/server/startup.hpp"
#include "hv/time.hpp"

// Read by jemalloc when the program starts (sanitizer builds, without it, ignore it): a thread
// of its own hands pages freed by a storm of disconnects back to the system within seconds,
// instead of keeping them until later allocations happen to purge them.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:5000";
}

namespace {

namespace asio = boost::asio;
using namespace hv::server;

constexpr hv::log::Target log("hv_server");

// The cores this process may run on: more threads than that only add wake-ups and switches.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

int stop_with(const hv::Error& e) {
    std::fprintf(stderr, "%s\n", hv::stop_text(e).c_str());
    return 1;
}

// Each loop's cached free memory goes back now and then, so that what a storm of leaving kiosks
// freed reaches the system even while the loop stays idle.
asio::awaitable<void> return_caches_every(std::chrono::seconds every) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(every);
        auto [ec] = co_await timer.async_wait(hv::async::use_tuple);
        if (ec) co_return;
        return_thread_cache();
    }
}

hv::Status serve(const Args& args) {
    hv::log::set_filter_from_env();
    hv::log::to_stdout();
    log.info(hv::proto::version_text(program_name, program_version));
    const std::uint64_t open_files = raise_open_file_limit();

    // Before anything reads the file: two servers on one database drift apart.
    auto claim = HV_TRY(lock_database(args.db));
    auto store = HV_TRY(naming_database(open_store(args.db), args.db));
    if (!HV_TRY(naming_database(store.password_hash(), args.db)))
        log.warn(
            "운영자 비밀번호가 아직 없다. `hv-server set-password` 로 정하기 전에는 운영자 도구가 로그인할 수 없다");
    for (const auto& api : args.iot_apis)
        log.info("고를 수 있는 iot-api", {{"name", api.name.str()}, {"url", api.url.str()}});

    PeerMode peers = args.behind_proxy ? PeerMode::BehindLocalProxy : PeerMode::Direct;
    hv::async::IoPool pool(usable_cores());
    auto server =
        HV_TRY(Server::bind(pool, std::move(store), args.listen, {.peers = peers, .iot_apis = args.iot_apis}));

    // Watched before "서버 시작", so an interrupt right after that line is never lost.
    asio::signal_set signals(pool.first(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        log.info("종료 신호를 받았다");
        server->stop();
    });

    log.info("서버 시작", {{"listen", endpoint_text(args.listen)},
                           {"db", args.db},
                           {"peers", peer_mode_text(peers)},
                           {"db_file", database_file(args.db)}});
    log.info("동시에 받을 수 있는 연결", {{"links", link_capacity(open_files)}, {"open_files", open_files}});
    if (!args.behind_proxy && reachable_from_other_pcs(args.listen))
        log.warn(
            "이 PC 밖에서 닿는 주소에서 TLS 없이 받는다. 비밀번호와 로그인 표가 암호화되지 않은 채 오가므로 앞에 TLS 를 "
            "끝내는 프록시를 두어야 한다",
            {{"listen", endpoint_text(args.listen)}});

    hv::Status served;
    server->start([&](hv::Status result) {
        served = std::move(result);
        pool.stop();
    });

    for (std::size_t i = 0; i < pool.size(); ++i)
        asio::co_spawn(pool.at(i), return_caches_every(std::chrono::seconds(10)), asio::detached);

    pool.run();
    server->finish();
    return served;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse_command_line(argc, argv);
    if (auto* code = std::get_if<int>(&parsed)) return *code;
    const auto& args = std::get<Args>(parsed);

    if (args.set_password) {
        auto done = set_password_command(args.db, args.set_password->use_stdin);
        return done ? 0 : stop_with(done.error());
    }
    auto served = serve(args);
    return served ? 0 : stop_with(served.error());
}
