// hvk's device commands against the real server and scripted kiosks: reading logs, restarts,
// music and video, the diagnosis of one kiosk, and its channel and IoT endpoint. hvk runs as
// the program; the kiosk answers each command as the scenario needs while it waits.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hv/client/session.hpp"

#include "hv/testing/kiosk.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/scripted_server.hpp"
#include "hv/testing/served_db.hpp"
#include "hv/testing/temp_dir.hpp"

#include "fixture.hpp"

namespace {

namespace proto = hv::proto;
using hv::testing::KioskClient;
using hv::testing::KioskIdentity;
using hv::testing::Program;
using namespace hv::hvk::test;

constexpr const char* kiosk_text = "KSK-7QF2K3M9";

proto::IotApi endpoint(const char* name, const char* url) {
    return {proto::iot_api_name_new(name).value(), proto::iot_api_url_new(url).value()};
}

// `nullopt` is a kiosk that reports success without any text. Some commands treat that differently
// from an empty string, so the difference is kept.
proto::CommandReply done(std::optional<std::string> output) {
    return proto::CommandReply(proto::CommandReplyDone{std::move(output)});
}

// The server runs inside the test process and hvk as a program of its own, while the test thread
// plays the kiosk. A test whose kiosk has to answer must therefore start hvk with `start_hvk`,
// answer, and then `wait()`; a plain `hvk()` call would hold up the thread that should reply.
class Devices : public OperatorPc {
protected:
    explicit Devices(std::chrono::milliseconds reply_wait = std::chrono::seconds(30)) {
        hv::testing::ServerOptions options;
        // The single endpoint that can be chosen, so the iot-api tests can expect an exact list.
        options.iot_apis = {endpoint("dev", "https://iot-dev.example/api")};
        // Replaces the operator side alone, to set how long a relayed command may wait; the device
        // side stays as the server has it by default.
        options.links = hv::server::Links{hv::server::default_links().device,
                                          hv::server::operator_session({.reply_wait = reply_wait})};
        server = std::make_unique<hv::testing::TestServer>(std::move(options));
    }
    // The order counts: the server needs its password before hvk can log in with it. Each test
    // thus starts with a stored session.
    void SetUp() override {
        OperatorPc::SetUp();
        set_password(*server);
        login();
    }

    std::string url() const override { return url_of(*server); }

