// The operator connection and its requests against a scripted WebSocket server on 127.0.0.1,
// with the waits on a hand-moved clock: they keep their real lengths and the test takes
// milliseconds.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "hv/client/connection.hpp"
#include "hv/client/errors.hpp"
#include "hv/client/requests.hpp"
#include "hv/client/session.hpp"
#include "hv/crypto/test_pki.hpp"
#include "hv/proto/operator.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/run.hpp"
#include "hv/testing/scripted_server.hpp"
#include "hv/testing/temp_dir.hpp"
#include "hv/testing/tls_front.hpp"

namespace {

namespace asio = boost::asio;
namespace proto = hv::proto;
using namespace hv::client;
using namespace std::chrono_literals;
using hv::testing::run_until;
using hv::testing::ScriptedPeer;
using hv::testing::ScriptedServer;
using hv::testing::Started;
using Peer = std::shared_ptr<ScriptedPeer>;

// All bytes are the same, so tokens with different fills differ and a test can tell which one was
// stored.
proto::SessionToken token(std::uint8_t fill) {
    std::array<std::uint8_t, proto::SessionToken::size> bytes{};
    bytes.fill(fill);
    return proto::SessionToken(bytes);
}

// Without a session this is the welcome of a server that issues no ticket.
std::string welcome(std::optional<proto::IssuedSession> session = std::nullopt) {
    return proto::encode_operator_down(
        proto::OperatorDownWelcome{proto::ProtoVersion{1, 0}, "0.1.0", std::move(session)});
}
std::string rejected(proto::RejectReason reason) {
    return proto::encode_operator_down(proto::OperatorDownRejected{reason});
}
// The client matches an answer by `re`, so it has to be the id of the request being answered.
std::string response(std::uint64_t re, proto::RequestResult result) {
    return proto::encode_operator_down(proto::OperatorDownResponse{re, std::move(result)});
}

constexpr const char* label = "hvk 0.1.0 (proto v1)";

// Client and scripted server share one io_context on the test's own thread. Nothing moves unless a
// test calls run_until or poll, so a test decides the exact order of frames and clock steps. A
// Started object runs one coroutine there and keeps its result until the test looks at it.
class Scripted : public ::testing::Test {
protected:
    // The protection key of the stores these tests write lies in the test's folder.
    void SetUp() override { ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1); }

    ClientOptions options() {
        // The two clocks are separate: `clock` drives the waits for the server, `wall` is what
        // ticket expiry is measured against. Moving one leaves the other where it was.
        ClientOptions o;
        o.clock = &clock;
        o.wall = &wall;
        return o;
    }
    std::filesystem::path store() const { return dir.path() / "operator" / "sessions"; }

    // Waits for the client's next connection and its hello.
    Peer accept() {
        Started<Peer> peer(io, server.next());
        run_until(io, [&] { return peer.done(); });
        EXPECT_NE(peer.value(), nullptr);
        return peer.value();
    }
    std::string next_text(const Peer& peer) {
        Started<std::optional<std::string>> text(io, peer->next_text());
        run_until(io, [&] { return text.done(); });
        // No text means there is nothing left to compare, so the throw ends the test here instead
        // of letting it go on with an empty value.
        if (!text.value()) throw std::runtime_error("the client went away");
        return *text.value();
    }
    void send(const Peer& peer, std::string text) {
        // The lambda captures nothing and takes the peer and the text as parameters. Parameters
        // are kept in the coroutine's frame, while captures would die with the temporary lambda
        // before the coroutine is done.
        Started<bool> sent(io, [](Peer p, std::string t) -> asio::awaitable<bool> {
            co_await p->send_text(std::move(t));
            co_return true;
        }(peer, std::move(text)));
        run_until(io, [&] { return sent.done(); });
    }
    void ping(const Peer& peer) {
        // The count is taken before sending because it adds up over the connection: with 2 pongs
        // so far, the wait ends at the third.
        int before = peer->pongs();
        Started<bool> sent(io, [](Peer p) -> asio::awaitable<bool> {
            co_await p->send_ping();
            co_return true;
        }(peer));
        // The client's answer shows it has seen the ping.
        run_until(io, [&] { return sent.done() && peer->pongs() > before; });
    }
    // Moves the clock once the client waits on it.
    void advance(std::chrono::steady_clock::duration by) {
        // If the clock moved before the client had begun its wait, the deadline would be counted
        // from the later time and the step would be lost.
        run_until(io, [&] { return clock.waiting() > 0; });
        clock.advance(by);
        // Runs what the step has made ready and returns without blocking, so a test can check
        // right away that something has not finished.
        io.poll();
    }

