// The hvk program run as operators run it, without a server: what the parser prints and how
// the run ends before any connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hv/testing/program.hpp"
#include "hv/testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using hv::testing::Env;
using hv::testing::Program;

Program::Outcome hvk(const std::vector<std::string>& args, const Env& env = {}) {
    return hv::testing::run(HVK_BIN, args, env);
}

// A socket that listens and never accepts: whatever connects to it waits in its backlog.
class Listener {
public:
    // Port 0 lets the system pick a free port. Non-blocking mode makes connected() answer at once
    // instead of waiting for a client.
    Listener() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        acceptor_.non_blocking(true);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // The system completes a connection into the backlog without an accept, so one made by a
    // program that has since exited is still found here. Each call takes one connection off the
    // queue, and any accept error reads as not connected.
    bool connected() {
        boost::system::error_code ec;
        asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        return !ec;
    }

private:
    // Declared before the acceptor, which needs it when constructed and must be destroyed first.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
};

TEST(Program, NoArgumentsPrintTheHelpAsAnError) {
    auto r = hvk({});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Halvora 키오스크 운영 도구\n\nUsage: hvk [OPTIONS] <COMMAND>\n")) << r.err;

    auto release = hvk({"release"});
    EXPECT_EQ(release.code, 2);
    EXPECT_EQ(release.out, "");
    EXPECT_TRUE(
        release.err.starts_with("새 버전을 기기에 미리 받아 두게 한다(받아 두기만 한다. 돌고 있는 앱은 바뀌지 "
                                "않는다)\n\nUsage: hvk release [OPTIONS] <COMMAND>\n"))
        << release.err;
    EXPECT_NE(release.err.find("\n  rollback "), std::string::npos);

    // With an option given but no command, the parser reports an error instead of printing the
    // help.
    auto json = hvk({"--json"});
    EXPECT_EQ(json.code, 2);
    EXPECT_EQ(json.out, "");
    EXPECT_TRUE(json.err.starts_with("error: 'hvk' requires a subcommand but one was not provided\n")) << json.err;
    EXPECT_TRUE(json.err.ends_with("For more information, try '--help'.\n")) << json.err;
}

TEST(Program, VersionOnTheTopCommandOnly) {
    auto v = hvk({"--version"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "hvk 0.1.0\n");
    EXPECT_EQ(v.err, "");

    auto sub = hvk({"status", "--version"});
    EXPECT_EQ(sub.code, 2);
    EXPECT_EQ(sub.out, "");
    EXPECT_TRUE(sub.err.starts_with("error: unexpected argument '--version' found\n")) << sub.err;
}

TEST(Program, ShipHelpShowsTheProdConfirmation) {
    auto r = hvk({"release", "ship", "-h"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("      --confirm-prod         prod 채널에 내릴 때 꼭 줘야 한다. 손님이 쓰는 기기의 앱이 "
                         "바뀐다는 것을 알고 한다는 뜻이다\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("--version <VERSION>"), std::string::npos);
}

TEST(Program, CommandLineErrorsNeverConnect) {
    Listener server;
    hv::testing::TempDir operator_dir;
    const Env env{{"HV_SERVER", server.url()}, {"HV_OPERATOR_DIR", operator_dir.path().string()}};
    // Each entry must fail in the parser, such as a channel or kiosk ID in the wrong letter case,
    // or 4294967296, one more than a 32-bit unsigned number holds. HV_SERVER is set here, and the
    // runs with no arguments and with `release` alone are expected to give an error line, where
    // the earlier test without it expects the help.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--json"},
        {"release"},
        {"status", "--version"},
        {"approve", "KSK-7QF2K3M9", "--yes"},
        {"channel", "KSK-7QF2K3M9", "Prod"},
        {"logs", "ksk-7qf2k3m9"},
        {"audit", "--lines", "4294967296"},
        {"music", "KSK-7QF2K3M9", "jazz", "--stop"},
        {"release", "apply"},
        {"release", "apply", "KSK-7QF2K3M9", "--channel", "dev"},
        {"status", "extra"},
    };
    for (const auto& args : cases) {
        auto r = hvk(args, env);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    }
    auto help = hvk({"help", "status"}, env);
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.starts_with("기기 목록과 상태를 보여 준다\n")) << help.out;
    // One check covers all the runs above, since a connection from any of them would still be
    // waiting in the backlog.
    EXPECT_FALSE(server.connected());
}

TEST(Program, WithoutATicketTheRunNeedsALoginAndSendsNothing) {
    Listener server;
    hv::testing::TempDir operator_dir;
    auto r = hvk({"--server", server.url(), "status"}, {{"HV_OPERATOR_DIR", operator_dir.path().string()}});
    // The new operator folder holds no ticket. That has its own code, 3, so a script can tell a
    // missing login from other failures.
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "오류: 로그인이 필요합니다.\n`hvk login` 으로 로그인한 뒤 다시 실행하세요.\n");
    EXPECT_FALSE(server.connected());
}

TEST(Program, WithoutAPlaceForTicketsTheRunFailsBeforeConnecting) {
    Listener server;
    auto r = hvk({"--server", server.url(), "pending"}, {{"HV_OPERATOR_DIR", ""}, {"XDG_DATA_HOME", ""}, {"HOME", ""}});
    // Having nowhere to keep tickets is a general failure (1), not a missing login (3), and the
    // message names the variable that settles it.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "오류: 로그인 표를 둘 자리를 찾지 못했습니다. `HV_OPERATOR_DIR` 로 폴더를 정해 주세요.\n");
    EXPECT_FALSE(server.connected());
}

TEST(Program, WatchAndJsonTogetherAreRefusedBeforeConnecting) {
    Listener server;
    hv::testing::TempDir operator_dir;
    auto r = hvk({"--server", server.url(), "status", "--watch", "--json"},
                 {{"HV_OPERATOR_DIR", operator_dir.path().string()}});
    // The parser accepts this pair and the command refuses it, hence 1 and not 2. The folder holds
    // no ticket either, so the refusal also comes before the login check, which would have given
    // 3.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "오류: --watch 와 --json 은 함께 쓸 수 없습니다\n");
    EXPECT_FALSE(server.connected());
}

}  // namespace
