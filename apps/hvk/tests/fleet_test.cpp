// hvk against the real server: the operator logs in and out, reads the fleet, the waiting
// kiosks and the audit log, and approves or rejects scripted kiosks. hvk runs as the program,
// the server in this process (or as its program where it must stop and start again).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hv/client/session.hpp"
#include "hv/testing/kiosk.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/served_db.hpp"
#include "hv/testing/server_program.hpp"
#include "hv/testing/temp_dir.hpp"

#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = hv::proto;
using hv::testing::Env;
using hv::testing::KioskClient;
using hv::testing::KioskIdentity;
using hv::testing::Program;
using namespace hv::hvk::test;

// Follows the error on standard error when a command needs a login and finds no ticket, so tests
// compare both lines as one text.
constexpr const char* login_hint = "`hvk login` 으로 로그인한 뒤 다시 실행하세요.\n";

// The server and the kiosks live in this process, while hvk is started as a program for each
// command. SetUp gives the server a password but logs nobody in, so a test calls login() before
// anything that needs a ticket, approved() included.
class Fleet : public hv::hvk::test::OperatorPc {
protected:
    void SetUp() override {
        OperatorPc::SetUp();
        // Without this the server would refuse logins with the "no operator password yet" error
        // that the second-database test looks for.
        set_password(server);
    }

    // The server belongs to this class and not to the base, so the base learns the address through
    // this override.
    std::string url() const override { return url_of(server); }
    // Tests open this directory with load_ticket, which shows what hvk left on disk and not just
    // what it printed.
    fs::path store() const { return operators.path() / "sessions"; }

    // A kiosk that connected with `host` and waits for approval.
    std::unique_ptr<KioskClient> waiting(KioskIdentity identity, proto::HostInfo host = KioskIdentity::default_host()) {
        auto k = std::make_unique<KioskClient>(io, server.endpoint(), std::move(identity));
        // The identity is read back from the client because the parameter has already been moved
        // from. The order is fixed: hello, challenge, proof, then the server's answer.
        k->send(proto::DeviceUp{k->identity().hello({1, 0}, "0.1.0", std::move(host))});
        k->send_proof(k->expect_challenge());
        // Reading the pending answer before returning is what lets a test run `hvk pending` or
        // `approve` straight away. EXPECT is used because gtest's ASSERT macros need a function
        // that returns void; after a mismatch the test goes on with this kiosk.
        EXPECT_TRUE(std::holds_alternative<proto::DeviceDownPending>(k->next()));
        return k;
    }
    // A kiosk approved through hvk, welcomed, with `report` read by the server.
    std::unique_ptr<KioskClient> approved(KioskIdentity identity, const proto::LauncherReport& report) {
        // Passed as a copy, since the ID and the code are needed again for the approve command.
        auto k = waiting(identity);
        // `--code` picks this key even when another kiosk waits under the same ID, and `-y` skips
        // the question that would otherwise wait for an answer.
        auto r = hvk({"approve", identity.id().str(), "--code", identity.code().str(), "-y"});
        EXPECT_EQ(r.code, 0) << r.err;
        k->next_as<proto::DeviceDownWelcome>();
        k->send_report(report);
        // The ping travels behind the report on the same connection, which is how the promise that
        // the server has read the report is kept. Without it a `status` run right afterwards could
        // still miss the report.
        k->ping();
        return k;
    }

    hv::testing::TestServer server;
    // The scripted kiosks are built on this loop. They are locals of the test bodies, so they are
    // gone before the fixture destroys it.
    boost::asio::io_context io;
};

TEST_F(Fleet, LoginFromStandardInputSendsTheFirstLineAsTypedAndStoresTheTicket) {
    // The line ends in "\r\n" and another one follows. The login works only if the "\r" goes away
    // together with the "\n" and "next" is not taken into the password.
    auto r = hvk({"login", "--stdin"}, std::string(password) + "\r\nnext\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "로그인했습니다. 30일 동안 유지됩니다.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(hv::client::load_ticket(store(), url()));

    // The ticket serves the next run, also for the address written with a trailing "/".
    auto status = hv::testing::run(HVK_BIN, {"--server", url() + "/", "status"}, env());
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("등록된 기기가 없습니다.")) << status.out;

    // Blanks around the line are part of the password, so they make it wrong.
    auto wrong = hvk({"login", "--stdin"}, " " + std::string(password) + " \n");
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, "오류: 비밀번호가 틀렸습니다.\n");
    // Input that ends before a single character counts as a wrong password, with the same code and
    // text, and not as a failure to read.
    auto empty = hvk({"login", "--stdin"}, "");
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(empty.err, "오류: 비밀번호가 틀렸습니다.\n");
}