    // A connection welcomed after a password hello.
    std::optional<OperatorConnection> welcomed(Peer& peer) {
        Started<hv::Result<Connected>> c(io, connect(server.url(), label, proto::CredentialPassword{"pw"}, options()));
        // The hello is read here as well, so the next text a test takes from this peer is its
        // first request.
        peer = accept();
        next_text(peer);
        send(peer, welcome());
        run_until(io, [&] { return c.done(); });
        EXPECT_TRUE(c.value()) << c.value().error().text();
        return std::move(c.value()->connection);
    }

    // Declared before the server, which is built on it and so must be destroyed first.
    asio::io_context io;
    hv::testing::ManualSteadyClock clock;
    hv::testing::ManualClock wall;
    ScriptedServer server{io};
    hv::testing::TempDir dir;
};

// The password goes out in the very first frame, and an issued session reaches the caller
// unchanged. The three slashes added to the address must be gone before the path is put on, as the
// address check at the end shows.
TEST_F(Scripted, PasswordHelloIsTheFirstFrame) {
    Started<hv::Result<Connected>> c(io,
                                     connect(server.url() + "///", label, proto::CredentialPassword{"pw"}, options()));
    Peer peer = accept();
    EXPECT_EQ(next_text(peer), R"j({"kind":"hello","proto":{"major":1,"minor":0},"client":"hvk 0.1.0 (proto v1)",)j"
                               R"("credential":{"by":"password","password":"pw"}})");
    proto::IssuedSession issued{token(0xab), 1'900'000'000'000};
    send(peer, welcome(issued));
    run_until(io, [&] { return c.done(); });
    ASSERT_TRUE(c.value()) << c.value().error().text();
    EXPECT_EQ(c.value()->session, issued);
    EXPECT_EQ(c.value()->connection.address(), server.url() + "/v1/operator");
}

TEST_F(Scripted, NoUpgradeWithinTheConnectWaitIsNoAnswer) {
    // This server takes the connection but leaves the upgrade unanswered, so the client hangs
    // between connecting and its hello.
    ScriptedServer silent(io, false);
    Started<hv::Result<Connected>> c(io, connect(silent.url(), label, proto::CredentialPassword{"pw"}, options()));
    Started<Peer> held(io, silent.next());
    run_until(io, [&] { return held.done(); });
    advance(9s);
    io.poll();
    EXPECT_FALSE(c.done());
    // 9 s and 1 s make the ten seconds of the connect wait; at 9 s the attempt was still open.
    clock.advance(1s);
    run_until(io, [&] { return c.done(); });
    ASSERT_FALSE(c.value());
    EXPECT_EQ(c.value().error().text(), "서버가 응답하지 않습니다: " + silent.url() + "/v1/operator");
    // One connection in all: the client does not try again after the wait runs out.
    EXPECT_EQ(silent.accepts(), 1);
}

// The two steps add up to 16 s, more than the ten-second wait, yet only 8 s have passed since the
// ping when the welcome comes.
TEST_F(Scripted, PingsRestartTheWaitForTheWelcome) {
    Started<hv::Result<Connected>> c(io, connect(server.url(), label, proto::CredentialPassword{"pw"}, options()));
    Peer peer = accept();
    next_text(peer);
    advance(8s);
    ping(peer);
    advance(8s);
    EXPECT_FALSE(c.done());
    send(peer, welcome());
    run_until(io, [&] { return c.done(); });
    EXPECT_TRUE(c.value()) << c.value().error().text();
}

