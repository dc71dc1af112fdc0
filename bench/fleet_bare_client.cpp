// fleet-bare-client: the least a program can do to show the fleet. It connects with a stored
// ticket, asks for the fleet, decodes it and ends, printing only the device count. fleet-load
// starts it as it starts `hvk status`, so both pay for a process of their own, and it grows its
// heap as hvk does, so what is held against hvk is what hvk itself adds.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/client/connection.hpp"
#include "hv/client/requests.hpp"
#include "hv/heap_warmup.hpp"

namespace asio = boost::asio;

int main(int argc, char** argv) {
    hv::start_heap_warmup();
    if (argc != 4) {
        std::fputs("쓰는 법: fleet-bare-client <서버> <클라이언트 이름> <티켓 폴더>\n", stderr);
        return 2;
    }
    // Named (g++ 12 rule: hv/async/named_arguments.hpp).
    const std::string server = argv[1];
    const std::string label = argv[2];
    const std::filesystem::path store = argv[3];
    const hv::client::ClientOptions options;
    std::optional<hv::Result<hv::proto::FleetSnapshot>> fleet;
    asio::io_context io;
    auto ask = [&]() -> asio::awaitable<void> {
        auto c = co_await hv::client::connect_with_ticket(server, label, store, options);
        if (!c) {
            fleet.emplace(hv::fail(std::move(c.error())));
            co_return;
        }
        fleet.emplace(co_await hv::client::request_fleet(*c));
    };
    asio::co_spawn(io, ask, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    hv::stop_heap_warmup();
    if (!fleet || !*fleet) {
        std::fprintf(stderr, "오류: %s\n", fleet ? fleet->error().text().c_str() : "답이 없다");
        return 1;
    }
    std::printf("%zu\n", (*fleet)->devices.size());
    // What a short-lived tool does with records it no longer needs: leaves them to the exit.
    std::fflush(stdout);
    std::_Exit(0);
}
