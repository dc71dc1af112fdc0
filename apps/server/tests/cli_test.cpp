// The hv-server program as people run it: its command line, exit codes and texts, the
// start-up lines, Ctrl+C, and set-password with standard input and with the hidden prompt.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "hv/server/auth.hpp"
#include "hv/server/store.hpp"
#include "hv/testing/program.hpp"
#include "server_fixture.hpp"

namespace hv::server::testing {
namespace {

using ::hv::testing::Env;

// hv-server with pipes on all three standard streams.
struct Program : ::hv::testing::Program {
    // The base class gets the working folder along with the arguments, so a test can start the
    // server in its own temporary folder; the default path data/control.db then lands there and
    // not in the source tree.
    explicit Program(const std::vector<std::string>& args, const Env& env = {},
                     const std::filesystem::path& cwd = std::filesystem::current_path())
        : ::hv::testing::Program(HV_SERVER_BIN, args, env, cwd) {}
};

// Suits command lines that end by themselves. A server that starts well goes on serving until it
// gets a signal, and sending one needs the Program object that start_server hands back.
Program::Outcome run(const std::vector<std::string>& args, const Env& env = {}, const std::string& input = "",
                     const std::filesystem::path& cwd = std::filesystem::current_path()) {
    return ::hv::testing::run(HV_SERVER_BIN, args, env, input, cwd);
}

using ::hv::testing::free_port;

// ---- the command line ----

TEST(CommandLineTest, VersionNamesTheCommandAndEndsWithZero) {
    for (const char* flag : {"--version", "-V"}) {
        SCOPED_TRACE(flag);
        auto r = run({flag});
        EXPECT_EQ(r.code, 0);
        // Compared whole, newline included. A new version number has to be changed here and in the
        // start-up line test below.
        EXPECT_EQ(r.out, "hv-server 0.1.0\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLineTest, HelpShowsEveryOptionWithItsTexts) {
    // The first element alone spells out its type: the range's element type is deduced from it,
    // and the bare braced lists after it convert to that type.
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
        SCOPED_TRACE(args[0]);
        auto r = run(args);
        EXPECT_EQ(r.code, 0);
        // Each text is searched for separately, so the order and the column layout of the help are
        // free. A text that the program broke over two lines would not be found, though.
        for (
            const char* text : {
                "Halvora 키오스크 컨트롤 서버",
                "--listen",
                "LISTEN",
                "HV_LISTEN",
                "127.0.0.1:8787",
                "접속을 받을 주소. 서버는 TLS 를 하지 않으므로 이 PC 밖으로 열지 않는다. 밖에서는 프록시를 거쳐 받는다",
                "--behind-proxy",
                "HV_BEHIND_PROXY",
                "같은 PC 의 프록시(Caddy)가 TLS 를 끝내고 넘겨준다. 이 PC 안에서 온 연결의 `X-Forwarded-For` 맨 끝 "
                "주소를 접속한 쪽의 주소로 기록한다. 주지 않으면 그 머리글을 보지 않는다",
                "--db",
                "DB",
                "HV_DB",
                "data/control.db",
                "SQLite 파일 경로. 없으면 만든다",
                "--iot-api",
                "이름=주소",
                "HV_IOT_APIS",
                "기기마다 고를 수 있는 iot-api. `이름=주소` 꼴이고 여러 번 준다. 예: `--iot-api prod=https://... "
                "--iot-api dev=https://",
                "`. 환경변수로 줄 때는 쉼표로 잇는다. 주지 않으면 운영자는 iot-api 를 고를 수 없다",
                "set-password",
                "운영자 비밀번호를 정하거나 바꾼다. 바꾸면 기존 로그인은 모두 풀린다. 서버가 떠 있어도 쓸 수 있다",
            })
            EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
}

TEST(CommandLineTest, SetPasswordHelpShowsItsFlag) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"set-password", "--help"}, {"help", "set-password"}}) {
        auto r = run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(r.out.find("--stdin"), std::string::npos);
        EXPECT_NE(r.out.find("묻지 않고 표준 입력의 첫 줄을 비밀번호로 쓴다(스크립트용)"), std::string::npos);
    }
}