// Here the upgrade and the hello went through, so the wait that ends is the one for the welcome.
// Its text carries no address, unlike that of the connect wait.
TEST_F(Scripted, TenSecondsOfSilenceAfterTheHelloIsNoAnswer) {
    Started<hv::Result<Connected>> c(io, connect(server.url(), label, proto::CredentialPassword{"pw"}, options()));
    Peer peer = accept();
    next_text(peer);
    advance(10s);
    run_until(io, [&] { return c.done(); });
    ASSERT_FALSE(c.value());
    EXPECT_EQ(c.value().error().text(), "서버가 응답하지 않습니다");
}

// Both frames reach the client before any welcome. The binary one must not end the attempt, since
// the error expected is the one for the text that follows it.
TEST_F(Scripted, BinaryFramesAreSkippedAndBadTextIsRefused) {
    Started<hv::Result<Connected>> c(io, connect(server.url(), label, proto::CredentialPassword{"pw"}, options()));
    Peer peer = accept();
    next_text(peer);
    Started<bool> binary(io, [](Peer p) -> asio::awaitable<bool> {
        co_await p->send_binary("\x01\x02");
        co_return true;
    }(peer));
    run_until(io, [&] { return binary.done(); });
    send(peer, "not json");
    run_until(io, [&] { return c.done(); });
    ASSERT_FALSE(c.value());
    EXPECT_EQ(c.value().error().chain().front(), "서버의 응답을 해석하지 못했습니다");
    // The parser's own reason has to follow the general message in the chain.
    EXPECT_GT(c.value().error().chain().size(), 1u);
}

TEST_F(Scripted, AFirstAnswerOfAnotherKindIsUnexpected) {
    Started<hv::Result<Connected>> c(io, connect(server.url(), label, proto::CredentialPassword{"pw"}, options()));
    Peer peer = accept();
    next_text(peer);
    // This is well-formed JSON of a kind the client doesn't know, so it gets another error than
    // text that can't be parsed.
    send(peer, R"({"kind":"surprise","x":1})");
    run_until(io, [&] { return c.done(); });
    ASSERT_FALSE(c.value());
    EXPECT_TRUE(c.value().error().text().starts_with("서버가 예상과 다른 답을 보냈습니다: "))
        << c.value().error().text();
}

// A close in place of the welcome is told apart from silence: the error comes at once, without a
// step of the clock.
TEST_F(Scripted, ACloseIsTheServerHangingUp) {
    Started<hv::Result<Connected>> c(io, connect(server.url(), label, proto::CredentialPassword{"pw"}, options()));
    Peer peer = accept();
    next_text(peer);
    Started<bool> closed(io, [](Peer p) -> asio::awaitable<bool> {
        co_await p->send_close();
        co_return true;
    }(peer));
    run_until(io, [&] { return c.done(); });
    ASSERT_FALSE(c.value());
    EXPECT_EQ(c.value().error().text(), "서버가 연결을 끊었습니다");
}

