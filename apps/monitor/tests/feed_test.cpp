// The network thread against the real server on loopback, with a window stand-in at the other
// end of the queues and scripted kiosks on the kiosk link. A relay in front of the server
// counts connections and keeps what the monitor sends. The pause is either long, so that only
// commands move the loop and the events come in a fixed order, or short where polling must go
// on by itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "hv/client/connection.hpp"
#include "hv/client/requests.hpp"
#include "hv/client/session.hpp"
#include "hv/monitor/feed.hpp"
#include "hv/testing/kiosk.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/run.hpp"
#include "hv/testing/served_db.hpp"
#include "hv/testing/server_program.hpp"
#include "hv/testing/temp_dir.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = hv::proto;
using namespace hv::monitor;
using namespace std::chrono_literals;
using hv::monitor::testing::Relay;
using hv::monitor::testing::Window;
using hv::testing::run_until;
using hv::testing::Started;

// The fixture gives this to the server before each test, so a login that should succeed must send
// exactly this text and one that should fail must send another.
constexpr const char* password = "correct horse battery";
const hv::client::ClientOptions defaults{};
// The server sees this text as the client field of the hello; the password test expects it there
// as "hv-monitor 0.1.0 (proto v1)".
const std::string label = proto::version_text("hv-monitor", "0.1.0");

// Throws where a gtest check could only record a failure, since there is no value to return when
// another alternative is held. The reference points into the event: taken from a temporary such as
// w.next(), it is good only until the end of that full expression.
template <class T>
const T& as(const FeedEvent& e) {
    const T* v = std::get_if<T>(&e.value);
    if (!v) throw std::runtime_error("another event came: " + debug_text(e));
    return *v;
}
template <class T>
bool is(const FeedEvent& e) {
    return std::holds_alternative<T>(e.value);
}

// The store and the protection key lie in the test's folder; set before any thread starts.
struct Environment {
    // A value of HV_OPERATOR_DIR inherited from the shell could lead the store elsewhere, so it is
    // cleared before the data folder is set. The 1 replaces an XDG_DATA_HOME that is already
    // there. setenv copies the text, so the path need not outlive the call.
    explicit Environment(const fs::path& dir) {
        ::unsetenv("HV_OPERATOR_DIR");
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    }
};

// A message of the monitor in decoded form, with the number of the relay connection it came over.
// Connections count from 1: the password test finds the first hello on 1 and the second on 2.
struct Up {
    int connection = 0;
    proto::OperatorUp message;
};

// Decodes what the relay has kept so far, in the relay's order, so tests may read the last entries
// as the latest messages. Text that does not decode throws, because skipping it would shift the
// positions that the logout test counts from the end.
std::vector<Up> ups(const Relay& relay) {
    std::vector<Up> out;
    for (auto& sent : relay.sent()) {
        auto up = proto::decode_operator_up(sent.text);
        if (!up) throw std::runtime_error("the monitor sent what the server cannot read: " + sent.text);
        out.push_back({sent.connection, std::move(*up)});
    }
    return out;
}

// Members are built in the order they are declared, and that order matters: the folder exists
// before the environment points to it, the environment is set before the server and the feed
// start, and the relay needs the server's port. Each test builds its window itself through start,
// as the options differ.
class FeedTest : public ::testing::Test {
protected:
    FeedTest() { EXPECT_TRUE(server.set_operator_password(password)); }
    // Dropping the window drops both queue ends, which makes the network thread stop. The wait has
    // to happen in this body, because the relay and the server are destroyed only after it and the
    // thread may still be using them. It also keeps the thread from running on into the next test,
    // which changes the environment again.
    ~FeedTest() override {
        window.reset();
        EXPECT_TRUE(hv::monitor::testing::wait_feed_thread_gone());
    }

    // Only commands move the loop on, so events come in a fixed order.
    static FeedOptions driven() {
        // With an hour between polls no test sees one caused by time. What comes is one answer and
        // one poll for a command, so plain next() calls can name each event.
        FeedOptions o;
        o.pause = std::chrono::hours(1);
        return o;
    }
    static FeedOptions polling() {
        // Polls repeat every 20 ms, so further NeedsLogin or Fleet events may lie in the queue
        // ahead of an answer. Tests with these options therefore skip them with next_but.
        FeedOptions o;
        o.pause = 20ms;
        return o;
    }