TEST(CommandLineTest, UnreadableCommandLinesEndWithTwoBeforeAnythingIsLogged) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
        const char* in_message;  // part of the parser's message, or null
    } cases[] = {
        {"unknown option", {"--nope"}, {}, nullptr},
        {"unknown subcommand", {"serve"}, {}, nullptr},
        {"host name", {"--listen", "localhost:8787"}, {}, "localhost:8787"},
        {"host name from env", {}, {{"HV_LISTEN", "localhost:8787"}}, "localhost:8787"},
        {"no port", {"--listen", "127.0.0.1"}, {}, nullptr},
        {"ipv6 without brackets", {"--listen", "::1:8787"}, {}, nullptr},
        {"listen twice", {"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"}, {}, nullptr},
        {"flag twice", {"--behind-proxy", "--behind-proxy"}, {}, nullptr},
        {"bad boolean", {}, {{"HV_BEHIND_PROXY", "maybe"}}, nullptr},
        {"entry without equals", {"--iot-api", "dev"}, {}, "`이름=주소` 꼴이 아니다: \"dev\""},
        {"address cut at a comma", {"--iot-api", "dev=https://a.example/x,y"}, {}, "`이름=주소` 꼴이 아니다: \"y\""},
        {"trailing comma", {"--iot-api", "dev=https://a.example,"}, {}, "`이름=주소` 꼴이 아니다: \"\""},
        {"bad name", {"--iot-api", "Dev=https://a.example"}, {}, "iot-api 이름 형식이 아니다: \"Dev\""},
        {"bad address", {"--iot-api", "dev=ftp://a.example"}, {}, "iot-api 주소 형식이 아니다: \"ftp://a.example\""},
        {"bad env entry", {}, {{"HV_IOT_APIS", "dev=https://a.example, nothing"}}, "`이름=주소` 꼴이 아니다"},
        {"db after subcommand", {"set-password", "--db", "x.db"}, {}, nullptr},
        {"help of nothing", {"help", "nothing"}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so the check for "data" at the end sees what this run made
        // and nothing from the case before.
        TempDir dir;
        auto r = run(c.args, c.env, "", dir.path());
        // Code 2 is for a command line that cannot be read; failures after parsing end with 1, as
        // the serving and set-password tests expect.
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
        if (c.in_message) {
            EXPECT_NE(r.err.find(c.in_message), std::string::npos) << r.err;
        }
        // The default database lies in data/, and opening it would create that folder. Its absence
        // shows that the program gave up before it touched the disk.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
    }
}

// ---- serving ----

struct Started {
    // Held through a pointer, so that Started can be returned from start_server while the running
    // program stays where it was built.
    std::unique_ptr<Program> program;
    std::string log;  // standard output up to "서버 시작"
};

// Returns once the start line has been printed. The log then holds the start-up lines up to and
// including the whole of that line, since the tests read its fields from the last element of
// lines_of. What the server prints later is found in the outcome of wait.
Started start_server(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& cwd) {
    Started s;
    s.program = std::make_unique<Program>(args, env, cwd);
    s.log = s.program->read_until("서버 시작");
    return s;
}

// Splits at newlines and drops them. "a\nb\n" gives "a" and "b" with no empty line at the end,
// "a\n\nb" keeps the empty line in the middle, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // Without another newline `end` is npos, and npos - start is still more than what is left,
        // so substr takes the rest of the text. The break below must follow, because end + 1 would
        // wrap round to 0.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

