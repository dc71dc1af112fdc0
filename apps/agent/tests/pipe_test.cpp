// The agent pipe over real sockets: framing, limits, the client's account, the log memory of
// the pipe thread on a hand-moved clock.
#include "hv/agent/pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "hv/agent/status.hpp"
#include "hv/fd.hpp"
#include "hv/platform/pipe_client.hpp"
#include "hv/platform/process_table.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/log_capture.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string name(proto::agent_pipe_name);
const std::string kiosk_sid = "S-1-5-21-1004336348-1177238915-682003330-1001";

const std::string hand_started_status =
    R"({"kind":"status","status":{"agent_version":"0.1.0","release":null,"role":null,"note":null,"trial":null,)"
    R"("last_trial":null,"refused":null,"slot_problem":null,"drift":[],"untrusted":null,"launcher":{"current":)"
    R"({"kind":"bundled"},"previous":null,"trial":null,"last_trial":null,"refused":null,"staging":null,)"
    R"("running":null},"agent_staging":null,"agent_refused":null,"console_return":null}})"
    "\n";

Fd connect_to(const fs::path& socket) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    std::copy(path.begin(), path.end(), addr.sun_path);
    EXPECT_EQ(::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << errno;
    return s;
}

// Everything the server sends until it closes; a reset after unread input counts as closed.
std::string read_all(const Fd& s) {
    std::string out;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(s.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return out;
    }
}

// A client as the launcher is one: writes, reads one line, closes. Then whatever else came.
struct Exchange {
    std::string line;
    std::string after;
};
Exchange exchange(Fd s, const std::vector<std::string>& writes) {
    for (const auto& w : writes) EXPECT_EQ(hv::write_all(s.get(), w), 0);
    Exchange out;
    char c;
    while (::read(s.get(), &c, 1) == 1) {
        out.line.push_back(c);
        if (c == '\n') break;
    }
    ::shutdown(s.get(), SHUT_WR);
    out.after = read_all(s);
    return out;
}

// In a child of this threaded process only system calls: as nobody, asks for the status and
// exits 0 when the whole reply equals `want` (empty: nothing at all).
[[noreturn]] void status_as_nobody(const sockaddr_un& addr, std::string_view want) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    const char ask[] = "{\"kind\":\"status\"}\n";
    // Refused, the server may have closed before this write.
    (void)::send(s, ask, sizeof ask - 1, MSG_NOSIGNAL);
    static char got[8192];
    std::size_t n = 0;
    while (n < sizeof got) {
        const ssize_t r = ::read(s, got + n, sizeof got - n);
        if (r <= 0) break;
        n += static_cast<std::size_t>(r);
        if (got[n - 1] == '\n') ::shutdown(s, SHUT_WR);
    }
    ::_exit(std::string_view(got, n) == want ? 0 : 13);
}