    // A kiosk approved through hvk, welcomed, with `report` read by the server.
    std::unique_ptr<KioskClient> approved(const char* kiosk,
                                          const proto::LauncherReport& report = hv::testing::sample_report()) {
        // Walks through the kiosk's side of the handshake. The server answers the hello with a
        // challenge and the proof with a pending notice, and the welcome comes after hvk's
        // approval. Each message is taken off the connection here in that order, so a test finds
        // nothing left over in front of its first command.
        auto k = std::make_unique<KioskClient>(io, server->endpoint(), KioskIdentity(id(kiosk)));
        k->send_hello();
        k->send_proof(k->expect_challenge());
        // An unknown kiosk with a good proof is still held back until an operator approves it.
        EXPECT_TRUE(std::holds_alternative<proto::DeviceDownPending>(k->next()));
        // The code comes from the kiosk's own identity, as an operator would read it off the
        // screen.
        auto r = hvk({"approve", kiosk, "--code", k->identity().code().str(), "-y"});
        EXPECT_EQ(r.code, 0) << r.err;
        k->next_as<proto::DeviceDownWelcome>();
        k->next_as<proto::DeviceDownTarget>();
        k->send_report(report);
        // The ping follows the report on the same connection, so by the time it has been dealt
        // with the report has been read too. Without it, hvk could ask for the status before the
        // server knows the report.
        k->ping();
        return k;
    }
    // An approved kiosk that has gone off line again.
    void gone(const char* kiosk) {
        approved(kiosk)->close();
        // The server notices the closed connection a little later, so this looks every 10 ms, up
        // to 500 times or about 5 s. The lock is a temporary of the condition and is released
        // before the sleep, which lets the server take it to record the departure.
        for (int i = 0; i < 500 && server->state().registry.lock()->online_serial(id(kiosk)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // The next command the kiosk receives, answered with `reply`; its text as relayed.
    std::string answer(KioskClient& k, proto::CommandReply reply) {
        // Waits until the command arrives and fails the test if the kiosk gets another kind of
        // message first.
        auto command = k.next_as<proto::DeviceDownCommand>();
        // The result carries the command's id, by which the server finds the operator's waiting
        // request.
        k.send_result(command.id, std::move(reply));
        // Returned as JSON text, so a test can compare the exact fields that were relayed,
        // including the ones left out.
        return hv::json::encode(command.command);
    }

    std::unique_ptr<hv::testing::TestServer> server;
    // Kiosk clients keep using this context. It belongs to the fixture and so outlives the clients
    // that are local to a test.
    boost::asio::io_context io;
};

// A server whose relayed commands give up on a silent kiosk at once.
class ImpatientServer : public Devices {
protected:
    // 200 ms instead of 30 s, for tests in which the kiosk deliberately stays silent.
    ImpatientServer() : Devices(std::chrono::milliseconds(200)) {}
};

// ---- logs ----

TEST_F(Devices, LogsSendsItsOptionsAndPrintsTheLinesAsTheyCame) {
    auto k = approved(kiosk_text);

    auto json = start_hvk({"--json", "logs", kiosk_text});
    // Only the number of lines is sent. The default source and the options not given are left out
    // of the command altogether.
    EXPECT_EQ(answer(*k, done("a\r\nb\n")), R"({"do":"fetch_log","lines":200})");
    auto r = json->wait();
    EXPECT_EQ(r.code, 0) << r.err;
    // JSON output splits the text into lines and drops both kinds of line ending, so neither `\r`
    // nor a last empty entry appears.
    EXPECT_EQ(
        r.out,
        "{\n  \"kiosk_id\": \"KSK-7QF2K3M9\",\n  \"request\": {\n    \"do\": \"fetch_log\",\n    \"lines\": 200\n  "
        "},\n  \"lines\": [\n    \"a\",\n    \"b\"\n  ]\n}\n");

    auto text =
        start_hvk({"logs", kiosk_text, "--source", "app", "--since", "2h", "--grep", "Timeout", "--lines", "5000"});
    // The span goes out in seconds, 2h as 7200, and `--grep` travels under the name `contains`, so
    // the filtering is left to the kiosk.
    EXPECT_EQ(answer(*k, done("a\r\nb\n")),
              R"({"do":"fetch_log","lines":5000,"source":"app","since_s":7200,"contains":"Timeout"})");
    r = text->wait();
    EXPECT_EQ(r.code, 0) << r.err;
    // Text output keeps the kiosk's line endings and adds one line break of its own, hence the
    // empty line at the end.
    EXPECT_EQ(r.out, "a\r\nb\n\n");

    // Tabs and line breaks stay; other control characters are shown as escapes.
    auto controls = start_hvk({"logs", kiosk_text});
    answer(*k, done("x\ty\x1b[2J\rz\n"));
    r = controls->wait();
    // The escape character would otherwise steer the operator's terminal. A carriage return on its
    // own is escaped as well, though the pair `\r\n` stays as it is.
    EXPECT_EQ(r.out, "x\ty\\u{1b}[2J\\rz\n\n");

    // No text and empty text both mean that no line matched, and that is a success.
    for (auto output : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto none = start_hvk({"logs", kiosk_text});
        answer(*k, done(output));
        r = none->wait();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "(맞는 줄이 없습니다)\n");
    }
    auto none_json = start_hvk({"--json", "logs", kiosk_text});
    answer(*k, done(std::nullopt));
    r = none_json->wait();
    EXPECT_NE(r.out.find("\"lines\": []"), std::string::npos) << r.out;
}

// ---- reboot and restart-app ----

TEST_F(Devices, RebootOfAnOfflineKioskSendsNothingWithoutYes) {
    gone(kiosk_text);
    // Refused at once with code 4, without putting a question whose answer could not be carried
    // out.
    auto r = hvk({"reboot", kiosk_text});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "오류: KSK-7QF2K3M9 는 지금 연결돼 있지 않습니다. 명령을 보내지 않았습니다.\n");

    // With --yes the server's refusal decides; unknown kiosks are the server's to name.
    r = hvk({"reboot", kiosk_text, "-y"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, "오류: KSK-7QF2K3M9 는 지금 연결돼 있지 않습니다. 명령을 보내지 않았습니다.\n");
    r = hvk({"reboot", "KSK-2B4C6D8F", "-y"});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.err, "오류: KSK-2B4C6D8F 라는 기기가 없습니다.\n");
    // Without `-y` the refusal also points to the list of kiosks; with it, as just above, the
    // shorter sentence appears.
    r = hvk({"restart-app", "KSK-2B4C6D8F"});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.err, "오류: KSK-2B4C6D8F 라는 기기가 없습니다. `hvk status` 로 목록을 확인하세요.\n");
}

TEST_F(Devices, RestartAsksAfterThePreviewAndANoSendsNothing) {
    auto k = approved(kiosk_text);
    // A plain no, the end of the input, an empty line and the word `no`: all of them decline. An
    // operator's tool must not take silence for consent.
    for (const char* input : {"n\n", "", "\n", "no\n"}) {
        auto r = hvk({"restart-app", kiosk_text}, input);
        // Declining is a valid outcome and not an error.
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out,
                  "  기기       KSK-7QF2K3M9\n  PC 이름    kiosk-host\n  앱         -\n  켜진 시간  1시간 0분\n"
                  "이 기기의 키오스크 앱을 지금 다시 띄울까요? 화면이 잠깐 꺼졌다가 다시 뜹니다. [y/N] "
                  "보내지 않았습니다.\n");
    }
    // The ping makes the check below mean something: a command sent earlier on the connection
    // would have arrived before its answer.
    k->ping();
    EXPECT_EQ(k->unread(), 0u);

