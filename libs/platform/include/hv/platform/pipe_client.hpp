#pragma once
// A client's end of a local named pipe (see pipe.hpp) opened the way a Windows client opens
// one: at once or not at all, with the reason a caller decides by, and the process that serves
// the other end.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>

#include "hv/error.hpp"
#include "hv/platform/pipe.hpp"

namespace hv::platform {

// The kind a failed open carries: the system's error number. ENOENT and ECONNREFUSED: nobody
// serves the name; EACCES: this account may not open it; EAGAIN: every instance is busy.
struct PipeOpenError {
    int code = 0;
    friend bool operator==(const PipeOpenError&, const PipeOpenError&) = default;
};

// One attempt without waiting for a busy server.
Result<PipeSocket> open_pipe_client(const boost::asio::any_io_executor& executor, std::string_view name);

// The process that created the server's end, as the system recorded it.
Result<pid_t> pipe_server_pid(const PipeSocket& socket);

}  // namespace hv::platform