    // An empty address means the relay, whose URL is also the key under which the tests look up
    // the ticket. The returned reference points into the optional member; a second call in the
    // same test would destroy the Window made by the first.
    Window& start(FeedOptions options, std::string address = {}) {
        if (address.empty()) address = relay.url();
        window.emplace(spawn_feed(address, label, options));
        return *window;
    }
    // The folder the feed arrives at below XDG_DATA_HOME. Tests load tickets from it directly, to
    // compare what is on disk with what the feed reports.
    fs::path store() const { return dir.path() / "halvora" / "kiosk" / "operator" / "sessions"; }

    // The first NeedsLogin, then a password login that ends in a Fleet.
    void log_in() {
        EXPECT_TRUE(is<FeedEvent::NeedsLogin>(window->next()));
        EXPECT_TRUE(window->send(FeedCommand::Login{password}));
        // A polling loop may have queued more NeedsLogin events before it took the login, so these
        // are skipped. A LoginFailed is not skipped and fails the check below.
        auto e = window->next_but<FeedEvent::NeedsLogin>();
        EXPECT_TRUE(is<FeedEvent::Fleet>(e)) << debug_text(e);
    }

    // A kiosk approved through the feed and on line; in a driven loop the poll after the
    // approve is taken too.
    std::unique_ptr<hv::testing::KioskClient> approved_kiosk(bool driven = true) {
        // The kiosk connects to the server directly, not through the relay, so it does not change
        // the connection counts. The approve must carry the id together with the code the kiosk
        // itself shows; the Welcome on the kiosk's link then proves that the server acted on it
        // before the feed's answer is read.
        auto kiosk = std::make_unique<hv::testing::KioskClient>(io, server.endpoint());
        EXPECT_TRUE(std::holds_alternative<proto::DeviceDownPending>(kiosk->handshake()));
        FeedRequest approve = FeedRequest::Approve{kiosk->id().str(), kiosk->identity().code().str()};
        EXPECT_TRUE(window->send(FeedCommand::Request{approve}));
        kiosk->next_as<proto::DeviceDownWelcome>();
        auto done = window->next_but<FeedEvent::Fleet>();
        EXPECT_EQ(as<FeedEvent::RequestDone>(done).error, std::nullopt);
        // In a driven loop exactly one poll follows the command, and its Fleet has to be taken
        // here. Left in the queue, it would be read by the caller's next next() in place of the
        // answer expected there. In a polling loop more Fleets follow anyway, so the caller skips
        // them.
        if (driven) {
            EXPECT_TRUE(is<FeedEvent::Fleet>(window->next()));
        }
        return kiosk;
    }

    // Runs a client coroutine to its end on the fixture's io context, which only moves while a
    // test drives it. The result is moved out, so types that cannot be copied work too.
    template <class T>
    T finish(boost::asio::awaitable<T> task) {
        Started<T> started(io, std::move(task));
        run_until(io, [&] { return started.done(); });
        return std::move(started.value());
    }

    hv::testing::TempDir dir;
    Environment environment{dir.path()};
    hv::testing::TestServer server;
    Relay relay{server.port()};
    boost::asio::io_context io;
    std::optional<Window> window;
};

// Passes over anything else the server sends the kiosk, such as messages after the welcome, until
// a command comes. The caller needs the id in it to answer with send_result.
proto::DeviceDownCommand next_command(hv::testing::KioskClient& kiosk) {
    for (;;) {
        auto down = kiosk.next();
        if (auto* command = std::get_if<proto::DeviceDownCommand>(&down)) return *command;
    }
}

TEST_F(FeedTest, WithoutATicketEveryPauseSaysNeedsLoginAndTheServerHearsNothing) {
    auto& w = start(polling());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(is<FeedEvent::NeedsLogin>(w.next()));
    // Without a stored ticket the loop does not even connect: four cycles have passed and the
    // relay has accepted nothing.
    EXPECT_EQ(relay.accepts(), 0);
    EXPECT_TRUE(hv::monitor::testing::feed_thread_running());
}

