/*
 * Keeps the kiosk authorised with iot-api and publishes where that stands: unverified, awaiting
 * approval or granted. set_up_iot reads the address, and start_iot_authorisation checks it,
 * restores the saved login and starts two coroutines joined by a channel of registration codes.
 * forward_registration_code derives the code from the launcher's screen and sends on its changes.
 * iot_auth_task checks the current code with verify_device, publishes and saves the result, then
 * waits until a deadline or a new code. A failed check is retried with growing pauses and leaves
 * an existing grant alone.
 */
#include "hv/kiosk/iot/auth.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "hv/async/deadline.hpp"
#include "hv/http/policy.hpp"
#include "hv/kiosk/screen.hpp"
#include "hv/kiosk/shared.hpp"
#include "hv/log.hpp"
#include "hv/overloaded.hpp"
#include "hv/text.hpp"

namespace hv::kiosk::iot {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Duration = hv::async::SteadyClock::duration;

constexpr hv::log::Target auth_log("hv_kiosk::iot");
constexpr hv::log::Target app_log("hv_kiosk");

// The wait after failures in a row is 5, 10, 20, 40 and then 60 seconds; an answer that could be
// judged sets it back to 5.
constexpr Duration first_backoff = 5s;
constexpr Duration largest_backoff = 60s;
constexpr Duration grant_recheck = 3600s;

// Empty when the variable is unset or not valid UTF-8, since the name goes into a JSON request
// body.
std::string computer_name() {
    const char* name = std::getenv("COMPUTERNAME");
    if (!name || !hv::is_utf8(name)) return {};
    return name;
}

// The "name" of a granted record's member, for the log: "-" unless it is a text.
std::string name_of(const std::optional<hv::json::OwnedValue>& value) {
    if (!value) return "-";
    const hv::json::Value* name = value->pointer("/name");
    if (!name || !name->is_string()) return "-";
    return std::string(name->as_string());
}

// Once the code changes or the login is to be saved; either stays to be read after.
asio::awaitable<void> wake_ready(hv::async::WatchReceiver<std::optional<std::string>>& codes, WakeSignal& signal) {
    using namespace asio::experimental::awaitable_operators;
    co_await (codes.ready() || signal.ready());
}

}  // namespace

// Holds the server's wish between 5 and 60 seconds: none or 1000 gives 5000 ms, 90000 gives 60000
// ms. A zero therefore cannot make the task poll without a pause.
Duration poll_interval(std::optional<std::uint64_t> ms) {
    const std::uint64_t held = std::clamp<std::uint64_t>(ms.value_or(5000), 5000, 60000);
    return std::chrono::milliseconds(held);
}

// Sends one request and sorts the answer into Granted or Pending; every other case is an error. It
// does not retry, which is left to iot_auth_task.
asio::awaitable<Result<VerifyOutcome>> verify_device(IotLogin& login, std::string serial) {
    http::Request request;
    request.method = http::Method::Post;
    request.url = login.base + "/api/device-auth/verify";
    request.headers = {{"Origin", "app://halvora-kiosk"}, {"Content-Type", "application/json"}};
    request.body = write_verify_request(VerifyRequest{serial, computer_name(), "0.1.0"});
    request.timeout = iot_request_timeout;
    auto answer = co_await login.client->fetch(std::move(request));
    if (!answer) {
        // A body past the cap came with an answer: it is the answer that cannot be read.
        if (http::failure_of(answer.error()) == http::Failure::TooBig)
            co_return fail(std::move(answer.error()).context("iot-api 의 답을 해석하지 못했다"));
        co_return fail(std::move(answer.error()).context("iot-api 에 닿지 못했다"));
    }
    if (answer->status < 200 || answer->status > 299)
        co_return fail(fmt::format("iot-api 가 요청을 받지 않았다({})", http::status_text(answer->status)));
    HV_CO_TRY_CTX(result, read_verify_result(answer->body), "iot-api 의 답을 해석하지 못했다");
    auto outcome = classify(std::move(*result));
    {
        // Reached just when the answer could be read. A grant records the serial it was given for
        // and any other result clears it, while an earlier failure, such as no connection, returns
        // above and leaves the slot as it was. The inner block gives up the lock before the
        // outcome is unpacked.
        auto serial_slot = login.granted_serial.lock();
        if (outcome && std::holds_alternative<Granted>(*outcome))
            *serial_slot = serial;
        else
            serial_slot->reset();
    }
    if (!outcome) co_return fail(std::move(outcome.error()));
    if (auto* granted = std::get_if<Granted>(&*outcome)) co_return VerifyOutcome(std::move(*granted));
    auto& info = std::get<RequestInfo>(*outcome);
    co_return VerifyOutcome(Pending{std::move(info.request_id), poll_interval(info.poll_interval_ms)});
}

