#include "hv/platform/pipe.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "hv/async/use_tuple.hpp"
#include "hv/fd.hpp"

namespace hv::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

constexpr std::string_view prefix = "\\\\.\\pipe\\";

fs::path pipe_dir() {
    const char* dir = std::getenv("HV_PIPE_DIR");
    return dir && *dir ? fs::path(dir) : fs::path("/run/halvora");
}

// True when a server listens on the socket file now; a file without one is left over.
bool listened_on(const fs::path& path) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) return false;
    std::copy(path.native().begin(), path.native().end(), addr.sun_path);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    // A full backlog is a live server too.
    return errno == EAGAIN;
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

Error asio_error(const boost::system::error_code& ec) {
    return os_error(std::error_code(ec.value(), std::system_category()));
}

}  // namespace

Result<fs::path> pipe_path(std::string_view name) {
    if (!name.starts_with(prefix)) return fail("파이프 이름이 \\\\.\\pipe\\ 로 시작하지 않는다");
    const std::string_view rest = name.substr(prefix.size());
    if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string_view::npos)
        return fail("파이프 이름으로 쓸 수 없다");
    return pipe_dir() / fs::path(rest);
}

PipeServer::PipeServer(local::acceptor acceptor, fs::path path, ino_t inode)
    : acceptor_(std::move(acceptor)), path_(std::move(path)), inode_(inode) {}

PipeServer::PipeServer(PipeServer&& other) noexcept
    : acceptor_(std::move(other.acceptor_)), path_(std::move(other.path_)), inode_(std::exchange(other.inode_, 0)) {}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
    if (this != &other) {
        close();
        acceptor_ = std::move(other.acceptor_);
        path_ = std::move(other.path_);
        inode_ = std::exchange(other.inode_, 0);
    }
    return *this;
}

PipeServer::~PipeServer() { close(); }

void PipeServer::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Only our own file: a server that took the name over since keeps its socket.
    if (inode_ != 0 && inode_of(path_) == inode_) ::unlink(path_.c_str());
    inode_ = 0;
}

Result<PipeServer> PipeServer::create(const asio::any_io_executor& executor, std::string_view name) {
    const fs::path path = HV_TRY(pipe_path(name));
    std::error_code mk;
    fs::create_directories(path.parent_path(), mk);
    if (mk) return fail(os_error(mk));
    if (fs::exists(fs::symlink_status(path, mk))) {
        if (listened_on(path)) return fail(os_error(EADDRINUSE));
        ::unlink(path.c_str());
    }
    local::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(local(), ec);
    if (!ec) acceptor.bind(local::endpoint(path.native()), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(asio_error(ec));
    return PipeServer(std::move(acceptor), path, inode_of(path));
}

asio::awaitable<Result<PipeClient>> PipeServer::accept() {
    auto [ec, socket] = co_await acceptor_.async_accept(async::use_tuple);
    if (ec) co_return fail(asio_error(ec));
    close();
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        co_return fail(os_error(errno));
    co_return PipeClient{std::move(socket), cred.pid};
}

Result<PipeSocket> connect_pipe(const asio::any_io_executor& executor, std::string_view name) {
    const fs::path path = HV_TRY(pipe_path(name));
    PipeSocket socket(executor);
    boost::system::error_code ec;
    socket.connect(local::endpoint(path.native()), ec);
    if (ec) return fail(asio_error(ec));
    return socket;
}

}  // namespace hv::platform
