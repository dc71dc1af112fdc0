#pragma once
// Local named pipes: `\\.\pipe\NAME` is the Unix socket NAME in $HV_PIPE_DIR (default
// /run/halvora). A server holds one instance at a time and serves one client on it; while its
// instance listens, a second server of the name is refused, as the first-instance flag
// refuses it, and a socket file left behind by a server that died is taken over.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "hv/error.hpp"

namespace hv::platform {

using PipeSocket = boost::asio::local::stream_protocol::socket;

// The socket of a pipe name; refused when the name lacks `\\.\pipe\` or its rest is empty,
// "." or "..", or holds "/".
Result<std::filesystem::path> pipe_path(std::string_view name);

struct PipeClient {
    PipeSocket socket;
    pid_t pid = -1;  // the connecting process, as the system saw it connect
};

class PipeServer {
public:
    // One listening instance; its folder is made when missing.
    static Result<PipeServer> create(const boost::asio::any_io_executor& executor, std::string_view name);
    PipeServer(PipeServer&&) noexcept;
    PipeServer& operator=(PipeServer&&) noexcept;
    // Stops listening and removes the socket file unless another server has replaced it.
    ~PipeServer();

    // The one client of this instance; the instance stops listening once it is connected.
    boost::asio::awaitable<Result<PipeClient>> accept();

private:
    PipeServer(boost::asio::local::stream_protocol::acceptor acceptor, std::filesystem::path path, ino_t inode);
    void close();

    boost::asio::local::stream_protocol::acceptor acceptor_;
    std::filesystem::path path_;
    ino_t inode_ = 0;
};

// A client's end, for the application's side and for tests.
Result<PipeSocket> connect_pipe(const boost::asio::any_io_executor& executor, std::string_view name);

}  // namespace hv::platform
