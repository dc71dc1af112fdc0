// The operator link over real sockets against the real server: the login and its refusals,
// the requests with their answers, audit rows and log events.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <string>
#include <thread>

#include "hv/crypto.hpp"
#include "hv/hex.hpp"
#include "hv/server/device.hpp"
#include "hv/testing/launcher_approval.hpp"
#include "server_fixture.hpp"

namespace hv::server::testing {
namespace {

// The password that `start` stores and the right-password logins send. The login test also
// searches the whole log for this text.
constexpr const char* password = "correct horse battery";

// Both parse results are dereferenced without a look at them, so pass literals that are known to
// parse.
proto::IotApi api(const char* name, const char* url) {
    return proto::IotApi{*proto::iot_api_name_from_str(name), *proto::iot_api_url_new(url)};
}

proto::ReleaseVersion version(const char* v) { return *proto::release_version_from_str(v); }

// Throws unless exactly one row carries the action. A test that calls it therefore also proves
// that the action was audited once and that refused attempts before it left no row. A failed read
// ends in the same exception.
proto::AuditEntry only_row(ServerState& state, std::string_view action) {
    auto rows =
        state.store.read_audit(AuditQuery{std::nullopt, std::nullopt, std::string(action), true, 1000}, now_ms());
    if (!rows || rows->size() != 1) throw std::runtime_error("expected one audit row " + std::string(action));
    return rows->front();
}

// Counts rows of every action, because no action is given in the query. A read that fails gives 0,
// the same as an empty table.
std::size_t audit_rows(ServerState& state) {
    auto rows = state.store.read_audit(AuditQuery{std::nullopt, std::nullopt, std::nullopt, true, 1000},
                                       std::numeric_limits<std::int64_t>::max() / 2);
    return rows ? rows->size() : 0;
}

// The server keeps a pointer to `clock_` and has its database below `dir_`. Members are destroyed
// in reverse order, so `server_` must stay declared after both: it then stops before the clock and
// the directory go.
class OperatorLinkTest : public ::testing::Test {
protected:
    // May be called again within a test to restart the server over the same file. What the new
    // server knows then comes from the database alone. Tickets do not carry over by default, since
    // setting the password again ends every session; pass false to leave the password as it is.
    void start(std::vector<proto::IotApi> apis = {}, bool with_password = true) {
        // The old server has to be gone before the new one opens the file. Without this line
        // `make_unique` would build the new server first, and the assignment would destroy the old
        // one only afterwards.
        server_.reset();
        OperatorSettings settings;
        settings.clock = &clock_;
        server_ = std::make_unique<LinkServer>(LinkServerOptions{db(), std::move(apis), settings});
        if (with_password) {
            ASSERT_TRUE(set_operator_password(state().store, password));
        }
    }
    std::filesystem::path db() const { return dir_.path() / "control.db"; }
    ServerState& state() { return server_->state(); }
    // The client holds an `io_context`, which can be neither copied nor moved. Returning it by
    // value works only because the object is built directly in the caller, so this must stay a
    // single return expression without a named local.
    OperatorClient connect() { return OperatorClient(server_->endpoint()); }
    // A client that has logged in with the password.
    // The answers to `logins` password logins on links of their own, let go at the same moment.
    std::vector<proto::OperatorDown> simultaneous_logins(int logins,
                                                         const std::function<std::string(int)>& password_of) {
        // The clients are held by pointer because a vector cannot move them. All links are opened
        // here, before a thread starts, so that the logins alone compete and not the connection
        // setup.
        std::vector<std::unique_ptr<OperatorClient>> tools;
        for (int i = 0; i < logins; ++i) tools.push_back(std::make_unique<OperatorClient>(server_->endpoint()));
        // Each thread counts the latch down and then waits, so no password is sent until all
        // `logins` threads are running.
        std::latch ready(logins);
        std::vector<std::optional<proto::OperatorDown>> answers(static_cast<std::size_t>(logins));
        std::vector<std::thread> threads;
        for (int i = 0; i < logins; ++i)
            threads.emplace_back([&, i] {
                ready.arrive_and_wait();
                // Each thread writes only its own slot of a vector that already has its full size,
                // so no lock is needed. The slots are read after the joins.
                answers[static_cast<std::size_t>(i)] =
                    tools[static_cast<std::size_t>(i)]->login_password(password_of(i));
            });
        for (auto& t : threads) t.join();
        std::vector<proto::OperatorDown> out;
        // Every slot is filled here: `login_password` either returns an answer or throws, and an
        // exception leaving a thread would have ended the whole process.
        for (auto& a : answers) out.push_back(std::move(*a));
        return out;
    }

    // Returns a pointer because the client is a named local that cannot be moved out. `log_in`
    // throws when the login is refused, so a test that gets past this call has a working session.
    std::unique_ptr<OperatorClient> logged_in(std::string client = "operator-test") {
        auto c = std::make_unique<OperatorClient>(server_->endpoint());
        c->log_in(password, std::move(client));
        return c;
    }

    TempDir dir_;
    ManualClock clock_;
    std::unique_ptr<LinkServer> server_;
};

// ---- login ----

TEST_F(OperatorLinkTest, PasswordLoginWithoutAPasswordSetIsNotConfigured) {
    start({}, false);
    LogCapture logs;
    // One text is what other tests use as the right password, the other is arbitrary. Both must
    // get the same answer, since there is nothing stored to compare them with.
    for (const char* tried : {password, "anything else at all"}) {
        auto c = connect();
        EXPECT_EQ(rejection(c.login_password(tried)), proto::RejectReason::NotConfigured);
        EXPECT_TRUE(c.link_ends());
    }
    // Without a stored password nothing was guessed wrongly, so the attempt neither warns nor
    // counts towards the lock.
    EXPECT_TRUE(logs.matching("hv_server::operator").empty());
    EXPECT_FALSE(state().login_failures.locked_out(clock_.now_ms()));
}

TEST_F(OperatorLinkTest, WrongPasswordIsUnauthorizedAndLogged) {
    start();
    LogCapture logs;
    auto c = connect();
    EXPECT_EQ(rejection(c.login_password("not the password", "hvk")), proto::RejectReason::Unauthorized);
    EXPECT_TRUE(c.link_ends());
    auto warned = logs.matching("틀린 운영자 비밀번호");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("WARN hv_server::operator"), std::string::npos);
    EXPECT_NE(warned[0].find("remote=127.0.0.1"), std::string::npos);
    EXPECT_NE(warned[0].find("client=hvk"), std::string::npos);
    // The line names who tried and from where, but must not repeat what was typed.
    EXPECT_EQ(warned[0].find("not the password"), std::string::npos);
}

TEST_F(OperatorLinkTest, PasswordLoginWelcomesWithATicketWhoseDigestIsStored) {
    start();
    LogCapture logs;
    auto c = connect();
    auto down = c.login_password(password, "hv-monitor");
    auto* welcome = std::get_if<proto::OperatorDownWelcome>(&down);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->proto, (proto::ProtoVersion{1, 0}));
    EXPECT_EQ(welcome->server_version, "0.1.0");
    ASSERT_TRUE(welcome->session);
    // The lifetime is 30 days in milliseconds: 30 * 86,400,000 = 2,592,000,000. The manual clock
    // has not moved since the login, so the sum can be compared exactly.
    EXPECT_EQ(welcome->session->expires_at, clock_.now_ms() + 2'592'000'000);

    // On the wire: 64 lowercase hexadecimal digits.
    std::string hex = welcome->session->token.to_hex();
    // A token is 32 bytes, and each byte takes two digits.
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); }));

    // The store keeps the digest of the raw bytes, not of their text.
    auto by_bytes = crypto::sha256(welcome->session->token.bytes());
    auto by_text = crypto::sha256(std::string_view(hex));
    EXPECT_EQ(state().store.session_valid(by_bytes, clock_.now_ms()), true);
    EXPECT_EQ(state().store.session_valid(by_text, clock_.now_ms()), false);

    EXPECT_EQ(logs.matching("INFO hv_server::operator: 운영자 로그인 remote=127.0.0.1 client=hv-monitor").size(), 1u);
    EXPECT_EQ(logs.matching("DEBUG hv_server::operator: 운영자 도구 접속 client=hv-monitor").size(), 1u);
    // Neither the password nor the token reaches the log.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find(password), std::string::npos);
        EXPECT_EQ(line.find(hex), std::string::npos);
    }
}

