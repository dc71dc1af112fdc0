// move-server against two real servers: scripted launchers that follow the signed order to
// the new server or stay, the stand-in packing tool beside the hvk program (as operators place
// it), and the checks that end a run before any connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hv/hvk/failure.hpp"
#include "hv/hvk/run.hpp"
#include "hv/hvk/server_move.hpp"
#include "hv/json/reader.hpp"
#include "hv/release/fixtures.hpp"
#include "hv/release/move_order.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/launcher.hpp"
#include "hv/testing/operator.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/served_db.hpp"
#include "hv/testing/temp_dir.hpp"

#include "fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = hv::proto;
using hv::testing::Env;
using hv::testing::LauncherScript;
using hv::testing::ScriptedLauncher;
using namespace hv::hvk::test;

// This ID sorts after k2, because "7" comes after "2" at the first place where they differ. The
// tests that type k1 first and expect k2 first rely on it.
constexpr const char* k1 = "KSK-7QF2K3M9";
constexpr const char* k2 = "KSK-2B4C6D8F";

// A socket that listens and never accepts: whatever connects to it waits in its backlog.
class Listener {
public:
    // Port 0 makes the system pick a free port, which url() reads back. The acceptor is
    // non-blocking so that connected() can answer no at once instead of waiting for a client.
    Listener() : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        acceptor_.non_blocking(true);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // The system completes a TCP connection to a listening socket before anyone accepts it, so an
    // attempt is found here even if the client has already gone. An empty backlog gives an error
    // and therefore false; each true takes one connection out of the backlog.
    bool connected() {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        return !ec;
    }

private:
    // Declared before the acceptor, which is built on it and has to be destroyed first.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

// The tools beside hvk; a test may wrap the packing tool.
struct ToolFolder : ToolsBesideHvk {
    // The tool replaced by a script that runs the stand-in with `args` (it sees its own as "$@").
    void wrap(const std::string& args) {
        // Removed first so that the script becomes a new file. If the tool were a link, opening it
        // for writing would overwrite the program it links to.
        fs::remove(tool);
        std::ofstream(tool) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file().string() << "'\nexec '"
                            << HV_RELEASE_DEV_TOOL << "' " << args << "\n";
        ::chmod(tool.c_str(), 0755);
    }
    std::string args() const {
        std::ifstream in(args_file());
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

// The operator's computer with two servers: a is the one hvk talks to by default, b the one kiosks
// are moved to. The tests run the hvk that lies in the tool folder, so that it finds the packing
// tool beside it.
class MoveServer : public OperatorPc {
protected:
    MoveServer() { program = tools.hvk; }
    void SetUp() override {
        OperatorPc::SetUp();
        // Both servers get their password before the login at the end. hvk needs a login on b as
        // well, because a move also enters the kiosks there.
        for (auto* s : {&a, &b}) set_password(*s);
        open_operator(a);
        for (auto* s : {&a, &b}) login_at(url_of(*s));
    }

    std::string url() const override { return url_of(a); }
    Env env() const override {
        Env e = OperatorPc::env();
        // Names the signing key for the tool that hvk starts. Overwriting the file behind this
        // path is enough to change the key, as the untrusted key test does.
        e.emplace_back("HV_RELEASE_KEY_FILE", tools.key.string());
        return e;
    }

    // A kiosk approved on the first server, its first report read.
    std::unique_ptr<ScriptedLauncher> kiosk(const char* kiosk_id, LauncherScript script = {}) {
        return approved(a, kiosk_id, std::move(script));
    }
    // Follows every order to the second server.
    LauncherScript follows() {
        LauncherScript s;
        // Returns the address the launcher connects to next. It reads b through the fixture, so a
        // launcher with this script must not outlive the test that made it.
        s.on_move = [this](const proto::MoveOrderText&) { return std::optional(b.endpoint()); };
        return s;
    }
    LauncherScript stays() {
        LauncherScript s;
        // An empty endpoint means there is nowhere to go: the launcher stays where it is and the
        // move ends as reverted.
        s.on_move = [](const proto::MoveOrderText&) { return std::optional<boost::asio::ip::tcp::endpoint>(); };
        return s;
    }

    ToolFolder tools;
    hv::testing::TestServer a;
    hv::testing::TestServer b;
};

TEST_F(MoveServer, AMovingKioskEndsMovedAndAnOfflineOneIsImported) {
    auto off = kiosk(k1);
    off->drop();
    // The server may notice the dropped connection a little later. Without this wait hvk could
    // still see the kiosk as online and send it an order.
    wait_offline(off->id());
    auto moving = kiosk(k2, follows());
    // Passes the arguments on unchanged; the wrapper is there just to record them for the
    // comparison below.
    tools.wrap("\"$@\"");

    // Typed in the other order: the results come sorted by kiosk ID.
    auto r = hvk({"move-server", k1, k2, "--to", url_of(b), "--yes"});
    // One kiosk moved, but the offline one decides the exit code: 4, the same number that a
    // refusal for an offline kiosk gives.
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.out, std::string(k2) + ": moved 새 서버에 연결됐습니다\n" + k1 +
                         ": offline 꺼져 있어 보내지 않았습니다. 새 서버에는 넣어 두었습니다. 켜진 뒤 같은 명령을 다시 "
                         "합니다\n");
    // Off a terminal: the limit at once, then a line per step of the kiosk, the verdict last.
    const std::string head =
        std::string(k2) + ": " + url_of(b) + " 에 붙어 봅니다\n  기기의 판정을 기다리는 중. 최대 7분 기다립니다\n";
    EXPECT_TRUE(r.err.starts_with(head)) << r.err;
    EXPECT_NE(r.err.find("\n  " + std::string(k2) + ": 판정 moved ("), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(" 지남)\n오류: 옮기지 못한 기기가 있습니다.\n")) << r.err;
    // Rewriting a line in place needs a carriage return, which would spoil a log file. The child's
    // standard error is captured, so none may appear.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;

    // The tool was asked exactly this, and the kiosk got an order it would follow.
    EXPECT_EQ(tools.args(), "sign-move\n--kiosk\n" + std::string(k2) + "\n--device\n" +
                                moving->identity().public_key().to_hex() + "\n--server\n" + url_of(b) + "\n");
    // The test hands hvk no key, so the one in the tool's command line has to come from the
    // server's record of the kiosk; it is compared with the launcher's own.
    const std::string hex = moving->identity().public_key().to_hex();
    EXPECT_EQ(hex.size(), 66u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto commands = moving->commands();
    ASSERT_EQ(commands.size(), 1u);
    // std::get throws for any other kind of command, so a wrong one fails the test here.
    const auto& sent = std::get<proto::DeviceCommandMoveServer>(commands[0]);
    // Verified with the dev key and with this kiosk's own ID and key, and the fields below are
    // read from the verified order, not from the text hvk wrote.
    auto order = hv::release::verify_signed_move(sent.order, hv::release::test::dev_public(), moving->id(),
                                                 moving->identity().public_key());
    ASSERT_TRUE(order) << order.error().text();
    EXPECT_EQ(order->server, url_of(b));
    // No --releases was given, so the order carries no store and the kiosk keeps the one it has.
    EXPECT_EQ(order->releases, std::nullopt);

    // Both kiosks are approved on the new server now; the offline one can connect there.
    hv::testing::OperatorClient on_b(b.endpoint());
    on_b.log_in(password);
    auto fleet = on_b.request(proto::OperatorRequestFleet{});
    // Searching the encoded snapshot for the IDs keeps the check independent of where the fleet's
    // layout puts them.
    const std::string listed = hv::json::encode(fleet);
    EXPECT_NE(listed.find(k1), std::string::npos) << listed;
    EXPECT_NE(listed.find(k2), std::string::npos) << listed;
}

TEST_F(MoveServer, AStayingKioskEndsRevertedAndJsonKeepsProgressOnStandardError) {
    auto staying = kiosk(k1, stays());
    auto r = hvk({"--json", "move-server", k1, "--to", url_of(b), "--releases", "https://r.example/store", "--yes"});
    // A kiosk that was reached but did not move gives 6, unlike the 4 for one that was offline.
    EXPECT_EQ(r.code, 6) << r.err;
    const auto commands = staying->commands();
    ASSERT_EQ(commands.size(), 1u);
    const auto& sent = std::get<proto::DeviceCommandMoveServer>(commands[0]);
    // Decoded without checking the signature, because the test needs just the store and the issue
    // time. That time depends on the real clock, so the expected JSON takes it from the order that
    // was sent.
    auto order = hv::json::decode<proto::MoveOrderText>(sent.order.order);
    ASSERT_TRUE(order);
    EXPECT_EQ(order->releases, "https://r.example/store");
    // The whole text is compared, so field order and indentation are fixed as well. Progress lines
    // mixed into standard output would break the JSON, which is why they are looked for on
    // standard error.
    EXPECT_EQ(r.out, "{\n  \"from\": \"" + url_of(a) + "\",\n  \"to\": \"" + url_of(b) +
                         "\",\n  \"releases\": \"https://r.example/store\",\n  \"devices\": [\n    {\n      "
                         "\"kiosk_id\": \"" +
                         k1 +
                         "\",\n      \"result\": \"reverted\",\n      \"detail\": \"지금 서버에 남았습니다: 새 서버에 "
                         "받아들여지지 않았다\",\n      \"issued_at\": " +
                         std::to_string(order->issued_at) + "\n    }\n  ]\n}\n");
    EXPECT_TRUE(r.err.starts_with(std::string(k1) + ": " + url_of(b) +
                                  " 에 붙어 봅니다\n  기기의 판정을 기다리는 중. 최대 7분 기다립니다\n"))
        << r.err;
    EXPECT_NE(r.err.find("\n  " + std::string(k1) + ": 판정 reverted ("), std::string::npos) << r.err;
}

TEST_F(MoveServer, ThePlanWithoutYesSendsNothing) {
    auto on = kiosk(k2);
    auto off = kiosk(k1);
    off->drop();
    wait_offline(off->id());
    // kiosk() names no channel here, and both kiosks turn up under prod. The refusal lists them in
    // ID order with their state, so it doubles as the preview of what --yes would do.
    auto r = hvk({"move-server", "--channel", "prod", "--to", url_of(b)});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "오류: " + std::string(k2) + "(켜져 있음), " + k1 + "(꺼져 있음) 를 " + url_of(b) +
                         " 로 옮기려고 합니다. 보관소는 쓰던 것 그대로 둡니다. 새 서버에 이 기기들을 넣고, 켜져 있는 "
                         "기기에 서명한 명령을 보냅니다. 기기는 새 서버에 받아들여질 때만 옮기고 아니면 지금 서버에 "
                         "남습니다. 옮기려면 --yes 를 함께 줍니다.\n");
    EXPECT_TRUE(on->commands().empty());

    // With --yes given, the ID is still looked up first, so an unknown kiosk ends in 7 with no
    // order signed. A channel without kiosks ends in 7 as well, rather than as a success with
    // nothing done.
    auto unknown = hvk({"move-server", "KSK-00000000", "--to", url_of(b), "--yes"});
    EXPECT_EQ(unknown.code, 7);
    EXPECT_EQ(unknown.err, "오류: KSK-00000000 라는 기기가 없습니다. `hvk status` 로 목록을 확인하세요.\n");
    auto empty = hvk({"move-server", "--channel", "dev", "--to", url_of(b), "--yes"});
    EXPECT_EQ(empty.code, 7);
    EXPECT_EQ(empty.err, "오류: dev 채널에 기기가 없습니다.\n");
}

TEST_F(MoveServer, AnUntrustedKeySendsNothing) {
    auto k = kiosk(k1, follows());
    fs::path other = tools.dir.path() / "other.key";
    // A proper key from the same tool, just not the one the launchers trust. It replaces the old
    // key under the same path, so the environment stays as it was and signing itself still
    // succeeds.
    ASSERT_EQ(hv::testing::run(HV_RELEASE_DEV_TOOL, {"key", "new", "--out", other.string()}).code, 0);
    fs::copy_file(other, tools.key, fs::copy_options::overwrite_existing);
    auto r = hvk({"move-server", k1, "--to", url_of(b), "--yes"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "오류: 이 PC 의 서명 열쇠는 런처가 믿는 열쇠가 아닙니다. 기기가 받아들이지 않으므로 보내지 않았습니다. "
              "`hv-release key show` 로 확인하세요.\n");
    // The launcher's script would follow any order it got, so an empty list shows that hvk held it
    // back and not that the kiosk refused.
    EXPECT_TRUE(k->commands().empty());
}

TEST_F(MoveServer, AnOrderForAnotherServerIsNotSent) {
    auto k = kiosk(k1, follows());
    // A tool that signs what it likes: the kiosk would trust the signature and follow it.
    tools.wrap("sign-move --kiosk \"$3\" --device \"$5\" --server wss://elsewhere.example");
    auto r = hvk({"move-server", k1, "--to", url_of(b), "--yes"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "오류: hv-release 가 요청과 다른 명령에 서명했습니다. 보내지 않았습니다\n");
    EXPECT_TRUE(k->commands().empty());

    // The server is right this time and a store is added that nobody asked for. The comparison
    // covers that field too, so an unrequested store is refused like a wrong server.
    tools.wrap("\"$@\" --releases https://elsewhere.example");
    auto store = hvk({"move-server", k1, "--to", url_of(b), "--yes"});
    EXPECT_EQ(store.code, 1);
    EXPECT_EQ(store.err, "오류: hv-release 가 요청과 다른 명령에 서명했습니다. 보내지 않았습니다\n");
    EXPECT_TRUE(k->commands().empty());
}

TEST_F(MoveServer, AKioskAlreadyOnTheNewServerCountsAsDone) {
    auto here = kiosk(k1, follows());
    // The same kiosk, approved and connected on the new server too.
    ScriptedLauncher there(b.endpoint(), here->identity());
    // The second launcher has the first one's identity, so b sees the same kiosk. It needs its own
    // approval there, since each server keeps its own list.
    hv::testing::OperatorClient on_b(b.endpoint());
    on_b.log_in(password);
    hv::testing::approve_launcher(there, on_b);

    auto r = hvk({"move-server", k1, "--to", url_of(b), "--yes"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Already being there counts as success with code 0. Standard error stays empty because there
    // is no verdict to wait for, and the launcher still on a gets no order.
    EXPECT_EQ(r.out, std::string(k1) + ": already 이미 " + url_of(b) + " 에 연결돼 있습니다\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(here->commands().empty());
}

TEST_F(MoveServer, WithoutAToolBesideHvkOnlyAbsolutePathEntriesAreSearched) {
    auto k = kiosk(k1, stays());
    // The hvk of the build folder has no tool beside it; one is planted in the working folder.
    hv::testing::TempDir work;
    // A hard link gives the tool a second name without copying it. It needs the build folder and
    // the temporary folder on one filesystem; otherwise the call throws and the test fails here.
    fs::create_hard_link(HV_RELEASE_DEV_TOOL, work.path() / "hv-release");
    fs::create_directories(work.path() / "bin");
    fs::create_hard_link(HV_RELEASE_DEV_TOOL, work.path() / "bin" / "hv-release");
    const std::vector<std::string> args = {"--server", url_of(a), "move-server", k1, "--to", url_of(b), "--yes"};
    Env planted = env();
    // Splits into ".", an empty entry and "bin". With the working folder set to `work`, each would
    // lead to one of the two planted tools if relative entries were searched.
    planted.emplace_back("PATH", ".::bin");
    auto refused = hv::testing::run(HVK_BIN, args, planted, "", work.path());
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "오류: hv-release 를 실행하지 못했습니다. hvk 와 같은 폴더에 두거나 PATH 에 넣어 주세요: " +
                               hv::os_error_text(ENOENT) + "\n");
    EXPECT_TRUE(k->commands().empty());

    Env absolute = env();
    // The very tool that was refused through "bin" is accepted through its absolute path, so the
    // form of the entry decides and not the file.
    absolute.emplace_back("PATH", "/nonexistent:" + (work.path() / "bin").string());
    auto found = hv::testing::run(HVK_BIN, args, absolute, "", work.path());
    // 6 is the code for a kiosk that stayed, so the run got past finding the tool and signing; the
    // one command the launcher received confirms it.
    EXPECT_EQ(found.code, 6) << found.err;
    EXPECT_EQ(k->commands().size(), 1u);
}

// What hvk wrote, without the log lines of the servers running in this process.
std::string hvk_lines(const std::string& text) {
    std::string out;
    std::size_t from = 0;
    while (from < text.size()) {
        // A last line without a newline is kept up to the end of the text, so a partly written
        // file loses nothing.
        auto end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + from, end - from);
        // A log line is known by a date at its start: "2026-11-09 ..." has "20" in front and a
        // dash at index 4. The length is tested first so that index 4 exists; shorter lines are
        // kept.
        if (!(line.size() > 4 && line.substr(0, 2) == "20" && line[4] == '-')) out += line;
        from = end;
    }
    return out;
}

asio::awaitable<void> run_move(std::optional<hv::Status>& out, hv::hvk::Context ctx, hv::hvk::cmd::MoveServer args,
                               hv::hvk::MoveSettings settings) {
    // The context, arguments and settings are this coroutine's own parameters, so they live in its
    // frame across each wait. `out` is a reference and has to outlive the loop, which the test
    // makes sure of by joining the thread.
    out = co_await hv::hvk::move_server_with(ctx, args, settings);
}

TEST_F(MoveServer, NoVerdictWithin420SecondsEndsInTimeout) {
    LauncherScript silent;  // answers the order and never reports on it
    silent.on_command = [](const proto::DeviceCommand&, const proto::LauncherReport&) {
        return hv::testing::answers(std::nullopt);
    };
    auto k = kiosk(k1, std::move(silent));
    share_env();

    hv::testing::ManualSteadyClock clock;
    hv::hvk::MoveSettings settings;
    settings.clock = &clock;
    // The running program is the test and not hvk, so the place to look beside has to be set by
    // hand. Clearing the search path keeps a tool from the real PATH out of the run.
    settings.tool.own_program = tools.hvk;
    settings.tool.search_path.reset();
    hv::hvk::cmd::MoveServer args{{id(k1)}, std::nullopt, url_of(b), std::nullopt, false, true};
    std::optional<hv::Status> status;
    asio::io_context io;
    const hv::hvk::Context ctx{url_of(a), false};  // named: never a coroutine's temporary argument
    asio::co_spawn(io, run_move(status, ctx, args, settings), asio::detached);
    // Standard error into a file, as off a terminal.
    hv::testing::TempDir errs;
    const fs::path err_file = errs.path() / "err";
    // Keeps the real standard error so that it can be put back. The file is checked before the
    // swap, so a failed open leaves the stream as it was.
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    // The handler runs on its own thread because this one plays the clock and blocks until the
    // handler sleeps.
    std::thread loop([&] { io.run(); });
    const auto second = std::chrono::seconds(1);
    std::string before_first_poll;
    // Each round waits until the handler sleeps up to start + at and only then moves the clock, so
    // no poll is skipped. The last round, at 418, leaves the clock at 418 seconds.
    for (int at = 2; at <= 418; at += 2) {
        clock.wait_for_sleeper(hv::testing::ManualSteadyClock::start + at * second);
        // Read while the handler is in its first sleep, before the clock has moved at all, so the
        // text holds just what is written ahead of the first poll.
        if (at == 2) before_first_poll = hvk_lines(hv::release::test::read_text(err_file));
        clock.advance(2 * second);
    }
    // After 418 seconds it still waits: one more poll comes at 420.
    clock.wait_for_sleeper(hv::testing::ManualSteadyClock::start + 420 * second);
    // Brings the clock to 420 seconds. If the limit were longer, the handler would go back to
    // sleep on a clock nobody moves and the join would never return.
    clock.advance(2 * second);
    loop.join();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The limit is said before the first poll; the kiosk's one unchanged step is one line.
    const std::string head = std::string(k1) + ": \n  기기의 판정을 기다리는 중. 최대 7분 기다립니다\n";
    EXPECT_EQ(before_first_poll, head);
    EXPECT_EQ(hvk_lines(hv::release::test::read_text(err_file)),
              head + "  " + std::string(k1) + ": 지금 서버에 연결돼 있음 (2초 지남)\n");
    ASSERT_TRUE(status);
    ASSERT_FALSE(*status);
    // Running out of time is 5, not the 6 of a kiosk that answered and stayed. The order itself
    // was sent once and not repeated while waiting.
    EXPECT_EQ(hv::hvk::exit_code(status->error()), 5);
    EXPECT_EQ(status->error().text(), "옮기지 못한 기기가 있습니다.");
    EXPECT_EQ(k->commands().size(), 1u);
}

TEST(MoveServerChecks, RefusalsBeforeAnyConnection) {
    // Stands in as the current server. hvk gets its address in each case below, and its backlog
    // would hold any connection made there.
    Listener current;
    hv::testing::TempDir operators;
    // The operator folder is empty, so there is no stored login either. Each case has to end in
    // its own argument's text, not in the one about a missing login.
    const Env env{{"HV_OPERATOR_DIR", operators.path().string()}};
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string to_text = "오류: --to 는 ws:// 나 wss:// 로 시작하는 서버 주소여야 합니다: ";
    const std::string releases_text =
        "오류: --releases 는 http:// 나 https:// 주소여야 합니다(사용자 이름, 비밀번호, `?`, `#` 없이). 키오스크 PC 의 "
        "폴더를 주려면 절대 경로에 --releases-folder 를 함께 줍니다: ";
    const std::vector<Case> cases = {
        {{"--to", "https://b.example"}, to_text + "https://b.example\n"},
        {{"--to", "wss://b.example/?x=1"}, to_text + "wss://b.example/?x=1\n"},
        {{"--to", "wss://b.example/#top"}, to_text + "wss://b.example/#top\n"},
        {{"--to", "b.example"}, to_text + "b.example\n"},
        {{"--to", "ws://10.0.0.5:8787"},
         "오류: ws:// 는 키오스크 PC 안의 서버에만 씁니다. 다른 서버로 옮기려면 --to 에 wss:// 주소를 줍니다: "
         "ws://10.0.0.5:8787\n"},
        {{"--to", "WSS://b.example", "--releases", "https://user@r.example/"},
         releases_text + "https://user@r.example/\n"},
        {{"--to", "wss://b.example", "--releases", "https://r.example/a b"}, releases_text + "https://r.example/a b\n"},
        {{"--to", "wss://b.example", "--releases", "https:///x"}, releases_text + "https:///x\n"},
        {{"--to", "wss://b.example", "--releases", "C:\\releases"}, releases_text + "C:\\releases\n"},
        {{"--to", "wss://b.example", "--releases", "releases", "--releases-folder"}, releases_text + "releases\n"},
        {{"--to", "WS" + current.url().substr(2) + "// "},
         "오류: --to 가 지금 서버(" + current.url() + ")와 같습니다. 보관소만 바꾸려면 --releases 를 함께 줍니다.\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--server", current.url(), "move-server", k1};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--yes");
        auto r = hv::testing::run(HVK_BIN, args, env);
        EXPECT_EQ(r.code, 2) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // Checked once after all the cases, since the backlog would have kept a connection from any of
    // them.
    EXPECT_FALSE(current.connected());
}

TEST(MoveServerChecks, AddressRules) {
    using hv::hvk::check_move_releases;
    using hv::hvk::check_move_target;
    EXPECT_TRUE(check_move_target("WSS://b.example"));
    EXPECT_TRUE(check_move_target("ws://127.0.0.1:8787"));
    EXPECT_TRUE(check_move_target("ws://localhost:1/"));
    EXPECT_FALSE(check_move_target("ws://kiosk-server.lan"));
    // Blanks around a web address are tolerated, but in a folder path a leading blank counts as
    // part of the path, so the same slack is refused below. The second argument says which of the
    // two forms is meant.
    EXPECT_TRUE(check_move_releases(" HTTPS://r.example/store ", false));
    EXPECT_TRUE(check_move_releases("C:\\releases", true));
    EXPECT_TRUE(check_move_releases("c:/releases", true));
    // Drive paths with either slash and paths from the root count as absolute whatever system hvk
    // runs on, because the folder lies on the kiosk. A network share beginning with two
    // backslashes is not accepted.
    EXPECT_TRUE(check_move_releases("/srv/releases", true));
    EXPECT_FALSE(check_move_releases("\\\\host\\share", true));
    EXPECT_FALSE(check_move_releases(" C:\\releases", true));
    EXPECT_FALSE(check_move_releases("http://r.example\\x", false));
    EXPECT_TRUE(hv::hvk::same_server(" ws://A.example/ ", "WS://a.EXAMPLE//"));
    EXPECT_FALSE(hv::hvk::same_server("ws://a.example", "ws://a.example:80"));
}

}  // namespace