TEST(ServeTest, StartsWithItsLinesServesHealthAndStopsOnCtrlC) {
    TempDir dir;
    auto port = free_port();
    auto listen = fmt::format("127.0.0.1:{}", port);
    auto s = start_server({"--listen", listen}, {}, dir.path());

    auto lines = lines_of(s.log);
    // Stops the test here on a wrong count, since the checks below index the lines. The three are
    // the version, the warning that no operator password is set, and the start line.
    ASSERT_EQ(lines.size(), 3u) << s.log;
    EXPECT_NE(lines[0].find("INFO hv_server: hv-server 0.1.0 (proto v1)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("WARN hv_server: 운영자 비밀번호가 아직 없다. `hv-server set-password` 로 정하기 전에는 "
                            "운영자 도구가 로그인할 수 없다"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("INFO hv_server: 서버 시작"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("listen=" + listen), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("db=data/control.db"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("peers=Direct"), std::string::npos) << lines[2];
    // The file itself, whatever folder the server was started from.
    EXPECT_TRUE(lines[2].ends_with(" db_file=" + (dir.path() / "data" / "control.db").string())) << lines[2];
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "control.db"));

    // Sent right after the start line has been read, so the server has to be accepting connections
    // by the time it prints that line.
    auto res = http_request(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), http::verb::get, "/healthz");
    EXPECT_EQ(res.body(), "ok");

    // The outcome after Ctrl+C must be a normal exit: code 0, the stop message on standard output
    // and nothing on standard error.
    s.program->signal(SIGINT);
    auto r = s.program->wait();
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("INFO hv_server: 종료 신호를 받았다"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(ServeTest, TheLinuxStopSignalStopsItToo) {
    TempDir dir;
    auto s = start_server({"--listen", fmt::format("127.0.0.1:{}", free_port())}, {}, dir.path());
    s.program->signal(SIGTERM);
    auto r = s.program->wait();
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("종료 신호를 받았다"), std::string::npos);
}

TEST(ServeTest, EnvironmentFallbacksAndEndpointListOrder) {
    TempDir dir;
    auto port = free_port();
    auto s = start_server({},
                          {{"HV_LISTEN", fmt::format("127.0.0.1:{}", port)},
                           {"HV_BEHIND_PROXY", "true"},
                           {"HV_DB", "fleet.db"},
                           {"HV_IOT_APIS", "prod=https://prod.example/ , dev = https://dev.example"},
                           {"HV_LOG", "not a filter=at all"}},
                          dir.path());
    auto lines = lines_of(s.log);
    // Two lines more than in the plain start: one for each endpoint, in the order of the list,
    // before the start line. The count also shows that the bad HV_LOG adds no line of its own.
    ASSERT_EQ(lines.size(), 5u) << s.log;
    EXPECT_NE(lines[2].find("INFO hv_server: 고를 수 있는 iot-api name=prod url=https://prod.example"),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find("INFO hv_server: 고를 수 있는 iot-api name=dev url=https://dev.example"), std::string::npos)
        << lines[3];
    EXPECT_NE(lines[4].find("peers=BehindLocalProxy"), std::string::npos) << lines[4];
    EXPECT_NE(lines[4].find("db=fleet.db"), std::string::npos) << lines[4];
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "fleet.db"));
    s.program->signal(SIGINT);
    auto r = s.program->wait();
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(ServeTest, CommandLineEntriesReplaceTheEnvironmentsAndSplitAtCommas) {
    TempDir dir;
    // One `--iot-api` value may carry several entries; this one is split at its comma into a and
    // b.
    auto s = start_server(
        {"--listen", fmt::format("127.0.0.1:{}", free_port()), "--iot-api", "a=https://a.example,b=https://b.example"},
        {{"HV_IOT_APIS", "env=https://env.example"}}, dir.path());
    EXPECT_NE(s.log.find("name=a url=https://a.example"), std::string::npos);
    EXPECT_NE(s.log.find("name=b url=https://b.example"), std::string::npos);
    // The two sources are not merged. A single entry on the command line replaces the whole list
    // from the environment.
    EXPECT_EQ(s.log.find("name=env"), std::string::npos);
    s.program->signal(SIGINT);
    auto r = s.program->wait();
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(ServeTest, AnEndpointNameGivenTwiceEndsWithOneAfterTheDatabaseOpened) {
    TempDir dir;
    // Each entry is well formed on its own, so the command line parses; the clash shows up only
    // when the list is put together. That is why this ends with 1 and not with 2.
    auto r = run({"--listen", fmt::format("127.0.0.1:{}", free_port()), "--iot-api", "dev=https://a.example",
                  "--iot-api", "dev=https://b.example"},
                 {}, "", dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "오류: iot-api 이름 dev 이 두 번 있다\n");
    EXPECT_EQ(r.out.find("서버 시작"), std::string::npos);
    // Pins the order of the start: the database is opened, and so created, before the endpoint
    // names are compared.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "control.db"));
}

TEST(ServeTest, APortInUseEndsWithOneAndNoStartLine) {
    TempDir dir;
    asio::io_context io;
    // Port 0 lets the system pick a free port, and the constructor binds and listens at once
    // without io being run. The acceptor has to stay in scope until the server has tried the same
    // port.
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto listen = fmt::format("127.0.0.1:{}", taken.local_endpoint().port());
    auto r = run({"--listen", listen}, {}, "", dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, fmt::format("오류: {} 에서 접속을 받을 수 없다: Address already in use\n", listen));
    EXPECT_EQ(r.out.find("서버 시작"), std::string::npos);
}

TEST(ServeTest, ADatabaseItCannotOpenEndsWithOne) {
    TempDir dir;
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the server runs. A regular file in the place of the parent folder makes creating that folder
    // fail.
    std::ofstream(dir.path() / "blocker") << "a file where a folder should be";
    auto r =
        run({"--listen", fmt::format("127.0.0.1:{}", free_port()), "--db", "blocker/control.db"}, {}, "", dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("오류: DB 폴더를 만들지 못했다: blocker")) << r.err;
}

TEST(ServeTest, ASigtermWithAHalfSentRequestAndAHundredKiosksOnlineEndsWithZeroWithinElevenSeconds) {
    TempDir dir;
    const auto db = dir.path() / "control.db";
    std::vector<KioskIdentity> kiosks(100);
    {
        // This store goes out of scope before the server opens the same file. Kiosks approved here
        // are welcomed straight away when they connect, without the pending step that an unknown
        // kiosk goes through.
        auto store = open_store(db);
        ASSERT_TRUE(store);
        for (const auto& k : kiosks)
            ASSERT_TRUE(store->approve_device(k.id(), k.public_key(), now_ms(), Actor{"test", "127.0.0.1"}));
    }
    auto port = free_port();
    auto s = start_server({"--listen", fmt::format("127.0.0.1:{}", port), "--db", db.string()}, {}, dir.path());
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);

    asio::io_context io;
    std::vector<std::unique_ptr<KioskClient>> online;
    std::int64_t last_welcome = 0;
    for (const auto& k : kiosks) {
        online.push_back(std::make_unique<KioskClient>(io, server, k));
        // The latest of the connect times as the server stamped them. The wait below runs until
        // the clock has passed it, so a stored time from connecting cannot be mistaken for the
        // time of the stop.
        last_welcome = std::max(last_welcome, online.back()->welcome().server_time);
    }
    tcp::socket half_sent(io);
    half_sent.connect(server);
    // The blank line that ends the headers is left out, so the server is still waiting for the
    // rest of this request when the signal comes. Stopping must not wait for it without a limit.
    asio::write(half_sent, asio::buffer(std::string("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n")));

    // The stop's time must differ from every connect time.
    while (now_ms() <= last_welcome) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wall clock, because it is compared with the times in the database. The duration is
    // measured with the steady clock, which does not jump when the system time is set.
    const std::int64_t stopped_from = now_ms();
    const auto signalled = std::chrono::steady_clock::now();
    s.program->signal(SIGTERM);
    auto r = s.program->wait();
    const auto took = std::chrono::steady_clock::now() - signalled;
    const std::int64_t stopped_by = now_ms();

    EXPECT_EQ(r.code, 0) << r.err;
    // The stop may take about ten seconds while the half-sent request is open; the limit leaves
    // one more second.
    EXPECT_LT(took, std::chrono::seconds(11));
    EXPECT_NE(r.out.find("INFO hv_server: 종료 신호를 받았다"), std::string::npos);
    EXPECT_EQ(r.err, "");
    // Opened after the process has ended, so the rows are what the server really left in the file.
    auto store = open_store(db);
    ASSERT_TRUE(store);
    auto rows = store->read_fleet_devices();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), kiosks.size());
    std::set<std::int64_t> stops;
    for (const auto& row : *rows) {
        SCOPED_TRACE(row.kiosk_id.str());
        // The stop, not the end of the process some ten seconds later.
        EXPECT_GE(row.last_seen, stopped_from);
        // At most two seconds after the signal, however long the process lived on. With a signal
        // at 1000000 and an exit at 1010000 the bound is 1002000, so a time written at the exit
        // fails. With an exit at 1000500 the bound is 1000500.
        EXPECT_LE(row.last_seen, std::min(stopped_by, stopped_from + 2000));
        stops.insert(row.last_seen);
    }
    // One moment for all: the stop's, not each link's end.
    EXPECT_EQ(stops.size(), 1u);
}

