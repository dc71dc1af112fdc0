// The kiosk's authorisation at the IoT service, against the HTTP stub on a hand-moved clock: the
// verify request as sent, the screen while ready, the poll intervals and back-off, the grant
// with its cookie in the protected file, a restart that needs no request, the move between
// addresses, and the start-up's refusals.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/atomic_file.hpp"
#include "hv/kiosk/commands.hpp"
#include "hv/kiosk/iot/auth.hpp"
#include "hv/kiosk/screen.hpp"
#include "hv/kiosk/shared.hpp"
#include "hv/protect.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/http_stub.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"
#include "recording_windows.hpp"

namespace hv::kiosk::iot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hv::testing::HttpStub;
using hv::testing::ManualSteadyClock;

// The literals further down depend on this id: its confirmation code is the "69196" in the
// expected request bodies and registration screens, so a change here means changing those as well.
constexpr std::string_view kiosk_id = "KSK-00000000";
constexpr std::string_view verify_path = "/api/device-auth/verify";

// Waits for what another thread brings about; the limit only guards against a hang.
template <class F>
bool eventually(F done) {
    // 20000 rounds of 1 ms make at least 20 s of real time. The hand-moved clock has no part in
    // this wait, so a condition that needs it to move must have it moved first.
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last look after the final sleep, so a condition met during that sleep still counts. A
    // timeout comes back as false and does not end the test by itself.
    return done();
}

HttpStub::Answer answer(unsigned status, std::string body, std::string reason = "OK") {
    HttpStub::Answer a;
    a.status = status;
    a.reason = std::move(reason);
    a.body = std::move(body);
    a.headers = {{"Content-Type", "application/json"}};
    return a;
}
// The interval goes in without quotes and so reaches the client as a JSON number. For example,
// pending("r1", "12345") gives {"requestInfo":{"requestId":"r1","pollIntervalMs":12345}}; the
// doubled braces are fmt's escape for single ones.
HttpStub::Answer pending(std::string_view id, std::string_view interval) {
    return answer(200, fmt::format(R"({{"requestInfo":{{"requestId":"{}","pollIntervalMs":{}}}}})", id, interval));
}
// The device, place and account parts come back verbatim in ready_json() and in the expected
// session text, down to member order and number form, so the three must be changed together.
const std::string grant_body =
    R"({"deviceAuth":{"ok":true},"device":{"name":"로비 키오스크"},"place":{"id":"p1","name":"101동","latitude":37.5,"longitude":127.25},"account":{"id":"a1"}})";
// An empty argument leaves the Set-Cookie header out altogether, which gives a grant that brings
// no login cookie.
HttpStub::Answer granted(std::string set_cookie = "sid=abc; Path=/; HttpOnly") {
    auto a = answer(200, grant_body);
    if (!set_cookie.empty()) a.headers.emplace_back("Set-Cookie", std::move(set_cookie));
    return a;
}
HttpStub::Answer server_error() { return answer(500, "{}", "Internal Server Error"); }