TEST_F(OperatorLinkTest, TicketLoginWelcomesWithoutANewTicket) {
    start();
    // The client is a temporary, so its link closes at the end of this statement. The ticket has
    // to be good on another link, independent of the one that issued it.
    auto ticket = connect().log_in(password);
    auto c = connect();
    auto down = c.login_token(ticket.token);
    auto* welcome = std::get_if<proto::OperatorDownWelcome>(&down);
    ASSERT_TRUE(welcome);
    // A ticket login gives no fresh ticket, so using one does not extend the time it was issued
    // for. The fleet request afterwards shows that the link is fully logged in all the same.
    EXPECT_FALSE(welcome->session);
    EXPECT_TRUE(ok(c.request(proto::OperatorRequest(proto::OperatorRequestFleet{}))));
}

TEST_F(OperatorLinkTest, UnknownExpiredOrClearedTicketsAreUnauthorized) {
    start();
    auto ticket = connect().log_in(password);

    std::array<std::uint8_t, 32> other{};
    // The token has the right length and form but was not issued by this server, which makes it
    // unknown rather than malformed. Malformed ones have a test of their own.
    other[0] = 1;
    EXPECT_EQ(rejection(connect().login_token(proto::SessionToken(other))), proto::RejectReason::Unauthorized);

    // The clock lands exactly on `expires_at`, so the ticket must already be refused at that
    // millisecond and not one later.
    clock_.advance(2'592'000'000);
    EXPECT_EQ(rejection(connect().login_token(ticket.token)), proto::RejectReason::Unauthorized);
    // Going back in time makes the same ticket good again, which shows that the refusal did not
    // delete it. It also ensures that the next refusal comes from the password change and not from
    // age.
    clock_.advance(-2'592'000'000);
    EXPECT_TRUE(std::holds_alternative<proto::OperatorDownWelcome>(connect().login_token(ticket.token)));

    // A password change ends every session.
    ASSERT_TRUE(set_operator_password(state().store, "another good password"));
    EXPECT_EQ(rejection(connect().login_token(ticket.token)), proto::RejectReason::Unauthorized);
    // None of this counts against password logins.
    EXPECT_FALSE(state().login_failures.locked_out(clock_.now_ms()));
}

TEST_F(OperatorLinkTest, FiveWrongPasswordsLockPasswordLoginsWhileTicketsStillWork) {
    start();
    // The ticket has to be taken before the failures, because once the lock is on no password
    // login can issue one.
    auto ticket = connect().log_in(password);
    for (int i = 0; i < 5; ++i) {
        // Counted from the start, the failures fall at 1, 2, 3, 4 and 5 s. The later step of 56 s
        // brings the clock to 61 s, exactly 60 s after the first, so four failures remain and the
        // lock opens.
        clock_.advance(1000);
        EXPECT_EQ(rejection(connect().login_password("wrong password " + std::to_string(i))),
                  proto::RejectReason::Unauthorized);
    }
    LogCapture logs;
    auto locked = connect();
    // The right password is refused too: while the lock holds, a tool cannot learn from the answer
    // whether its password was correct.
    EXPECT_EQ(rejection(locked.login_password(password)), proto::RejectReason::TooManyAttempts);
    EXPECT_TRUE(locked.link_ends());
    EXPECT_EQ(logs.matching("WARN hv_server::operator: 틀린 비밀번호가 너무 많아 비밀번호 로그인을 잠시 막고 있다 "
                            "remote=127.0.0.1")
                  .size(),
              1u);

    auto by_ticket = connect();
    EXPECT_TRUE(std::holds_alternative<proto::OperatorDownWelcome>(by_ticket.login_token(ticket.token)));

    // The first failure ages out 60 s after it was recorded; a right password then gets in.
    clock_.advance(60'000 - 4000);
    auto c = connect();
    EXPECT_TRUE(std::holds_alternative<proto::OperatorDownWelcome>(c.login_password(password)));
}

TEST_F(OperatorLinkTest, HelloWithoutCredentialIsUnauthorized) {
    start();
    auto c = connect();
    EXPECT_EQ(rejection(c.hello(std::nullopt)), proto::RejectReason::Unauthorized);
    EXPECT_TRUE(c.link_ends());
    auto u = connect();
    // Written by hand because the message types offer no credential of this kind. The server must
    // treat a credential it does not know like a missing one: an answer of Unauthorized, and no
    // count against password logins.
    u.send_text(R"({"kind":"hello","proto":{"major":1,"minor":0},"client":"x","credential":{"by":"pin","pin":"1"}})");
    EXPECT_EQ(rejection(*u.read_down()), proto::RejectReason::Unauthorized);
    EXPECT_FALSE(state().login_failures.locked_out(clock_.now_ms()));
}

TEST_F(OperatorLinkTest, AnotherMajorVersionIsIncompatibleEvenWithTheRightPassword) {
    start();
    auto c = connect();
    // The password is right, so the version is the only thing left that can cause the refusal.
    auto down = c.hello(proto::Credential(proto::CredentialPassword{password}), "t", proto::ProtoVersion{2, 0});
    EXPECT_EQ(rejection(down), proto::RejectReason::IncompatibleProtocol);
    EXPECT_TRUE(c.link_ends());

    // Only the major number decides. A client of 1.7 is welcomed by a server that speaks 1.0.
    auto minor = connect();
    auto welcome = minor.hello(proto::Credential(proto::CredentialPassword{password}), "t", proto::ProtoVersion{1, 7});
    EXPECT_TRUE(std::holds_alternative<proto::OperatorDownWelcome>(welcome));
}

TEST_F(OperatorLinkTest, AFirstFrameThatIsNoHelloEndsTheLinkWithoutAnswer) {
    start();
    LogCapture logs;
    const char* not_hello = "운영자 연결의 첫 메시지가 Hello 가 아니다. 끊는다";
    {
        auto c = connect();
        // A well-formed message of the wrong kind. The next block sends text that is not JSON at
        // all, and both must end the same way, without an answer and with one warning each.
        c.send_request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
        EXPECT_TRUE(c.link_ends());
    }
    {
        auto c = connect();
        c.send_text("not json");
        EXPECT_TRUE(c.link_ends());
    }
    EXPECT_EQ(logs.matching(not_hello).size(), 2u);
    // The line has to end with the message itself. Any field appended to it, such as a decoding
    // error, would break this check, and such a field could carry what the sender wrote.
    for (const auto& line : logs.matching(not_hello))
        EXPECT_TRUE(line.ends_with(std::string("WARN hv_server::operator: ") + not_hello)) << line;  // no fields
}

TEST_F(OperatorLinkTest, AMalformedTicketIsUnauthorizedLikeAnUnknownOne) {
    start();
    LogCapture logs;
    // The token is inserted as raw JSON, so callers bring their own quotation marks. That is what
    // lets one case pass the bare number 7.
    auto hello = [](int major, const std::string& token) {
        return R"({"kind":"hello","proto":{"major":)" + std::to_string(major) +
               R"(,"minor":0},"client":"x","credential":{"by":"session","token":)" + token + "}}";
    };
    struct Case {
        const char* name;
        std::string text;
        proto::RejectReason answer;
    } cases[] = {
        {"63 digits", hello(1, "\"" + std::string(63, 'a') + "\""), proto::RejectReason::Unauthorized},
        {"not hexadecimal", hello(1, "\"" + std::string(64, 'g') + "\""), proto::RejectReason::Unauthorized},
        {"a number", hello(1, "7"), proto::RejectReason::Unauthorized},
        {"no token", R"({"kind":"hello","proto":{"major":1,"minor":0},"client":"x","credential":{"by":"session"}})",
         proto::RejectReason::Unauthorized},
        // The version is checked before the credential, as for any hello.
        {"another major", hello(2, "\"abc\""), proto::RejectReason::IncompatibleProtocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tool = connect();
        tool.send_text(c.text);
        auto down = tool.read_down();
        ASSERT_TRUE(down);
        EXPECT_EQ(rejection(*down), c.answer);
        EXPECT_TRUE(tool.link_ends());
    }
    // A ticket that cannot be read is no password attempt, so it leaves neither a log line nor a
    // count.
    EXPECT_TRUE(logs.matching("hv_server::operator").empty());
    EXPECT_FALSE(state().login_failures.locked_out(clock_.now_ms()));
}

TEST_F(OperatorLinkTest, AToolThatSaysNothingIsDroppedAtTheHelloLimitWithoutALogLine) {
    // Built by hand because `start` has no parameter for the hello limit. No password is stored,
    // as the client never gets as far as sending one.
    server_.reset();
    OperatorSettings settings;
    settings.clock = &clock_;
    // The limit runs in real time: the manual clock is never advanced here, yet the link must end.
    // 20 ms keeps the test short, while the client itself would wait up to `read_limit`.
    settings.hello_limit = std::chrono::milliseconds(20);
    server_ = std::make_unique<LinkServer>(LinkServerOptions{db(), {}, settings});
    LogCapture logs;
    auto c = connect();
    EXPECT_TRUE(c.link_ends());
    EXPECT_TRUE(logs.matching("hv_server::operator").empty());
}

TEST_F(OperatorLinkTest, ABinaryFrameOrAPingBeforeTheHelloEndsTheLinkSilently) {
    start();
    LogCapture logs;
    {
        auto c = connect();
        // The payload spells a word, but the frame type alone decides: before the login only text
        // frames are considered.
        c.send_binary("hello");
        EXPECT_TRUE(c.link_ends());
    }
    {
        auto c = connect();
        // Even a control frame counts as a wrong start before the hello. After the welcome the
        // same ping is simply ignored.
        c.send_ping();
        EXPECT_TRUE(c.link_ends());
    }
    EXPECT_TRUE(logs.matching("hv_server::operator").empty());
}

TEST_F(OperatorLinkTest, APasswordInAnUndecodableFrameNeverReachesTheLog) {
    start();
    LogCapture logs;
    const std::string secret = "hunter2-hunter2-secret";
    {
        // The password stands where the credential record belongs.
        auto c = connect();
        // The credential is a plain string instead of a record, so the hello cannot be decoded and
        // the link ends without an answer. A decoding error tends to quote the value it stumbled
        // on, which here is the password.
        c.send_text(R"({"kind":"hello","proto":{"major":1,"minor":0},"client":"x","credential":")" + secret + "\"}");
        EXPECT_TRUE(c.link_ends());
    }
    {
        // The same in the request loop, where the decoding error is logged.
        auto c = connect();
        c.log_in(password);
        c.send_text(R"({"kind":"hello","proto":{"major":1,"minor":0},"client":"x","credential":")" + secret + "\"}");
        // The second form hides the secret one level deeper, inside an object where the password
        // text is expected, so the error arises at another place in the decoder.
        c.send_text(R"({"kind":"hello","proto":{"major":1,"minor":0},"client":"x",)"
                    R"("credential":{"by":"password","password":{"p":")" +
                    secret + "\"}}}");
        // Frames on one link are handled in order. Once this answer is there, both bad frames have
        // been dealt with and their warnings can be counted.
        EXPECT_TRUE(ok(c.request(proto::OperatorRequest(proto::OperatorRequestFleet{}))));
    }
    auto dropped = logs.matching("WARN hv_server::operator: 해석할 수 없는 운영자 메시지를 버렸다 error=");
    EXPECT_EQ(dropped.size(), 2u);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// Works on plain text and needs no server. Values in double quotes are replaced, and so are
// backquoted ones where the reader echoes input, as after `integer` or `unknown variant`.
// Backquoted names from our own side stay, as in `missing field` or the list after `expected`.
TEST(HideStringValues, TheSendersValuesGoOurNamesAndHintsStay) {
    struct Case {
        std::string text;
        std::string hidden;
    } cases[] = {
        {R"(invalid type: string "pa\"ss", expected struct Credential at line 1 column 9)",
         R"(invalid type: string "…", expected struct Credential at line 1 column 9)"},
        {"missing field `proto` at line 1 column 3", "missing field `proto` at line 1 column 3"},
        {"unknown variant `secret`, expected `dev` or `prod`", "unknown variant `…`, expected `dev` or `prod`"},
        {"invalid type: integer `123456`, expected a string", "invalid type: integer `…`, expected a string"},
        {"invalid type: floating point `1.5`, expected a string",
         "invalid type: floating point `…`, expected a string"},
        {"expected `:` at line 1 column 7", "expected `:` at line 1 column 7"},
        {"릴리스 버전 형식이 아니다: \"x!\" (영문·숫자·`.`·`-`·`_`, 영문이나 숫자로 시작, 40자까지. 예: 2026.11.09-1)",
         "릴리스 버전 형식이 아니다: \"…\" (영문·숫자·`.`·`-`·`_`, 영문이나 숫자로 시작, 40자까지. 예: 2026.11.09-1)"},
        {"unterminated \"abc", "unterminated \"…\""},
    };
    // Two edges among the cases: an escaped quotation mark does not end the value, so `"pa\"ss"`
    // vanishes as a whole, and a value without a closing mark is hidden up to the end, with the
    // mark added.
    for (const auto& c : cases) EXPECT_EQ(hide_string_values(c.text), c.hidden) << c.text;
}

TEST_F(OperatorLinkTest, AnUndecodableRequestIsLoggedWithTheReadersOwnText) {
    start();
    LogCapture logs;
    auto c = connect();
    c.log_in(password);
    // A refused version cannot be built through the types, since `version` would have nothing to
    // dereference. A valid request is encoded first, and its 12-character version is then replaced
    // in the text.
    auto valid = hv::json::encode(proto::OperatorUp(proto::OperatorUpRequest{
        1, proto::OperatorRequest(proto::OperatorRequestSetTarget{proto::Channel::Prod, version("2026.11.09-1")})}));
    const std::string refused = "2026.11.09/1";
    auto text = valid;
    text.replace(text.find("2026.11.09-1"), 12, refused);
    // The test runs the same reader the server uses and takes its error as the expected log field.
    // Rewording the reader's message therefore does not break the comparison below.
    auto reader = proto::decode_operator_up(text);
    ASSERT_FALSE(reader);
    c.send_text(text);
    EXPECT_TRUE(ok(c.request(proto::OperatorRequest(proto::OperatorRequestFleet{}))));
    auto dropped = logs.matching("해석할 수 없는 운영자 메시지를 버렸다");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0], hv::log::format_event(hv::log::Level::warn, "hv_server::operator",
                                                "해석할 수 없는 운영자 메시지를 버렸다", {{"error", reader.error()}}));
    // The refused text and the rule's hint, as the reader wrote them.
    const auto& line = dropped[0];
    // A request's value stays readable in the log, unlike the values in a hello frame. An operator
    // needs to see which version was refused and why.
    EXPECT_NE(line.find(refused), std::string::npos) << line;
    EXPECT_NE(line.find("(영문·숫자·`.`·`-`·`_`,"), std::string::npos) << line;
}