// Ids start at 1 and go up by one for each request on a connection.
TEST_F(Scripted, RequestsAreNumberedAndStrayAnswersSkipped) {
    Peer peer;
    auto c = welcomed(peer);
    ASSERT_TRUE(c);
    Started<hv::Result<proto::FleetSnapshot>> fleet(io, request_fleet(*c));
    EXPECT_EQ(next_text(peer), R"({"kind":"request","id":1,"request":{"op":"fleet"}})");
    // Three frames that must not end the request: an answer to id 7, which was not asked, a second
    // welcome, and a kind the client doesn't know.
    send(peer, response(7, proto::OperatorResponse(proto::OperatorResponseDone{})));
    send(peer, welcome());
    send(peer, R"({"kind":"news"})");
    // Gives the client the chance to finish wrongly on one of the stray frames; without it the
    // check below would prove little.
    io.poll();
    EXPECT_FALSE(fleet.done());
    proto::FleetSnapshot snapshot;
    // A value that sets this snapshot apart from a default one, so the check shows that the answer
    // to id 1 is what came through.
    snapshot.at = 42;
    send(peer, response(1, proto::OperatorResponse(snapshot)));
    run_until(io, [&] { return fleet.done(); });
    ASSERT_TRUE(fleet.value()) << fleet.value().error().text();
    EXPECT_EQ(fleet.value()->at, 42);

    // The same connection serves the next request after the strays, now with id 2.
    Started<hv::Status> logout(io, request_done(*c, proto::OperatorRequestLogout{}));
    EXPECT_EQ(next_text(peer), R"({"kind":"request","id":2,"request":{"op":"logout"}})");
    send(peer, response(2, proto::OperatorResponse(proto::OperatorResponseDone{})));
    run_until(io, [&] { return logout.done(); });
    EXPECT_TRUE(logout.value());
}

// The rejection arrives after the welcome, in place of an answer. The waiting request must fail
// with the kind that makes callers ask for a login, not with the error for an unexpected answer.
TEST_F(Scripted, RejectedMidSessionIsLoginRequired) {
    Peer peer;
    auto c = welcomed(peer);
    ASSERT_TRUE(c);
    Started<hv::Result<proto::FleetSnapshot>> fleet(io, request_fleet(*c));
    next_text(peer);
    send(peer, rejected(proto::RejectReason::Unauthorized));
    run_until(io, [&] { return fleet.done(); });
    ASSERT_FALSE(fleet.value());
    EXPECT_TRUE(is_login_required(fleet.value().error()));
    EXPECT_EQ(fleet.value().error().text(), "로그인이 필요합니다.");
}

TEST_F(Scripted, ServerFailuresKeepTheirCodeExceptInternal) {
    // `read_back` is what refused_code finds in the error. Internal and Unknown yield no code and
    // get the server error prefix; the other two keep the server's text as it came.
    struct Case {
        proto::ErrorCode code;
        std::string text;
        std::optional<proto::ErrorCode> read_back;
    } cases[] = {
        {proto::ErrorCode::Offline, "기기가 연결되어 있지 않습니다.", proto::ErrorCode::Offline},
        {proto::ErrorCode::Conflict, "기기가 연결되어 있지 않습니다.", proto::ErrorCode::Conflict},
        {proto::ErrorCode::Internal, "서버 오류: 기기가 연결되어 있지 않습니다.", std::nullopt},
        {proto::ErrorCode::Unknown, "서버 오류: 기기가 연결되어 있지 않습니다.", std::nullopt},
    };
    Peer peer;
    auto c = welcomed(peer);
    ASSERT_TRUE(c);
    // Counts along with the client. The four cases share one connection, so a refused request must
    // leave it usable and the next one must go out with the following id.
    std::uint64_t id = 0;
    for (const auto& k : cases) {
        Started<hv::Status> set(io, request_set_target(*c, proto::Channel::Dev, std::nullopt));
        EXPECT_EQ(next_text(peer), R"({"kind":"request","id":)" + std::to_string(++id) +
                                       R"(,"request":{"op":"set_target","channel":"dev","app":null}})");
        send(peer, response(id, proto::ApiError{k.code, "기기가 연결되어 있지 않습니다."}));
        run_until(io, [&] { return set.done(); });
        ASSERT_FALSE(set.value());
        EXPECT_EQ(set.value().error().text(), k.text);
        EXPECT_EQ(refused_code(set.value().error()), k.read_back);
    }
}