TEST_F(FeedTest, AWrongPasswordFailsThenTheRightOnePollsOnOneConnection) {
    auto& w = start(polling());
    EXPECT_TRUE(is<FeedEvent::NeedsLogin>(w.next()));
    ASSERT_TRUE(w.send(FeedCommand::Login{"wrong horse"}));
    // NeedsLogin events from before the attempt are skipped. The one after it shows that a failed
    // login leaves the loop running, and nothing may have been written to the store.
    EXPECT_EQ(as<FeedEvent::LoginFailed>(w.next_but<FeedEvent::NeedsLogin>()).message, "비밀번호가 틀렸습니다.");
    EXPECT_TRUE(is<FeedEvent::NeedsLogin>(w.next()));
    EXPECT_FALSE(hv::client::load_ticket(store(), relay.url()).has_value());

    ASSERT_TRUE(w.send(FeedCommand::Login{password}));
    EXPECT_TRUE(is<FeedEvent::Fleet>(w.next_but<FeedEvent::NeedsLogin>()));
    EXPECT_TRUE(is<FeedEvent::Fleet>(w.next()));
    EXPECT_TRUE(is<FeedEvent::Fleet>(w.next()));
    EXPECT_TRUE(hv::client::load_ticket(store(), relay.url()).has_value());
    // One connection for the refused attempt and one for the accepted. The three Fleets above all
    // came over the second; a feed that connected for each poll would be at four or more.
    EXPECT_EQ(relay.accepts(), 2);

    std::vector<std::uint64_t> ids;
    int hellos = 0;
    // Both hellos must carry a password, the first on connection 1 and the second on connection 2.
    // A hello with the stored ticket would mean that the feed connected again after logging in.
    // Requests may appear on connection 2 only.
    for (auto& up : ups(relay)) {
        if (auto* hello = std::get_if<proto::OperatorUpHello>(&up.message)) {
            ++hellos;
            EXPECT_EQ(up.connection, hellos);
            EXPECT_EQ(hello->client, "hv-monitor 0.1.0 (proto v1)");
            ASSERT_TRUE(hello->credential.has_value());
            EXPECT_TRUE(std::holds_alternative<proto::CredentialPassword>(*hello->credential));
        }
        if (auto* request = std::get_if<proto::OperatorUpRequest>(&up.message)) {
            EXPECT_EQ(up.connection, 2);
            EXPECT_TRUE(std::holds_alternative<proto::OperatorRequestFleet>(request->request));
            ids.push_back(request->id);
        }
    }
    EXPECT_EQ(hellos, 2);
    // Three Fleets were read, so at least three requests were sent; one more may be on its way,
    // hence no exact count. The ids start at 1 on the connection and grow by one, with no gap and
    // no repeat.
    ASSERT_GE(ids.size(), 3u);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);

    // The operator tool finds the same ticket: no password needed.
    auto c = finish(hv::client::connect_with_ticket(relay.url(), "hvk 0.1.0 (proto v1)", store(), defaults));
    ASSERT_TRUE(c) << c.error().text();
    auto fleet = finish(hv::client::request_fleet(*c));
    EXPECT_TRUE(fleet) << fleet.error().text();
}

TEST_F(FeedTest, AnApproveIsDoneAndARefusedOneCarriesItsTextAndReconnects) {
    auto& w = start(driven());
    log_in();
    auto kiosk = approved_kiosk();
    // Counted after the login and the approve have settled, so the difference at the end belongs
    // to the refused request alone.
    const int before = relay.accepts();

    // Approving it again: the server no longer has it waiting.
    FeedRequest again = FeedRequest::Approve{kiosk->id().str(), kiosk->identity().code().str()};
    // A second operator asks for the same approve first, to learn the refusal's text from the
    // server itself instead of repeating it here. It goes to the server's endpoint and not through
    // the relay, so it leaves the connection count alone.
    hv::testing::OperatorClient probe(server.endpoint());
    probe.log_in(password);
    auto refusal =
        hv::testing::err(probe.request(proto::OperatorRequestApprove{kiosk->id(), kiosk->identity().code()}));
    ASSERT_TRUE(refusal.has_value());

    ASSERT_TRUE(w.send(FeedCommand::Request{again}));
    auto done = w.next();
    EXPECT_EQ(as<FeedEvent::RequestDone>(done).request, again);
    EXPECT_EQ(as<FeedEvent::RequestDone>(done).error, refusal->message);
    EXPECT_TRUE(is<FeedEvent::Fleet>(w.next()));
    // The refusal gave up the open connection, and the poll after it opened one new one. The count
    // is read after the Fleet, when that connection is sure to exist.
    EXPECT_EQ(relay.accepts(), before + 1);
}

