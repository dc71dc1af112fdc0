// The server against peers that try to wear it out, over real sockets: messages too big for a
// peer not proven yet, hello texts too long for the fleet's views, connections that send
// nothing or half a request, a close that leaves the connection open; and a crowd of idle
// connections while a real kiosk and a real operator are served. The time limits run on
// clocks the tests move by hand.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hv/server/auth.hpp"
#include "hv/server/device.hpp"
#include "hv/server/intake.hpp"
#include "hv/server/operator.hpp"
#include "server_fixture.hpp"

namespace hv::server::testing {
namespace {

// The fleet view keeps a report as its text; the version as the report says it.
std::string reported_version(const proto::Stamped& stamped) {
    if (stamped.value.get()) return stamped.value->launcher_version;
    auto report = json::decode<proto::LauncherReport>(*stamped.value.text());
    return report ? report->launcher_version : std::string();
}

using namespace std::chrono_literals;
using hv::log::Level;

constexpr const char* password = "correct horse battery";

// What the peer saw.
enum class Seen {
    Served,  // the server went on as with any peer: a challenge, a welcome, an answer, a kept report
    Ended,   // the link or connection ended without an answer
};

// `text` with blanks after it up to `bytes` bytes; a reader takes white space after the value.
std::string padded(std::string text, std::size_t bytes) {
    if (text.size() > bytes) throw std::runtime_error("the message is longer than the size asked for");
    text.append(bytes - text.size(), ' ');
    return text;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

class HostilePeerTest : public ::testing::Test {
protected:
    HostilePeerTest() {
        Links links = default_links();
        links.device = device_link(DeviceSettings{.timers = link_timers, .clock = &wall});
        OperatorSettings operators;
        operators.clock = &wall;
        links.operators = operator_session(operators);
        server_ =
            std::make_unique<TestServer>(ServerOptions{.links = links, .http = HttpSettings{.timers = http_timers}});
        EXPECT_TRUE(set_operator_password(state().store, password));
    }

    ServerState& state() { return server_->state(); }
    tcp::endpoint endpoint() { return server_->endpoint(); }

    void approve(const KioskIdentity& kiosk) {
        ASSERT_TRUE(
            state().store.approve_device(kiosk.id(), kiosk.public_key(), wall.now_ms(), Actor{"test", "127.0.0.1"}));
        state().registry.lock()->register_approved(kiosk.id(), kiosk.public_key(), proto::Channel::Prod, wall.now_ms());
    }

    // The server's next text, or the end of the link.
    static Seen answer(KioskClient& kiosk) { return kiosk.next_text() ? Seen::Served : Seen::Ended; }

    // ---- what hostile peers do ----

    Seen kiosk_hello_of(std::size_t bytes) {
        KioskClient kiosk(io, endpoint());
        kiosk.send_text(padded(json::encode(proto::DeviceUp{kiosk.hello()}), bytes));
        return answer(kiosk);
    }

    Seen kiosk_hello_with(std::string launcher_version, std::string hostname, std::string os) {
        KioskClient kiosk(io, endpoint());
        auto hello = kiosk.hello({1, 0}, std::move(launcher_version));
        hello.host = proto::HostInfo{std::move(hostname), std::move(os)};
        kiosk.send(proto::DeviceUp{hello});
        return answer(kiosk);
    }

    // The proof of an approved kiosk, padded to `bytes`.
    Seen proof_of(std::size_t bytes) {
        KioskIdentity identity;
        approve(identity);
        KioskClient kiosk(io, endpoint(), identity);
        kiosk.send_hello();
        auto nonce = kiosk.expect_challenge();
        auto proof = proto::DeviceUp{proto::DeviceUpProof{proto::DeviceSignature{identity.sign(nonce)}}};
        kiosk.send_text(padded(json::encode(proof), bytes));
        auto down = kiosk.next_text();
        return down && down->find("\"welcome\"") != std::string::npos ? Seen::Served : Seen::Ended;
    }

    // Once proven, a kiosk has the link's own limit.
    Seen report_once_welcomed(std::size_t bytes) {
        KioskIdentity identity;
        approve(identity);
        KioskClient kiosk(io, endpoint(), identity);
        kiosk.welcome();
        kiosk.next_as<proto::DeviceDownTarget>();
        auto report = proto::DeviceUp{
            proto::DeviceUpReport{1, std::make_shared<const proto::LauncherReport>(sample_report("9.9.9"))}};
        kiosk.send_text(padded(json::encode(report), bytes));
        kiosk.ping();
        auto registry = state().registry.lock();
        auto* device = registry->device(identity.id());
        return device && device->report && reported_version(*device->report) == "9.9.9" ? Seen::Served : Seen::Ended;
    }

    Seen operator_hello(std::string client, std::size_t bytes = 0) {
        OperatorClient tool(endpoint());
        const proto::OperatorUp hello(
            proto::OperatorUpHello{{1, 0}, std::move(client), proto::Credential(proto::CredentialPassword{password})});
        std::string text = json::encode(hello);
        tool.send_text(bytes ? padded(std::move(text), bytes) : text);
        auto down = tool.read_down();
        return down && std::holds_alternative<proto::OperatorDownWelcome>(*down) ? Seen::Served : Seen::Ended;
    }

    // A connection that sends `bytes` and no more, held until the HTTP read limit has passed.
    Seen stalled_connection(std::string_view bytes, std::size_t waits) {
        const auto due = http_timers->now() + limit;
        const auto before = http_timers->sleepers_begun(due);
        tcp::socket socket(io);
        socket.connect(endpoint());
        if (!bytes.empty()) asio::write(socket, asio::buffer(bytes));
        http_timers->wait_for_sleepers(due, before + waits);
        http_timers->advance(limit);
        return until_closed(socket).empty() ? Seen::Ended : Seen::Served;
    }

    // A welcomed kiosk that sends a close frame and then neither reads nor ends the connection.
    Seen close_keeping_the_connection() {
        KioskIdentity identity;
        approve(identity);
        PlainKiosk kiosk(io, endpoint(), identity);
        kiosk.welcome();
        const auto ends = log.count("기기 연결 끊김");
        kiosk.send_close_frame_only();
        log.wait_for("기기 연결 끊김", ends + 1);
        auto registry = state().registry.lock();
        auto* device = registry->device(identity.id());
        return device && !device->online && kiosk.connection_open() ? Seen::Ended : Seen::Served;
    }

    LogCapture log;
    ManualClock wall;
    std::shared_ptr<ManualSteadyClock> link_timers = std::make_shared<ManualSteadyClock>();
    std::shared_ptr<ManualSteadyClock> http_timers = std::make_shared<ManualSteadyClock>();
    const std::chrono::seconds limit{http_read_limit_s};
    asio::io_context io;

private:
    std::unique_ptr<TestServer> server_;
};

std::string device_warn(std::string_view error) {
    return hv::log::format_event(Level::warn, "hv_server::device", "본인 확인 메시지를 해석하지 못했다. 끊는다",
                                 {{"error", error}});
}

const std::string operator_warn =
    hv::log::format_event(Level::warn, "hv_server::operator", "운영자 연결의 첫 메시지가 Hello 가 아니다. 끊는다", {});

TEST_F(HostilePeerTest, EachHostilePeerCostsOnlyWhatTheServerAllowsIt) {
    const std::size_t max = unproven_message_max;
    const std::string ok_text(hello_text_max, 'x');
    const std::string long_text(hello_text_max + 1, 'x');
    const std::string host = "kiosk-host", os = "Windows 11 Pro 23H2";
    struct Case {
        const char* name;
        std::function<Seen()> act;
        Seen expected;
        std::string logged;  // a line the case writes; empty when none is looked for
    } cases[] = {
        {"kiosk hello of exactly 64 KiB", [&] { return kiosk_hello_of(max); }, Seen::Served, {}},
        {"kiosk hello one byte over 64 KiB", [&] { return kiosk_hello_of(max + 1); }, Seen::Ended, {}},
        {"proof of exactly 64 KiB", [&] { return proof_of(max); }, Seen::Served, {}},
        {"proof one byte over 64 KiB", [&] { return proof_of(max + 1); }, Seen::Ended, {}},
        {"report of 1 MiB once welcomed", [&] { return report_once_welcomed(1 << 20); }, Seen::Served, {}},
        {"operator hello of exactly 64 KiB", [&] { return operator_hello("operator-test", max); }, Seen::Served, {}},
        {"operator hello one byte over 64 KiB",
         [&] { return operator_hello("operator-test", max + 1); },
         Seen::Ended,
         {}},
        {"launcher_version of 256 characters", [&] { return kiosk_hello_with(ok_text, host, os); }, Seen::Served, {}},
        {"launcher_version of 257 characters", [&] { return kiosk_hello_with(long_text, host, os); }, Seen::Ended,
         device_warn("`launcher_version` 이 256자보다 길다")},
        {"hostname of 256 Korean characters",
         [&] { return kiosk_hello_with("0.1.0", repeated("가", 256), os); },
         Seen::Served,
         {}},
        {"hostname of 257 Korean characters", [&] { return kiosk_hello_with("0.1.0", repeated("가", 257), os); },
         Seen::Ended, device_warn("`hostname` 이 256자보다 길다")},
        {"os of 256 characters", [&] { return kiosk_hello_with("0.1.0", host, ok_text); }, Seen::Served, {}},
        {"os of 257 characters", [&] { return kiosk_hello_with("0.1.0", host, long_text); }, Seen::Ended,
         device_warn("`os` 이 256자보다 길다")},
        {"operator client of 256 characters", [&] { return operator_hello(ok_text); }, Seen::Served, {}},
        {"operator client of 257 characters", [&] { return operator_hello(long_text); }, Seen::Ended, operator_warn},
        {"idle connection", [&] { return stalled_connection("", 1); }, Seen::Ended, {}},
        {"half-sent head",
         [&] { return stalled_connection("GET /healthz HTTP/1.1\r\nHost: 127.", 2); },
         Seen::Ended,
         {}},
        {"half-sent body",
         [&] {
             return stalled_connection("POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nab", 3);
         },
         Seen::Ended,
         {}},
        {"close frame with the connection kept open", [&] { return close_keeping_the_connection(); }, Seen::Ended, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = c.logged.empty() ? 0 : log.count(c.logged);
        EXPECT_EQ(c.act(), c.expected);
        if (!c.logged.empty()) {
            EXPECT_EQ(log.count(c.logged), before + 1);
        }
    }
}

// Well below the usual limit of 1,024 descriptors, so many idle connections once left no room
// for a kiosk or an operator.
TEST_F(HostilePeerTest, TwoThousandIdleAndFiveHundredHalfSentConnectionsLeaveRoomForAKioskAndAnOperator) {
    constexpr std::size_t idle_count = 2000, half_count = 500;
    // Both ends of every connection are in this process.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 2 * (idle_count + half_count) + 200)
        GTEST_SKIP() << "the hard open-file limit is too low for this test: " << files.rlim_cur;

    const auto due = http_timers->now() + limit;
    const auto before = http_timers->sleepers_begun(due);
    std::vector<tcp::socket> idle, half;
    for (std::size_t i = 0; i < idle_count; ++i) {
        idle.emplace_back(io);
        idle.back().connect(endpoint());
    }
    for (std::size_t i = 0; i < half_count; ++i) {
        half.emplace_back(io);
        half.back().connect(endpoint());
        asio::write(half.back(), asio::buffer(std::string_view("GET /v1/device HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
    }
    // One wait for each idle one; a half-sent one waits for its head once the first bytes are in.
    http_timers->wait_for_sleepers(due, before + idle_count + 2 * half_count);

    KioskIdentity identity;
    approve(identity);
    KioskClient kiosk(io, endpoint(), identity);
    kiosk.welcome();
    kiosk.next_as<proto::DeviceDownTarget>();
    OperatorClient tool(endpoint());
    tool.log_in(password);
    auto online = [&] {
        auto fleet = tool.request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
        auto& snapshot = std::get<proto::FleetSnapshot>(*ok(fleet));
        return snapshot.devices.size() == 1 && snapshot.devices[0].kiosk_id == identity.id() &&
               snapshot.devices[0].online_since.has_value();
    };
    EXPECT_TRUE(online());

    http_timers->advance(limit);
    std::size_t closed = 0;
    for (auto* group : {&idle, &half})
        for (auto& socket : *group) closed += until_closed(socket).empty() ? 1 : 0;
    EXPECT_EQ(closed, idle_count + half_count);

    // The links were never held to the HTTP limit.
    kiosk.ping();
    EXPECT_TRUE(online());
    http_timers->advance(1min - limit);
    log.wait_for("제때 요청을");
    EXPECT_EQ(log.matching("제때 요청을"),
              std::vector{hv::log::format_event(Level::info, "hv_server", "제때 요청을 다 보내지 않은 연결을 닫았다",
                                                {{"connections", idle_count + half_count}})});
}

}  // namespace
}  // namespace hv::server::testing