// A code exists only while the launcher shows its ready screen. LauncherScreen is a variant that
// holds another variant, so both layers are opened; anything else gives no code.
std::optional<std::string> registration_code(const LauncherScreen& screen) {
    const auto* launcher = std::get_if<hv::proto::Screen>(&screen);
    if (!launcher) return std::nullopt;
    const auto* ready = std::get_if<hv::proto::ScreenReady>(launcher);
    if (!ready) return std::nullopt;
    return confirmation_code(ready->kiosk_id);
}

// Runs until the screens channel yields no more values. It owns the codes sender, which ends with
// it, and iot_auth_task returns once it finds that channel closed.
asio::awaitable<void> forward_registration_code(hv::async::WatchReceiver<LauncherScreen> screens,
                                                hv::async::WatchSender<std::optional<std::string>> codes) {
    // The start-up made the first code from the state at subscription.
    auto held = codes.subscribe().latest();
    for (;;) {
        auto [ec, screen] = co_await screens.async_changed();
        if (!screen) co_return;
        auto code = registration_code(*screen);
        // A screen change that leaves the code as it was is not sent on, so the auth task is not
        // woken for it.
        if (code == held) continue;
        // Copied before the next line moves the code away.
        held = code;
        codes.set(std::move(code));
    }
}

// Holds three views of the login: current is the grant in force, published is what watchers were
// last told, and last_saved goes to each save for comparison. state and clock are references and
// must outlive the task.
asio::awaitable<void> iot_auth_task(Saved restored, std::optional<std::filesystem::path> path,
                                    std::shared_ptr<IotLogin> login,
                                    hv::async::WatchReceiver<std::optional<std::string>> codes,
                                    hv::async::WatchSender<IotAuthState>& state, hv::async::SteadyClock& clock) {
    std::optional<Granted> current = restored.granted;
    // A restored grant is published before the first check, so a restart does not begin as
    // unverified when iot-api cannot be reached.
    IotAuthState published = current ? IotAuthState(*current) : IotAuthState(Unverified{});
    state.set(published);
    Duration backoff = first_backoff;
    std::optional<std::string> last_logged_request;
    bool grant_logged = false;
    // Moved from only now, after current has taken its copy of the grant.
    std::optional<Saved> last_saved = std::move(restored);

    for (;;) {
        std::optional<std::string> code = codes.latest();
        // Without a code there is nothing to verify, so this waits with no deadline until one
        // comes or the channel ends.
        while (!code) {
            auto [ec, changed] = co_await codes.async_changed();
            if (!changed) co_return;
            code = std::move(*changed);
        }
        auto outcome = co_await verify_device(*login, *code);
        Duration wait{};
        if (!outcome) {
            const std::string problem = outcome.error().text();
            auth_log.warn("iot-api 기기 인증을 확인하지 못했다. 다시 해 본다", {{"problem", problem}});
            // A failed check never withdraws a grant; only a waiting state shows the problem.
            const bool changed =
                std::visit(hv::Overloaded{
                               [&](Unverified& u) { return std::exchange(u.problem, problem) != problem; },
                               [&](AwaitingApproval& a) { return std::exchange(a.problem, problem) != problem; },
                               [](auto&) { return false; },
                           },
                           published);
            // std::exchange above returned the old text, so the same problem repeated is not
            // published again.
            if (changed) state.set(published);
            wait = backoff;
            // Doubled after wait has taken the present value; 40 doubles to 80 and is held at 60.
            backoff = std::min(backoff * 2, largest_backoff);
        } else if (auto* granted = std::get_if<Granted>(&*outcome)) {
            // The hourly confirmation of an unchanged grant stays silent. grant_logged is needed
            // because a restored grant already equals current and would otherwise not be logged in
            // this run.
            if (!grant_logged || !current || *granted != *current)
                auth_log.info("iot-api 기기 인증이 확인됐다",
                              {{"device", name_of(granted->device)}, {"place", name_of(granted->place)}});
            grant_logged = true;
            current = *granted;
            // Forgotten so that a later wait for approval is logged even if it carries the same
            // request id.
            last_logged_request.reset();
            backoff = first_backoff;
            published = *granted;
            state.set(published);
            wait = grant_recheck;
        } else {
            auto& pending = std::get<Pending>(*outcome);
            if (last_logged_request != pending.request_id)
                auth_log.info("iot-api 가 관리자의 승인을 기다린다", {{"request_id", pending.request_id}});
            // Unlike a failed check, this is an answer from the server that approval is
            // outstanding, so the grant is dropped here and the save below is given none.
            current.reset();
            last_logged_request = pending.request_id;
            backoff = first_backoff;
            published = AwaitingApproval{pending.request_id, std::nullopt};
            state.set(published);
            wait = pending.poll_interval;
        }
        // Runs after every check, failed ones included, and hands over last_saved so that an
        // unchanged login need not be written again.
        save_login_if_changed(path, login->base, *login, current, last_saved);

        // Fixed once for the whole wait: being woken for a save goes round the loop again without
        // pushing the next check further away.
        const auto deadline = clock.now() + wait;
        for (;;) {
            const bool woke = co_await hv::async::with_deadline(clock, deadline, wake_ready(codes, login->save_signal));
            // Only readiness was raced: a save and a code change that came together are both seen.
            if (login->save_signal.take()) save_login_if_changed(path, login->base, *login, current, last_saved);
            if (codes.is_closed()) co_return;
            // Not woken means the deadline has passed, so the next check is due.
            if (!woke) break;
            // A code that changed and came back to the one just checked does not cut the wait
            // short; a different one is verified at once.
            if (codes.has_changed() && codes.latest() != code) break;
        }
    }
}