TEST_F(FeedTest, ADeviceThatNeverAnswersEndsInTheWaitsTextWithNoPollMeanwhile) {
    FeedOptions options = driven();
    // Short enough to run out within the test. The kiosk stays connected, but the test never sends
    // a result for the reboot, so only this limit can end the wait.
    options.waits.command = 300ms;
    auto& w = start(options);
    log_in();
    auto kiosk = approved_kiosk();
    const int before = relay.accepts();

    FeedCommand::Device reboot{proto::DeviceCommandReboot{}, kiosk->id().str()};
    ASSERT_TRUE(w.send(reboot));
    // Read with next() and not next_but: a Fleet that came during the wait would be the first
    // event here and make as throw.
    auto done = w.next();
    EXPECT_EQ(as<FeedEvent::DeviceDone>(done).command, reboot.command);
    EXPECT_EQ(as<FeedEvent::DeviceDone>(done).kiosk_id, reboot.kiosk_id);
    EXPECT_EQ(as<FeedEvent::DeviceDone>(done).result, CommandResult(std::unexpected("서버가 응답하지 않습니다")));
    EXPECT_TRUE(is<FeedEvent::Fleet>(w.next()));
    // A command that timed out costs the connection like a refused request does, and the following
    // poll opens the one extra.
    EXPECT_EQ(relay.accepts(), before + 1);
}

TEST_F(FeedTest, MediaAnswersComeInTheOrderTheKioskGivesThemWhilePollingGoesOn) {
    auto& p = start(polling());
    log_in();
    auto kiosk = approved_kiosk(false);
    const std::string id = kiosk->id().str();

    // The 5 and the 6 come back in MediaDone, together with the command and the kiosk id. They are
    // how an answer is matched to what was asked when several are out at once.
    ASSERT_TRUE(p.send(FeedCommand::Media{5, proto::MediaCommandStatus{}, id}));
    ASSERT_TRUE(p.send(FeedCommand::Media{6, proto::MediaCommandPlayMusic{"ballad", std::nullopt}, id}));
    // The two commands wait in tasks of their own and may reach the kiosk in either order. They
    // are told apart by content, then swapped if needed so that first is the status and second the
    // music.
    auto first = next_command(*kiosk);
    auto second = next_command(*kiosk);
    auto is_status = [](const proto::DeviceDownCommand& c) {
        auto* media = std::get_if<proto::DeviceCommandMedia>(&c.command);
        return media && std::holds_alternative<proto::MediaCommandStatus>(media->media);
    };
    if (is_status(second)) std::swap(first, second);
    ASSERT_TRUE(is_status(first));
    // Both tasks wait for the kiosk; the loop keeps polling.
    for (int fleets = 0; fleets < 3;) {
        auto e = p.next();
        ASSERT_TRUE(is<FeedEvent::Fleet>(e)) << debug_text(e);
        ++fleets;
    }

    // The later command is answered first. A feed that gave out answers in the order of sending
    // would hold "six" back until "five" came, and the comparison below would fail. The whole
    // event is compared, so a result paired with the wrong number or command fails too.
    kiosk->send_result(second.id, proto::CommandReplyDone{"six"});
    auto six = p.next_but<FeedEvent::Fleet>();
    EXPECT_EQ(six, FeedEvent(FeedEvent::MediaDone{6, proto::MediaCommandPlayMusic{"ballad", std::nullopt}, id,
                                                  CommandResult(std::optional<std::string>("six"))}));
    kiosk->send_result(first.id, proto::CommandReplyDone{"five"});
    auto five = p.next_but<FeedEvent::Fleet>();
    EXPECT_EQ(five, FeedEvent(FeedEvent::MediaDone{5, proto::MediaCommandStatus{}, id,
                                                   CommandResult(std::optional<std::string>("five"))}));
}

