#pragma once
// The application state: one per run, made at start-up before the windows open and handed to
// every command and task by reference. Each feature adds its members here; a member that is
// changed after start-up carries its own lock or is a channel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/locked.hpp"
#include "hv/async/watch.hpp"
#include "hv/json/owned.hpp"
#include "hv/kiosk/launcher_screen.hpp"
#include "hv/kiosk/media/startup.hpp"
#include "hv/kiosk/media/state.hpp"
#include "hv/kiosk/read_failures.hpp"
#include "hv/kiosk/records/stored.hpp"
#include "hv/kiosk/shown_images.hpp"
#include "hv/kiosk/state/conversation.hpp"
#include "hv/kiosk/state/iot_auth.hpp"
#include "hv/kiosk/windows.hpp"

namespace hv::kiosk {

namespace iot {
struct IotLogin;
}
namespace feeds {
struct KakaoClient;
struct MarketState;
struct NewsState;
struct RemoteImages;
}  // namespace feeds

// The Qt thread beats once a second; a watchdog on another thread reads how long ago it last
// did, so a window thread that hangs can be told from one that is merely idle.
class Heartbeat {
public:
    void beat(hv::async::SteadyClock::time_point now) {
        last_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    // The last beat; the clock's epoch when there was none yet.
    hv::async::SteadyClock::time_point last() const {
        return hv::async::SteadyClock::time_point(
            hv::async::SteadyClock::duration(last_.load(std::memory_order_relaxed)));
    }

private:
    std::atomic<hv::async::SteadyClock::duration::rep> last_{0};
};

namespace ai {
struct AiServices;
}  // namespace ai

// The last greeting the home screen got: the weather key it was made for, its two lines and
// the moment it was stored.
struct GreetingSlot {
    std::string key;
    std::string line1;
    std::string line2;
    hv::async::SteadyClock::time_point at;
};

struct Shared {
    // `executor`: the loop the commands and tasks run on; `clock`: their time.
    Shared(boost::asio::any_io_executor executor, hv::async::SteadyClock& clock)
        : executor(std::move(executor)), clock(clock) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    boost::asio::any_io_executor executor;
    hv::async::SteadyClock& clock;

    // What the launcher last asked the screen to show; the launcher link is its writer.
    hv::async::WatchSender<LauncherScreen> launcher_screen = hv::async::watch<LauncherScreen>(ScreenStarting{}).first;

    // The application's data folder (HV_APP_DATA_DIR); none when it cannot be told.
    std::optional<std::filesystem::path> app_data_dir;

    // The IoT authorisation as the screen and the IoT commands see it; iot_auth_task is its
    // only writer, and without an IoT service it stays NotStarted.
    hv::async::WatchSender<iot::IotAuthState> iot_auth = hv::async::watch<iot::IotAuthState>(iot::NotStarted{}).first;
    // The IoT login, once start_iot_authorisation has made it; never emptied afterwards.
    hv::async::Locked<std::shared_ptr<iot::IotLogin>> iot_login;
    // The pages' list reads that fail, so a polled broken service logs once.
    ReadFailureTracker read_failures;
    // The services' keys as read at start-up; read-only afterwards.
    Keys keys;

    // Every picture address handed to the pages; remote_image serves only these.
    std::shared_ptr<ShownImages> shown_images = std::make_shared<ShownImages>();
    // The home screen's headlines and market figures, built at start-up.
    std::shared_ptr<feeds::NewsState> news;
    std::shared_ptr<feeds::MarketState> market;
    // The place search and the picture fetcher, built at start-up.
    std::shared_ptr<feeds::KakaoClient> kakao;
    std::shared_ptr<feeds::RemoteImages> remote_images;

    // The media folder's catalogs, loaded once before the windows open; read without a lock.
    media::LoadedMedia media;
    // What the pages report they play and the second monitor's video; it carries its lock.
    media::MediaState media_state;

    // The pages of the windows `main` and `sub`.
    Windows windows;

    // Bumped by the Qt thread every second.
    Heartbeat main_thread_beat;

    // The messages and speech services' addresses and their one HTTP client, built at start-up.
    std::shared_ptr<ai::AiServices> ai;
    // Empty at start; replaced whole by each new greeting, never held across a request.
    hv::async::Locked<std::optional<GreetingSlot>> greeting;

    // The assistant's remembered questions; empty at start and after ai_reset.
    hv::async::Locked<ai::Conversation> conversation;
    // At most one confirmation can be answered at a time: the newest one asked.
    hv::async::Locked<std::optional<ai::PendingConfirm>> pending_confirm;
    // The id of the next confirmation; ids run 1, 2, 3 ... through one run.
    std::atomic<std::uint64_t> next_confirm_id{1};
};

// The place record of the IoT service's grant as it sent it, read under the authorisation's
// lock; none until the kiosk is granted.
std::optional<hv::json::OwnedValue> granted_place(Shared& shared);

// Sends the event with its JSON payload to the page of the window `label`; fails while that
// page's bridge is not connected.
inline Status send_window_event(Shared& shared, std::string_view label, std::string_view event,
                                std::string_view payload_json) {
    return shared.windows.send_window_event(label, event, payload_json);
}

}  // namespace hv::kiosk
