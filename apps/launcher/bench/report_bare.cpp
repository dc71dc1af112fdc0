// launcher-report-bare: a bare Beast client sending the launcher's report, for the idle run of
// launcher-report-bench to hold the launcher against. One thread, one loop, one WebSocket
// connection: each period one timer, the figures a report reads (as launcher-report-floor reads
// them) and one text message of the report's size. No TLS, no JSON, no state on disk.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: launcher-report-bare PORT PERIOD_MS MESSAGE_BYTES DISK_PATH\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const std::chrono::milliseconds period(std::atol(argv[2]));
    const std::string message(static_cast<std::size_t>(std::atol(argv[3])), 'x');
    const char* disk = argv[4];
    try {
        asio::io_context io(1);
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake("127.0.0.1", "/v1/device");
        const int meminfo = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
        const int stat = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
        char figures[4096];
        asio::steady_timer timer(io);
        std::function<void()> next = [&] {
            timer.expires_after(period);
            timer.async_wait([&](boost::system::error_code ec) {
                if (ec) return;
                (void)::pread(stat, figures, sizeof figures, 0);
                (void)::pread(meminfo, figures, sizeof figures, 0);
                struct statvfs space {};
                (void)::statvfs(disk, &space);
                ws.async_write(asio::buffer(message), [&](boost::system::error_code wec, std::size_t) {
                    if (!wec) next();
                });
            });
        };
        next();
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "launcher-report-bare: %s\n", e.what());
        return 1;
    }
    return 0;
}