// With no connection open, a logout still ends the session on the server: a ticket only
// forgotten here would stay valid there for its whole life.
TEST_F(FeedTest, ALogoutWithoutAnOpenConnectionEndsTheSessionOnTheServer) {
    auto& w = start(driven());
    log_in();
    // Kept before the logout, because the feed removes the stored ticket and the checks below need
    // it to recognise the hello and to try it once more.
    const auto token = hv::client::load_ticket(store(), relay.url());
    ASSERT_TRUE(token);
    // The link breaks: the request fails and so does the poll after it, which leaves the
    // session slot empty.
    relay.cut();
    ASSERT_TRUE(w.send(FeedCommand::Request{FeedRequest::SetTarget{proto::Channel::Dev, std::nullopt}}));
    // Two events come from the broken link: the request's own failure, then the Status of the poll
    // that follows each command. Both are taken so that the logout's answer is the next event.
    EXPECT_TRUE(as<FeedEvent::RequestDone>(w.next()).error.has_value());
    EXPECT_TRUE(is<FeedEvent::Status>(w.next()));
    relay.reopen();
    const int before = relay.accepts();

    ASSERT_TRUE(w.send(FeedCommand::Logout{}));
    EXPECT_TRUE(is<FeedEvent::NeedsLogin>(w.next()));
    // Exactly one connection was opened for the logout. The poll after it found no ticket and said
    // NeedsLogin without connecting.
    EXPECT_EQ(relay.accepts(), before + 1);
    EXPECT_FALSE(hv::client::load_ticket(store(), relay.url()));
    auto sent = ups(relay);
    // The last two messages must be the hello and the logout, so at least two are needed before
    // indexing from the end. The hello has to carry the stored session, as the feed was given no
    // new password.
    ASSERT_GE(sent.size(), 2u);
    const auto& hello = std::get<proto::OperatorUpHello>(sent[sent.size() - 2].message);
    ASSERT_TRUE(hello.credential);
    EXPECT_EQ(*hello.credential, proto::Credential(proto::CredentialSession{*token}));
    const auto& logout = std::get<proto::OperatorUpRequest>(sent.back().message);
    EXPECT_TRUE(std::holds_alternative<proto::OperatorRequestLogout>(logout.request));
    EXPECT_EQ(sent.back().connection, before + 1);

    // The server no longer takes the ticket.
    hv::testing::OperatorClient probe(server.endpoint());
    // Tried directly at the server with the token kept above. This tells a session ended there
    // from a ticket merely deleted here.
    EXPECT_EQ(hv::testing::rejection(probe.login_token(*token)), proto::RejectReason::Unauthorized);
}

TEST_F(FeedTest, AStoredTicketTheServerRefusesIsNeedsLoginAndIsRemoved) {
    // Logs in with the client library under the relay's URL, so that the ticket lies where the
    // feed will look for it. The logout ends the session on the server but leaves the ticket on
    // disk, as the last check before the feed starts confirms.
    auto c = finish(hv::client::login_with_password(relay.url(), "hvk 0.1.0 (proto v1)", password, store(), defaults));
    ASSERT_TRUE(c) << c.error().text();
    proto::OperatorRequest logout = proto::OperatorRequestLogout{};
    ASSERT_TRUE(finish(hv::client::request_done(*c, std::move(logout))));
    ASSERT_TRUE(hv::client::load_ticket(store(), relay.url()).has_value());

    auto& w = start(driven());
    EXPECT_TRUE(is<FeedEvent::NeedsLogin>(w.next()));
    EXPECT_FALSE(hv::client::load_ticket(store(), relay.url()).has_value());
}

TEST_F(FeedTest, ALoginWhosePollFindsNoUsableTicketEndsInLoginFailed) {
    // The password changes between the welcome and the first poll, which ends every session.
    relay.on_down([this](const std::string& text) {
        // Runs for the texts the server sends through the relay. Only a welcome that hands out a
        // session changes the password; others pass without effect.
        auto down = proto::decode_operator_down(text);
        auto* welcome = down ? std::get_if<proto::OperatorDownWelcome>(&*down) : nullptr;
        if (welcome && welcome->session) {
            EXPECT_TRUE(server.set_operator_password("another horse battery"));
        }
    });
    auto& w = start(driven());
    EXPECT_TRUE(is<FeedEvent::NeedsLogin>(w.next()));
    ASSERT_TRUE(w.send(FeedCommand::Login{password}));
    // The password itself was accepted, yet the first poll was refused. Because that poll belongs
    // to the login, the refusal comes as LoginFailed with the text for a needed login and not as
    // another NeedsLogin.
    EXPECT_EQ(as<FeedEvent::LoginFailed>(w.next()).message, "로그인이 필요합니다.");
}