    auto yes = start_hvk({"reboot", kiosk_text});
    // The Korean yes is accepted too. It has to be written before `answer`, since hvk sends
    // nothing until it has been confirmed and the kiosk would wait in vain.
    yes->write_stdin("예\n");
    EXPECT_EQ(answer(*k, done("재시작합니다")), R"({"do":"reboot"})");
    auto r = yes->wait();
    EXPECT_EQ(r.code, 0) << r.err;
    // The typed answer comes through a pipe and is not echoed, so the question and the result
    // stand on one line.
    EXPECT_TRUE(r.out.ends_with(
        "이 PC 를 지금 재시작할까요? 화면이 꺼졌다가 다시 켜집니다. [y/N] KSK-7QF2K3M9 에 재시작을 보냈습니다. 재시작합니다\n"))
        << r.out;

    auto direct = start_hvk({"restart-app", kiosk_text, "--yes"});
    EXPECT_EQ(answer(*k, done(std::nullopt)), R"({"do":"restart_app"})");
    r = direct->wait();
    EXPECT_EQ(r.code, 0) << r.err;
    // With `--yes` neither preview nor question is printed. The space before the line break is
    // where the kiosk's words would go, and here it sent none.
    EXPECT_EQ(r.out, "KSK-7QF2K3M9 에 앱 재시작을 보냈습니다. \n");
}

TEST_F(Devices, AFailingKioskEndsWithSix) {
    auto k = approved(kiosk_text);
    auto failed = start_hvk({"reboot", kiosk_text, "-y"});
    // The kiosk's own words reach the operator's terminal with their control characters escaped.
    answer(*k, proto::CommandReply(proto::CommandReplyFailed{"권한이 없습니다\x1b[2J"}));
    auto r = failed->wait();
    // Code 6 means that the kiosk was reached and reported a failure, as opposed to 4 for offline
    // and 5 for no answer.
    EXPECT_EQ(r.code, 6);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "오류: 기기가 명령을 해내지 못했습니다: 권한이 없습니다\\u{1b}[2J\n");
}

TEST_F(ImpatientServer, ASilentKioskEndsWithFive) {
    auto k = approved(kiosk_text);
    // `hvk()` may block here because no reply is planned; the server's 200 ms limit ends the wait.
    auto r = hvk({"restart-app", kiosk_text, "-y"});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.out, "");
    // The sentence speaks of 30 seconds even though this server waits for 200 ms.
    EXPECT_EQ(r.err, "오류: 기기가 30초 안에 답하지 않았습니다. 명령이 실행됐는지는 알 수 없습니다.\n");
    // The command did reach the kiosk and is still there to be read, which is why the message
    // leaves open whether it ran.
    EXPECT_EQ(hv::json::encode(k->next_as<proto::DeviceDownCommand>().command), R"({"do":"restart_app"})");
}

