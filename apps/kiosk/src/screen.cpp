/*
 * Builds the JSON that tells the page which screen to show and pushes it whenever it changes. Two
 * sources feed it, the launcher's screen and the IoT authorisation, and screen_json merges their
 * latest values into one object. screen_task waits on both channels, rebuilds the whole text after
 * each wake and sends it only if it differs from the last one.
 */
#include "hv/kiosk/screen.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "hv/crypto.hpp"
#include "hv/json/owned.hpp"
#include "hv/log.hpp"
#include "hv/overloaded.hpp"

namespace hv::kiosk {
namespace {

constexpr hv::log::Target logger("hv_kiosk");

void value_or_null(hv::json::Writer& w, std::string_view key, const std::optional<hv::json::OwnedValue>& v) {
    w.key(key);
    if (v)
        hv::json::write(w, *v);
    else
        w.null();
}

void text_or_null(hv::json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v)
        w.string(*v);
    else
        w.null();
}

// The ready screen's members after "kiosk_id", by the IoT authorisation.
void ready_members(hv::json::Writer& w, const std::string& kiosk_id, const iot::IotAuthState& auth) {
    // NotStarted adds no members, so the page sees a plain ready screen. The two waiting states
    // carry the registration code, and Granted carries its three members even when they are empty,
    // as null.
    std::visit(hv::Overloaded{
                   [&](const iot::NotStarted&) {},
                   [&](const iot::Unverified& u) {
                       w.key("registration_code");
                       w.string(confirmation_code(kiosk_id));
                       text_or_null(w, "problem", u.problem);
                   },
                   [&](const iot::AwaitingApproval& a) {
                       w.key("registration_code");
                       w.string(confirmation_code(kiosk_id));
                       w.key("request_id");
                       w.string(a.request_id);
                       text_or_null(w, "problem", a.problem);
                   },
                   [&](const Granted& g) {
                       value_or_null(w, "device", g.device);
                       value_or_null(w, "place", g.place);
                       value_or_null(w, "account", g.account);
                   },
               },
               auth);
}

// These two states turn a launcher screen that is ready into "registering"; NotStarted and Granted
// leave it "ready".
bool waiting_for_iot(const iot::IotAuthState& auth) {
    return std::holds_alternative<iot::Unverified>(auth) || std::holds_alternative<iot::AwaitingApproval>(auth);
}

// True for a new value, false when the wait ended without one. The value itself is dropped, since
// screen_task reads latest() from both channels.
boost::asio::awaitable<bool> changed(hv::async::WatchReceiver<LauncherScreen>& r) {
    auto [ec, v] = co_await r.async_changed();
    co_return v.has_value();
}
boost::asio::awaitable<bool> changed(hv::async::WatchReceiver<iot::IotAuthState>& r) {
    auto [ec, v] = co_await r.async_changed();
    co_return v.has_value();
}

}  // namespace

// Folds the first eight digest bytes, highest first, into a number and maps it to 10000..99999, so
// the code has five digits and no leading zero. A number of 123456 gives 123456 % 90000 = 33456,
// then 43456. The same kiosk id gives the same code each time, so nothing needs to be stored.
std::string confirmation_code(std::string_view kiosk_id) {
    const auto digest = hv::crypto::sha256(kiosk_id);
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | digest[i];
    return std::to_string(n % 90000 + 10000);
}

std::string screen_json(const LauncherScreen& screen, const iot::IotAuthState& auth) {
    hv::json::Writer w;
    w.begin_object();
    w.key("screen");
    // Supplies the value for the "screen" key already written, so each branch must call it once,
    // before it writes another key.
    const auto named = [&](std::string_view name) { w.string(name); };
    std::visit(hv::Overloaded{
                   [&](const ScreenStarting&) { named("starting"); },
                   [&](const ScreenStandalone&) { named("standalone"); },
                   [&](const hv::proto::Screen& s) {
                       // proto::Screen is a type built on a variant; the cast in the last argument
                       // hands std::visit that base.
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
                                          named(waiting_for_iot(auth) ? "registering" : "ready");
                                          w.key("kiosk_id");
                                          w.string(r.kiosk_id);
                                          ready_members(w, r.kiosk_id, auth);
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

// Runs until the launcher's screen channel closes. The end of the authorisation channel does not
// stop it.
boost::asio::awaitable<void> screen_task(Shared& shared) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto screens = shared.launcher_screen.subscribe();
    auto auth = shared.iot_auth.subscribe();
    // The page reads the state it starts with itself; only changes are pushed.
    std::string last = screen_json(screens.latest(), auth.latest());
    // Once the authorisation channel has closed, waiting on it again would return at once and spin
    // the loop, so from then on only the screens are awaited. Its latest value still goes into the
    // JSON.
    bool auth_open = true;
    for (;;) {
        // Either side's change is read from both channels' latest values, so a change that
        // lost the race is not lost.
        if (auth_open) {
            auto woke = co_await (changed(screens) || changed(auth));
            if (woke.index() == 1 && !std::get<1>(woke)) auth_open = false;
        } else {
            co_await changed(screens);
        }
        if (screens.is_closed()) co_return;
        std::string json = screen_json(screens.latest(), auth.latest());
        // Different states can give the same JSON, and a wake need not change what the page shows.
        if (json == last) continue;
        // Set before sending, so a failed push is logged and not repeated; the next change carries
        // the whole screen anyway.
        last = json;
        if (auto sent = send_window_event(shared, main_window, "screen", last); !sent)
            logger.warn("화면 상태를 알리지 못했다", {{"error", sent.error()}});
    }
}

}  // namespace hv::kiosk