TEST(ServeTest, StartUpFailuresOfTheDatabaseNameItsFile) {
    struct Case {
        const char* name;
        // Puts the unusable file in place before the server starts. It gets the full path, while
        // the server is given the relative name, which is the form that the messages repeat.
        std::function<void(const std::filesystem::path&)> prepare;
        std::string err;
    } cases[] = {
        {"not a database", [](const std::filesystem::path& db) { std::ofstream(db) << std::string(4096, 'x'); },
         "오류: DB 를 쓸 수 없다: fleet.db: file is not a database\n"},
        {"a newer version",
         [](const std::filesystem::path& db) {
             // The file is empty except for SQLite's user_version number, which is enough for the
             // server to refuse it. Since the server's own version is 7, 8 is the smallest number
             // that counts as newer; both numbers here and in the message move with the schema.
             SQLite::Database(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
                 .exec("PRAGMA user_version = 8");
         },
         "오류: DB 를 쓸 수 없다: fleet.db: DB 가 이 서버보다 새 버전이다 (DB 8, 서버 7)\n"},
        {"a malformed device row",
         [](const std::filesystem::path& db) {
             auto store = open_store(db);
             // ASSERT_TRUE returns from the function it stands in, which must return void. Here
             // that is the lambda, so a failure leaves the preparation and the loop below still
             // goes on.
             ASSERT_TRUE(store);
             // The store was opened first so that the tables exist. The row then goes in through
             // plain SQL, because 'kiosk-1' is not a valid kiosk ID and must get past the store's
             // own types.
             SQLite::Database(db.string(), SQLite::OPEN_READWRITE)
                 .exec(
                     "INSERT INTO devices (kiosk_id, public_key, approved_at, first_seen, last_seen) "
                     "VALUES ('kiosk-1', x'02', 0, 0, 0)");
         },
         "오류: DB 를 읽지 못했다: fleet.db: DB 에 형식이 틀린 키오스크 ID 가 있다: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.prepare(dir.path() / "fleet.db");
        auto r = run({"--listen", fmt::format("127.0.0.1:{}", free_port()), "--db", "fleet.db"}, {}, "", dir.path());
        EXPECT_EQ(r.code, 1);
        // Only the start is compared: the first two texts are complete with their newline, while
        // the third breaks off where further detail follows.
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(r.out.find("서버 시작"), std::string::npos);
    }
}

TEST(ServeTest, ASecondServerOnTheSameDatabaseEndsWithOneAndTheFirstGoesOn) {
    TempDir dir;
    auto port = free_port();
    auto first = start_server({"--listen", fmt::format("127.0.0.1:{}", port), "--db", "fleet.db"}, {}, dir.path());
    ASSERT_NE(first.log.find("서버 시작"), std::string::npos) << first.log;

    // The second server has a port of its own, so the shared database is the one thing left that
    // can stop it.
    auto second = run({"--listen", fmt::format("127.0.0.1:{}", free_port()), "--db", "fleet.db"}, {}, "", dir.path());
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "오류: 다른 hv-server 가 이 DB 를 쓰고 있다: fleet.db\n");
    EXPECT_EQ(second.out.find("서버 시작"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "fleet.db.lock"));

    // The refused start must not have disturbed the server that holds the database.
    auto res = http_request(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), http::verb::get, "/healthz");
    EXPECT_EQ(res.body(), "ok");
    first.program->signal(SIGINT);
    auto r = first.program->wait();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The lock went with the first server; the file left behind holds no one back.
    auto third =
        start_server({"--listen", fmt::format("127.0.0.1:{}", free_port()), "--db", "fleet.db"}, {}, dir.path());
    EXPECT_NE(third.log.find("서버 시작"), std::string::npos) << third.log;
    third.program->signal(SIGINT);
    EXPECT_EQ(third.program->wait().code, 0);
}

