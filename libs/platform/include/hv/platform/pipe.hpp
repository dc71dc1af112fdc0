#pragma once
// Local named pipes: `\\.\pipe\NAME` is the Unix socket NAME in $HV_PIPE_DIR (default
// /run/halvora). A server holds one instance at a time and serves one client on it; while its
// instance listens, a second server of the name is refused, as the first-instance flag
// refuses it, and a socket file left behind by a server that died is taken over.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "hv/error.hpp"
#include "hv/fd.hpp"
#include "hv/platform/security.hpp"
#include "hv/platform/sim.hpp"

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

// ---- a server thread's pipe: access list, one client at a time, waits bounded by deadlines ----

inline constexpr std::uint32_t error_pipe_busy = 231;
inline constexpr std::uint32_t error_invalid_parameter = 87;
inline constexpr std::uint32_t error_invalid_sid = 1337;

inline const Sid everyone = Sid::of("S-1-1-0");
inline const Sid interactive_users = Sid::of("S-1-5-4");
inline const Sid authenticated_users = Sid::of("S-1-5-11");

namespace rights {
constexpr std::uint32_t generic_read = 0x80000000, generic_execute = 0x20000000;
}

// A discretionary access list as SDDL writes it; `access` in the text's order.
struct SecurityDescriptor {
    bool protected_list = false;
    std::vector<AccessEntry> access;
    friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// "D:" with the flags P, AI and AR, then (type;flags;rights;;;sid) entries: type A or D,
// flags OI, CI, NP, IO, ID, rights GA, GR, GW, GX or a 0x number, the SID literal or one of
// SY, IU, BA, BU, AU, WD. Anything else fails with "권한 {} 을 만들지 못했다" over the
// Windows error 87 (1337 for a SID).
Result<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl);

// Whether the entries, in order, give the account generic read and write before a deny entry
// takes either. Every account that reaches a socket here is on this machine and logged on,
// so the everyone, interactive and authenticated groups take in all of them.
bool access_allows_read_write(const SecurityDescriptor& descriptor, const Sid& account);

// The other end closed its side.
struct PeerClosed {
    friend bool operator==(PeerClosed, PeerClosed) = default;
};
// Bytes moved by one read or write, or the end of the connection.
using PipeIo = std::variant<std::size_t, PeerClosed>;
// The kind of the error "기한 안에 오지 않았다" that a wait past its deadline gives.
struct PipeTimedOut {
    friend bool operator==(PipeTimedOut, PipeTimedOut) = default;
};
using PipeDeadline = std::optional<std::chrono::steady_clock::time_point>;

class PipeConnection {
public:
    PipeConnection(Fd fd, std::uint32_t client_pid) : fd_(std::move(fd)), client_pid_(client_pid) {}
    // The connecting process as the system saw it; 0 when it could not say.
    std::uint32_t client_pid() const { return client_pid_; }
    // At most `into.size()` bytes as soon as any are there; none at all: no deadline.
    Result<PipeIo> read(std::span<char> into, PipeDeadline deadline);
    // As many of `data` as the system takes at once.
    Result<PipeIo> write(std::span<const char> data, PipeDeadline deadline);

private:
    Fd fd_;
    std::uint32_t client_pid_ = 0;
};

// A client that went before it could be taken; the instance goes on waiting.
struct LostClient {
    int code = 0;  // the system error
};

// The one instance of a name, held from creation to destruction, connections taken one after
// another; a client that connects meanwhile waits, as one waits for a busy pipe. The socket
// file is open to every account: who may talk is decided by the access list, by the uid the
// system gives for the client.
class PipeInstance {
public:
    // A name a live server holds fails with the Windows error 5, as the first-instance flag
    // makes it; a socket file that nobody listens on is removed first. Other failures: the
    // system error.
    static Result<PipeInstance> create(std::string_view name, SecurityDescriptor access,
                                       SimRoot sim = SimRoot::from_env());
    PipeInstance(PipeInstance&&) noexcept;
    PipeInstance& operator=(PipeInstance&&) noexcept;
    ~PipeInstance();

    // Waits for the next client the access list admits; none: without limit. A client that it
    // does not admit, or whose account cannot be told, is closed before a byte is read. The
    // error: this instance can no longer wait, or the deadline passed ("기한 안에 오지 않았다",
    // kind PipeTimedOut).
    Result<std::variant<PipeConnection, LostClient>> connect(PipeDeadline deadline = std::nullopt);
    // Makes a wait in connect, now or later, fail; safe from another thread.
    void shut_down();

private:
    PipeInstance(Fd listener, std::filesystem::path path, ino_t inode, SecurityDescriptor access, SimRoot sim);
    void close();

    // The descriptor is closed by the serving thread and shut by any: both under the lock,
    // so a stop never reaches a number the system has since handed to another file.
    std::mutex mu_;
    Fd listener_;
    std::filesystem::path path_;
    ino_t inode_ = 0;
    SecurityDescriptor access_;
    SimRoot sim_;
};

}  // namespace hv::platform
