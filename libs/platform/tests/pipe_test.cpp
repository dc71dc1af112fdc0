/*
 * Checks how pipe names map to Unix socket files, with what modes the pipe folder is made, and how
 * a server hands over its one client. The fixture sets HV_PIPE_DIR to a temporary folder, and both
 * ends live in this process on one io_context. Connecting finishes within the call, while
 * accepting is a coroutine that run_task drives, so the test that accepts connects its client
 * first.
 */
#include "hv/platform/pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "hv/testing/run.hpp"
#include "hv/testing/temp_dir.hpp"

namespace hv::platform {
namespace {

namespace fs = std::filesystem;

const std::string name = "\\\\.\\pipe\\halvora-kiosk-KSK-7QF2K3M9";

class Pipe : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("HV_PIPE_DIR", (dir_ / "pipes").c_str(), 1); }
    void TearDown() override { ::unsetenv("HV_PIPE_DIR"); }
    fs::path socket_file() const { return dir_ / "pipes" / "halvora-kiosk-KSK-7QF2K3M9"; }

    hv::testing::TempDir dir_;
    boost::asio::io_context io_;
};

TEST_F(Pipe, NamesMapToSocketsInThePipeFolder) {
    EXPECT_EQ(pipe_path(name).value(), socket_file());
    ::unsetenv("HV_PIPE_DIR");
    EXPECT_EQ(pipe_path(name).value(), fs::path("/run/halvora/halvora-kiosk-KSK-7QF2K3M9"));
    // Refused are a name without the prefix, an empty last part, one that would lead out of the
    // folder, such as ".." or "a/b", and a prefix written with forward slashes.
    for (std::string_view bad : {"halvora-kiosk", "\\\\.\\pipe\\", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a/b", "//./pipe/x"})
        EXPECT_FALSE(pipe_path(bad)) << bad;
}

// The mask 07777 keeps the sticky bit beside the permissions. A path that cannot be read gives 0,
// which none of the expected modes equals.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(Pipe, AMissingPipeFolderIsMadeSharedAndStickyWhateverTheUmask) {
    ::setenv("HV_PIPE_DIR", (dir_ / "run" / "pipes").c_str(), 1);
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        fs::remove_all(dir_ / "run");
        // The umask cuts the mode given to mkdir: under 077 a wished 01777 would come out as
        // 01700. It belongs to the whole process, so the old one is put back before an assertion
        // can leave the test.
        const mode_t old = ::umask(mask);
        auto server = PipeServer::create(io_.get_executor(), name);
        ::umask(old);
        ASSERT_TRUE(server) << server.error().text();
        // With the sticky bit any account may add a socket to the folder, but not remove one that
        // belongs to another.
        EXPECT_EQ(mode_of(dir_ / "run" / "pipes"), 01777u) << mask;
        EXPECT_EQ(mode_of(dir_ / "run"), 0755u) << mask;
    }
    // One made open to all without the sticky bit is given it; the instances' folder alike.
    fs::remove_all(dir_ / "run");
    fs::create_directories(dir_ / "run" / "pipes");
    fs::permissions(dir_ / "run" / "pipes", fs::perms(0777));
    ASSERT_TRUE(PipeInstance::create(name, SecurityDescriptor{}, SimRoot::at(dir_ / "sim")));
    EXPECT_EQ(mode_of(dir_ / "run" / "pipes"), 01777u);
    // A private one stays as it is.
    fs::permissions(dir_ / "run" / "pipes", fs::perms(0700));
    ASSERT_TRUE(PipeServer::create(io_.get_executor(), name));
    EXPECT_EQ(mode_of(dir_ / "run" / "pipes"), 0700u);
}

TEST_F(Pipe, TheClientsPidComesFromTheSystemAndTheInstanceServesOne) {
    auto server = PipeServer::create(io_.get_executor(), name);
    ASSERT_TRUE(server) << server.error().text();
    EXPECT_TRUE(fs::exists(socket_file()));
    auto client = connect_pipe(io_.get_executor(), name);
    ASSERT_TRUE(client) << client.error().text();
    std::optional<Result<PipeClient>> accepted;
    // The client already waits in the backlog, so accept() has a connection to take. The coroutine
    // reaches its captures through the lambda, a temporary that lives until this statement ends;
    // run_task must finish it by then.
    hv::testing::run_task(io_, [&]() -> boost::asio::awaitable<bool> {
        accepted.emplace(co_await server->accept());
        co_return true;
    }());
    ASSERT_TRUE(*accepted) << accepted->error().text();
    EXPECT_EQ((*accepted)->pid, ::getpid());
    // The instance is taken: nobody else can connect until a new one listens.
    EXPECT_FALSE(connect_pipe(io_.get_executor(), name));
    // The connection itself goes on.
    ASSERT_EQ(::write(client->native_handle(), "x\n", 2), 2);
    char c = 0;
    // The byte was sent before this read, so it is there whether or not the socket blocks.
    ASSERT_EQ(::read((*accepted)->socket.native_handle(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

TEST_F(Pipe, ALiveListenerKeepsASecondServerOutAndALeftoverFileIsTakenOver) {
    {
        auto first = PipeServer::create(io_.get_executor(), name);
        ASSERT_TRUE(first) << first.error().text();
        auto second = PipeServer::create(io_.get_executor(), name);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().text(), "Address already in use (os error 98)");
    }
    EXPECT_FALSE(fs::exists(socket_file()));

    // A socket file whose server died without removing it.
    {
        // Bound without listening and then closed, which leaves a file that refuses connections.
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = socket_file().string();
        std::copy(path.begin(), path.end(), addr.sun_path);
        ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
    }
    ASSERT_TRUE(fs::exists(socket_file()));
    auto taken = PipeServer::create(io_.get_executor(), name);
    ASSERT_TRUE(taken) << taken.error().text();
    // bind fails on a file that exists, so the leftover had to go first; connecting by name shows
    // that the file now leads to the new listener.
    EXPECT_TRUE(connect_pipe(io_.get_executor(), name));
}

}  // namespace
}  // namespace hv::platform