int wait_child(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class AgentPipe : public ::testing::Test {
protected:
    void SetUp() override {
        // A client writing to a server that has cut it off gets an error, not a signal.
        ::signal(SIGPIPE, SIG_IGN);
        // Other accounts must reach the socket inside.
        fs::permissions(tmp_.path(), fs::perms(0755));
        ::setenv("HV_PIPE_DIR", (tmp_ / "pipes").c_str(), 1);
        fs::create_directories(agent_dir());
    }
    void TearDown() override {
        stop();
        ::unsetenv("HV_PIPE_DIR");
    }

    fs::path agent_dir() const { return tmp_ / "kiosk" / "agent"; }
    fs::path socket_file() const { return tmp_ / "pipes" / "halvora-kiosk-agent"; }
    platform::SimRoot sim() const { return platform::SimRoot::at(tmp_ / "sim"); }

    // The shared state of a trusted agent started by hand on an empty root.
    std::shared_ptr<AgentShared> trusted() {
        auto shared = new_agent_shared(agent_dir(), {}, std::nullopt);
        Config config;
        config.kiosk_user_sid = kiosk_sid;
        config.launcher = (tmp_ / "install" / "hv-launcher.exe").string();
        config.data_dir = (tmp_ / "data").string();
        attach_launcher_seat(*shared, std::make_shared<SharedLauncherSeat>(load_launcher_slots(
                                          agent_dir(), config, std::nullopt, std::nullopt, std::nullopt)));
        return shared;
    }

    void serve(std::shared_ptr<AgentShared> shared, const std::string& sddl) {
        shared_ = std::move(shared);
        auto made = create_agent_pipe(name, sddl, sim());
        ASSERT_TRUE(made) << made.error().text();
        pipe_.emplace(std::move(*made));
        server_ = std::thread([this] { served_ = serve_agent_pipe(*pipe_, *shared_); });
    }
    void serve_trusted() { serve(trusted(), "D:P(A;;GA;;;SY)(A;;GRGW;;;" + kiosk_sid + ")"); }
    void stop() {
        if (!server_.joinable()) return;
        pipe_->shut_down();
        server_.join();
        EXPECT_TRUE(served_.text().starts_with("런처가 붙기를 기다리지 못했다: ")) << served_.text();
        pipe_.reset();
    }

    Fd client() const { return connect_to(socket_file()); }
    sockaddr_un address() const {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = socket_file().string();
        std::copy(path.begin(), path.end(), addr.sun_path);
        return addr;
    }

    hv::testing::TempDir tmp_;
    hv::testing::LogCapture logs_;
    std::shared_ptr<AgentShared> shared_;
    std::optional<platform::PipeInstance> pipe_;
    std::thread server_;
    Error served_;
};

TEST_F(AgentPipe, AHandStartedAgentOnAnEmptyRootAnswersOneStatusLine) {
    serve_trusted();
    auto got = exchange(client(), {"{\"kind\":\"status\"}\n"});
    EXPECT_EQ(got.line, hand_started_status);
    EXPECT_EQ(got.after, "");
    // A status from a process the seat does not watch leaves the flag alone.
    EXPECT_FALSE(shared_->launcher_seen.load());
}

TEST_F(AgentPipe, FramingOfTheRequestLine) {
    serve_trusted();
    const std::string failed_prefix = R"({"kind":"failed","reason":"요청을 해석하지 못했다: )";
    const std::string padded_status = std::string(65000, ' ') + R"({"kind":"status"})" + "\n";
    struct Case {
        const char* what;
        std::vector<std::string> writes;
        std::string line;  // the answer, or its start when `prefix`
        bool prefix = false;
    } cases[] = {
        {"split writes", {"{", "\"kind\"", ":\"st", "atus\"", "}", "\n"}, hand_started_status},
        {"CR LF", {"{\"kind\":\"status\"}\r\n"}, hand_started_status},
        {"second line ignored", {"{\"kind\":\"status\"}\n{\"kind\":\"reboot\"}\n"}, hand_started_status},
        {"unknown member", {"{\"since\":[1],\"kind\":\"status\"}\n"}, hand_started_status},
        {"text after the value", {"{\"kind\":\"status\"} x\n"}, failed_prefix, true},
        {"not JSON", {"status\n"}, failed_prefix, true},
        {"version too long",
         {R"({"kind":"try_launcher","version":")" + std::string(41, '1') + "\"}\n"},
         failed_prefix + "릴리스 버전 형식이 아니다",
         true},
        {"retry as text",
         {R"({"kind":"try_launcher","version":"1.0","retry":"yes"})"
          "\n"},
         failed_prefix,
         true},
        {"unknown kind", {"{\"kind\":\"reboot\"}\n"}, "{\"kind\":\"unsupported\"}\n"},
        {"white space before", {padded_status}, hand_started_status},
    };
    for (const auto& c : cases) {
        auto got = exchange(client(), c.writes);
        if (c.prefix)
            EXPECT_TRUE(got.line.starts_with(c.line) && got.line.ends_with("\"}\n")) << c.what << ": " << got.line;
        else
            EXPECT_EQ(got.line, c.line) << c.what;
        EXPECT_EQ(got.after, "") << c.what;
    }
    EXPECT_EQ(logs_.count("런처와 말하다 끊었다"), 0u);
}