// Answers the real server never gives to a device command: a server of the test's welcomes the
// stored ticket and refuses the one request with the code.
TEST_F(Devices, OtherRefusalsEndWithOne) {
    namespace asio = boost::asio;
    struct Case {
        proto::ErrorCode code;
        const char* err;
    } cases[] = {
        {proto::ErrorCode::Conflict, "오류: 지금은 할 수 없습니다\n"},
        {proto::ErrorCode::Internal, "오류: 서버 오류: 지금은 할 수 없습니다\n"},
    };
    for (const auto& c : cases) {
        // Each case gets a context of its own, since `run()` leaves a context stopped once its
        // work is done.
        asio::io_context scripted_io;
        hv::testing::ScriptedServer scripted(scripted_io);
        std::array<std::uint8_t, proto::SessionToken::size> bytes{};
        bytes.fill(7);
        // A ticket that is good for another hour, 3600000 ms, stored under this server's address.
        // hvk finds it there and connects without asking for a password. Asserted, because without
        // it hvk would not get as far as the request.
        ASSERT_TRUE(hv::client::save_ticket(operators.path() / "sessions", scripted.url(),
                                            {proto::SessionToken(bytes), hv::Clock::system().now_ms() + 3'600'000}));
        std::string sent;
        // The lambda is handed over uncalled, so `co_spawn` keeps it and its captures alive for as
        // long as the coroutine runs.
        asio::co_spawn(
            scripted_io,
            [&]() -> asio::awaitable<void> {
                auto peer = co_await scripted.next();
                if (!peer) co_return;
                // Takes the hello without looking at it; this server welcomes whatever ticket it
                // is given.
                co_await peer->next_text();
                // Named (g++ 12 rule: hv/async/named_arguments.hpp).
                const std::string welcome =
                    hv::json::encode(proto::OperatorDown(proto::OperatorDownWelcome{{1, 0}, "0.1.0", std::nullopt}));
                co_await peer->send_text(welcome);
                auto text = co_await peer->next_text();
                if (!text) co_return;
                auto up = proto::decode_operator_up(*text);
                // Leaving early keeps `sent` empty, so the check at the end of the case fails
                // instead of the mistake going unnoticed.
                if (!up || !std::holds_alternative<proto::OperatorUpRequest>(*up)) co_return;
                const auto& request = std::get<proto::OperatorUpRequest>(*up);
                sent = hv::json::encode(request.request);
                const proto::RequestResult refused(proto::ApiError{c.code, "지금은 할 수 없습니다"});
                const std::string answer =
                    hv::json::encode(proto::OperatorDown(proto::OperatorDownResponse{request.id, refused}));
                co_await peer->send_text(answer);
                // Waits for hvk to hang up. Returning straight after the send would drop the
                // connection while hvk may still be reading the answer.
                co_await peer->next_text();
            },
            asio::detached);
        // hvk is started first because `run()` below blocks this thread until the conversation is
        // over. Only then is the program's result collected.
        Program p(HVK_BIN, {"--server", scripted.url(), "reboot", kiosk_text, "-y"}, env());
        scripted_io.run();
        auto r = p.wait();
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        // Both codes end with exit code 1, but an internal error is introduced as the server's own
        // fault while a conflict shows the server's words alone.
        EXPECT_EQ(r.err, c.err);
        EXPECT_NE(sent.find(R"("command":{"do":"reboot"})"), std::string::npos) << sent;
    }
}

// ---- media, music and video ----

constexpr const char* media_status =
    R"({"music":{"style":"발라드","style_name":"발라드","track":"t3","number":3,"playing":false},)"
    R"("video":null,"styles":[{"id":"발라드","name":"발라드","tracks":["t1","t2","t3"]},)"
    R"({"id":"jazz","name":"Jazz","tracks":[]}],"videos":[{"id":"v1","name":"바다"}]})";

TEST_F(Devices, MediaShowsWhatPlaysAndWhatCanBeChosen) {
    auto k = approved(kiosk_text);
    auto status = start_hvk({"media", kiosk_text});
    EXPECT_EQ(answer(*k, done(media_status)), R"({"do":"media","media":{"do":"status"}})");
    auto r = status->wait();
    EXPECT_EQ(r.code, 0) << r.err;
    // Number 3 becomes the third song, and `playing: false` adds the word for paused. Table
    // columns go by width on the screen, where a Korean letter takes two places: the three-letter
    // style name fills 6, so `jazz` is padded with two more spaces before the gap.
    EXPECT_EQ(r.out,
              "KSK-7QF2K3M9\n"
              "  음악  발라드 · 3번째 곡 (멈춤)  (발라드, 곡 t3)\n"
              "  영상  끔 (시계 화면)\n"
              "\n음악 스타일\n"
              "ID      이름    곡\n"
              "발라드  발라드  3곡\n"
              "jazz    Jazz    0곡\n"
              "\n영상\n"
              "ID  이름\n"
              "v1  바다\n"
              "\n틀기: hvk music <기기> <스타일 ID> [--track <곡 ID>]    hvk video <기기> <영상 ID>    끄기: --stop\n");

    // An empty object is a readable status: keys that are not there count as switched off or as an
    // empty list.
    auto empty = start_hvk({"media", kiosk_text});
    answer(*k, done("{}"));
    r = empty->wait();
    EXPECT_EQ(r.out,
              "KSK-7QF2K3M9\n  음악  끔\n  영상  끔 (시계 화면)\n\n음악 스타일\n  미디어 폴더에 음악이 없습니다.\n"
              "\n영상\n  미디어 폴더에 영상이 없습니다.\n"
              "\n틀기: hvk music <기기> <스타일 ID> [--track <곡 ID>]    hvk video <기기> <영상 ID>    끄기: --stop\n");

    auto json = start_hvk({"--json", "media", kiosk_text});
    answer(*k, done(R"({"video":{"id":"v1","name":"바다"}})"));
    r = json->wait();
    // JSON output writes out the absent parts as `null` or `[]`, so its readers find the same keys
    // each time.
    EXPECT_EQ(r.out,
              "{\n  \"kiosk_id\": \"KSK-7QF2K3M9\",\n  \"music\": null,\n  \"video\": {\n    \"id\": \"v1\",\n    "
              "\"name\": \"바다\"\n  },\n  \"styles\": [],\n  \"videos\": []\n}\n");
}