// Each answer has the right id but the wrong content. The fleet request names what it wanted in
// its error, the plain request uses the general text, and the second one still runs on the same
// connection.
TEST_F(Scripted, AnswersOfTheWrongKindAreUnexpected) {
    Peer peer;
    auto c = welcomed(peer);
    ASSERT_TRUE(c);
    Started<hv::Result<proto::FleetSnapshot>> fleet(io, request_fleet(*c));
    next_text(peer);
    send(peer, response(1, proto::OperatorResponse(proto::OperatorResponseDone{})));
    run_until(io, [&] { return fleet.done(); });
    ASSERT_FALSE(fleet.value());
    EXPECT_TRUE(fleet.value().error().text().starts_with("기기 목록이 아닌 응답이 왔습니다: "));

    Started<hv::Status> done(io, request_done(*c, proto::OperatorRequestLogout{}));
    next_text(peer);
    send(peer, response(2, proto::OperatorResponse(proto::OperatorResponseCommandDone{"x"})));
    run_until(io, [&] { return done.done(); });
    ASSERT_FALSE(done.value());
    EXPECT_TRUE(done.value().error().text().starts_with("서버가 예상과 다른 답을 보냈습니다: "));
}

// The command wait is forty seconds of silence: 39 pass, 40 do not.
TEST_F(Scripted, CommandSilenceOfFortySecondsFails) {
    auto kiosk = *proto::kiosk_id_new("KSK-7QF2K3M9");
    // Each round opens its own connection, so the request id is 1 both times.
    for (bool answer : {true, false}) {
        Peer peer;
        auto c = welcomed(peer);
        ASSERT_TRUE(c);
        Started<hv::Result<std::optional<std::string>>> sent(io, send_command(*c, kiosk, proto::DeviceCommandReboot{}));
        next_text(peer);
        advance(39s);
        EXPECT_FALSE(sent.done());
        if (answer) {
            send(peer, response(1, proto::OperatorResponse(proto::OperatorResponseCommandDone{})));
            run_until(io, [&] { return sent.done(); });
            ASSERT_TRUE(sent.value()) << sent.value().error().text();
            // An answer without output is a success with no text, which is why the result is an
            // optional inside a Result.
            EXPECT_EQ(*sent.value(), std::nullopt);
        } else {
            // 39 s and 1 s make the forty seconds at which the wait ends.
            clock.advance(1s);
            run_until(io, [&] { return sent.done(); });
            ASSERT_FALSE(sent.value());
            EXPECT_EQ(sent.value().error().text(), "서버가 응답하지 않습니다");
        }
    }
}

// 30 s and 35 s are 65 s since the command, well over forty, but only 35 s since the ping. Output
// given by the kiosk then reaches the caller.
TEST_F(Scripted, APingRestartsTheCommandWait) {
    Peer peer;
    auto c = welcomed(peer);
    ASSERT_TRUE(c);
    Started<hv::Result<std::optional<std::string>>> sent(
        io, send_command(*c, *proto::kiosk_id_new("KSK-7QF2K3M9"), proto::DeviceCommandReboot{}));
    next_text(peer);
    advance(30s);
    ping(peer);
    advance(35s);
    EXPECT_FALSE(sent.done());
    send(peer, response(1, proto::OperatorResponse(proto::OperatorResponseCommandDone{"ok"})));
    run_until(io, [&] { return sent.done(); });
    ASSERT_TRUE(sent.value()) << sent.value().error().text();
    EXPECT_EQ(*sent.value(), "ok");
}

// ---- logins and the ticket ----

TEST_F(Scripted, AnExpiredTicketIsLoginRequiredWithoutConnecting) {
    // The ticket expires at exactly the current time, the first moment at which load_ticket no
    // longer returns it.
    ASSERT_TRUE(save_ticket(store(), server.url(), {token(1), wall.now_ms()}));
    Started<hv::Result<OperatorConnection>> c(io, connect_with_ticket(server.url(), label, store(), options()));
    run_until(io, [&] { return c.done(); });
    ASSERT_FALSE(c.value());
    EXPECT_TRUE(is_login_required(c.value().error()));
    // Lets a connection attempt show itself, if one had been started, before the accepts are
    // counted.
    io.poll();
    EXPECT_EQ(server.accepts(), 0);
    // Expiry alone doesn't remove a ticket; it stays until it is replaced or removed.
    EXPECT_TRUE(read_store(store()).contains(server.url()));
}