TEST_F(AgentPipe, AnOverlongRequestIsCutWithoutAnAnswer) {
    serve_trusted();
    Fd s = client();
    const std::string junk(70000, 'x');
    // The server stops reading at the limit, so the end of this write may find it gone.
    std::thread writer([&] { hv::write_all(s.get(), junk); });
    EXPECT_EQ(read_all(s), "");
    writer.join();
    logs_.wait_for("런처와 말하다 끊었다");
    EXPECT_EQ(logs_.count("DEBUG hv_agent::pipe: 런처와 말하다 끊었다 error=\"요청이 너무 길다\""), 1u)
        << ::testing::PrintToString(logs_.lines());
    // The pipe goes on.
    EXPECT_EQ(exchange(client(), {"{\"kind\":\"status\"}\n"}).line, hand_started_status);
}

// The line feed arrives in the 4,096-byte read that crosses the limit: a client waiting behind
// another has all its bytes queued before the server reads the first of them, so each read is
// a full chunk.
TEST_F(AgentPipe, ALineFeedInTheReadThatCrossesTheLimitIsAccepted) {
    serve_trusted();
    Fd first = client();
    // The first connection is being read; the second waits with all its bytes written.
    Fd second = client();
    std::string line = std::string(65600, ' ') + R"({"kind":"status"})";
    line += "\n";
    line += std::string(3000, 'x');
    ASSERT_EQ(hv::write_all(second.get(), line), 0);
    first.reset();
    EXPECT_EQ(exchange(std::move(second), {}).line, hand_started_status);
    EXPECT_EQ(logs_.count("런처와 말하다 끊었다 error=\"요청 없이 끊겼다\""), 1u);
}

TEST_F(AgentPipe, ASilentClientIsCutAfterFiveSecondsAndTheNextIsAnswered) {
    serve_trusted();
    Fd silent = client();
    Fd next = client();
    ASSERT_EQ(hv::write_all(next.get(), "{\"kind\":\"status\"}\n"), 0);
    EXPECT_EQ(read_all(silent), "");
    EXPECT_EQ(logs_.count("DEBUG hv_agent::pipe: 런처와 말하다 끊었다 error=\"기한 안에 오지 않았다\""), 1u)
        << ::testing::PrintToString(logs_.lines());
    EXPECT_EQ(exchange(std::move(next), {}).line, hand_started_status);
}

TEST_F(AgentPipe, AClientThatNeverClosesIsLetGoAfterTheAnswer) {
    serve_trusted();
    Fd stays = client();
    ASSERT_EQ(hv::write_all(stays.get(), "{\"kind\":\"status\"}\n"), 0);
    // It reads its answer and keeps the connection: after 5 seconds the server lets go.
    EXPECT_EQ(read_all(stays), hand_started_status);
    EXPECT_EQ(logs_.count("런처와 말하다 끊었다 error=\"기한 안에 오지 않았다\""), 1u);
}

TEST_F(AgentPipe, AnAccountOutsideTheAllowListIsRefused) {
    serve_trusted();
    const sockaddr_un addr = address();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) status_as_nobody(addr, "");
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(exchange(client(), {"{\"kind\":\"status\"}\n"}).line, hand_started_status);
}

TEST_F(AgentPipe, UntrustedModeAnswersInteractiveUsersWithTheReasonAndNoSlots) {
    // Slot files that would show if they were read.
    std::ofstream(agent_dir() / "agent-slot.json") << R"({"current":{"kind":"bundled"},"trial":{"version":"2.0"}})";
    serve(new_agent_shared(agent_dir(), {}, "에이전트 폴더에 누구나 쓸 수 있다"), std::string(untrusted_pipe_sddl));
    const std::string want =
        R"({"kind":"status","status":{"agent_version":"0.1.0","release":null,"role":null,"note":null,"trial":null,)"
        R"("last_trial":null,"refused":null,"slot_problem":null,"drift":[],"untrusted":"에이전트 폴더에 누구나 )"
        R"(쓸 수 있다","launcher":null,"agent_staging":null,"agent_refused":null,"console_return":null}})"
        "\n";
    const sockaddr_un addr = address();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) status_as_nobody(addr, want);
    EXPECT_EQ(wait_child(child), 0);
    // A change is refused for the folder, before anything else is looked at.
    EXPECT_EQ(exchange(client(), {R"({"kind":"try_agent","version":"2.0"})"
                                  "\n"})
                  .line,
              R"({"kind":"failed","reason":"에이전트 폴더를 믿을 수 없어 런처를 바꾸지 않는다: 에이전트 폴더에 )"
              R"(누구나 쓸 수 있다"})"
              "\n");
}

