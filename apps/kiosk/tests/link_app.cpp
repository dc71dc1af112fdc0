// The launcher link alone, as a process the tests start where the application would run: under
// a real hv-launcher or under a test's own pipe. Its main thread stands for the window's thread
// and beats until SIGUSR1 hangs it; every new screen is printed as "screen <JSON>" (or
// "screen starting" / "screen standalone"). Media commands get the link's default answer.
#include <csignal>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "hv/json/codec.hpp"
#include "hv/kiosk/launcher_link.hpp"
#include "hv/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::atomic<std::int64_t> last_beat{0};
volatile std::sig_atomic_t hung = 0;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string screen_text(const hv::kiosk::LauncherScreen& screen) {
    if (std::holds_alternative<hv::kiosk::ScreenStarting>(screen)) return "starting";
    if (std::holds_alternative<hv::kiosk::ScreenStandalone>(screen)) return "standalone";
    return hv::json::encode(std::get<hv::proto::Screen>(screen));
}

asio::awaitable<void> print_screens(hv::async::WatchReceiver<hv::kiosk::LauncherScreen> screens) {
    for (;;) {
        auto [ec, screen] = co_await screens.async_changed();
        if (ec || !screen) co_return;
        std::printf("screen %s\n", screen_text(*screen).c_str());
        std::fflush(stdout);
    }
}

}  // namespace

int main() {
    hv::log::set_filter_from_env();
    hv::log::to_console_and_file({});
    std::signal(SIGUSR1, [](int) { hung = 1; });

    asio::io_context io;
    auto settings = hv::kiosk::LauncherLinkSettings::from_env();
    // The window's thread answers when it beat within the last 3 seconds.
    settings.ui_answers = [] { return now_ms() - last_beat.load() < 3000; };
    auto [up, outgoing] = hv::async::push_channel<hv::proto::AppUp>();
    auto [screen, screens] = hv::async::watch<hv::kiosk::LauncherScreen>(hv::kiosk::ScreenStarting{});
    auto answers = up.clone();
    asio::co_spawn(io, print_screens(std::move(screens)), asio::detached);
    asio::co_spawn(
        io,
        hv::kiosk::launcher_link_task(std::move(settings), std::move(answers), std::move(outgoing), std::move(screen)),
        asio::detached);
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    std::thread loop([&] { io.run(); });

    last_beat = now_ms();
    while (!io.stopped()) {
        if (!hung) last_beat = now_ms();
        std::this_thread::sleep_for(200ms);
    }
    loop.join();
    std::fflush(stdout);
    std::quick_exit(0);
}