TEST(ServeTest, SetPasswordWorksWhileAServerHoldsTheDatabase) {
    TempDir dir;
    auto s = start_server({"--listen", fmt::format("127.0.0.1:{}", free_port()), "--db", "fleet.db"}, {}, dir.path());
    // `--db` belongs to the main command and stands before the subcommand; after it, the same
    // option is refused with code 2.
    auto r = run({"--db", "fleet.db", "set-password", "--stdin"}, {}, "correct horse battery\n", dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    // The path is printed in full although `--db` was given as a relative name.
    EXPECT_EQ(r.out, "운영자 비밀번호를 정했습니다. 운영 도구에서 `hvk login` 으로 로그인하세요.\n데이터베이스 파일: " +
                         (dir.path() / "fleet.db").string() + "\n");
    s.program->signal(SIGINT);
    EXPECT_EQ(s.program->wait().code, 0);
}

// The soft and hard limits on open files of a running process.
std::pair<std::uint64_t, std::uint64_t> open_file_limits(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/limits", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Max open files")) continue;
        // The label itself contains blanks, so it is cut off before the numbers are read: "Max
        // open files  1024  4096  files" gives 1024 and 4096. The word "unlimited" is not a number
        // and leaves 0, which is why the caller compares the two limits only when the hard one is
        // finite.
        std::istringstream fields(line.substr(std::strlen("Max open files")));
        std::uint64_t soft = 0, hard = 0;
        fields >> soft >> hard;
        return {soft, hard};
    }
    // Also the answer when the file cannot be opened, for example because the process is gone.
    // Call this before waiting for the program's end.
    return {0, 0};
}