// The pipe thread on a hand-moved clock, another server holding the name.
TEST_F(AgentPipe, ASecondServerIsLoggedOnceEverySixHundredSecondsOrOnANewText) {
    const std::string busy =
        "ERROR hv_agent::pipe: 런처의 요청을 받는 파이프를 열어 두지 못했다. 5초마다 다시 해 본다 "
        "pipe=\"\\\\\\\\.\\\\pipe\\\\halvora-kiosk-agent\" error=\"파이프를 만들지 못했다. 다른 프로그램이 같은 "
        "이름의 파이프를 먼저 만들어 차지하고 있다: Access is denied. (os error 5)\"";
    auto holder = platform::PipeInstance::create(name, {}, sim());
    ASSERT_TRUE(holder) << holder.error().text();
    std::optional<platform::PipeInstance> held(std::move(*holder));

    struct Stop {};
    hv::testing::ManualSteadyClock clock;
    std::vector<std::size_t> errors_at_sleep;
    std::vector<std::chrono::milliseconds> sleeps;
    std::promise<platform::PipeInstance*> opened;
    std::shared_ptr<AgentShared> shared = trusted();
    AgentPipeContext context{name, "D:P(A;;GA;;;SY)(A;;GRGW;;;" + kiosk_sid + ")", shared->pipe_open, shared, {}};
    context.seams.clock = &clock;
    context.seams.sim = sim();
    context.seams.opened = [&](platform::PipeInstance& p) { opened.set_value(&p); };
    context.seams.sleep = [&](std::chrono::milliseconds d) {
        sleeps.push_back(d);
        errors_at_sleep.push_back(logs_.count("ERROR hv_agent::pipe"));
        EXPECT_FALSE(shared->pipe_open->load());
        clock.advance(d);
        const std::size_t n = sleeps.size();
        if (n == 121) {
            // A new failure: the pipe folder is now a file.
            held.reset();
            fs::remove_all(tmp_ / "pipes");
            std::ofstream(tmp_ / "pipes") << "x";
        }
        if (n == 122) fs::remove(tmp_ / "pipes");
        if (n == 123) throw Stop{};
    };
    std::thread thread([&] {
        try {
            agent_pipe_thread(std::move(context));
        } catch (const Stop&) {
        }
    });
    // The third cycle opens the pipe; it is served until the test shuts it down.
    platform::PipeInstance* pipe = opened.get_future().get();
    EXPECT_TRUE(shared->pipe_open->load());
    EXPECT_EQ(exchange(client(), {"{\"kind\":\"status\"}\n"}).line, hand_started_status);
    pipe->shut_down();
    thread.join();

    for (auto d : sleeps) EXPECT_EQ(d, 5s);
    ASSERT_EQ(errors_at_sleep.size(), 123u);
    // Logged in the first cycle, again in the one 600 seconds later, and not in between.
    EXPECT_EQ(errors_at_sleep[0], 1u);
    EXPECT_EQ(errors_at_sleep[119], 1u);
    EXPECT_EQ(errors_at_sleep[120], 2u);
    EXPECT_EQ(logs_.count(busy), 2u) << ::testing::PrintToString(logs_.lines());
    // The new text at once, then the failure of waiting once the instance was shut down.
    EXPECT_EQ(errors_at_sleep[121], 3u);
    EXPECT_EQ(logs_.count("error=\"파이프를 만들지 못했다: "), 1u);
    EXPECT_EQ(errors_at_sleep[122], 4u);
    EXPECT_EQ(logs_.count("error=\"런처가 붙기를 기다리지 못했다: "), 1u);
    EXPECT_EQ(logs_.count("INFO hv_agent::pipe: 런처의 요청을 받는 파이프를 열었다 "
                          "pipe=\"\\\\\\\\.\\\\pipe\\\\halvora-kiosk-agent\""),
              1u);
}