TEST_F(OperatorLinkTest, TenRightPasswordsAtOnceAreAllWelcomed) {
    start();
    // Ten is twice the number of failures that lock the login. Attempts still being checked must
    // not use up that allowance for good, or some of these right passwords would be turned away.
    auto answers = simultaneous_logins(10, [](int) { return password; });
    for (const auto& a : answers) EXPECT_TRUE(std::holds_alternative<proto::OperatorDownWelcome>(a));
    EXPECT_FALSE(state().login_failures.locked_out(clock_.now_ms()));
}

TEST_F(OperatorLinkTest, TenWrongPasswordsAtOnceGetFiveVerdictsAndFiveLockOuts) {
    start();
    LogCapture logs;
    std::vector<std::optional<proto::RejectReason>> answers;
    // The clock stands still, so all ten fall into the same window. Which thread comes first is
    // open, so only the number of each answer is checked and not its position. If testing the lock
    // and counting the attempt were separate steps, more than five could slip through together.
    for (const auto& a : simultaneous_logins(10, [](int i) { return "wrong guess " + std::to_string(i); }))
        answers.push_back(rejection(a));
    EXPECT_EQ(std::count(answers.begin(), answers.end(), proto::RejectReason::Unauthorized), 5);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), proto::RejectReason::TooManyAttempts), 5);
    EXPECT_EQ(logs.count("WARN hv_server::operator: 틀린 운영자 비밀번호 "), 5u);
    EXPECT_EQ(logs.count("WARN hv_server::operator: 틀린 비밀번호가 너무 많아 비밀번호 로그인을 잠시 막고 있다"), 5u);
    // The lock also holds for a right password on a new link, after the rush is over.
    EXPECT_EQ(rejection(connect().login_password(password)), proto::RejectReason::TooManyAttempts);
}