// Reads the number after " key=", or gives 0 when the key is missing. The blank in front keeps
// "links" from matching the tail of a longer name. Its length and that of the equals sign are the
// 2 in the offset: for " links=900" found at position p, the digits start at p + 7. stoull stops
// at the first character that is not a digit and throws if there is none.
std::uint64_t field_number(const std::string& line, const std::string& key) {
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return 0;
    return std::stoull(line.substr(at + key.size() + 2));
}

TEST(ServeTest, StartRaisesTheOpenFileLimitAndSaysHowManyLinksItCanHold) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    constexpr rlim_t low = 256;
    // With a hard limit of 256 or less, the server could not raise its soft limit above the
    // lowered one, and there would be nothing to observe.
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= low) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    // The server inherits a low soft limit, as under a default login.
    rlimit lowered = own;
    // Only the soft limit goes down. An unprivileged process cannot raise its hard limit again, so
    // lowering that too would cripple the server and every later test in this process.
    lowered.rlim_cur = low;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    TempDir dir;
    std::unique_ptr<Program> program;
    // A child inherits the limits of the process that starts it, so the test lowers its own just
    // for the start. They are put back on both ways out, before anything else here needs
    // descriptors.
    try {
        program = std::make_unique<Program>(
            std::vector<std::string>{"--listen", fmt::format("127.0.0.1:{}", free_port())}, Env{}, dir.path());
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &own);
        throw;
    }
    ::setrlimit(RLIMIT_NOFILE, &own);

    // This line comes after the start line, so start_server, which stops reading there, would
    // return too early.
    auto log = program->read_until("동시에 받을 수 있는 연결");
    auto lines = lines_of(log);
    ASSERT_GE(lines.size(), 2u) << log;
    const auto& said = lines.back();
    EXPECT_NE(said.find("INFO hv_server: 동시에 받을 수 있는 연결 links="), std::string::npos) << said;
    EXPECT_NE(lines[lines.size() - 2].find("서버 시작"), std::string::npos) << log;
    auto [soft, hard] = open_file_limits(program->pid());
    EXPECT_GT(soft, low);
    if (own.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(soft, hard);
    }
    EXPECT_EQ(field_number(said, "open_files"), soft) << said;
    auto links = field_number(said, "links");
    // More links than the old limit would have allowed, yet fewer than the new one, because the
    // database and the listening socket take descriptors as well.
    EXPECT_GT(links, low) << said;
    EXPECT_LT(links, soft) << said;
    program->signal(SIGINT);
    EXPECT_EQ(program->wait().code, 0);
}