TEST_F(AgentPipe, AFaultWhileServingIsLoggedAndThePipeIsMadeAgain) {
    struct Stop {};
    std::shared_ptr<AgentShared> shared = trusted();
    AgentPipeContext context{name, "D:P(A;;GA;;;SY)(A;;GRGW;;;" + kiosk_sid + ")", shared->pipe_open, shared, {}};
    context.seams.sim = sim();
    int made = 0;
    std::promise<platform::PipeInstance*> second;
    context.seams.opened = [&](platform::PipeInstance& p) {
        if (++made == 1) throw std::logic_error("serving broke");
        second.set_value(&p);
    };
    std::vector<std::chrono::milliseconds> sleeps;
    context.seams.sleep = [&](std::chrono::milliseconds d) {
        sleeps.push_back(d);
        EXPECT_FALSE(shared->pipe_open->load());
        if (sleeps.size() == 2) throw Stop{};
    };
    std::thread thread([&] {
        try {
            agent_pipe_thread(std::move(context));
        } catch (const Stop&) {
        }
    });
    platform::PipeInstance* pipe = second.get_future().get();
    EXPECT_EQ(exchange(client(), {"{\"kind\":\"status\"}\n"}).line, hand_started_status);
    pipe->shut_down();
    thread.join();
    EXPECT_EQ(logs_.count("ERROR hv_agent::pipe: 런처의 요청을 받는 파이프를 열어 두지 못했다. 5초마다 다시 해 "
                          "본다 pipe=\"\\\\\\\\.\\\\pipe\\\\halvora-kiosk-agent\" error=\"런처의 요청에 답하다 "
                          "멈췄다(panic)\""),
              1u)
        << ::testing::PrintToString(logs_.lines());
    EXPECT_EQ(logs_.count("런처의 요청을 받는 파이프를 열었다"), 2u);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{5s, 5s}));
}

// The end the launcher opens: it sees the system account serving, and a busy pipe at once.
TEST_F(AgentPipe, TheLaunchersClientEndIsAnsweredBySystemAndFindsTheBusyPipeBusy) {
    serve_trusted();
    boost::asio::io_context io;
    auto socket = platform::open_pipe_client(io.get_executor(), name);
    ASSERT_TRUE(socket) << socket.error().text();
    auto server = platform::pipe_server_pid(*socket);
    ASSERT_TRUE(server) << server.error().text();
    EXPECT_EQ(*server, ::getpid());
    auto entry = platform::find_process(*server);
    ASSERT_TRUE(entry && entry->uid);
    EXPECT_TRUE(platform::is_system_account(*entry->uid));

    // This connection is being read; one more client may wait for it, the next finds it busy.
    Fd waiting = client();
    auto busy = platform::open_pipe_client(io.get_executor(), name);
    ASSERT_FALSE(busy);
    ASSERT_TRUE(busy.error().find_kind<platform::PipeOpenError>());
    EXPECT_EQ(busy.error().find_kind<platform::PipeOpenError>()->code, EAGAIN);

    boost::asio::write(*socket, boost::asio::buffer(std::string_view("{\"kind\":\"status\"}\n")));
    boost::asio::streambuf in;
    boost::asio::read_until(*socket, in, '\n');
    EXPECT_EQ(std::string(boost::asio::buffers_begin(in.data()), boost::asio::buffers_end(in.data())),
              hand_started_status);
    socket->close();
    EXPECT_EQ(exchange(std::move(waiting), {"{\"kind\":\"status\"}\n"}).line, hand_started_status);
}

TEST(AgentPipeSddl, TheKioskAccountsSidOrARefusal) {
    EXPECT_EQ(agent_pipe_sddl("S-1-5-21-1-2-3-1001").value(), "D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-5-21-1-2-3-1001)");
    EXPECT_EQ(agent_pipe_sddl("S-1-").value(), "D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-)");
    for (const char* bad : {"s-1-5-21", "S-1-5 21", "S-1", "", "S-1-5-x"})
        EXPECT_EQ(agent_pipe_sddl(bad).error().text(), std::string("계정의 SID 가 이상하다: ") + bad) << bad;
}

TEST(AgentPipeCreate, SddlFailuresAreReturnedUnchanged) {
    auto made = create_agent_pipe(name, "D:P(A;;GA;;;XX)");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(),
              "권한 D:P(A;;GA;;;XX) 을 만들지 못했다: The security ID structure is invalid. (os error 1337)");
}

}  // namespace
}  // namespace hv::agent