TEST_F(Devices, MusicAndVideoSendTheirCommandsAndShowTheStatusAfter) {
    auto k = approved(kiosk_text);
    // Each call sends a single command and does not look at the media list first. A track such as
    // `x` is passed on as typed, for the kiosk to accept or refuse.
    struct Case {
        std::vector<std::string> args;
        const char* sent;
        const char* sentence;
    } cases[] = {
        {{"music", kiosk_text, "발라드", "--track", "x"},
         R"({"do":"media","media":{"do":"play_music","style":"발라드","track":"x"}})",
         "음악을 틀었습니다."},
        {{"music", kiosk_text, "발라드"},
         R"({"do":"media","media":{"do":"play_music","style":"발라드"}})",
         "음악을 틀었습니다."},
        {{"music", kiosk_text, "--stop"}, R"({"do":"media","media":{"do":"stop_music"}})", "음악을 껐습니다."},
        {{"video", kiosk_text, "v1"},
         R"({"do":"media","media":{"do":"play_video","video":"v1"}})",
         "두 번째 모니터에 영상을 틀었습니다."},
        {{"video", kiosk_text, "--stop"},
         R"({"do":"media","media":{"do":"stop_video"}})",
         "두 번째 모니터의 영상을 껐습니다."},
    };
    for (const auto& c : cases) {
        auto p = start_hvk(c.args);
        // Each command gets the same status back, even the one that stops the video. The lines
        // printed below therefore show what the kiosk reported and not what hvk asked for.
        EXPECT_EQ(answer(*k, done(R"({"video":{"id":"v1","name":"바다"}})")), c.sent);
        auto r = p->wait();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, std::string("KSK-7QF2K3M9 에서 ") + c.sentence + "\n  음악  끔\n  영상  바다  (v1)\n");
    }
}

TEST_F(Devices, AnUnreadableMediaAnswerFailsWithNothingPrinted) {
    auto k = approved(kiosk_text);
    auto bad = start_hvk({"music", kiosk_text, "--stop"});
    answer(*k, done("not json"));
    auto r = bad->wait();
    EXPECT_EQ(r.code, 1);
    // The sentence of success is held back until the status has been read, so a bad answer does
    // not leave half a report behind.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("오류: 기기가 돌려준 음악과 영상의 상태를 읽지 못했습니다: ")) << r.err;

    // A reply without text is an error here with a message of its own, whereas `logs` takes it to
    // mean no matching lines.
    auto none = start_hvk({"media", kiosk_text});
    answer(*k, done(std::nullopt));
    r = none->wait();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "오류: 기기가 음악과 영상의 상태를 돌려주지 않았습니다.\n");
}

// ---- diagnose ----