TEST_F(OperatorLinkTest, APasswordLoginThatCannotBeRecordedIsAnsweredWithAnInternalError) {
    start();
    {
        SQLite::Database raw(db().string(), SQLite::OPEN_READWRITE);
        // Only inserting a session fails. The password can still be read and found right, so the
        // login breaks at its last step, where the ticket is stored. The block closes this second
        // connection before the login begins.
        raw.exec(
            "CREATE TRIGGER full_disk BEFORE INSERT ON sessions BEGIN "
            "SELECT RAISE(ABORT, 'database or disk is full'); END");
    }
    LogCapture logs;
    auto c = connect();
    auto down = c.login_password(password);
    auto* response = std::get_if<proto::OperatorDownResponse>(&down);
    ASSERT_TRUE(response);
    // A hello has no request number, so its error answers number 0. The client numbers its
    // requests from 1, which keeps the two apart.
    EXPECT_EQ(response->re, 0u);
    EXPECT_EQ(err(response->result),
              (proto::ApiError{proto::ErrorCode::Internal, "로그인을 기록하지 못했습니다. 서버 로그를 확인하세요."}));
    EXPECT_TRUE(c.link_ends());
    // Matched only up to the start of the error text, with the quotation mark left open, so that
    // anything SQLite's wrapper adds behind it does no harm.
    EXPECT_EQ(logs.count("ERROR hv_server::operator: 로그인 표를 기록하지 못했다 error=\"database or disk is full"),
              1u);
    // No wrong password was recorded.
    EXPECT_FALSE(state().login_failures.locked_out(clock_.now_ms()));
}

TEST_F(OperatorLinkTest, AStoreFaultDuringAPasswordOrTicketCheckIsAnsweredWithAnInternalError) {
    start();
    const auto ticket = connect().log_in(password);
    // Each case names the table its login has to read, the login itself and the start of the log
    // line expected. Hiding that one table breaks exactly this check.
    struct Case {
        const char* name;
        const char* table;
        std::function<proto::OperatorDown(OperatorClient&)> login;
        const char* logged;
    } cases[] = {
        {"password", "operator_password", [](OperatorClient& c) { return c.login_password(password); },
         "ERROR hv_server::operator: 운영자 비밀번호를 읽지 못했다 error="},
        {"ticket", "sessions", [&](OperatorClient& c) { return c.login_token(ticket.token); },
         "ERROR hv_server::operator: 로그인 표를 확인하지 못했다 error="},
    };
    for (const auto& c : cases) {
        {
            SQLite::Database raw(db().string(), SQLite::OPEN_READWRITE);
            // Renamed and not dropped, because the loop puts the table back with its rows for
            // whatever comes after.
            raw.exec(std::string("ALTER TABLE ") + c.table + " RENAME TO hidden");
        }
        LogCapture logs;
        auto client = connect();
        auto down = c.login(client);
        auto* response = std::get_if<proto::OperatorDownResponse>(&down);
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->re, 0u) << c.name;
        EXPECT_EQ(err(response->result), (proto::ApiError{proto::ErrorCode::Internal,
                                                          "로그인을 확인하지 못했습니다. 서버 로그를 확인하세요."}))
            << c.name;
        EXPECT_TRUE(client.link_ends()) << c.name;
        EXPECT_EQ(logs.count(c.logged), 1u) << c.name;
        {
            SQLite::Database raw(db().string(), SQLite::OPEN_READWRITE);
            raw.exec(std::string("ALTER TABLE hidden RENAME TO ") + c.table);
        }
    }
    // A fault in the store says nothing about the password, so it must not bring the lock closer.
    EXPECT_FALSE(state().login_failures.locked_out(clock_.now_ms()));
}

// ---- the request loop ----

TEST_F(OperatorLinkTest, AnEmptyFleetHasOnlyTheTwoChannelsAndTheEndpoints) {
    start({api("main", "https://iot.example/api"), api("backup", "https://iot2.example/api")});
    auto c = logged_in();
    // `ok` returns a pointer into the result it is given. The result therefore needs a name here;
    // a pointer into a temporary would dangle after this line.
    auto result = c->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    auto* resp = ok(result);
    ASSERT_TRUE(resp);
    auto* fleet = std::get_if<proto::FleetSnapshot>(resp);
    ASSERT_TRUE(fleet);
    EXPECT_EQ(fleet->at, clock_.now_ms());
    EXPECT_TRUE(fleet->devices.empty());
    EXPECT_TRUE(fleet->pending.empty());
    ASSERT_EQ(fleet->channels.size(), 2u);
    // The order is fixed, dev first and then prod. Other tests rely on it when they read
    // `channels[1]` as prod.
    EXPECT_EQ(fleet->channels[0], (proto::ChannelView{proto::Channel::Dev, {}}));
    EXPECT_EQ(fleet->channels[1], (proto::ChannelView{proto::Channel::Prod, {}}));
    // The endpoints come in the order of the server's settings, not sorted by name: `main` stands
    // before `backup`.
    EXPECT_EQ(fleet->iot_apis, (std::vector<proto::IotApi>{api("main", "https://iot.example/api"),
                                                           api("backup", "https://iot2.example/api")}));
    // A read writes no audit row.
    EXPECT_EQ(audit_rows(state()), 0u);
}