TEST(ServeTest, AListenerOtherPcsCanReachWarnsOfPlainTextUnlessBehindAProxy) {
    const std::string warning =
        "WARN hv_server: 이 PC 밖에서 닿는 주소에서 TLS 없이 받는다. 비밀번호와 로그인 표가 암호화되지 않은 채 "
        "오가므로 앞에 TLS 를 끝내는 프록시를 두어야 한다";
    struct Case {
        const char* name;
        std::string host;
        bool behind_proxy;
        bool warned;
    } cases[] = {
        {"every interface", "0.0.0.0", false, true},
        {"every interface behind a proxy", "0.0.0.0", true, false},
        {"loopback", "127.0.0.1", false, false},
        {"another loopback address", "127.0.0.2", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto listen = fmt::format("{}:{}", c.host, free_port());
        std::vector<std::string> args{"--listen", listen};
        if (c.behind_proxy) args.push_back("--behind-proxy");
        Program program(args, {}, dir.path());
        // Waits past the start line, since the warning is printed after it; a signal sent too
        // early could end the server first.
        program.read_until("동시에 받을 수 있는 연결");
        program.signal(SIGINT);
        auto r = program.wait();
        EXPECT_EQ(r.code, 0) << r.err;
        auto warned = r.out.find(warning);
        EXPECT_EQ(warned != std::string::npos, c.warned) << r.out;
        if (c.warned) {
            EXPECT_NE(r.out.find(warning + " listen=" + listen), std::string::npos) << r.out;
            // The outcome holds the whole output, including what read_until already took, so
            // positions in it can be compared. A missing start line gives npos, the largest value,
            // and fails this check too.
            EXPECT_GT(warned, r.out.find("서버 시작")) << r.out;
        }
    }
}

// ---- set-password ----

class SetPasswordTest : public ::testing::Test {
protected:
    TempDir dir;
    // The data folder does not exist at first; the program has to create it along with the file.
    std::string db() const { return (dir.path() / "data" / "control.db").string(); }

    // Gives nothing both when the store cannot be opened and when no password is set. Opening can
    // itself create the file, so a test that asks whether the file exists has to do so before
    // calling this.
    std::optional<std::string> stored_hash() {
        auto store = open_store(db());
        if (!store) return std::nullopt;
        auto h = store->password_hash();
        return h ? *h : std::nullopt;
    }
};

TEST_F(SetPasswordTest, FirstRunSetsSecondRunChanges) {
    // Only the first line counts, and its "\r\n" ending is not part of the password: the hash
    // below verifies without the "\r" and without "second line".
    auto first = run({"--db", db(), "set-password", "--stdin"}, {}, "correct horse battery\r\nsecond line\n");
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out,
              "운영자 비밀번호를 정했습니다. 운영 도구에서 `hvk login` 으로 로그인하세요.\n데이터베이스 파일: " + db() +
                  "\n");
    EXPECT_EQ(first.err, "");
    auto hash = stored_hash();
    ASSERT_TRUE(hash);
    EXPECT_TRUE(verify_password("correct horse battery", *hash));

    // No newline at all: the end of the input ends the line as well.
    auto second = run({"--db", db(), "set-password", "--stdin"}, {}, "another long password");
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(
        second.out,
        "운영자 비밀번호를 바꿨습니다. 기존 로그인은 모두 풀렸습니다. 운영 도구에서 다시 로그인하세요.\n데이터베이스 "
        "파일: " +
            db() + "\n");
    EXPECT_TRUE(verify_password("another long password", *stored_hash()));
}