TEST_F(Devices, DiagnoseShowsTheLogsWithoutHvksOwnReads) {
    auto report = hv::testing::sample_report("0.1.0", 12.3f);
    // Twelve restarts, to be found again below as the count for the last 24 hours.
    report.app = proto::AppReport{proto::AppState::CrashLooping, std::nullopt, 12};
    auto k = approved(kiosk_text, report);
    // The last two lines are the traces of a log read: the command received and the answer given.
    // Reading a log thus writes to it, and the diagnosis leaves such lines out of what it shows.
    const std::string launcher_log =
        "2026-12-27T01:00:00.000000Z  INFO hv_launcher::link: 서버에 붙었다\n"
        "2026-12-27T01:00:01.000000Z ERROR hv_launcher::app: 앱을 띄우지 못했다 error=\"없음\"\n"
        "2026-12-27T01:00:02.000000Z  WARN hv_launcher::app: 앱이 너무 자주 끝난다\n"
        "2026-12-27T01:00:03.000000Z  INFO hv_launcher::link: 운영자의 명령을 받았다 id=1 command=fetch_log\n"
        "2026-12-27T01:00:03.100000Z  INFO hv_launcher::link: 명령에 답한다 id=1 command=\"fetch_log\" outcome=done\n";
    // Two starts and two ends, one of the ends logged as WARN and one as ERROR, so the counts by
    // level and by event can be told apart.
    const std::string app_log =
        "2026-12-27T01:00:00Z  INFO launcher: 앱을 띄웠다 (pid 10)\n"
        "2026-12-27T01:00:01Z  WARN launcher: 앱이 끝났다 (코드 3)\n"
        "2026-12-27T01:00:02Z  INFO launcher: 앱을 띄웠다 (pid 11)\n"
        "2026-12-27T01:00:03Z ERROR launcher: 앱이 끝났다 (코드 3)\n";

    for (bool json : {false, true}) {
        std::vector<std::string> args{"diagnose", kiosk_text, "--since", "90s"};
        if (json) args.insert(args.begin(), "--json");
        auto p = start_hvk(args);
        // The launcher's log is asked for first and the app's after its answer, so the two replies
        // must be given in this order.
        EXPECT_EQ(answer(*k, done(launcher_log)), R"({"do":"fetch_log","lines":1000,"since_s":90})");
        EXPECT_EQ(answer(*k, done(app_log)), R"({"do":"fetch_log","lines":1000,"source":"app","since_s":90})");
        auto r = p->wait();
        EXPECT_EQ(r.code, 0) << r.err;
        if (!json) {
            // 90 s is shown as one minute, rounded down; the JSON form below keeps the exact 90.
            EXPECT_TRUE(r.out.starts_with("KSK-7QF2K3M9 진단. 로그와 기록은 최근 1분 것입니다.\n\n상태\n  연결  "))
                << r.out;
            EXPECT_NE(r.out.find("  앱을 다시 띄움  지난 24시간에 12번\n"), std::string::npos) << r.out;
            // The sample report says nothing of an agent, and this is put down to an older
            // launcher and not to a fault.
            EXPECT_NE(r.out.find("\n에이전트\n  상태  모릅니다. 에이전트를 묻지 않는 옛 런처입니다\n\n런처 로그: "),
                      std::string::npos)
                << r.out;
            // Five lines were read, and two of them are the log read's own. That leaves three,
            // which is why the last part is headed as three lines.
            EXPECT_NE(r.out.find("런처 로그: 5줄을 읽었습니다. WARN 1줄, ERROR 1줄.\n"
                                 "  눈여겨볼 줄(WARN, ERROR, 시각 없는 줄)\n"
                                 "    2026-12-27T01:00:01.000000Z ERROR hv_launcher::app: 앱을 띄우지 못했다 "
                                 "error=\"없음\"\n"
                                 "    2026-12-27T01:00:02.000000Z  WARN hv_launcher::app: 앱이 너무 자주 끝난다\n"
                                 "  마지막 3줄\n"
                                 "    2026-12-27T01:00:00.000000Z  INFO hv_launcher::link: 서버에 붙었다\n"),
                      std::string::npos)
                << r.out;
            // Counted from the wording of the app's log, not from the report, whose number 12
            // covers a whole day.
            EXPECT_NE(r.out.find("앱 로그: 4줄을 읽었습니다. WARN 1줄, ERROR 1줄. 앱을 띄운 횟수 2, 앱이 스스로 "
                                 "끝나거나 멈춘 횟수 2.\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("command=fetch_log"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\n운영자가 이 기기에 한 일\n시각(UTC)"), std::string::npos) << r.out;
        } else {
            EXPECT_TRUE(r.out.starts_with("{\n  \"kiosk_id\": \"KSK-7QF2K3M9\",\n  \"at\": ")) << r.out;
            EXPECT_NE(r.out.find("\n  \"since_s\": 90,\n  \"signals\": {\n    \"online\": true,\n"), std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("\"app_state\": \"crash_looping\",\n    \"app_restarts_24h\": 12,\n    "
                                 "\"app_started\": 2,\n    \"app_died\": 2,\n    \"launcher_warn\": 1,\n    "
                                 "\"launcher_error\": 1,"),
                      std::string::npos)
                << r.out;
            // The CPU share at its shortest as a 32-bit number.
            EXPECT_NE(r.out.find("\"cpu_pct\": 12.3,"), std::string::npos) << r.out;
            // `lines_read` still counts the two lines that are left out. `capped` is false because
            // 5 is well below the 1000 asked for.
            EXPECT_NE(r.out.find("\"launcher\": {\n      \"status\": \"read\",\n      \"lines_read\": 5,\n      "
                                 "\"capped\": false,"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("command=fetch_log"), std::string::npos) << r.out;
            // The answer's trace has its quotes escaped inside a JSON string, so it needs a search
            // pattern of its own.
            EXPECT_EQ(r.out.find("command=\\\"fetch_log"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\n  \"audit\": [\n"), std::string::npos) << r.out;
            EXPECT_TRUE(r.out.ends_with("  ]\n}\n")) << r.out;
        }
    }
}

TEST_F(Devices, DiagnoseOfAnOfflineKioskReadsNoLog) {
    // Nothing will be asked of the kiosk, so the plain `hvk()` call can be used throughout.
    gone(kiosk_text);
    const char* unread =
        "읽지 못했습니다. 기기가 연결돼 있지 않습니다. 로그는 기기에만 있어서 켜져 있을 때만 읽을 수 있습니다.\n";
    auto r = hvk({"diagnose", kiosk_text});
    // A diagnosis without logs still succeeds, since the status and the audit come from the
    // server.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\n  연결         오프라인, 0초째\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("런처 로그: ") + unread + "\n앱 로그: " + unread), std::string::npos) << r.out;

    auto json = hvk({"--json", "diagnose", kiosk_text});
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_NE(json.out.find("\"app\": {\n      \"status\": \"unread\",\n      \"code\": \"offline\","),
              std::string::npos)
        << json.out;
    // `null` and not 0: the log could not be read, and a zero would claim that it held no
    // warnings.
    EXPECT_NE(json.out.find("\"app_warn\": null,"), std::string::npos) << json.out;

    // Nothing was sent: the audit holds the approval and no log read.
    auto audit = hvk({"audit", "--with-log-reads"});
    // `--with-log-reads` is needed for this proof, because it makes the audit list log reads as
    // well.
    EXPECT_EQ(audit.out.find("fetch_log"), std::string::npos) << audit.out;

    auto missing = hvk({"diagnose", "KSK-2B4C6D8F"});
    EXPECT_EQ(missing.code, 7);
    EXPECT_EQ(missing.err, "오류: KSK-2B4C6D8F 라는 기기가 없습니다. `hvk status` 로 목록을 확인하세요.\n");
}

TEST_F(ImpatientServer, DiagnoseAfterALauncherLogTimeoutAsksForNoAppLog) {
    auto k = approved(kiosk_text);
    // The launcher's log runs into the server's time limit. The app's log then gets the same
    // `timeout` code without being asked for, which spares the operator a second full wait.
    auto r = hvk({"--json", "diagnose", kiosk_text});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"app\": {\n      \"status\": \"unread\",\n      \"code\": \"timeout\","), std::string::npos)
        << r.out;
    // Takes away the one command that was sent. After the ping nothing may be left, or the app's
    // log was asked for after all.
    k->next_as<proto::DeviceDownCommand>();
    k->ping();
    EXPECT_EQ(k->unread(), 0u);
}