// Reading and unsealing fail with different texts instead of an exception, so a failed comparison
// shows which of the two steps went wrong.
std::string unprotected(const fs::path& path) {
    auto bytes = read_file(path, hv::state_file_limit);
    if (!bytes) return "(unreadable)";
    auto plain = hv::protect::unprotect_bytes({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (!plain) return "(sealed otherwise)";
    return std::string(plain->begin(), plain->end());
}

void set_env(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

// One run of the application's IoT side: Shared on a loop of two threads and a moved clock.
class App {
public:
    // Each run starts a second later, so its waits are told from an earlier run's.
    App(ManualSteadyClock& clock, const fs::path& data) : shared_(io_.get_executor(), (clock.advance(1s), clock)) {
        // The folder is in place before the loop's threads start. The fixture's session_file lies
        // directly under it, so both must keep naming the same folder.
        shared_.app_data_dir = data;
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // The order matters: the task is told to end and given time to do so while the loop still
    // runs, then the loop is stopped, and the threads are joined before the members they use are
    // destroyed.
    ~App() {
        // The launcher channel closing ends the forwarder, and with its code channel the task.
        shared_.launcher_screen.close();
        // Two owners are expected at rest: the pointer inside Shared and the local copy made here.
        // A third means that something still running holds the login. The result is not checked,
        // so after the time limit the teardown goes on regardless.
        eventually([&] {
            auto login = *shared_.iot_login.lock();
            return !login || login.use_count() <= 2;
        });
        work_.reset();
        // Makes run() return in both threads even if handlers or waits are still outstanding;
        // without it the joins could block.
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    Shared& shared() { return shared_; }
    void ready() { shared_.launcher_screen.set(hv::proto::Screen{hv::proto::ScreenReady{std::string(kiosk_id)}}); }
    void connecting() {
        shared_.launcher_screen.set(hv::proto::Screen{hv::proto::ScreenConnecting{std::string(kiosk_id)}});
    }
    std::string screen() {
        // The two states are read one after the other and not as a single snapshot, so a change
        // may fall between the reads. Tests that expect a new screen therefore poll through
        // screen_becomes().
        return screen_json(shared_.launcher_screen.subscribe().latest(), shared_.iot_auth.subscribe().latest());
    }
    IotAuthState state() { return shared_.iot_auth.subscribe().latest(); }
    bool screen_becomes(const std::string& json) {
        return eventually([&] { return screen() == json; });
    }
    // Copies the pointer under the lock, and it is null as long as no authorisation has started. A
    // copy kept past the App's end would raise the count the destructor waits on.
    std::shared_ptr<IotLogin> login() { return *shared_.iot_login.lock(); }

private:
    // Declared first because the work guard and Shared are built from it, and so destroyed last,
    // after everything that refers to it.
    boost::asio::io_context io_;
    // Keeps run() from returning while the loop has nothing to do, as is the case when the threads
    // start in the constructor.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    Shared shared_;
    std::vector<std::thread> threads_;
};

// Gives each test its own folder, clock and stub. Apps are locals of the test bodies, so they end
// before these members, and several in a row can share one session file to play a restart.
struct IotAuth : ::testing::Test {
    hv::testing::TempDir dir;
    fs::path data = dir / "app";
    fs::path session_file = data / "iot-session";
    ManualSteadyClock clock;
    HttpStub stub;
    IotAuth() {
        set_env("XDG_DATA_HOME", (dir / "xdg").string());
        // The verify request carries this value as its hostname, so the expected bodies contain
        // KIOSK1.
        set_env("COMPUTERNAME", "KIOSK1");
    }
    ~IotAuth() override { unsetenv("COMPUTERNAME"); }

    bool requests_reach(std::size_t n) {
        // At least n, not exactly n: later requests do not make it fail. The count starts anew
        // after clear_requests().
        return eventually([&] { return stub.requests().size() >= n; });
    }
    // The task's wait for `after` from now has begun; then the clock moves past it.
    void next_wait_is(ManualSteadyClock::duration after) {
        // The task must be asleep before the clock moves. If the clock moved first, the task would
        // count its wait from the later time and sleep on past it. Naming the exact deadline also
        // checks the length of the wait.
        clock.wait_for_sleeper(clock.now() + after);
        clock.advance(after);
    }
    std::string ready_json() const {
        return R"({"screen":"ready","kiosk_id":"KSK-00000000","device":{"name":"로비 키오스크"},)"
               R"("place":{"id":"p1","name":"101동","latitude":37.5,"longitude":127.25},"account":{"id":"a1"}})";
    }
};

TEST(ConfirmationCode, FiveDigitsFromTheKioskId) {
    EXPECT_EQ(confirmation_code("KSK-00000000"), "69196");
    for (std::string_view id : {"", "KSK-ZZZZZZZZ", "KSK-1234ABCD"}) {
        const std::string code = confirmation_code(id);
        ASSERT_EQ(code.size(), 5u) << id;
        // Together with the length of five this says that the first digit is not 0, so no code
        // loses a digit when it is handled as a number. It holds for the empty id too.
        EXPECT_GE(std::stoi(code), 10000);
    }
}

TEST(PollInterval, HeldToFiveToSixtySeconds) {
    EXPECT_EQ(poll_interval(std::nullopt), 5s);
    EXPECT_EQ(poll_interval(0), 5s);
    EXPECT_EQ(poll_interval(4999), 5s);
    EXPECT_EQ(poll_interval(12345), 12345ms);
    EXPECT_EQ(poll_interval(60000), 60s);
    EXPECT_EQ(poll_interval(90000), 60s);
    // The limit has to be applied before the value becomes a signed duration: read as signed 64
    // bits this number is -1, which would end up at 5 s instead of 60 s.
    EXPECT_EQ(poll_interval(UINT64_MAX), 60s);
}

TEST(ScreenJson, WhileReadyTheIotAuthorisationDecides) {
    const LauncherScreen ready = hv::proto::Screen{hv::proto::ScreenReady{"KSK-00000000"}};
    Granted g;
    // The name stands before the id here, the reverse of grant_body, so the expected screen shows
    // that the object's own member order is kept.
    g.place = *hv::json::OwnedValue::parse(R"({"name":"101동","id":"p1"})");
    EXPECT_EQ(screen_json(ready, NotStarted{}), R"({"screen":"ready","kiosk_id":"KSK-00000000"})");
    // Without a request there is no request_id member at all, whereas problem is present and null.
    EXPECT_EQ(screen_json(ready, Unverified{}),
              R"({"screen":"registering","kiosk_id":"KSK-00000000","registration_code":"69196","problem":null})");
    EXPECT_EQ(
        screen_json(ready, AwaitingApproval{"r1", "iot-api 에 닿지 못했다"}),
        R"({"screen":"registering","kiosk_id":"KSK-00000000","registration_code":"69196","request_id":"r1","problem":"iot-api 에 닿지 못했다"})");
    // Only the place was set on g; the device and account left unset are written as null and not
    // dropped.
    EXPECT_EQ(
        screen_json(ready, g),
        R"({"screen":"ready","kiosk_id":"KSK-00000000","device":null,"place":{"name":"101동","id":"p1"},"account":null})");
    // Before ready the IoT side is not shown.
    EXPECT_EQ(screen_json(hv::proto::Screen{hv::proto::ScreenConnecting{"KSK-00000000"}}, g),
              R"({"screen":"connecting","kiosk_id":"KSK-00000000"})");
}

TEST_F(IotAuth, TheVerifyRequestIsExactAndPendingShowsTheCodeUntilThePollInterval) {
    // The intervals lie inside, below and above the permitted range. The second answer repeats r1,
    // so the log count at the end can tell a new request id from a mere new answer.
    stub.script(std::string(verify_path), {pending("r1", "12345"), pending("r1", "0"), pending("r2", "90000")});
    hv::testing::LogCapture logs("info");
    App app(clock, data);
    app.ready();
    // The address is given with surplus trailing slashes, yet the request target checked below has
    // to be the plain path, so they must be dropped before the path is appended.
    start_iot_authorisation(app.shared(), stub.url("//"));
    ASSERT_TRUE(requests_reach(1));
    const auto first = stub.requests().at(0);
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, verify_path);
    EXPECT_EQ(first.header("Origin"), "app://halvora-kiosk");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.count("User-Agent"), 0u);
    // The serial is the five-digit confirmation code, not the kiosk id itself; the same code is on
    // the registration screen.
    EXPECT_EQ(first.body, R"({"serial":"69196","hostname":"KIOSK1","appVersion":"0.1.0"})");
    EXPECT_TRUE(app.screen_becomes(
        R"({"screen":"registering","kiosk_id":"KSK-00000000","registration_code":"69196","request_id":"r1","problem":null})"));

    next_wait_is(12345ms);
    ASSERT_TRUE(requests_reach(2));
    next_wait_is(5s);  // 0 ms is held to 5 s
    ASSERT_TRUE(requests_reach(3));
    EXPECT_TRUE(app.screen_becomes(
        R"({"screen":"registering","kiosk_id":"KSK-00000000","registration_code":"69196","request_id":"r2","problem":null})"));
    next_wait_is(60s);  // 90000 ms is held to 60 s
    ASSERT_TRUE(requests_reach(4));
    // One line per new request id.
    EXPECT_EQ(logs.count("INFO hv_kiosk::iot: iot-api 가 관리자의 승인을 기다린다"), 2u);
    EXPECT_EQ(logs.count("INFO hv_kiosk: iot-api 기기 인증을 맡는다"), 1u);
}

TEST_F(IotAuth, FailuresBackOffAndShowTheirProblemUntilAnAnswerResetsTheBackOff) {
    // Six failures, a pending answer and one more failure: the first six drive the back-off to its
    // limit, the seventh resets it, and the eighth shows where it starts again.
    std::vector<HttpStub::Answer> answers(6, server_error());
    answers.push_back(pending("r1", "5000"));
    answers.push_back(server_error());
    stub.script(std::string(verify_path), answers);
    App app(clock, data);
    app.ready();
    start_iot_authorisation(app.shared(), stub.url());
    ASSERT_TRUE(requests_reach(1));
    // The raw string needs the delimiter j because the text contains a closing parenthesis
    // followed by a quote, which would end a plain R"( literal early. No request_id appears, as no
    // answer has named one yet.
    EXPECT_TRUE(app.screen_becomes(
        R"j({"screen":"registering","kiosk_id":"KSK-00000000","registration_code":"69196","problem":"iot-api 가 요청을 받지 않았다(500 Internal Server Error)"})j"));
    std::size_t seen = 1;
    // The wait doubles after each failure and stops at 60 s: 5, 10, 20, 40, then 60 where doubling
    // would give 80, and 60 again. Six waits take seen from 1 to 7.
    for (auto wait : {5s, 10s, 20s, 40s, 60s, 60s}) {
        next_wait_is(wait);
        ASSERT_TRUE(requests_reach(++seen));
    }
    // The seventh answer is pending; a failure after it keeps the request id and backs off
    // from 5 s again.
    EXPECT_TRUE(app.screen_becomes(
        R"({"screen":"registering","kiosk_id":"KSK-00000000","registration_code":"69196","request_id":"r1","problem":null})"));
    next_wait_is(5s);
    ASSERT_TRUE(requests_reach(++seen));
    EXPECT_TRUE(app.screen_becomes(
        R"j({"screen":"registering","kiosk_id":"KSK-00000000","registration_code":"69196","request_id":"r1","problem":"iot-api 가 요청을 받지 않았다(500 Internal Server Error)"})j"));
    next_wait_is(5s);
    ASSERT_TRUE(requests_reach(++seen));
    // This is the second failure in a row since the pending answer, so the wait has doubled from 5
    // s to 10 s.
    next_wait_is(10s);
    ASSERT_TRUE(requests_reach(++seen));
}

TEST_F(IotAuth, UnreadableAnswersBecomeTheProblemAndAGrantStays) {
    // Three answers with status 200: a body that is no JSON, a grant without a cookie, and valid
    // JSON that holds neither a grant nor a request.
    stub.script(std::string(verify_path), {answer(200, ""), granted(""), answer(200, "{}")});
    App app(clock, data);
    app.ready();
    start_iot_authorisation(app.shared(), stub.url());
    ASSERT_TRUE(eventually([&] {
        auto state = app.state();
        auto* u = std::get_if<Unverified>(&state);
        return u && u->problem;
    }));
    // A second read of the state is sound here because the clock has not moved since, so the task
    // is still waiting and has not asked again.
    const std::string problem = *std::get<Unverified>(app.state()).problem;
    EXPECT_TRUE(problem.starts_with("iot-api 의 답을 해석하지 못했다: EOF while parsing a value")) << problem;

    next_wait_is(5s);
    EXPECT_TRUE(app.screen_becomes(ready_json()));
    EXPECT_EQ(*app.login()->granted_serial.lock(), "69196");
    // After a grant the next verify is due in an hour, not at a poll interval.
    next_wait_is(3600s);
    ASSERT_TRUE(requests_reach(3));
    // Neither a grant nor a request: the grant stays shown, the serial goes.
    EXPECT_TRUE(eventually([&] { return !app.login()->granted_serial.lock()->has_value(); }));
    EXPECT_EQ(app.screen(), ready_json());
    // The answer without a grant is followed by a wait of 5 s instead of the hour, so the kiosk
    // soon asks again although the screen still shows the grant.
    clock.wait_for_sleeper(clock.now() + 5s);
}

TEST_F(IotAuth, AGrantIsStoredAndARestartShowsItBeforeAnyRequestWritingNothing) {
    stub.script(std::string(verify_path), {pending("r1", "5000"), granted()});
    {
        hv::testing::LogCapture logs("info");
        App app(clock, data);
        app.ready();
        // This run gets the address with a trailing slash and the later one without. The stored
        // api has none, so both count as the same address and the login is found again.
        start_iot_authorisation(app.shared(), stub.url("/"));
        ASSERT_TRUE(requests_reach(1));
        next_wait_is(5s);
        EXPECT_TRUE(app.screen_becomes(ready_json()));
        EXPECT_TRUE(eventually([&] { return logs.contains("iot-api 기기 인증이 확인됐다"); }));
        EXPECT_TRUE(logs.contains("device=\"로비 키오스크\""));
        EXPECT_TRUE(logs.contains("place=101동"));
        // The hour's wait begins once the grant has been dealt with, so the App is not torn down
        // halfway through and the file can be examined below.
        clock.wait_for_sleeper(clock.now() + 3600s);
    }
    const std::string cookies =
        "[\n  {\n    \"raw_cookie\": \"sid=abc; HttpOnly; Path=/\",\n    \"path\": [\n      \"/\",\n      true\n    "
        "],\n    \"domain\": {\n      \"HostOnly\": \"127.0.0.1\"\n    },\n    \"expires\": \"SessionEnd\"\n  }\n]\n";
    // The jar's text is kept as one JSON string inside the session's JSON, so its quotes and line
    // breaks have to be escaped before it goes into the expected text.
    hv::json::Writer w;
    w.string(cookies);
    const std::string stored = fmt::format(
        R"({{"api":"{}","cookies":{},"granted":{{"device":{{"name":"로비 키오스크"}},"place":{{"id":"p1","name":"101동","latitude":37.5,"longitude":127.25}},"account":{{"id":"a1"}}}}}})",
        stub.url(), w.text());
    EXPECT_EQ(unprotected(session_file), stored);
    const auto sealed = read_file(session_file, hv::state_file_limit);

    stub.clear_requests();
    stub.script(std::string(verify_path), granted());
    hv::testing::LogCapture logs("info");
    App again(clock, data);
    // While the launcher is still connecting no verify is sent, so a grant seen now can only come
    // from the file.
    again.connecting();
    start_iot_authorisation(again.shared(), stub.url());
    EXPECT_TRUE(eventually([&] { return std::holds_alternative<Granted>(again.state()); }));
    EXPECT_TRUE(stub.requests().empty());
    again.ready();
    EXPECT_EQ(again.screen(), ready_json());
    ASSERT_TRUE(requests_reach(1));
    EXPECT_EQ(stub.requests().at(0).header("Cookie"), "sid=abc");
    clock.wait_for_sleeper(clock.now() + 3600s);
    EXPECT_EQ(read_file(session_file, hv::state_file_limit), sealed);  // the same login: not written again
    // The first grant of a run is logged though it equals the restored one; a later equal one is not.
    EXPECT_EQ(logs.count("iot-api 기기 인증이 확인됐다"), 1u);
    // Brings on the hourly verify, whose grant equals the one already logged in this run.
    clock.advance(3600s);
    ASSERT_TRUE(requests_reach(2));
    clock.wait_for_sleeper(clock.now() + 3600s);
    EXPECT_EQ(logs.count("iot-api 기기 인증이 확인됐다"), 1u);
}

TEST_F(IotAuth, WithoutAComputerNameTheHostnameIsEmpty) {
    // Undoes what the fixture's constructor set. The hostname member then stays in the body as an
    // empty string and is not left out.
    unsetenv("COMPUTERNAME");
    stub.script(std::string(verify_path), pending("r1", "5000"));
    App app(clock, data);
    app.ready();
    start_iot_authorisation(app.shared(), stub.url());
    ASSERT_TRUE(requests_reach(1));
    EXPECT_EQ(stub.requests().at(0).body, R"({"serial":"69196","hostname":"","appVersion":"0.1.0"})");
    clock.wait_for_sleeper(clock.now() + 5s);
}

TEST_F(IotAuth, AddressAThenBThenARestoresAWithoutApproval) {
    HttpStub other;
    stub.script(std::string(verify_path), granted());
    other.script(std::string(verify_path), pending("b1", "5000"));
    {
        App a(clock, data);
        a.ready();
        start_iot_authorisation(a.shared(), stub.url());
        EXPECT_TRUE(a.screen_becomes(ready_json()));
        clock.wait_for_sleeper(clock.now() + 3600s);
    }
    {
        App b(clock, data);
        b.ready();
        start_iot_authorisation(b.shared(), other.url());
        EXPECT_TRUE(eventually([&] { return std::holds_alternative<AwaitingApproval>(b.state()); }));
        clock.wait_for_sleeper(clock.now() + 5s);
        auto on_disk = load_session(session_file);
        ASSERT_TRUE(on_disk && *on_disk);
        // The current address sits at the top of the file, while the login for the earlier address
        // moves into others, where a later return to it can find it.
        EXPECT_EQ((*on_disk)->api, other.url());
        EXPECT_EQ((*on_disk)->others.count(stub.url()), 1u);
    }
    stub.clear_requests();
    // The new cookie value tells the steps apart: the first request must still carry the restored
    // sid=abc, and the file must hold sid=abc2 after the answer.
    stub.script(std::string(verify_path), granted("sid=abc2; Path=/; HttpOnly"));
    App a(clock, data);
    a.connecting();
    start_iot_authorisation(a.shared(), stub.url());
    EXPECT_TRUE(eventually([&] { return std::holds_alternative<Granted>(a.state()); }));
    EXPECT_TRUE(stub.requests().empty());
    a.ready();
    ASSERT_TRUE(requests_reach(1));
    EXPECT_EQ(stub.requests().at(0).header("Cookie"), "sid=abc");
    clock.wait_for_sleeper(clock.now() + 3600s);
    auto on_disk = load_session(session_file);
    ASSERT_TRUE(on_disk && *on_disk);
    EXPECT_EQ((*on_disk)->api, stub.url());
    EXPECT_NE((*on_disk)->cookies.find("sid=abc2"), std::string::npos);
    // The two addresses have changed places: the second is now the only one in others, and the
    // first is no longer listed there.
    ASSERT_EQ((*on_disk)->others.size(), 1u);
    EXPECT_EQ((*on_disk)->others.begin()->first, other.url());
}

TEST_F(IotAuth, ACodeChangeVerifiesAtOnceAndNoCodeMeansNoVerify) {
    stub.script(std::string(verify_path), granted());
    App app(clock, data);
    app.ready();
    start_iot_authorisation(app.shared(), stub.url());
    ASSERT_TRUE(requests_reach(1));
    clock.wait_for_sleeper(clock.now() + 3600s);
    // Moves the next deadline one second past the one already being waited for, so the wait for
    // the new deadline below cannot be met by the old sleeper.
    clock.advance(1s);
    app.connecting();
    app.shared().launcher_screen.set(hv::proto::Screen{hv::proto::ScreenReady{"KSK-ZZZZZZZZ"}});
    ASSERT_TRUE(requests_reach(2));
    EXPECT_EQ(stub.requests().at(1).body, fmt::format(R"({{"serial":"{}","hostname":"KIOSK1","appVersion":"0.1.0"}})",
                                                      confirmation_code("KSK-ZZZZZZZZ")));
    const auto deadline = clock.now() + 3600s;
    clock.wait_for_sleeper(deadline);
    // A raised save signal saves the jar's new cookie and waits on for the same deadline.
    ASSERT_TRUE(app.login()->jar->store(stub.url("/api/graphql"), "g=1"));
    app.login()->save_signal.raise();
    // The second wait for this deadline begins after the save, so the file can be read right
    // afterwards.
    clock.wait_for_sleepers(deadline, 2);
    EXPECT_NE(unprotected(session_file).find("g=1"), std::string::npos);
    // One second short of the deadline there must still be two requests; had the save restarted
    // the hour or triggered a verify, this or the next step would show it.
    clock.advance(3599s);
    EXPECT_EQ(stub.requests().size(), 2u);
    clock.advance(1s);
    ASSERT_TRUE(requests_reach(3));
    clock.wait_for_sleeper(clock.now() + 3600s);
}

TEST_F(IotAuth, WithoutAnAddressOrWithPlainHttpOffThisPcThereIsNoIot) {
    hv::testing::LogCapture logs("info");
    App app(clock, data);
    app.ready();
    unsetenv("HV_IOT_API");
    set_up_iot(app.shared());
    // An empty variable counts the same as an unset one, hence two equal warnings below.
    setenv("HV_IOT_API", "", 1);
    set_up_iot(app.shared());
    EXPECT_EQ(logs.count("WARN hv_kiosk: iot-api 주소가 없다(HV_IOT_API). 기기 인증 없이 평소 화면을 보여 준다"), 2u);

    setenv("HV_IOT_API", "http://192.0.2.1", 1);
    set_up_iot(app.shared());
    unsetenv("HV_IOT_API");
    EXPECT_EQ(logs.count(
                  "ERROR hv_kiosk: iot-api 주소가 https 가 아니어서 쓰지 않는다. 로그인 쿠키를 평문으로 보내지 않는다"),
              1u);
    EXPECT_FALSE(app.login());
    EXPECT_TRUE(std::holds_alternative<NotStarted>(app.state()));
    EXPECT_EQ(app.screen(), R"({"screen":"ready","kiosk_id":"KSK-00000000"})");
    EXPECT_FALSE(fs::exists(session_file));
}

TEST_F(IotAuth, WithoutADataFolderTheLoginIsNeitherRestoredNorSaved) {
    hv::testing::LogCapture logs("warn");
    stub.script(std::string(verify_path), granted());
    App app(clock, data);
    // Takes back the folder set by the App's constructor; this has to happen before the
    // authorisation starts.
    app.shared().app_data_dir.reset();
    app.ready();
    start_iot_authorisation(app.shared(), stub.url());
    EXPECT_TRUE(app.screen_becomes(ready_json()));
    EXPECT_EQ(logs.count("앱 데이터 폴더를 알 수 없다. iot-api 로그인을 보관하지 못해서 다시 켜면 승인을 다시 받는다"),
              1u);
    // Once the hour's wait has begun the grant has been handled, so a missing file means that
    // nothing was saved and not that the check came too early.
    clock.wait_for_sleeper(clock.now() + 3600s);
    EXPECT_FALSE(fs::exists(session_file));
}

}  // namespace
}  // namespace hv::kiosk::iot
