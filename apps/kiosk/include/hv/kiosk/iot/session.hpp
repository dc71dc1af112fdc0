#pragma once
// The IoT login: the cookie-keeping client of one IoT service address, and the protected file
// "iot-session" that keeps its cookies and grant across restarts, with the logins of the
// other addresses this kiosk used before.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/async/locked.hpp"
#include "hv/async/permit_lock.hpp"
#include "hv/async/watch.hpp"
#include "hv/error.hpp"
#include "hv/http/client.hpp"
#include "hv/kiosk/iot/cookie_jar.hpp"
#include "hv/kiosk/iot/routine_list.hpp"
#include "hv/kiosk/records/stored.hpp"
#include "hv/time.hpp"

namespace hv::kiosk::iot {

// The login's file in the application's data folder.
inline constexpr std::string_view session_file_name = "iot-session";

// A wake-up with one permit: raised while nobody waits, the next wait ends at once; raises
// before a wait merge into one. One waiter at a time.
class WakeSignal {
public:
    WakeSignal();
    void raise() { sender_.set(0); }
    // Once raised, or when cancelled, clearing nothing: for a race whose loser's result is
    // dropped. take() then says whether it was raised.
    boost::asio::awaitable<void> ready() { co_await receiver_.ready(); }
    // True when raised since the last take, clearing it.
    bool take();

private:
    hv::async::WatchSender<int> sender_;
    hv::async::WatchReceiver<int> receiver_;
};

// The shared login of one IoT service address.
struct IotLogin {
    std::string base;  // the address without trailing "/"; requests go to base + path
    std::shared_ptr<http::Client> client;
    std::shared_ptr<CookieJar> jar;  // the client's cookie store
    // The serial of the last granted verify; none until one and after a verify that was not.
    hv::async::Locked<std::optional<std::string>> granted_serial;
    // Raised after every GraphQL exchange: the service may have set new cookies.
    WakeSignal save_signal;
    // Device id to kind, from the last device list read; empty until the first one.
    hv::async::Locked<std::unordered_map<std::string, std::string>> known_devices;
    // What the GraphQL call's wait for a grant runs on.
    hv::async::SteadyClock* clock = &hv::async::SteadyClock::real();
    // The last routine check; none until the first list read. Logged only when it changes.
    hv::async::Locked<std::optional<RoutineList>> last_routines;
    // Held by the one routine run under way, across its list read and its mutation.
    hv::async::PermitLock routine_lock;
};

// Test seams of the login's client: its time limits' clock, the jar's wall clock, and where it
// may connect (every address: the service's address is the fleet operator's choice).
struct IotClientSettings {
    hv::async::SteadyClock* clock = &hv::async::SteadyClock::real();
    const hv::Clock* wall = &hv::Clock::system();
    http::ConnectPolicy policy = http::ConnectPolicy::any_address();
};

// Every request's total limit.
inline constexpr std::chrono::seconds iot_request_timeout{15};

// The HV_IOT_API text without its trailing "/" characters.
std::string iot_base(std::string_view api);

struct IotStart {
    std::shared_ptr<IotLogin> login;
    Saved restored;  // the empty login when none was kept
};
// The login for `api` with the stored login of its address restored (when there is a path).
Result<IotStart> iot_http_client(std::string_view api, const std::optional<std::filesystem::path>& path,
                                 const IotClientSettings& settings = {});

// The stored login of `base`: the file's current one, else its entry in `others`; the empty
// login (and a log line) when there is none or the file cannot be read.
Saved restore_login(const std::filesystem::path& path, std::string_view base);
// The file's record; none when it is not there.
Result<std::optional<OnDisk>> load_session(const std::filesystem::path& path);
// Makes `saved` the current login of `base`; the login that was current before goes to
// `others` under its own address. Written atomically, owner-only.
Status save_session(const std::filesystem::path& path, std::string_view base, const Saved& saved);
// Saves the jar's cookies and `grant` when they differ from `last`, which then holds them
// (also when the write failed: it is tried again on the next change). Failures are logged.
void save_login_if_changed(const std::optional<std::filesystem::path>& path, std::string_view base, IotLogin& login,
                           const std::optional<Granted>& grant, std::optional<Saved>& last);

}  // namespace hv::kiosk::iot