TEST_F(Devices, DiagnoseAsksForTheAppLogAfterALauncherLogTheKioskFailed) {
    auto k = approved(kiosk_text);
    auto p = start_hvk({"--json", "diagnose", kiosk_text});
    // A failure is still an answer, so the kiosk is alive and the second log is worth asking for,
    // unlike after a timeout.
    answer(*k, proto::CommandReply(proto::CommandReplyFailed{"파일이 없습니다"}));
    // Without `--since` the span is the default hour, 3600 s.
    EXPECT_EQ(answer(*k, done("2024-05-01T09:00:00Z WARN 느림\n")),
              R"({"do":"fetch_log","lines":1000,"source":"app","since_s":3600})");
    auto r = p->wait();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(
        r.out.find("\"launcher\": {\n      \"status\": \"unread\",\n      \"code\": \"device_failed\",\n      "
                   "\"message\": \"기기가 명령을 해내지 못했습니다: 파일이 없습니다\"\n    },\n    \"app\": {\n      "
                   "\"status\": \"read\",\n      \"lines_read\": 1,"),
        std::string::npos)
        << r.out;
    // The log that failed has `null` counts while the other one has real numbers, so one failure
    // does not spoil both.
    EXPECT_NE(r.out.find("\"launcher_warn\": null,\n    \"launcher_error\": null,\n    \"app_warn\": 1,"),
              std::string::npos)
        << r.out;
}

// ---- channel and iot-api ----