TEST_F(Scripted, RefusalsOfATicketKeepOrRemoveIt) {
    using R = proto::RejectReason;
    // Of all these reasons only Unauthorized says something about the ticket itself, so only that
    // one removes it and asks for a login. The rest leave it for a later try.
    struct Case {
        R reason;
        std::string text;
        bool login_required;
        bool kept;
    } cases[] = {
        {R::Unauthorized, "로그인이 필요합니다.", true, false},
        {R::IncompatibleProtocol, "운영 도구와 서버의 버전이 맞지 않습니다. 둘 중 오래된 쪽을 업데이트하세요.", false,
         true},
        {R::TooManyAttempts,
         "틀린 비밀번호가 너무 많이 들어와서 서버가 잠시 로그인을 막고 있습니다. 1분쯤 뒤에 다시 시도하세요.", false,
         true},
        {R::NotConfigured,
         "서버에 운영자 비밀번호가 아직 없습니다. 서버 PC 에서 `hv-server set-password` 를 실행하세요. 이미 했다면 "
         "서버는 다른 데이터베이스 파일을 쓰고 있습니다: set-password 가 알려 준 파일과 서버의 시작 줄(서버 시작)의 "
         "db_file 을 견주어 보세요.",
         false, true},
        {R::BadSignature, "서버가 접속을 거절했습니다 (BadSignature).", false, true},
        {R::Denied, "서버가 접속을 거절했습니다 (Denied).", false, true},
        {R::Busy, "서버가 접속을 거절했습니다 (Busy).", false, true},
        {R::Unknown, "서버가 접속을 거절했습니다 (Unknown).", false, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        // Saved anew in each round because the first one removes it. One millisecond ahead of the
        // wall clock is enough, as that clock stands still.
        ASSERT_TRUE(save_ticket(store(), server.url(), {token(2), wall.now_ms() + 1}));
        Started<hv::Result<OperatorConnection>> c(io,
                                                  connect_with_ticket(server.url() + "/", label, store(), options()));
        // The ticket was saved under the address without a slash and is asked for with one, so a
        // hello carrying token 2 shows that both give the same key.
        Peer peer = accept();
        EXPECT_EQ(next_text(peer), R"j({"kind":"hello","proto":{"major":1,"minor":0},"client":"hvk 0.1.0 (proto v1)",)j"
                                   R"("credential":{"by":"session","token":")" +
                                       token(2).to_hex() + R"("}})");
        send(peer, rejected(k.reason));
        run_until(io, [&] { return c.done(); });
        ASSERT_FALSE(c.value());
        EXPECT_EQ(c.value().error().text(), k.text);
        EXPECT_EQ(is_login_required(c.value().error()), k.login_required);
        EXPECT_EQ(load_ticket(store(), server.url(), wall).has_value(), k.kept);
    }
}

// The same reason that makes a ticket login ask for a new login means a wrong password here. The
// caller is already logging in, so the error must not be of the login-required kind.
TEST_F(Scripted, AWrongPasswordIsNotLoginRequired) {
    Started<hv::Result<OperatorConnection>> c(io, login_with_password(server.url(), label, "pw", store(), options()));
    Peer peer = accept();
    next_text(peer);
    send(peer, rejected(proto::RejectReason::Unauthorized));
    run_until(io, [&] { return c.done(); });
    ASSERT_FALSE(c.value());
    EXPECT_EQ(c.value().error().text(), "비밀번호가 틀렸습니다.");
    EXPECT_FALSE(is_login_required(c.value().error()));
    EXPECT_FALSE(std::filesystem::exists(store()));
}

