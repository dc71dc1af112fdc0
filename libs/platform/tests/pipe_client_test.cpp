/*
 * Opens pipes as a client against Unix sockets that the tests bind by hand, and looks up processes
 * by pid. The fixture points HV_PIPE_DIR at a temporary folder before each of its tests, so the
 * pipe name leads to a socket file the test controls, listening or not. The code carried in the
 * open error then tells the states of the server apart. The process table tests use no fixture:
 * they compare the answers with system calls and /proc, for this process and for children they
 * start.
 */
#include "hv/platform/pipe_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "hv/fd.hpp"
#include "hv/platform/process_table.hpp"
#include "hv/testing/program.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

// The part after the last backslash must equal the file name in socket_file(), since the tests
// bind that file by hand but open it by this name.
const std::string name = "\\\\.\\pipe\\halvora-kiosk-agent";

class PipeClientEnd : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "pipes");
        ::setenv("HV_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("HV_PIPE_DIR"); }
    fs::path socket_file() const { return dir_ / "pipes" / "halvora-kiosk-agent"; }

    // A socket bound to the pipe's file; listening with `backlog` unless none.
    Fd bound(std::optional<int> backlog) const {
        Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket_file().c_str());
        EXPECT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        if (backlog) {
            EXPECT_EQ(::listen(s.get(), *backlog), 0);
        }
        return s;
    }

    // Folds the outcome into one number: 0 for an open pipe, the code of a PipeOpenError, and -1
    // for an error of another kind, which so cannot pass for an expected errno.
    static int open_code(const Result<PipeSocket>& r) {
        if (r) return 0;
        auto* k = r.error().find_kind<PipeOpenError>();
        return k ? k->code : -1;
    }

    hv::testing::TempDir dir_;
    // No test here runs this context; it only lends its executor, so an open has to finish within
    // the call.
    boost::asio::io_context io_;
};

TEST_F(PipeClientEnd, TellsAMissingServerFromALeftOverFile) {
    EXPECT_EQ(open_code(open_pipe_client(io_.get_executor(), name)), ENOENT);
    // Bound but not listening, the socket has a file that refuses connections, just as one left by
    // a dead server does.
    Fd left = bound(std::nullopt);
    EXPECT_EQ(open_code(open_pipe_client(io_.get_executor(), name)), ECONNREFUSED);
}

TEST_F(PipeClientEnd, AFullBacklogIsBusyUntilTheServerAccepts) {
    Fd server = bound(0);
    // A backlog of 0 holds one waiting connection.
    auto first = open_pipe_client(io_.get_executor(), name);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(open_code(open_pipe_client(io_.get_executor(), name)), EAGAIN);
    // Accepting takes the first connection off the queue, which frees its one place for the next
    // open.
    Fd accepted(::accept(server.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(open_pipe_client(io_.get_executor(), name));
}

TEST_F(PipeClientEnd, NamesTheProcessThatServesThePipe) {
    Fd server = bound(4);
    auto socket = open_pipe_client(io_.get_executor(), name);
    ASSERT_TRUE(socket) << socket.error().text();
    // Nobody has accepted yet: the server's pid is known from the listening socket, which belongs
    // to this same process.
    EXPECT_EQ(pipe_server_pid(*socket).value(), ::getpid());
}

TEST(ProcessTable, ReadsTheAccountSessionAndProgramOfAProcess) {
    auto self = find_process(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->uid, ::geteuid());
    EXPECT_EQ(self->session, static_cast<std::uint32_t>(::getsid(0)));
    EXPECT_EQ(process_program(::getpid()), fs::read_symlink("/proc/self/exe").string());

    // A child in a session of its own, under another account when this test may change it.
    if (::geteuid() != 0) GTEST_SKIP() << "changing the account needs root";
    // setpriv changes the account and then runs sleep in the same process, so the pid stays while
    // the program changes. Once the program reads as sleep, the new account is in force and can be
    // checked.
    hv::testing::Program child("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "30"});
    const std::string sleep_program = fs::canonical("/bin/sleep").string();
    std::optional<std::string> program;
    // The limit only guards a hang: the program becomes sleep once setpriv has run it.
    for (int i = 0; i < 2000 && program != sleep_program; ++i) {
        program = process_program(child.pid());
        if (program != sleep_program) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(program, sleep_program);
    auto other = find_process(child.pid());
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->uid, 65534u);
    // The leader of a session has its own pid as the session id.
    EXPECT_EQ(other->session, static_cast<std::uint32_t>(child.pid()));
    EXPECT_FALSE(is_system_account(*other->uid));
    EXPECT_TRUE(is_system_account(0));
}

TEST(ProcessTable, AnEndedProcessIsNotListed) {
    EXPECT_FALSE(find_process(0).has_value());
    EXPECT_FALSE(find_process(-1).has_value());
    EXPECT_FALSE(find_process(std::numeric_limits<pid_t>::max()).has_value());
}

// A stamp's start time lies between this process's own and now, even for a program whose name
// holds the parenthesis and blanks that end the name field.
TEST(ProcessTable, AStampReadsTheStartTimeAfterAnyProgramName) {
    auto self = process_stamp(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(process_stamp(::getpid()), self);

    hv::testing::TempDir tmp;
    // /proc/<pid>/stat shows this name as "(a) 1 2 3 4 5 6)". A reader that stopped at the first
    // closing parenthesis would take the digits for fields; only the last one ends the name. Its
    // 14 characters fit the 15 the kernel keeps.
    const fs::path odd = tmp / "a) 1 2 3 4 5 6";
    fs::copy_file("/bin/sleep", odd);
    hv::testing::Program child(odd, {"30"});
    // The limit only guards a hang.
    for (int i = 0; i < 2000 && process_program(child.pid()) != odd.string(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto other = process_stamp(child.pid());
    ASSERT_TRUE(other.has_value());
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    // Start times count clock ticks since boot. At 100 ticks a second an uptime of 50.25 gives
    // 5025; the 1 added makes up for rounding down.
    const auto now_ticks = static_cast<std::uint64_t>(uptime * static_cast<double>(::sysconf(_SC_CLK_TCK))) + 1;
    EXPECT_LE(self->start_time, other->start_time);
    EXPECT_LE(other->start_time, now_ticks);
    EXPECT_NE(process_stamp(child.pid()), std::nullopt);
    EXPECT_FALSE(process_stamp(0).has_value());
    EXPECT_FALSE(process_stamp(std::numeric_limits<pid_t>::max()).has_value());
}

}  // namespace
}  // namespace hv::platform