TEST_F(Fleet, LoginAtAServerWithoutAPasswordHintsAtASecondDatabase) {
    // A second server beside the fixture's, on which set_password was never called; hvk_at points
    // hvk at it instead of at url().
    hv::testing::TestServer bare;
    auto r = hvk_at(url_of(bare), {"login", "--stdin"}, std::string(password) + "\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "오류: 서버에 운영자 비밀번호가 아직 없습니다. 서버 PC 에서 `hv-server set-password` 를 실행하세요. 이미 "
              "했다면 서버는 다른 데이터베이스 파일을 쓰고 있습니다: set-password 가 알려 준 파일과 서버의 시작 "
              "줄(서버 시작)의 db_file 을 견주어 보세요.\n");
}

TEST_F(Fleet, PasswordPromptDoesNotEchoAndNeedsATerminal) {
    // The terminal's child gets this process's environment (XDG_DATA_HOME), without HV_ settings.
    auto typed = hv::testing::run_on_terminal(HVK_BIN, {"--server", url(), "login"}, {{"운영자 비밀번호: ", password}});
    // The pair given to the terminal is the prompt to wait for and the answer to type, so a
    // changed prompt would leave the password untyped.
    EXPECT_EQ(typed.code, 0) << typed.screen;
    EXPECT_NE(typed.screen.find("운영자 비밀번호: "), std::string::npos) << typed.screen;
    EXPECT_NE(typed.screen.find("로그인했습니다. 30일 동안 유지됩니다."), std::string::npos) << typed.screen;
    // The whole screen is searched, because an echo would come from the terminal itself and not
    // from text that hvk prints.
    EXPECT_EQ(typed.screen.find(password), std::string::npos) << typed.screen;
    // HV_OPERATOR_DIR is not set for this run, so the ticket is expected below the user's data
    // directory and not in store().
    EXPECT_TRUE(hv::client::load_ticket(data.path() / "halvora" / "kiosk" / "operator" / "sessions", url()));

    // Neither `--stdin` nor a terminal: hvk has to fail with 1 and must not quietly read the
    // password from ordinary input. Only the start of the error is compared, as a reason follows
    // the colon.
    auto r = hvk({"login"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("오류: 비밀번호를 입력받지 못했습니다: ")) << r.err;
}

TEST_F(Fleet, StatusShowsTheFleetAlignedWithItsSections) {
    login();
    // 12.3 is chosen so that the table and the JSON differ: the table shows 12%, the JSON the full
    // value.
    proto::LauncherReport first = hv::testing::sample_report("0.1.0", 12.3f);
    first.host = {"계산대-1", "Windows 11 Pro 23H2"};
    first.app = proto::AppReport{proto::AppState::Running, "2026.11.09-1", 0};
    // An address in the server report is what makes the section about moving servers appear for
    // this kiosk.
    first.server = proto::ServerReport{"wss://control.example", std::nullopt, 1'700'000'000'000, {}, {}};
    proto::MediaSync media;
    // Only the wanted version is set, so the media line has no current one and reads "- → m2".
    media.wanted = version("m2");
    media.phase = proto::MediaSyncPhase::Fetching;
    // 512 << 20 bytes print as 512.0MB and 3 << 30 as 3.0GB. The ull suffix matters, as 3 << 30
    // does not fit in a 32-bit int.
    media.done_bytes = 512ull << 20;
    media.total_bytes = 3ull << 30;
    media.done_files = 10;
    media.total_files = 40;
    first.media = media;
    auto one = approved(KioskIdentity(id("KSK-7QF2K3M9")), first);
    auto two = approved(KioskIdentity(id("KSK-2B4C6D8F")), hv::testing::sample_report("0.1.0", 50.0f));
    // This kiosk has reported and then goes away, which gives the table a row that still knows the
    // launcher version but shows "-" for the measured values.
    two->close();
    // Never approved, so it gets no row and is counted only in the closing sentence.
    auto third = waiting(KioskIdentity(id("KSK-3C5D7E9G")));

    // The server notes the closed link on its own loop; its snapshot shows it soon after.
    Program::Outcome r;
    // No sleep is needed, since each turn starts hvk anew and that takes time by itself. If the
    // kiosk never shows as off line, the last output fails the comparison below.
    for (int i = 0; i < 100; ++i) {
        r = hvk({"status"});
        if (r.out.find("오프라인") != std::string::npos) break;
    }
    EXPECT_EQ(r.code, 0) << r.err;
    // Rows are ordered by ID: KSK-2B4C6D8F comes first although it was approved second. Padding
    // counts screen columns, where a Hangul syllable takes two: "기기" is 4 wide and gets 10 blanks,
    // "KSK-2B4C6D8F" is 12 wide and gets 2, and both reach column 14.
    EXPECT_EQ(r.out,
              "기기          상태      PC 이름     런처   에이전트  앱       iot-api  CPU  메모리         디스크 여유  "
              "켜진 시간  마지막 보고\n"
              "KSK-2B4C6D8F  오프라인  kiosk-host  0.1.0  -         -        -        -    -              -            "
              "-          방금\n"
              "KSK-7QF2K3M9  온라인    계산대-1    0.1.0  -         실행 중  -        12%  2.0GB / 8.0GB  97.7GB       "
              "1시간 0분  방금\n"
              "\n서버 옮기기\nKSK-7QF2K3M9: 서버 wss://control.example (옮겨 옴)\n"
              "\n음악과 영상\nKSK-7QF2K3M9: - → m2 받는 중 512.0MB / 3.0GB, 파일 10/40\n"
              "\n승인을 기다리는 기기가 1대 있습니다. `hvk pending` 으로 확인하세요.\n");

    auto json = hvk({"--json", "status"});
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_TRUE(json.out.starts_with("{\n  \"at\": ")) << json.out;
    EXPECT_NE(json.out.find("\n  \"devices\": [\n    {\n      \"kiosk_id\": \"KSK-2B4C6D8F\",\n"), std::string::npos)
        << json.out;
    // The CPU share as a document tree holds it: the 32-bit float widened.
    EXPECT_NE(json.out.find("\"cpu_pct\": 12.300000190734863,"), std::string::npos) << json.out;
    // Comes from the kiosk that was closed; the connected one has a time here.
    EXPECT_NE(json.out.find("\"online_since\": null,"), std::string::npos) << json.out;
    // A kiosk is waiting at this moment, yet the JSON of `status` leaves it out; it is listed by
    // `pending`.
    EXPECT_EQ(json.out.find("\"pending\""), std::string::npos);
    EXPECT_TRUE(json.out.ends_with("\n  ]\n}\n")) << json.out;
}

TEST_F(Fleet, ApproveChoosesByCodeAndAsksFirst) {
    login();
    KioskIdentity first(id("KSK-7QF2K3M9"));
    // Same ID but another key, and so another code. The code is the one thing by which the
    // operator can tell the two apart.
    KioskIdentity second = first.with_new_key();
    auto a = waiting(first, {"front-desk", "Windows 11 Pro 23H2"});
    auto b = waiting(second, {"back-office", "Windows 10"});

    auto several = hvk({"approve", "KSK-7QF2K3M9"});
    EXPECT_EQ(several.code, 1);
    // Both codes, in the server's order of the waiting list.
    const std::string head = "오류: KSK-7QF2K3M9 로 기다리는 기기가 2대입니다. `--code` 로 확인 코드를 지정하세요: ";
    EXPECT_TRUE(several.err == head + first.code().str() + ", " + second.code().str() + "\n" ||
                several.err == head + second.code().str() + ", " + first.code().str() + "\n")
        << several.err;
    // Rejecting follows the same rule: with two waiting and no code it refuses, and both are still
    // there for the steps below.
    EXPECT_EQ(hvk({"reject", "KSK-7QF2K3M9"}).code, 1);

    std::string lower = second.code().str();
    // The cast to unsigned char is required, because std::tolower is undefined for negative values
    // other than EOF and plain char may be signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The code still matches in lower case and with blanks around it. Declining is an ordinary
    // outcome and exits with 0.
    auto declined = hvk({"approve", "KSK-7QF2K3M9", "--code", " " + lower + " "}, "n\n");
    EXPECT_EQ(declined.code, 0) << declined.err;
    EXPECT_NE(declined.out.find("  PC 이름      back-office\n"), std::string::npos) << declined.out;
    // The answer comes through a pipe and is not echoed, so the outcome stands on the same line as
    // the question.
    EXPECT_TRUE(
        declined.out.ends_with("\n키오스크 화면에 보이는 확인 코드와 같은지 확인해 주세요.\n이 기기를 승인할까요? "
                               "[y/N] 승인하지 않았습니다.\n"))
        << declined.out;
    // Saying no must leave the kiosk waiting, or the approval below would find nothing.
    auto still = hvk({"--json", "pending"});
    EXPECT_NE(still.out.find(second.code().str()), std::string::npos) << still.out;

    // The Korean yes is accepted as well, again with blanks around it.
    auto yes = hvk({"approve", "KSK-7QF2K3M9", "--code", lower}, " 예 \n");
    EXPECT_EQ(yes.code, 0) << yes.err;
    EXPECT_TRUE(yes.out.ends_with("[y/N] KSK-7QF2K3M9 를 승인했습니다.\n")) << yes.out;
    // The welcome goes to the kiosk whose code was given, not to the one that connected first.
    b->next_as<proto::DeviceDownWelcome>();
    b->send_report(hv::testing::sample_report());
    b->ping();
    auto status = hvk({"status"});
    // The leading line break ties the match to the start of a table row.
    EXPECT_NE(status.out.find("\nKSK-7QF2K3M9  온라인"), std::string::npos) << status.out;
    // The other key still waits under the same ID.
    EXPECT_NE(status.out.find("\n승인을 기다리는 기기가 1대 있습니다."), std::string::npos) << status.out;
}

TEST_F(Fleet, RejectAndTheSameKeyWarning) {
    login();
    KioskIdentity approved_one(id("KSK-7QF2K3M9"));
    auto a = approved(approved_one, hv::testing::sample_report());
    // Takes over the ID of a kiosk that is already approved, which is the case the warning is
    // about.
    KioskIdentity newcomer = approved_one.with_new_key();
    auto b = waiting(newcomer);

    const std::string warning =
        "이미 승인된 기기와 ID 가 같고 키가 다릅니다. PC 를 바꿨거나 다시 설치한 경우에만 승인하세요. 승인하면 예전 "
        "키로는 접속할 수 없게 됩니다.";
    auto listed = hvk({"pending"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("\n\nKSK-7QF2K3M9: " + warning + "\n"), std::string::npos) << listed.out;
    EXPECT_TRUE(listed.out.ends_with("\n승인: hvk approve <기기>    거절: hvk reject <기기>\n")) << listed.out;

    // Input that ends without an answer counts as no, so a run without anybody at the keyboard
    // approves nothing.
    auto shown = hvk({"approve", "KSK-7QF2K3M9"}, "");
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_NE(shown.out.find("\n  주의: " + warning + "\n"), std::string::npos) << shown.out;
    EXPECT_TRUE(shown.out.ends_with("승인하지 않았습니다.\n")) << shown.out;

    // No code is needed: the approved kiosk with the same ID is not waiting, which leaves one
    // candidate. Rejecting does not ask first.
    auto rejected = hvk({"reject", "KSK-7QF2K3M9"});
    EXPECT_EQ(rejected.code, 0) << rejected.err;
    EXPECT_EQ(rejected.out, "KSK-7QF2K3M9 (확인 코드 " + newcomer.code().str() + ") 를 돌려보냈습니다.\n");
    auto empty = hvk({"pending"});
    EXPECT_EQ(empty.out, "승인을 기다리는 기기가 없습니다. 런처가 서버에 연결돼 있는 동안에만 여기에 나타납니다.\n");
    auto json = hvk({"--json", "pending"});
    EXPECT_TRUE(json.out.ends_with("\n  \"pending\": []\n}\n")) << json.out;

    // `-y` skips the question but not the lookup, so a code whose kiosk was turned away fails with
    // 1.
    auto gone = hvk({"approve", "KSK-7QF2K3M9", "--code", newcomer.code().str(), "-y"});
    EXPECT_EQ(gone.code, 1);
    EXPECT_TRUE(gone.err.starts_with("오류: KSK-7QF2K3M9 는 승인을 기다리고 있지 않습니다.")) << gone.err;
}

TEST_F(Fleet, DeviceTextsCannotDrawOnTheOperatorsScreen) {
    login();
    KioskIdentity kiosk(id("KSK-7QF2K3M9"));
    // The host name carries the terminal sequence that clears the screen and a carriage return;
    // the system name carries the one that sets the window title, ended by a bell. The compiler
    // ends each \x escape at the first character that is not a hex digit.
    auto k = waiting(kiosk, {"evil\x1b[2J\rhost", "Windows\x1b]0;x\x07"});

    auto listed = hvk({"pending"});
    EXPECT_NE(listed.out.find("evil\\u{1b}[2J\\rhost"), std::string::npos) << listed.out;
    // The escaped spelling alone proves little, since the raw bytes could appear elsewhere in the
    // output, so their absence is checked too.
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(listed.out.find('\r'), std::string::npos);

    // The approval block prints the same texts along its own path, so it is checked separately
    // from the list.
    auto block = hvk({"approve", "KSK-7QF2K3M9"}, "n\n");
    EXPECT_NE(block.out.find("  PC 이름      evil\\u{1b}[2J\\rhost\n"), std::string::npos) << block.out;
    EXPECT_NE(block.out.find("  운영체제     Windows\\u{1b}]0;x\\u{7}\n"), std::string::npos) << block.out;
    EXPECT_EQ(block.out.find('\x1b'), std::string::npos);

    // JSON keeps the text; its escapes are JSON's own.
    auto json = hvk({"--json", "pending"});
    EXPECT_NE(json.out.find("\"hostname\": \"evil\\u001b[2J\\rhost\""), std::string::npos) << json.out;
}

TEST_F(Fleet, AuditOldestFirst) {
    login();
    // A filter that matches nothing is no error: exit 0 and a sentence, or an empty list in JSON.
    auto empty = hvk({"audit", "--action", "nothing_like_this"});
    EXPECT_EQ(empty.code, 0) << empty.err;
    EXPECT_EQ(empty.out, "맞는 기록이 없습니다.\n");
    EXPECT_EQ(hvk({"--json", "audit", "--action", "nothing_like_this"}).out, "{\n  \"entries\": []\n}\n");

    KioskIdentity first(id("KSK-7QF2K3M9"));
    KioskIdentity second(id("KSK-2B4C6D8F"));
    // The approval inside approved() comes before the rejection below, and the order of the two
    // lines in the table rests on that.
    auto a = approved(first, hv::testing::sample_report());
    auto b = waiting(second);
    ASSERT_EQ(hvk({"reject", "KSK-2B4C6D8F"}).code, 0);

    auto table = hvk({"audit"});
    EXPECT_EQ(table.code, 0) << table.err;
    // The blanks on both sides keep the match to a whole table cell.
    const auto approve_at = table.out.find(" approve ");
    const auto reject_at = table.out.find(" reject ");
    ASSERT_NE(approve_at, std::string::npos) << table.out;
    ASSERT_NE(reject_at, std::string::npos) << table.out;
    EXPECT_LT(approve_at, reject_at) << table.out;
    EXPECT_TRUE(table.out.starts_with("시각(UTC)             한 일    기기          결과")) << table.out;
    // The log also records which client made the change, with its version and protocol.
    EXPECT_NE(table.out.find("hvk 0.1.0 (proto v1)"), std::string::npos) << table.out;

    auto json = hvk({"--json", "audit", "--kiosk", "KSK-2B4C6D8F"});
    EXPECT_EQ(json.code, 0) << json.err;
    EXPECT_TRUE(json.out.starts_with("{\n  \"entries\": [\n    {\n      \"at\": ")) << json.out;
    EXPECT_NE(json.out.find("\"action\": \"reject\""), std::string::npos) << json.out;
    // The approval belongs to the other kiosk, so its absence shows that `--kiosk` really filters.
    EXPECT_EQ(json.out.find("\"action\": \"approve\""), std::string::npos) << json.out;
}

TEST_F(Fleet, LogoutInEachOfItsWays) {
    // Logging out with no ticket stored succeeds with the same sentence, so a script may call it
    // without checking first.
    auto nothing = hvk({"logout"});
    EXPECT_EQ(nothing.code, 0) << nothing.err;
    EXPECT_EQ(nothing.out, "로그아웃했습니다.\n");

    login();
    auto connected = hvk({"logout"});
    EXPECT_EQ(connected.code, 0) << connected.err;
    EXPECT_EQ(connected.out, "로그아웃했습니다.\n");
    EXPECT_FALSE(hv::client::load_ticket(store(), url()));
    auto after = hvk({"status"});
    // Exit code 3 means that a login is needed, which a caller can tell from the general failure
    // 1.
    EXPECT_EQ(after.code, 3);
    EXPECT_EQ(after.err, std::string("오류: 로그인이 필요합니다.\n") + login_hint);
}

// The server as its program, which can stop and start again on its port and database.
class StoppingServer : public ::testing::Test {
protected:
    // Started again on its port, the server keeps its password, so the logins stay.
    void start(unsigned short port = 0) {
        // Port 0 marks the first start, the only one that passes the password on. The parameter
        // hides the member of the same name, so a restart has to hand over the saved port
        // explicitly.
        server = std::make_unique<hv::testing::ServerProgram>(HV_SERVER_BIN, server_dir.path(),
                                                              port == 0 ? password : "", Env{}, port);
    }
    void stop() { server.reset(); }
    // Built from the saved port and not from the server object, so it stays valid while the server
    // is stopped.
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port); }
    Env env() const { return {{"HV_OPERATOR_DIR", operators.path().string()}}; }
    Program::Outcome hvk(std::vector<std::string> args, std::string_view input = "") {
        // The global option goes in front of the command. The vector is taken by value, so the
        // caller's list is untouched.
        args.insert(args.begin(), {"--server", url()});
        return hv::testing::run(HVK_BIN, args, env(), input);
    }
    void SetUp() override {
        start();
        // Has to be saved before the first hvk run, since url() reads it, and before stop(), which
        // destroys the object that knows it.
        port = server->port();
        ASSERT_EQ(hvk({"login", "--stdin"}, std::string(password) + "\n").code, 0);
    }

    hv::testing::TempDir server_dir;
    hv::testing::TempDir operators;
    // Declared after the directories, so it is destroyed first and the program ends before its
    // database directory is removed.
    std::unique_ptr<hv::testing::ServerProgram> server;
    unsigned short port = 0;
};