TEST_F(FeedTest, WhileTheServerIsDownEveryCycleSaysSoAndAfterItsRestartFleetsReturn) {
    hv::testing::TempDir other;
    // A server in a process of its own, since this test kills it and starts it again. The port and
    // the database path are copied out, as they are needed after the object is gone.
    auto first = std::make_unique<hv::testing::ServerProgram>(HV_SERVER_BIN, other.path(), password);
    const unsigned short port = first->port();
    const std::string address = fmt::format("ws://127.0.0.1:{}", port);
    const fs::path db = first->db();

    // Connects without the relay, so the ticket is stored under this address. The restarted server
    // must use the same port for the ticket to be found again.
    auto& w = start(polling(), address);
    EXPECT_TRUE(is<FeedEvent::NeedsLogin>(w.next()));
    ASSERT_TRUE(w.send(FeedCommand::Login{password}));
    EXPECT_TRUE(is<FeedEvent::Fleet>(w.next_but<FeedEvent::NeedsLogin>()));

    // SIGKILL leaves the server no chance to close its connections in order. Waiting for the
    // process ensures that it has let go of the port and the database before the restart.
    first->program().signal(SIGKILL);
    first->program().wait();
    first.reset();
    // Ends at the opening bracket, because what follows is the reason for the failed connect and
    // its wording is not fixed here.
    const std::string refused = fmt::format("서버에 접속하지 못했습니다: ws://127.0.0.1:{}/v1/operator (", port);
    auto down = [&](const FeedEvent& e) {
        auto* s = std::get_if<FeedEvent::Status>(&e.value);
        return s && s->status.state == ConnectionStatus::State::Disconnected && s->status.reason.starts_with(refused);
    };
    // The open connection fails first, in its own words; then every cycle cannot connect.
    for (;;) {
        auto e = w.next();
        if (down(e)) break;
        // Fleets polled before the kill may still be queued, and the broken connection gives a
        // Status with another text. Anything else, a NeedsLogin for example, is a failure.
        ASSERT_TRUE(is<FeedEvent::Fleet>(e) || is<FeedEvent::Status>(e)) << debug_text(e);
    }
    for (int i = 0; i < 3; ++i) {
        auto e = w.next();
        EXPECT_TRUE(down(e)) << debug_text(e);
    }

    // The same port and the same database: the session made before the kill is still known. The
    // wait for the start line keeps the test from reading events before the server listens.
    hv::testing::Program again(HV_SERVER_BIN, {"--listen", fmt::format("127.0.0.1:{}", port), "--db", db.string()},
                               hv::testing::Env{}, other.path());
    ASSERT_NE(again.read_until("서버 시작").find("서버 시작"), std::string::npos);
    auto e = w.next();
    while (down(e)) e = w.next();
    // No login was sent after the restart, so this Fleet shows that the stored ticket still works.
    // A NeedsLogin would also end the loop above and fail here.
    EXPECT_TRUE(is<FeedEvent::Fleet>(e)) << debug_text(e);
}

TEST_F(FeedTest, WithoutAPlaceForTheStoreOneStatusComesAndTheThreadEnds) {
    const char* home = std::getenv("HOME");
    // Copied, because the pointer from getenv may no longer be good once the variable is unset.
    const std::string saved = home ? home : "";
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    auto& w = start(polling());
    auto e = w.next_or_end();
    // Put back before the first ASSERT, which could leave the test early. XDG_DATA_HOME needs no
    // such care, as the next fixture sets it anew.
    if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, FeedEvent(FeedEvent::Status{ConnectionStatus::disconnected(
                      "로그인 표를 둘 자리를 찾지 못했습니다. `HV_OPERATOR_DIR` 로 폴더를 정해 주세요.")}));
    // The queue has ended, so no second Status follows although the options ask for polling. With
    // its receiver gone, send answers false instead of queueing the login.
    EXPECT_EQ(w.next_or_end(), std::nullopt);
    EXPECT_TRUE(hv::monitor::testing::wait_feed_thread_gone());
    EXPECT_FALSE(w.send(FeedCommand::Login{password}));
    EXPECT_EQ(relay.accepts(), 0);
}

