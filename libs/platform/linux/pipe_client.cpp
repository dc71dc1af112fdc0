/*
 * Connects to a Unix stream socket whose path comes from a pipe name, and asks the kernel which
 * process is at the other end. Errors in opening carry the errno twice, as the system error and
 * inside a PipeOpenError kind.
 */
#include "hv/platform/pipe_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "hv/fd.hpp"

namespace hv::platform {

Result<PipeSocket> open_pipe_client(const boost::asio::any_io_executor& executor, std::string_view name) {
    const auto path = HV_TRY(pipe_path(name));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name must leave room for the terminating zero: with the 108-byte sun_path of Linux, 107
    // bytes pass and 108 fail.
    if (path.native().size() >= sizeof addr.sun_path)
        return fail(os_error(ENAMETOOLONG).kind(PipeOpenError{ENAMETOOLONG}));
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    // Non-blocking, so a full backlog answers EAGAIN instead of waiting, as a busy pipe does.
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return fail(os_error(errno).kind(PipeOpenError{errno}));
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        return fail(os_error(err).kind(PipeOpenError{err}));
    }
    PipeSocket socket(executor);
    boost::system::error_code ec;
    socket.assign(boost::asio::local::stream_protocol(), s.get(), ec);
    if (ec) return fail(os_error(ec.value()).kind(PipeOpenError{ec.value()}));
    // Until here the Fd still owns the descriptor, so a failed assign closes it; releasing it now
    // prevents a second close.
    s.release();
    return socket;
}

Result<pid_t> pipe_server_pid(const PipeSocket& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(const_cast<PipeSocket&>(socket).native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return fail(os_error(errno));
    return cred.pid;
}

}  // namespace hv::platform