// Wires up the channel, the client and both coroutines. The login is placed in shared before the
// auth task is spawned, because that spawn moves it out of start. Returning early leaves the kiosk
// running without device authorisation.
void start_iot_authorisation(Shared& shared, std::string_view api) {
    // The cookies are the kiosk's whole login: they never cross a network in the clear.
    if (auto checked = http::check_key_bearing_base(api);
        !checked && checked.error().find_kind<http::PlainKeyOffLoopback>()) {
        // Just this one kind of error from the check stops the start here; others go on to the
        // building of the client.
        app_log.error("iot-api 주소가 https 가 아니어서 쓰지 않는다. 로그인 쿠키를 평문으로 보내지 않는다",
                      {{"api", api}});
        return;
    }
    std::optional<std::filesystem::path> path;
    if (shared.app_data_dir)
        path = *shared.app_data_dir / session_file_name;
    else
        app_log.warn("앱 데이터 폴더를 알 수 없다. iot-api 로그인을 보관하지 못해서 다시 켜면 승인을 다시 받는다");

    // The same subscription supplies the first code and is then moved to the forwarder, so a
    // screen that changes in between is still seen as a change.
    auto screens = shared.launcher_screen.subscribe();
    auto [code_sender, code_receiver] =
        hv::async::watch<std::optional<std::string>>(registration_code(screens.latest()));
    asio::co_spawn(shared.executor, forward_registration_code(std::move(screens), std::move(code_sender)),
                   asio::detached);

    // The client's 15 s limit runs on the real clock: only the task's waits of seconds to an
    // hour follow Shared's.
    auto start = iot_http_client(api, path);
    if (!start) {
        app_log.error("iot-api 를 부를 수 없다. 기기 인증을 하지 않는다", {{"error", start.error()}});
        return;
    }
    *shared.iot_login.lock() = start->login;
    app_log.info("iot-api 기기 인증을 맡는다", {{"api", api}});
    // On a strand: its waits race a channel against a signal, and the loser's cancellation must
    // not meet the winner's completion on the loop's other thread.
    asio::co_spawn(asio::make_strand(shared.executor),
                   iot_auth_task(std::move(start->restored), std::move(path), std::move(start->login),
                                 std::move(code_receiver), shared.iot_auth, shared.clock),
                   asio::detached);
}

void set_up_iot(Shared& shared) {
    const char* api = std::getenv("HV_IOT_API");
    // An unset, empty or non-UTF-8 address starts nothing, and the published state stays as shared
    // already holds it.
    if (!api || !*api || !hv::is_utf8(api)) {
        app_log.warn("iot-api 주소가 없다(HV_IOT_API). 기기 인증 없이 평소 화면을 보여 준다");
        return;
    }
    start_iot_authorisation(shared, api);
}

}  // namespace hv::kiosk::iot