TEST_F(Devices, ChannelMovesTheKiosk) {
    auto k = approved(kiosk_text);
    auto r = hvk({"--json", "channel", kiosk_text, "dev"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The sentence is the same with `--json`; this command has no JSON form of its own.
    EXPECT_EQ(r.out, "KSK-7QF2K3M9 를 dev 채널로 옮겼습니다.\n");
    // Read back through a separate call, which shows that the server kept the change and that hvk
    // did not just announce it.
    auto status = hvk({"--json", "status"});
    EXPECT_NE(status.out.find("\"channel\": \"dev\""), std::string::npos) << status.out;
    r = hvk({"channel", kiosk_text, "prod"});
    EXPECT_EQ(r.out, "KSK-7QF2K3M9 를 prod 채널로 옮겼습니다.\n");
    r = hvk({"channel", "KSK-2B4C6D8F", "prod"});
    EXPECT_EQ(r.code, 7);
}

TEST_F(Devices, IotApiPlansFirstAndChangesWithYes) {
    gone(kiosk_text);
    // Without a name the command just shows the present choice and what can be chosen, and needs
    // no `--yes`.
    auto r = hvk({"iot-api", kiosk_text});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "  기기             KSK-7QF2K3M9\n"
              "  고른 것          고른 적 없음(설치할 때 받은 주소)\n"
              "  앱이 쓰는 주소   알 수 없음(꺼져 있음)\n"
              "  고를 수 있는 것  dev (https://iot-dev.example/api)\n");

    r = hvk({"iot-api", kiosk_text, "dev"});
    // The plan is given as a refusal: code 2, the text on standard error, and nothing changed. A
    // script that forgets `--yes` thus notices it.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "오류: KSK-7QF2K3M9 의 iot-api 를 고른 적 없음(설치할 때 받은 주소) 에서 dev "
              "(https://iot-dev.example/api) 로 바꾸려고 합니다. 지금 꺼져 있어서 다음에 연결될 때 바뀝니다. 그때 앱이 "
              "받던 주소와 다르면 앱이 다시 뜹니다. 바꾸려면 --yes 를 함께 줍니다.\n");

    r = hvk({"iot-api", kiosk_text, "nope"});
    // An unknown name is refused before any plan is made, so the message is the same whether or
    // not `--yes` was given.
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "오류: nope 라는 iot-api 가 서버 설정에 없습니다. 고를 수 있는 것: dev\n");

    r = hvk({"--json", "iot-api", kiosk_text, "dev", "-y"});
    EXPECT_EQ(r.code, 0) << r.err;
    // `previous` is `null` because nothing had been chosen before, which also shows that the
    // refused call above left no trace. `in_use` is `null` because an offline kiosk can't say what
    // its app uses.
    EXPECT_EQ(
        r.out,
        "{\n  \"kiosk_id\": \"KSK-7QF2K3M9\",\n  \"online\": false,\n  \"iot_api\": {\n    \"name\": \"dev\",\n    "
        "\"url\": \"https://iot-dev.example/api\"\n  },\n  \"not_configured\": null,\n  \"previous\": null,\n  "
        "\"changed\": true,\n  \"in_use\": null,\n  \"choices\": [\n    {\n      \"name\": \"dev\",\n      "
        "\"url\": \"https://iot-dev.example/api\"\n    }\n  ]\n}\n");

    // The same choice again sends nothing and needs no --yes.
    r = hvk({"iot-api", kiosk_text, "dev"});
    // Now that `dev` is chosen there is nothing to change, so the call succeeds and shows the
    // state.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(
        r.out.starts_with("  기기             KSK-7QF2K3M9\n  고른 것          dev (https://iot-dev.example/api)\n"))
        << r.out;
}

TEST_F(Devices, IotApiOfAnOnlineKioskTellsTheRestart) {
    auto k = approved(kiosk_text);
    auto r = hvk({"iot-api", kiosk_text, "dev", "--yes"});
    EXPECT_EQ(r.code, 0) << r.err;
    // For a connected kiosk the change takes effect at once, so the text warns that customers will
    // see the screen go dark. The address in use remains unknown for another reason than before:
    // the kiosk is online, but its report does not carry the value.
    EXPECT_EQ(r.out,
              "KSK-7QF2K3M9 의 iot-api 를 dev 로 바꿨습니다. 그 기기의 키오스크 앱이 새 주소로 바로 다시 떠서 손님 "
              "화면이 잠깐 꺼집니다.\n"
              "  기기             KSK-7QF2K3M9\n"
              "  고른 것          dev (https://iot-dev.example/api)\n"
              "  앱이 쓰는 주소   알 수 없음(이 값을 모르는 옛 런처)\n"
              "  고를 수 있는 것  dev (https://iot-dev.example/api)\n");
}

}  // namespace