TEST_F(FeedTest, DroppingTheCommandsEndStopsTheThreadAndDropsAWaitingMediaTask) {
    auto& w = start(driven());
    log_in();
    auto kiosk = approved_kiosk();
    ASSERT_TRUE(w.send(FeedCommand::Media{1, proto::MediaCommandStatus{}, kiosk->id().str()}));
    EXPECT_TRUE(is<FeedEvent::Fleet>(w.next()));
    next_command(*kiosk);  // the task waits for the kiosk now
    // The pause is an hour, so the end can only come from the dropped queue waking the loop. The
    // waiting media task must not hold the thread back, nor leave a MediaDone behind.
    w.drop_commands();
    EXPECT_EQ(w.next_or_end(), std::nullopt);
    EXPECT_TRUE(hv::monitor::testing::wait_feed_thread_gone());
}

TEST_F(FeedTest, DroppingTheEventsEndStopsTheThreadAtItsNextEventAndDropsAWaitingMediaTask) {
    auto& w = start(driven());
    log_in();
    auto kiosk = approved_kiosk();
    ASSERT_TRUE(w.send(FeedCommand::Media{1, proto::MediaCommandStatus{}, kiosk->id().str()}));
    EXPECT_TRUE(is<FeedEvent::Fleet>(w.next()));
    next_command(*kiosk);
    // The commands end stays open, so the send below still succeeds. The loop notices the missing
    // window only when it tries to hand over an event, and with an hour's pause it takes a command
    // to cause one.
    w.drop_events();
    // The request is carried out; its answer finds no window and the loop ends.
    EXPECT_TRUE(w.send(FeedCommand::Request{FeedRequest::SetTarget{proto::Channel::Dev, std::nullopt}}));
    EXPECT_TRUE(hv::monitor::testing::wait_feed_thread_gone());
}

TEST(FeedCommandTest, ALoginShowsNoPasswordInItsDebugForms) {
    FeedCommand login = FeedCommand::Login{"correct horse battery"};
    EXPECT_EQ(debug_text(login), "Login { password: … }");
    // gtest prints values through this path when a comparison fails, so a password in it would end
    // up in the test's output.
    EXPECT_EQ(::testing::PrintToString(login), "Login { password: … }");
}