// A fleet too big for one system call, its entries kept in many blocks, arrives as the one
// text the OperatorDown writer makes of it.
TEST_F(OperatorLinkTest, ABigFleetArrivesWholeAsOneMessage) {
    start();
    auto c = logged_in();
    proto::LauncherReport sent;
    sent.launcher_version = "0.1.0";
    // Quotation marks and Hangul in the host name make the writer escape characters and pass
    // multi-byte text, so a mistake in joining the blocks would not go unnoticed.
    sent.host = proto::HostInfo{"kiosk \"hall\" 한글", "Windows 11 Pro 23H2"};
    {
        // The lock is held for the whole filling and let go at the end of the block. The fleet
        // request that follows needs the registry as well.
        auto registry = state().registry.lock();
        for (std::uint64_t n = 1; n <= 3000; ++n) {
            const auto device_key = new_key();
            registry->register_approved(kid(n * 7), device_key, n % 2 ? proto::Channel::Prod : proto::Channel::Dev, 10);
            // Every third device stays approved without ever connecting. That leaves 1000 entries
            // without a report beside 2000 with one, so both forms are mixed throughout the list.
            if (n % 3 == 0) continue;
            auto serial = *registry->admit(kid(n * 7), device_key, 20).serial;
            ASSERT_TRUE(registry->store_report(kid(n * 7), serial, proto::SharedReport::canonical(sent), 30));
        }
    }
    ASSERT_TRUE(ok(c->request(proto::OperatorRequest(proto::OperatorRequestFleet{}))));
    // Devices that came after the first snapshot as well.
    for (std::uint64_t n = 1; n <= 200; ++n)
        state().registry.lock()->register_approved(kid(n * 7 + 3), new_key(), proto::Channel::Prod, 40);
    // Sent as raw text so that the number is known and the answer can be read undecoded. `request`
    // would decode it, and differences in the bytes would be lost.
    c->send_text(R"({"kind":"request","id":41,"request":{"op":"fleet"}})");
    auto text = c->read_text();
    ASSERT_TRUE(text);
    // Built from the registry at the same manual time, so even the `at` field agrees. The added
    // ids are of the form 7n + 3 and cannot meet the earlier multiples of 7.
    const std::string expected = proto::encode_operator_down(proto::OperatorDown(proto::OperatorDownResponse{
        41, proto::OperatorResponse(state().registry.lock()->build_fleet_snapshot(clock_.now_ms()))}));
    // Guards the test itself: if entries became much shorter, the answer would no longer be big
    // enough to put the sending in parts to the test.
    EXPECT_GT(expected.size(), 500'000u);
    EXPECT_EQ(*text, expected);
}

TEST_F(OperatorLinkTest, AnUnknownRequestIsUnsupportedAndTheLinkGoesOn) {
    start();
    auto c = logged_in();
    // Well-formed JSON with an operation the server does not know. The number must still be read
    // from it, or the answer could not be matched to the request.
    c->send_text(R"({"kind":"request","id":77,"request":{"op":"make_coffee","strength":3}})");
    auto down = c->read_down();
    ASSERT_TRUE(down);
    auto* response = std::get_if<proto::OperatorDownResponse>(&*down);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->re, 77u);
    EXPECT_EQ(err(response->result),
              (proto::ApiError{proto::ErrorCode::Unsupported,
                               "이 서버가 모르는 요청입니다. 서버가 운영자 도구보다 오래된 버전일 수 있습니다."}));
    EXPECT_TRUE(ok(c->request(proto::OperatorRequest(proto::OperatorRequestFleet{}))));
}

TEST_F(OperatorLinkTest, FramesThatAreNoRequestsAreIgnoredAfterTheWelcome) {
    start();
    LogCapture logs;
    auto c = logged_in();
    c->send_binary("\x01\x02");
    c->send_ping();
    c->send_up(proto::OperatorUp(proto::OperatorUpHello{{1, 0}, "again", std::nullopt}));
    // A message kind from outside the operator's own set. It is passed over in silence, as are the
    // binary frame, the ping and the second hello. Only the text that is not JSON gives a warning.
    c->send_text(R"({"kind":"proof","signature":"00"})");
    c->send_text("{not json");
    // `request` throws unless the very next text frame answers its own number. This line therefore
    // also proves that none of the five frames before it got a reply.
    EXPECT_TRUE(ok(c->request(proto::OperatorRequest(proto::OperatorRequestFleet{}))));
    EXPECT_EQ(logs.matching("WARN hv_server::operator: 해석할 수 없는 운영자 메시지를 버렸다 error=").size(), 1u);
}

