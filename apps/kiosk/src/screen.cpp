#include "hv/kiosk/screen.hpp"

#include <utility>

#include "hv/log.hpp"
#include "hv/overloaded.hpp"

namespace hv::kiosk {
namespace {

constexpr hv::log::Target logger("hv_kiosk");

}  // namespace

std::string screen_json(const LauncherScreen& screen) {
    hv::json::Writer w;
    w.begin_object();
    w.key("screen");
    const auto named = [&](std::string_view name) { w.string(name); };
    std::visit(hv::Overloaded{
                   [&](const ScreenStarting&) { named("starting"); },
                   [&](const ScreenStandalone&) { named("standalone"); },
                   [&](const hv::proto::Screen& s) {
                       std::visit(hv::Overloaded{
                                      [&](const hv::proto::ScreenConnecting& c) {
                                          named("connecting");
                                          w.key("kiosk_id");
                                          w.string(c.kiosk_id);
                                      },
                                      [&](const hv::proto::ScreenWaitingForApproval& a) {
                                          named("waiting_for_approval");
                                          w.key("kiosk_id");
                                          w.string(a.kiosk_id);
                                          w.key("code");
                                          w.string(a.code);
                                      },
                                      [&](const hv::proto::ScreenReady& r) {
                                          named("ready");
                                          w.key("kiosk_id");
                                          w.string(r.kiosk_id);
                                      },
                                      [&](const hv::json::Unknown&) { named("unknown"); },
                                  },
                                  static_cast<const hv::proto::Screen::variant&>(s));
                   },
               },
               screen);
    w.end_object();
    return w.take();
}

boost::asio::awaitable<void> screen_task(Shared& shared) {
    auto screens = shared.launcher_screen.subscribe();
    // The page reads the state it starts with itself; only changes are pushed.
    std::string last = screen_json(screens.latest());
    for (;;) {
        auto [ec, screen] = co_await screens.async_changed();
        if (ec || !screen) co_return;
        std::string json = screen_json(*screen);
        if (json == last) continue;
        last = json;
        if (auto sent = send_window_event(shared, main_window, "screen", last); !sent)
            logger.warn("화면 상태를 알리지 못했다", {{"error", sent.error()}});
    }
}

}  // namespace hv::kiosk