// Each poll decodes every report anew; the window lets the older snapshot go on its own thread.
TEST(ReportReuseTest, AnUnchangedReportIsTheLastSnapshotsOneAndAChangedOneStaysNew) {
    auto id = [](const char* text) { return *proto::kiosk_id_from_str(text); };
    // Each call allocates a new report. Two polls with equal content therefore differ in address,
    // and an equal address after share proves reuse.
    auto stamped = [](proto::LauncherReport r) {
        return proto::Stamped{std::make_shared<const proto::LauncherReport>(std::move(r)), 1'000};
    };
    // The first kiosk's report is the same in each poll, the second's changes with cpu_b, and the
    // third has one only if asked for.
    auto poll = [&](float cpu_b, bool c_reports) {
        proto::FleetSnapshot s;
        s.devices = {
            proto::DeviceView{id("KSK-AAAAAAAA"), 0, 0, 0, stamped(hv::testing::sample_report("0.1.0", 10)),
                              proto::Channel::Prod, std::nullopt, std::nullopt},
            proto::DeviceView{id("KSK-BBBBBBBB"), 0, 0, 0, stamped(hv::testing::sample_report("0.1.0", cpu_b)),
                              proto::Channel::Prod, std::nullopt, std::nullopt},
            proto::DeviceView{id("KSK-CCCCCCCC"), 0, 0, 0, std::nullopt, proto::Channel::Prod, std::nullopt,
                              std::nullopt},
        };
        if (c_reports) s.devices[2].report = stamped(hv::testing::sample_report("0.1.0", 30));
        return s;
    };
    auto report = [](const proto::FleetSnapshot& s, std::size_t i) { return s.devices[i].report->value.get(); };

    ReportReuse reuse;
    proto::FleetSnapshot first = poll(20, false);
    const proto::LauncherReport* a = report(first, 0);
    const proto::LauncherReport* b = report(first, 1);
    // Nothing came before, so the snapshot keeps its own reports.
    reuse.share(first);
    EXPECT_EQ(report(first, 0), a);
    EXPECT_EQ(report(first, 1), b);

    proto::FleetSnapshot second = poll(21, true);
    const proto::LauncherReport* new_b = report(second, 1);
    reuse.share(second);
    // The first kiosk's report equals the previous one and is replaced by it. The second went from
    // 20 to 21 and stays its own; the third had none before, so there is nothing to share. The
    // first snapshot stays alive throughout, so its addresses cannot be given to new reports.
    EXPECT_EQ(report(second, 0), a);
    EXPECT_EQ(report(second, 1), new_b);
    EXPECT_EQ(report(second, 1)->metrics.cpu_pct, 21);
    ASSERT_TRUE(second.devices[2].report);
    EXPECT_EQ(report(second, 2)->metrics.cpu_pct, 30);

    // One poll later the changed report is the one kept.
    proto::FleetSnapshot third = poll(21, true);
    reuse.share(third);
    EXPECT_EQ(report(third, 0), a);
    EXPECT_EQ(report(third, 1), new_b);
}

// The window only takes a handed-over snapshot in: its counts are taken, its kiosks' order is
// known against the last one's, and the one it lets go is freed on the network thread.
TEST(SnapshotHandoverTest, TheSameKiosksKeepTheirOrderAndALetGoSnapshotIsFreedAtTheNextHandOver) {
    auto id = [](const char* text) { return *proto::kiosk_id_from_str(text); };
    // The first `online` kiosks are on line and the last one is in Prod, the rest in Dev. The list
    // must not be empty, and `online` must not exceed its length.
    auto poll = [&](std::vector<const char*> ids, std::size_t online) {
        proto::FleetSnapshot s;
        for (const char* k : ids)
            s.devices.push_back(proto::DeviceView{id(k), 0, std::nullopt, 0, std::nullopt, proto::Channel::Dev,
                                                  std::nullopt, std::nullopt});
        for (std::size_t i = 0; i < online; ++i) s.devices[i].online_since = 1;
        s.devices.back().channel = proto::Channel::Prod;
        return s;
    };
    SnapshotHandover handover;
    std::optional<HeldSnapshot> first = handover.hand_over(poll({"KSK-AAAAAAAA", "KSK-BBBBBBBB", "KSK-CCCCCCCC"}, 1));
    // With one of three on line, the first two in Dev and the third in Prod, Dev counts 2 in all
    // and Prod has 1 off line.
    EXPECT_EQ(first->counts().devices, 3u);
    EXPECT_EQ(first->counts().online, 1u);
    EXPECT_EQ(first->releases(proto::Channel::Dev).total, 2u);
    EXPECT_EQ(first->releases(proto::Channel::Prod).offline, 1u);
    std::optional<HeldSnapshot> second = handover.hand_over(poll({"KSK-AAAAAAAA", "KSK-BBBBBBBB", "KSK-CCCCCCCC"}, 2));
    // Only the list of kiosks decides the order value; going from one to two on line leaves it as
    // it was.
    EXPECT_EQ(second->order(), first->order());
    EXPECT_EQ(second->counts().online, 2u);

    // The window holds the second and lets the first go: the first stays until the next one.
    const std::weak_ptr<const proto::FleetSnapshot> let_go = first->shared();
    first.reset();
    // The hand-over keeps a reference of its own, so the window's reset does not free the
    // snapshot. The next hand_over drops it, on the thread that calls it.
    EXPECT_FALSE(let_go.expired());
    const HeldSnapshot moved = handover.hand_over(poll({"KSK-BBBBBBBB", "KSK-AAAAAAAA", "KSK-CCCCCCCC"}, 0));
    EXPECT_TRUE(let_go.expired());
    // The same three kiosks with two of them swapped count as another order, and so does a shorter
    // list. The last comparison goes back to an equal list with other kiosks on line and finds the
    // same order again.
    EXPECT_NE(moved.order(), second->order());
    const HeldSnapshot fewer = handover.hand_over(poll({"KSK-BBBBBBBB", "KSK-AAAAAAAA"}, 0));
    EXPECT_NE(fewer.order(), moved.order());
    EXPECT_EQ(handover.hand_over(poll({"KSK-BBBBBBBB", "KSK-AAAAAAAA"}, 2)).order(), fewer.order());

    // Made by hand, a snapshot has an order of its own, never one a hand-over gave.
    const HeldSnapshot by_hand(poll({"KSK-BBBBBBBB", "KSK-AAAAAAAA"}, 0));
    EXPECT_NE(by_hand.order(), fewer.order());
}

}  // namespace