// A refusal that comes back after a new login stored another ticket leaves that one alone.
TEST_F(Scripted, ALateRefusalKeepsANewerTicket) {
    ASSERT_TRUE(save_ticket(store(), server.url(), {token(3), wall.now_ms() + 60'000}));
    Started<hv::Result<OperatorConnection>> c(io, connect_with_ticket(server.url(), label, store(), options()));
    Peer peer = accept();
    next_text(peer);
    // The hello with token 3 has been read by now. The refusal sent next speaks of a token the
    // store no longer holds, so token 4 has to survive it, although the caller is still told to
    // log in.
    ASSERT_TRUE(save_ticket(store(), server.url(), {token(4), wall.now_ms() + 60'000}));
    send(peer, rejected(proto::RejectReason::Unauthorized));
    run_until(io, [&] { return c.done(); });
    ASSERT_FALSE(c.value());
    EXPECT_TRUE(is_login_required(c.value().error()));
    EXPECT_EQ(load_ticket(store(), server.url(), wall), token(4));
}

TEST_F(Scripted, ATicketLoginLeavesTheStoredTicketAsItIs) {
    proto::IssuedSession stored{token(5), wall.now_ms() + 60'000};
    ASSERT_TRUE(save_ticket(store(), server.url(), stored));
    Started<hv::Result<OperatorConnection>> c(io, connect_with_ticket(server.url(), label, store(), options()));
    Peer peer = accept();
    next_text(peer);
    // The welcome offers another token with a later expiry, and the store must still hold the
    // first one unchanged.
    send(peer, welcome(proto::IssuedSession{token(6), wall.now_ms() + 120'000}));
    run_until(io, [&] { return c.done(); });
    ASSERT_TRUE(c.value()) << c.value().error().text();
    EXPECT_EQ(read_store(store()).at(server.url()), stored);
}

// The server accepted the password but gave no session to keep. That counts as a failed login, and
// not even an empty store is made.
TEST_F(Scripted, APasswordLoginWithoutATicketStoresNothing) {
    Started<hv::Result<OperatorConnection>> c(io, login_with_password(server.url(), label, "pw", store(), options()));
    Peer peer = accept();
    next_text(peer);
    send(peer, welcome());
    run_until(io, [&] { return c.done(); });
    ASSERT_FALSE(c.value());
    EXPECT_EQ(c.value().error().text(),
              "서버가 로그인 표를 주지 않았습니다. 서버가 운영 도구보다 오래된 버전일 수 있습니다.");
    EXPECT_FALSE(std::filesystem::exists(store()));
}

TEST_F(Scripted, APasswordLoginWhoseTicketCannotBeStoredFails) {
    Started<hv::Result<OperatorConnection>> c(io,
                                              login_with_password(server.url(), label, "pw", "sessions", options()));
    Peer peer = accept();
    next_text(peer);
    send(peer, welcome(proto::IssuedSession{token(7), wall.now_ms() + 1}));
    run_until(io, [&] { return c.done(); });
    ASSERT_FALSE(c.value());
    EXPECT_EQ(c.value().error().text(), "로그인 표 파일 경로에 폴더가 없습니다");
}

// ---- addresses and TLS ----

TEST_F(Scripted, PlainWsToAnotherHostIsRefusedBeforeAnySocket) {
    // A socket to this documentation address would wait for the clock, which never moves.
    Started<hv::Result<Connected>> c(
        io, connect("ws://192.0.2.10:8787", label, proto::CredentialPassword{"pw"}, options()));
    run_until(io, [&] { return c.done(); });
    ASSERT_FALSE(c.value());
    const std::string text = c.value().error().text();
    EXPECT_EQ(text,
              "암호화되지 않은 ws:// 주소는 이 PC 안의 서버에만 씁니다. 다른 서버에는 wss:// 로 접속하세요: "
              "ws://192.0.2.10:8787");
    // No wait was begun, so the address was turned down before a connection was tried.
    EXPECT_EQ(clock.waiting(), 0u);
}

// With nothing in front, the address in the error is only the path, followed by the cause in
// brackets.
TEST_F(Scripted, AnEmptyAddressCannotBeOpened) {
    Started<hv::Result<Connected>> c(io, connect("", label, proto::CredentialPassword{"pw"}, options()));
    run_until(io, [&] { return c.done(); });
    ASSERT_FALSE(c.value());
    EXPECT_TRUE(c.value().error().text().starts_with("서버에 접속하지 못했습니다: /v1/operator ("))
        << c.value().error().text();
}

// Puts a TLS front before the scripted server, so the same peers and frames serve for wss
// addresses. The certificate names only localhost, which is why url() uses that name and not the
// number.
class Tls : public Scripted {
protected:
    hv::crypto::testing::TestCa ca{"hv test root"};
    // Signs nothing the front shows; given as the only extra root, it must not make the
    // certificate acceptable.
    hv::crypto::testing::TestCa other{"another root"};
    hv::testing::TlsFront front{io, server.endpoint(),
                                hv::crypto::testing::server_context(ca.issue({.dns_names = {"localhost"}}))};
    std::string url() const { return "wss://localhost:" + std::to_string(front.port()); }

    // Connects with the given extra roots and returns the outcome, whichever it is. The server's
    // side is played only when a peer gets through the handshake.
    hv::Result<Connected> open(const std::string& address, const std::string& roots) {
        ClientOptions o = options();
        o.extra_roots_pem = roots;
        Started<hv::Result<Connected>> c(io, connect(address, label, proto::CredentialPassword{"pw"}, o));
        Started<Peer> peer(io, server.next());
        // Either side may come first. On a failed handshake no peer arrives, so waiting for the
        // peer alone would not end.
        run_until(io, [&] { return c.done() || peer.done(); });
        if (peer.done() && peer.value()) {
            next_text(peer.value());
            send(peer.value(), welcome());
        }
        run_until(io, [&] { return c.done(); });
        return std::move(c.value());
    }
};

TEST_F(Tls, ATestCaGivenInTheOptionsIsTrusted) {
    auto c = open(url(), ca.cert_pem());
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->connection.address(), url() + "/v1/operator");
}

// Two causes, one at a time: first the right name under an unknown root, then a known root with an
// address the certificate doesn't name.
TEST_F(Tls, AnUnknownCaOrAnotherHostFails) {
    auto unknown = open(url(), other.cert_pem());
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().text().starts_with("서버에 접속하지 못했습니다: " + url() + "/v1/operator ("))
        << unknown.error().text();
    auto wrong_host = open("wss://127.0.0.1:" + std::to_string(front.port()), ca.cert_pem());
    ASSERT_FALSE(wrong_host);
    EXPECT_NE(wrong_host.error().text().find("서버에 접속하지 못했습니다: "), std::string::npos);
    // Both attempts stopped at the front; the server behind it saw no connection, and so no
    // password.
    EXPECT_EQ(server.accepts(), 0);
}

}  // namespace

namespace {

// The options are always named by the caller: no default argument (g++ 12 rule: hv/async/named_arguments.hpp).
template <class Store>
concept ticket_without_options = requires(Store store) {
    // True when the call compiles without options. The store's type is a template parameter so
    // that a call that doesn't fit makes the concept false instead of stopping the build.
    hv::client::connect_with_ticket(std::string(), std::string(), store);
};
template <class Store>
concept password_without_options = requires(Store store) {
    hv::client::login_with_password(std::string(), std::string(), std::string(), store);
};
template <class Credential>
concept connect_without_options = requires(Credential credential) {
    hv::client::connect(std::string(), std::string(), credential);
};
// These three are checked while compiling: giving one of the functions a default for its options
// breaks the build here, before any test runs.
static_assert(!ticket_without_options<std::filesystem::path>);
static_assert(!password_without_options<std::filesystem::path>);
static_assert(!connect_without_options<hv::proto::Credential>);

}  // namespace