TEST_F(SetPasswordTest, TheDatabaseComesFromTheEnvironmentToo) {
    auto r = run({"set-password", "--stdin"}, {{"HV_DB", db()}}, "from the environment\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(stored_hash());
}

TEST_F(SetPasswordTest, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::string input;
        std::string err;
        // Whether the refusal comes after the database was opened. Rules about the password itself
        // are checked with the store open, so the file is there; input that is not UTF-8 fails
        // while it is being read, before that.
        bool db_created;
    } cases[] = {
        {"trailing blanks", "correct horse battery  \n", "오류: 비밀번호의 앞뒤에 공백을 둘 수 없습니다.\n", true},
        {"empty input", "", "오류: 비밀번호는 12자 이상이어야 합니다.\n", true},
        {"too short", "short\n", "오류: 비밀번호는 12자 이상이어야 합니다.\n", true},
        {"not utf-8", "correct horse \xff battery\n", "오류: 표준 입력을 읽지 못했다: UTF-8 이 아닌 바이트가 있다\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the fixture's folder. Without this, the file left by an earlier case
        // would spoil the last one, which expects none.
        std::filesystem::remove_all(dir.path() / "data");
        auto r = run({"--db", db(), "set-password", "--stdin"}, {}, c.input);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::filesystem::exists(db()), c.db_created);
        EXPECT_FALSE(stored_hash());
    }
}

TEST_F(SetPasswordTest, WithoutATerminalThePromptFails) {
    // A good password waits on standard input, but without `--stdin` it must not be taken from
    // there.
    auto r = run({"--db", db(), "set-password"}, {}, "correct horse battery\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("오류: 비밀번호를 입력받지 못했다: ")) << r.err;
    // The prompt comes before the database is opened, so a failed prompt leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(db()));
}

// The prompt on a real terminal: a pseudo-terminal whose other end the test types into.
::hv::testing::Typed type_answers(const std::string& db, const std::vector<std::string>& answers) {
    const char* prompts[] = {"새 운영자 비밀번호: ", "한 번 더: "};
    std::vector<::hv::testing::Answer> typed;
    // Pairs each answer with its prompt in order, so the second is typed in reply to the second
    // question. Answers beyond the two prompts are ignored.
    for (std::size_t i = 0; i < answers.size() && i < 2; ++i) typed.push_back({prompts[i], answers[i]});
    return ::hv::testing::run_on_terminal(HV_SERVER_BIN, {"--db", db, "set-password"}, typed);
}

TEST_F(SetPasswordTest, TwoDifferentAnswersChangeNothing) {
    auto t = type_answers(db(), {"first long password", "second long password"});
    EXPECT_EQ(t.code, 1);
    EXPECT_NE(t.screen.find("오류: 두 번 입력한 비밀번호가 서로 다릅니다. 바뀐 것은 없습니다."), std::string::npos)
        << t.screen;
    // A terminal normally echoes what is typed, so the screen would contain the answers unless the
    // program turned the echo off.
    EXPECT_EQ(t.screen.find("first long password"), std::string::npos);
    EXPECT_EQ(t.screen.find("second long password"), std::string::npos);
    // The two answers are compared before the database is opened.
    EXPECT_FALSE(std::filesystem::exists(db()));
}

TEST_F(SetPasswordTest, MatchingAnswersAreStoredAndNeverShown) {
    auto t = type_answers(db(), {"typed on the terminal", "typed on the terminal"});
    EXPECT_EQ(t.code, 0) << t.screen;
    EXPECT_NE(t.screen.find("새 운영자 비밀번호: "), std::string::npos);
    EXPECT_NE(t.screen.find("한 번 더: "), std::string::npos);
    EXPECT_NE(t.screen.find("운영자 비밀번호를 정했습니다."), std::string::npos);
    EXPECT_EQ(t.screen.find("typed on the terminal"), std::string::npos) << t.screen;
    auto hash = stored_hash();
    ASSERT_TRUE(hash);
    EXPECT_TRUE(verify_password("typed on the terminal", *hash));
}

}  // namespace
}  // namespace hv::server::testing