TEST_F(StoppingServer, LogoutWhileTheServerIsStoppedRemovesTheTicketAllTheSame) {
    stop();
    auto r = hvk({"logout"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The server's part of the logout fails, but that is only reported: the ticket is removed and
    // the exit code stays 0.
    EXPECT_TRUE(r.out.starts_with("서버에는 알리지 못했습니다: 서버에 접속하지 못했습니다: ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n로그아웃했습니다.\n")) << r.out;
    EXPECT_FALSE(hv::client::load_ticket(operators.path() / "sessions", url()));
    // Code 3 even though nothing listens on the port: the missing ticket decides, not the failed
    // connection.
    EXPECT_EQ(hvk({"status"}).code, 3);
}

TEST_F(StoppingServer, WatchRedrawsAndKeepsTryingWhileTheServerIsAway) {
    Program watch(HVK_BIN, {"--server", url(), "status", "--watch"}, env());
    // This line closes a drawing, so everything before it belongs to a finished screen.
    const std::string first = watch.read_until("(2초마다 갱신, Ctrl+C 로 종료)");
    EXPECT_NE(first.find("\x1b[2J\x1b[H등록된 기기가 없습니다."), std::string::npos) << first;

    stop();
    const std::string away = watch.read_until("서버에 연결할 수 없습니다. 다시 시도하는 중…");
    EXPECT_NE(away.find("\x1b[2J\x1b[H서버에 연결할 수 없습니다. 다시 시도하는 중…"), std::string::npos) << away;

    // The same port is essential, because the running watch goes on trying the address it was
    // started with.
    start(port);
    // The output accumulates, and the first drawing already holds this line. Searching from
    // away.size() on makes sure that a new drawing is found.
    const std::string back = watch.read_until("(2초마다 갱신, Ctrl+C 로 종료)", away.size());
    EXPECT_NE(back.find("\x1b[2J\x1b[H등록된 기기가 없습니다.", away.size()), std::string::npos) << back;

    // Ctrl+C is the normal way to end the watch, so it exits with 0 and prints no error.
    watch.signal(SIGINT);
    auto end = watch.wait();
    EXPECT_EQ(end.code, 0) << end.err;
    EXPECT_EQ(end.err, "");
}

}  // namespace