TEST_F(OperatorLinkTest, AfterLogoutTheNextRequestIsUnauthorizedAndTheLinkEnds) {
    start();
    LogCapture logs;
    auto c = logged_in("hvk");
    // The logout is itself answered and leaves the link open. That the session is gone shows only
    // at the next request.
    EXPECT_TRUE(is_done(c->request(proto::OperatorRequest(proto::OperatorRequestLogout{}))));
    EXPECT_EQ(logs.matching("INFO hv_server::operator: 운영자 로그아웃 remote=127.0.0.1 client=hvk").size(), 1u);
    // `exchange` is needed here because it returns whatever comes. `request` would throw on a
    // rejection.
    auto down = c->exchange(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    ASSERT_TRUE(down);
    EXPECT_EQ(rejection(*down), proto::RejectReason::Unauthorized);
    EXPECT_TRUE(c->link_ends());
}

TEST_F(OperatorLinkTest, ARequestAfterTheSessionExpiredIsUnauthorized) {
    start();
    auto c = logged_in();
    EXPECT_TRUE(ok(c->request(proto::OperatorRequest(proto::OperatorRequestFleet{}))));
    // The first request passed on this very link, so the session must be checked again at each
    // request and not only at the login.
    clock_.advance(2'592'000'000);
    auto down = c->exchange(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    ASSERT_TRUE(down);
    EXPECT_EQ(rejection(*down), proto::RejectReason::Unauthorized);
    EXPECT_TRUE(c->link_ends());
}

TEST_F(OperatorLinkTest, ApproveOrRejectWithNoOneWaitingIsNotFound) {
    start();
    auto c = logged_in();
    // The code of a new key that no kiosk has presented, so the id and the code are both
    // well-formed and merely match no one.
    auto code = proto::key_fingerprint(new_key());
    std::string text =
        fmt::format("{} (확인 코드 {}) 는 승인을 기다리고 있지 않습니다. 기기의 연결이 끊겼거나 이미 처리됐습니다.",
                    kid(1).str(), code.str());
    EXPECT_EQ(err(c->request(proto::OperatorRequest(proto::OperatorRequestApprove{kid(1), code}))),
              (proto::ApiError{proto::ErrorCode::NotFound, text}));
    EXPECT_EQ(err(c->request(proto::OperatorRequest(proto::OperatorRequestReject{kid(1), code}))),
              (proto::ApiError{proto::ErrorCode::NotFound, text}));
    // Refused requests changed nothing and so leave no audit row.
    EXPECT_EQ(audit_rows(state()), 0u);
}

TEST_F(OperatorLinkTest, SetTargetIsStoredAuditedAndKeptAcrossARestart) {
    start();
    {
        LogCapture logs;
        auto c = logged_in("hvk");
        // The media target is set before the app target. The check after the restart finds both,
        // so setting one half of a channel's target must not clear the other.
        EXPECT_TRUE(is_done(c->request(
            proto::OperatorRequest(proto::OperatorRequestSetMediaTarget{proto::Channel::Prod, version("2025.1")}))));
        EXPECT_TRUE(is_done(c->request(
            proto::OperatorRequest(proto::OperatorRequestSetTarget{proto::Channel::Prod, version("1.4.0")}))));
        EXPECT_EQ(logs.matching("INFO hv_server::operator: 채널의 목표 버전 channel=prod app=1.4.0 devices=0 "
                                "remote=127.0.0.1")
                      .size(),
                  1u);
        EXPECT_EQ(logs.matching("INFO hv_server::operator: 채널의 미디어 목표 channel=prod media=2025.1 devices=0 "
                                "remote=127.0.0.1")
                      .size(),
                  1u);
        // The action name keeps the two requests apart: the media target set just before must not
        // appear under `set_target`.
        auto row = only_row(state(), "set_target");
        EXPECT_EQ(row.client, "hvk");
        EXPECT_EQ(row.remote_addr, "127.0.0.1");
        EXPECT_EQ(row.at, clock_.now_ms());
    }
    // The block above has closed its client and log capture by now. This replaces the server, and
    // the targets can come only from the file.
    start();
    auto c = logged_in();
    auto result = c->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    auto& fleet = std::get<proto::FleetSnapshot>(*ok(result));
    EXPECT_EQ(fleet.channels[1], (proto::ChannelView{proto::Channel::Prod, {version("1.4.0"), version("2025.1")}}));
    EXPECT_EQ(fleet.channels[0], (proto::ChannelView{proto::Channel::Dev, {}}));
}

TEST_F(OperatorLinkTest, IotEndpointChoiceAnswersWithItsTexts) {
    start();
    {
        auto c = logged_in();
        auto result = c->request(
            proto::OperatorRequest(proto::OperatorRequestSetIotApi{kid(1), *proto::iot_api_name_from_str("main")}));
        std::string text = "서버에 정해 둔 iot-api 가 없습니다. 서버를 --iot-api 이름=주소 로 띄워야 합니다.";
        // The length counts bytes, not characters: 25 Hangul syllables of three bytes in UTF-8
        // make 75, and 30 ASCII characters bring it to 105.
        EXPECT_EQ(text.size(), 105u);
        EXPECT_EQ(err(result), (proto::ApiError{proto::ErrorCode::NotFound, text}));
    }
    start({api("main", "https://iot.example/api"), api("backup", "https://iot2.example/api")});
    LogCapture logs;
    auto c = logged_in();
    // No kiosk exists yet either, but the answer speaks of the endpoint's name, so the name is
    // checked before the kiosk. The next request has a known name and gets as far as the missing
    // kiosk.
    EXPECT_EQ(err(c->request(proto::OperatorRequest(
                  proto::OperatorRequestSetIotApi{kid(1), *proto::iot_api_name_from_str("other")}))),
              (proto::ApiError{proto::ErrorCode::NotFound,
                               "other 라는 iot-api 가 서버 설정에 없습니다. 고를 수 있는 것: main, backup"}));
    EXPECT_EQ(err(c->request(proto::OperatorRequest(
                  proto::OperatorRequestSetIotApi{kid(1), *proto::iot_api_name_from_str("backup")}))),
              (proto::ApiError{proto::ErrorCode::NotFound, kid(1).str() + " 라는 기기가 없습니다."}));
    EXPECT_EQ(audit_rows(state()), 0u);

    // An approved kiosk (taken in from another server here) gets its choice.
    ASSERT_TRUE(is_done(c->request(
        proto::OperatorRequest(proto::OperatorRequestImportDevice{{kid(1), new_key(), proto::Channel::Dev}}))));
    EXPECT_TRUE(is_done(c->request(
        proto::OperatorRequest(proto::OperatorRequestSetIotApi{kid(1), *proto::iot_api_name_from_str("backup")}))));
    // The detail holds the address next to the name, so the row still tells where the kiosk was
    // sent if the settings change later.
    EXPECT_EQ(only_row(state(), "set_iot_api").detail, "backup https://iot2.example/api");
    EXPECT_EQ(logs.matching("INFO hv_server::operator: 기기의 iot-api kiosk=" + kid(1).str() +
                            " name=backup url=https://iot2.example/api remote=127.0.0.1")
                  .size(),
              1u);
    auto result = c->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    auto& fleet = std::get<proto::FleetSnapshot>(*ok(result));
    ASSERT_EQ(fleet.devices.size(), 1u);
    // The request carried only a name. The snapshot shows the full endpoint, which the server took
    // from its own settings.
    EXPECT_EQ(fleet.devices[0].iot_api, api("backup", "https://iot2.example/api"));
}

TEST_F(OperatorLinkTest, SetChannelOfAnUnknownKioskIsNotFound) {
    start();
    auto c = logged_in();
    EXPECT_EQ(err(c->request(proto::OperatorRequest(proto::OperatorRequestSetChannel{kid(3), proto::Channel::Dev}))),
              (proto::ApiError{proto::ErrorCode::NotFound, kid(3).str() + " 라는 기기가 없습니다."}));
    // An import creates an approved device without any kiosk being connected, which is enough to
    // change its channel.
    ASSERT_TRUE(is_done(c->request(
        proto::OperatorRequest(proto::OperatorRequestImportDevice{{kid(3), new_key(), proto::Channel::Prod}}))));
    LogCapture logs;
    EXPECT_TRUE(
        is_done(c->request(proto::OperatorRequest(proto::OperatorRequestSetChannel{kid(3), proto::Channel::Dev}))));
    EXPECT_EQ(only_row(state(), "set_channel").detail, "dev");
    EXPECT_EQ(
        logs.matching("INFO hv_server::operator: 기기의 채널 kiosk=" + kid(3).str() + " channel=dev remote=127.0.0.1")
            .size(),
        1u);
}

TEST_F(OperatorLinkTest, AuditListsRowsNewestFirstAndWritesNone) {
    start();
    auto c = logged_in();
    ASSERT_TRUE(is_done(
        c->request(proto::OperatorRequest(proto::OperatorRequestSetTarget{proto::Channel::Dev, version("1.0.0")}))));
    // Without this step both rows would bear the same time, and the order could not be told from
    // `at`.
    clock_.advance(1000);
    ASSERT_TRUE(is_done(
        c->request(proto::OperatorRequest(proto::OperatorRequestSetTarget{proto::Channel::Dev, version("1.1.0")}))));
    // Asked twice on purpose: if reading the audit wrote a row of its own, the second round would
    // find three.
    for (int i = 0; i < 2; ++i) {
        auto result = c->request(
            proto::OperatorRequest(proto::OperatorRequestAudit{std::nullopt, std::nullopt, std::nullopt, false, 10}));
        auto& rows = std::get<proto::OperatorResponseAudit>(*ok(result)).entries;
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].at, clock_.now_ms());
        EXPECT_EQ(rows[1].at, clock_.now_ms() - 1000);
    }
}

TEST_F(OperatorLinkTest, AStoreFailureIsLoggedAndAnsweredInternal) {
    start();
    auto c = logged_in();
    {
        SQLite::Database other(db().string(), SQLite::OPEN_READWRITE);
        // Dropped behind the server's back, after the login, so that the session check still
        // passes and only the writing of a target fails.
        other.exec("DROP TABLE channel_targets");
    }
    LogCapture logs;
    EXPECT_EQ(
        err(c->request(
            proto::OperatorRequest(proto::OperatorRequestSetTarget{proto::Channel::Prod, version("9.9.9")}))),
        (proto::ApiError{proto::ErrorCode::Internal, "목표 버전을 기록하지 못했습니다. 서버 로그를 확인하세요."}));
    EXPECT_EQ(logs.matching("ERROR hv_server::operator: 목표 버전을 DB 에 기록하지 못했다 channel=prod error=").size(),
              1u);
    EXPECT_EQ(
        err(c->request(
            proto::OperatorRequest(proto::OperatorRequestSetMediaTarget{proto::Channel::Dev, version("9.9.9")}))),
        (proto::ApiError{proto::ErrorCode::Internal, "미디어 목표를 기록하지 못했습니다. 서버 로그를 확인하세요."}));
    // The registry was left as it was.
    auto result = c->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    auto& fleet = std::get<proto::FleetSnapshot>(*ok(result));
    // The store has to be written before the registry changes. In the other order the fleet would
    // now show 9.9.9 as the target, and a restart would forget it.
    EXPECT_EQ(fleet.channels[1].target, ChannelTarget{});

    {
        SQLite::Database other(db().string(), SQLite::OPEN_READWRITE);
        // The audit table goes last, so that the two failures above come from the missing target
        // table alone.
        other.exec("DROP TABLE audit");
    }
    EXPECT_EQ(err(c->request(proto::OperatorRequest(
                  proto::OperatorRequestAudit{std::nullopt, std::nullopt, std::nullopt, false, 10}))),
              (proto::ApiError{proto::ErrorCode::Internal, "감사 기록을 읽지 못했습니다. 서버 로그를 확인하세요."}));
    EXPECT_EQ(logs.matching("ERROR hv_server::operator: 감사 기록을 읽지 못했다 error=").size(), 1u);
}

TEST_F(OperatorLinkTest, AStoreFailureAtTheSessionCheckEndsTheLink) {
    start();
    auto c = logged_in();
    {
        SQLite::Database other(db().string(), SQLite::OPEN_READWRITE);
        other.exec("DROP TABLE sessions");
    }
    LogCapture logs;
    // `request` would throw because no answer comes. A fault at this check ends the link, whereas
    // the same fault during a login is answered with an internal error first.
    c->send_request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    EXPECT_TRUE(c->link_ends());
    EXPECT_EQ(logs.matching("ERROR hv_server::operator: 로그인 표를 확인하지 못했다. 끊는다 error=").size(), 1u);
}

// ---- with kiosks on the other side ----

// A kiosk's identity that can be taken up again after its client has gone.
struct KioskKey {
    proto::KioskId id = proto::kiosk_id_generate();
    // The key is kept as raw bytes so that `identity` can build it anew each time. A client made
    // after a restart is then the same kiosk to the server.
    hv::Bytes secret = crypto::P256SigningKey::generate().secret_bytes();
    KioskIdentity identity() const { return KioskIdentity(id, *crypto::P256SigningKey::from_bytes(secret)); }
};

// Adds kiosks to the operator fixture. The kiosk clients run on `kio_`, so they have to be gone
// before the fixture is; as locals of the test body they are.
class OperatorKioskTest : public OperatorLinkTest {
protected:
    // Differs from `start` in handing the server the real kiosk link instead of the default one.
    // Like it, this can be called again for a restart, and it sets the password anew each time.
    void start_with_kiosks(std::vector<proto::IotApi> apis = {}) {
        server_.reset();
        OperatorSettings settings;
        settings.clock = &clock_;
        server_ = std::make_unique<LinkServer>(LinkServerOptions{db(), std::move(apis), settings, device_link()});
        ASSERT_TRUE(set_operator_password(state().store, password));
    }
    std::unique_ptr<KioskClient> kiosk(const KioskKey& key) {
        return std::make_unique<KioskClient>(kio_, server_->endpoint(), key.identity());
    }
    // A kiosk that waits for approval.
    std::unique_ptr<KioskClient> waiting(const KioskKey& key) {
        // Only a key that has not been approved may be used here. For a known kiosk the handshake
        // has another outcome, and this throws.
        auto k = kiosk(key);
        auto answer = k->handshake();
        if (!std::holds_alternative<proto::DeviceDownPending>(answer)) throw std::runtime_error("not pending");
        return k;
    }
    // An approved kiosk, welcomed, with the first target push taken.
    std::unique_ptr<KioskClient> online(const KioskKey& key, OperatorClient& op) {
        auto k = waiting(key);
        hv::testing::approve_waiting(*k, op);
        // Without taking this push, the first target a test reads would be the one sent on
        // connecting and not the one its own request caused.
        k->next_as<proto::DeviceDownTarget>();
        return k;
    }

    boost::asio::io_context kio_;
};

TEST_F(OperatorKioskTest, ApproveWithAWrongCodeIsNotFoundAndTheKioskKeepsWaiting) {
    start_with_kiosks();
    KioskKey key;
    auto k = waiting(key);
    auto op = logged_in();
    // The code belongs to another key. The id alone is right, which must not be enough: the
    // operator has to confirm the very key the kiosk has proved.
    auto wrong = proto::key_fingerprint(new_key());
    EXPECT_EQ(err(op->request(proto::OperatorRequest(proto::OperatorRequestApprove{key.id, wrong}))),
              not_waiting_api_error(key.id, wrong));
    auto fleet = op->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    auto& snapshot = std::get<proto::FleetSnapshot>(*ok(fleet));
    ASSERT_EQ(snapshot.pending.size(), 1u);
    EXPECT_EQ(snapshot.pending[0].kiosk_id, key.id);
    EXPECT_EQ(snapshot.pending[0].fingerprint, k->identity().code());
    EXPECT_TRUE(snapshot.devices.empty());
    EXPECT_EQ(k->unread(), 0u);
    // `value()` takes the store's own result apart first and fails on a read error. What is left
    // says whether the kiosk has an approved key, so a fault cannot pass for "not approved".
    EXPECT_FALSE(state().store.approved_key(key.id).value());
}

TEST_F(OperatorKioskTest, ApproveWithTheRightCodeWelcomesTheKioskAndStoresItAudited) {
    start_with_kiosks();
    KioskKey key;
    auto k = waiting(key);
    auto op = logged_in("hv-monitor");
    LogCapture logs;
    auto code = k->identity().code();
    EXPECT_TRUE(is_done(op->request(proto::OperatorRequest(proto::OperatorRequestApprove{key.id, code}))));
    k->next_as<proto::DeviceDownWelcome>();
    EXPECT_EQ(logs.matching("INFO hv_server::operator: 기기 승인 kiosk=" + key.id.str() + " code=" + code.str() +
                            " remote=127.0.0.1")
                  .size(),
              1u);

    // The device row: the proved key, prod, approved and first seen at the request time.
    EXPECT_EQ(state().store.approved_key(key.id).value(), k->identity().public_key());
    // A second, read-only connection sees what has been committed to the file, not what the server
    // merely holds in memory.
    SQLite::Database file(db().string(), SQLite::OPEN_READONLY);
    SQLite::Statement row(file, "SELECT channel, approved_at, first_seen, iot_api FROM devices WHERE kiosk_id = ?");
    row.bind(1, key.id.str());
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(row.getColumn(0).getString(), "prod");
    EXPECT_EQ(row.getColumn(1).getInt64(), clock_.now_ms());
    EXPECT_EQ(row.getColumn(2).getInt64(), clock_.now_ms());
    // No endpoint has been chosen for the kiosk, and that is stored as null.
    EXPECT_TRUE(row.getColumn(3).isNull());
    // The audit row: approve, with the key's code and an empty detail.
    SQLite::Statement audit(file, "SELECT at, action, kiosk_id, fingerprint, detail, client, remote_addr FROM audit");
    ASSERT_TRUE(audit.executeStep());
    EXPECT_EQ(audit.getColumn(0).getInt64(), clock_.now_ms());
    EXPECT_EQ(audit.getColumn(1).getString(), "approve");
    EXPECT_EQ(audit.getColumn(2).getString(), key.id.str());
    EXPECT_EQ(audit.getColumn(3).getString(), code.str());
    EXPECT_EQ(audit.getColumn(4).getString(), "");
    EXPECT_EQ(audit.getColumn(5).getString(), "hv-monitor");
    EXPECT_EQ(audit.getColumn(6).getString(), "127.0.0.1");
    // The query has no condition, so this also shows that neither the login nor anything else
    // wrote a row.
    EXPECT_FALSE(audit.executeStep());

    // Decided once: a second approve finds no one waiting.
    EXPECT_EQ(err(op->request(proto::OperatorRequest(proto::OperatorRequestApprove{key.id, code}))),
              not_waiting_api_error(key.id, code));
}

TEST_F(OperatorKioskTest, AnApprovalThatCannotBeStoredLeavesTheKioskWaiting) {
    start_with_kiosks();
    KioskKey key;
    auto k = waiting(key);
    auto op = logged_in();
    {
        SQLite::Database other(db().string(), SQLite::OPEN_READWRITE);
        // Only the audit row becomes impossible to write; the device table itself is intact. The
        // approval must fail nonetheless.
        other.exec("DROP TABLE audit");
    }
    LogCapture logs;
    EXPECT_EQ(err(op->request(proto::OperatorRequest(proto::OperatorRequestApprove{key.id, k->identity().code()}))),
              (proto::ApiError{proto::ErrorCode::Internal, "승인을 기록하지 못했습니다. 서버 로그를 확인하세요."}));
    EXPECT_EQ(logs.matching("ERROR hv_server::operator: 승인을 DB 에 기록하지 못했다 kiosk=" + key.id.str() + " error=")
                  .size(),
              1u);
    // Change and audit row go together: no approval without its row.
    EXPECT_FALSE(state().store.approved_key(key.id).value());
    // The kiosk is still listed as waiting, so the operator can approve it again once the store
    // works.
    auto fleet = op->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    EXPECT_EQ(std::get<proto::FleetSnapshot>(*ok(fleet)).pending.size(), 1u);
    k->ping();
    EXPECT_EQ(k->unread(), 0u);
}

TEST_F(OperatorKioskTest, RejectTurnsTheKioskAwayAndIsAudited) {
    start_with_kiosks();
    KioskKey key;
    auto k = waiting(key);
    auto op = logged_in();
    LogCapture logs;
    auto code = k->identity().code();
    EXPECT_TRUE(is_done(op->request(proto::OperatorRequest(proto::OperatorRequestReject{key.id, code}))));
    // The kiosk is told outright that it was denied, and is not left waiting or simply cut off.
    EXPECT_EQ(k->next_as<proto::DeviceDownRejected>().reason, proto::RejectReason::Denied);
    EXPECT_EQ(logs.matching("INFO hv_server::operator: 기기 승인 거절 kiosk=" + key.id.str() + " code=" + code.str() +
                            " remote=127.0.0.1")
                  .size(),
              1u);
    auto row = only_row(state(), "reject");
    EXPECT_EQ(row.kiosk_id, key.id.str());
    EXPECT_FALSE(state().store.approved_key(key.id).value());
}

TEST_F(OperatorKioskTest, SetTargetReachesTheChannelsOnlineKioskAndOutlivesARestart) {
    start_with_kiosks();
    KioskKey key;
    auto op = logged_in();
    auto k = online(key, *op);
    ASSERT_TRUE(is_done(op->request(
        proto::OperatorRequest(proto::OperatorRequestSetMediaTarget{proto::Channel::Prod, version("2025.2")}))));
    // Each push carries the channel's whole target. This one has no app version yet, and the next
    // repeats the media version 2025.2 beside the new 1.2.0, so a kiosk can replace what it had.
    EXPECT_EQ(k->next_as<proto::DeviceDownTarget>().target, (ChannelTarget{std::nullopt, version("2025.2")}));
    LogCapture logs;
    ASSERT_TRUE(is_done(
        op->request(proto::OperatorRequest(proto::OperatorRequestSetTarget{proto::Channel::Prod, version("1.2.0")}))));
    EXPECT_EQ(k->next_as<proto::DeviceDownTarget>().target, (ChannelTarget{version("1.2.0"), version("2025.2")}));
    EXPECT_EQ(logs.matching("채널의 목표 버전 channel=prod app=1.2.0 devices=1 remote=127.0.0.1").size(), 1u);
    // Another channel's target reaches no prod kiosk.
    ASSERT_TRUE(is_done(
        op->request(proto::OperatorRequest(proto::OperatorRequestSetTarget{proto::Channel::Dev, version("9.0.0")}))));
    k->ping();
    EXPECT_EQ(k->unread(), 0u);

    // Both clients are let go before the server they are connected to is replaced.
    op.reset();
    k.reset();
    start_with_kiosks();
    auto again = kiosk(key);
    // No operator approves anything this time: the approval comes from the file, and the target
    // follows right after the welcome.
    again->welcome();
    EXPECT_EQ(again->next_as<proto::DeviceDownTarget>().target, (ChannelTarget{version("1.2.0"), version("2025.2")}));
}

TEST_F(OperatorKioskTest, SetChannelPushesTheNewChannelsTarget) {
    start_with_kiosks();
    KioskKey key;
    auto op = logged_in();
    auto k = online(key, *op);
    // Set while the kiosk is still on prod, where an approval puts it. The change of channel then
    // has a dev target to push.
    ASSERT_TRUE(is_done(
        op->request(proto::OperatorRequest(proto::OperatorRequestSetTarget{proto::Channel::Dev, version("2.0.0")}))));
    ASSERT_TRUE(
        is_done(op->request(proto::OperatorRequest(proto::OperatorRequestSetChannel{key.id, proto::Channel::Dev}))));
    EXPECT_EQ(k->next_as<proto::DeviceDownTarget>().target, (ChannelTarget{version("2.0.0"), std::nullopt}));
    auto fleet = op->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    EXPECT_EQ(std::get<proto::FleetSnapshot>(*ok(fleet)).devices.at(0).channel, proto::Channel::Dev);
}

TEST_F(OperatorKioskTest, SetIotApiPushesTheEndpointToTheOnlineKiosk) {
    start_with_kiosks({api("main", "https://iot.example/api")});
    KioskKey key;
    auto op = logged_in();
    auto k = online(key, *op);
    ASSERT_TRUE(is_done(op->request(
        proto::OperatorRequest(proto::OperatorRequestSetIotApi{key.id, *proto::iot_api_name_from_str("main")}))));
    // The operator names an endpoint, but the kiosk receives its address as well and needs no list
    // of its own.
    EXPECT_EQ(k->next_as<proto::DeviceDownIotApi>().iot_api, api("main", "https://iot.example/api"));
}

TEST_F(OperatorKioskTest, ImportingTheKeyOfAWaitingKioskWelcomesItAtOnce) {
    start_with_kiosks();
    KioskKey key;
    auto k = waiting(key);
    auto op = logged_in();
    // The import brings the same key the waiting kiosk has proved, so it settles the wait just as
    // an approval would.
    ASSERT_TRUE(is_done(op->request(proto::OperatorRequest(
        proto::OperatorRequestImportDevice{{key.id, k->identity().public_key(), proto::Channel::Dev}}))));
    k->next_as<proto::DeviceDownWelcome>();
    auto fleet = op->request(proto::OperatorRequest(proto::OperatorRequestFleet{}));
    auto& snapshot = std::get<proto::FleetSnapshot>(*ok(fleet));
    EXPECT_TRUE(snapshot.pending.empty());
    // The channel comes from the import. An ordinary approval would have put the kiosk on prod.
    EXPECT_EQ(snapshot.devices.at(0).channel, proto::Channel::Dev);
}

TEST_F(OperatorKioskTest, ExportOfAKioskThatOnlyWaitsIsNotFound) {
    start_with_kiosks();
    KioskKey key;
    auto k = waiting(key);
    auto op = logged_in();
    // A waiting kiosk is no device yet. It appears among the pending ones only, so the answer is
    // the same as for an id nobody knows.
    EXPECT_EQ(err(op->request(proto::OperatorRequest(proto::OperatorRequestExportDevice{key.id}))),
              no_such_device(key.id));
}

}  // namespace
}  // namespace hv::server::testing
