/*
 * Carries Windows-style pipe names over Unix stream sockets, one socket file per name in a shared
 * folder. PipeServer takes a single client through asio; PipeInstance accepts with blocking calls
 * and a deadline, and lets in only clients whose uid, turned into a SID, passes an access list
 * that can be parsed from SDDL. Both remember the inode of the socket file they made, and their
 * close() removes the file only while the path still has that inode. PipeConnection then reads and
 * writes with non-blocking calls, polling until the deadline when the socket is not ready.
 */
#include "hv/platform/pipe.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "hv/async/use_tuple.hpp"
#include "hv/atomic_file.hpp"
#include "hv/fd.hpp"
#include "hv/platform/accounts.hpp"

namespace hv::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

constexpr std::string_view prefix = "\\\\.\\pipe\\";

// The environment is read on each call, so a server and its clients must see the same HV_PIPE_DIR
// to meet.
fs::path pipe_dir() {
    const char* dir = std::getenv("HV_PIPE_DIR");
    return dir && *dir ? fs::path(dir) : fs::path("/run/halvora");
}

// True when a server listens on the socket file now; a file without one is left over.
bool listened_on(const fs::path& path) {
    // Non-blocking, so the probe cannot hang on a server whose backlog is full; that case shows up
    // as EAGAIN below.
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed addr supplies. A longer
    // one cannot have been bound by this address form, so nobody listens there.
    if (path.native().size() >= sizeof addr.sun_path) return false;
    std::copy(path.native().begin(), path.native().end(), addr.sun_path);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    // A full backlog is a live server too.
    return errno == EAGAIN;
}

// The pipe folder stands in for the system's one pipe namespace, which every account shares: a
// missing one is made like /tmp, open to all and sticky, so an account removes or replaces no
// socket but its own; its missing parents are made only to be passed through. A shared folder
// that lacks the sticky bit is given it, when it is ours to change.
std::error_code make_pipe_folder(const fs::path& folder) {
    if (auto ec = create_folders(folder.parent_path(), 0755)) return ec;
    if (::mkdir(folder.c_str(), 01777) == 0) {
        // mkdir's mode is cut down by the umask, so the full mode has to be set again.
        if (::chmod(folder.c_str(), 01777) != 0) return {errno, std::generic_category()};
        return {};
    }
    if (errno != EEXIST) return {errno, std::generic_category()};
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX) && st.st_uid == ::geteuid())
        (void)::chmod(folder.c_str(), (st.st_mode & 07777) | S_ISVTX);
    return {};
}

// Looks at the entry itself and follows no link, so a symlink put in the socket's place has a
// different inode. 0 means there is no file, and both close() methods take 0 as owning nothing.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

Error asio_error(const boost::system::error_code& ec) {
    return os_error(std::error_code(ec.value(), std::system_category()));
}

// ---- SDDL ----

struct SddlAlias {
    // Holds the address of each Sid and not a copy, so the table does not depend on those objects
    // being initialised first.
    std::string_view name;
    const Sid* sid;
};
const SddlAlias sddl_aliases[] = {
    {"SY", &local_system},  {"IU", &interactive_users},   {"BA", &administrators},
    {"BU", &builtin_users}, {"AU", &authenticated_users}, {"WD", &everyone},
};

struct SddlCode {
    std::string_view name;
    std::uint32_t value;
};
const SddlCode sddl_rights[] = {{"GA", rights::generic_all},
                                {"GR", rights::generic_read},
                                {"GW", rights::generic_write},
                                {"GX", rights::generic_execute}};
const SddlCode sddl_ace_flags[] = {
    {"OI", object_inherit}, {"CI", container_inherit}, {"NP", 0x04}, {"IO", inherit_only}, {"ID", 0x10}};

// Two-letter codes one after another, each from the table.
std::optional<std::uint32_t> sddl_codes(std::string_view text, std::span<const SddlCode> table) {
    // OICI gives object_inherit | container_inherit, and OIC fails on its odd last letter. Empty
    // text gives 0 and not a failure, which an entry without flags relies on.
    std::uint32_t out = 0;
    while (!text.empty()) {
        if (text.size() < 2) return std::nullopt;
        auto it = std::ranges::find(table, text.substr(0, 2), &SddlCode::name);
        if (it == table.end()) return std::nullopt;
        out |= it->value;
        text.remove_prefix(2);
    }
    return out;
}

// Takes a hex number or a run of rights codes: 0x1F gives 1 * 16 + 15 = 31, and GRGW gives the two
// generic bits together. Empty text is refused here because sddl_codes would turn it into a mask
// of 0.
std::optional<std::uint32_t> sddl_mask(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        const std::string_view digits = text.substr(2);
        // Eight hex digits are 32 bits, so the sum below cannot overflow.
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        std::uint32_t v = 0;
        for (char c : digits) {
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return v;
    }
    if (text.empty()) return std::nullopt;
    return sddl_codes(text, sddl_rights);
}

// S-1-<authority>(-<sub authority>){1,15}, decimal numbers.
bool sid_literal(std::string_view text) {
    if (!text.starts_with("S-1-")) return false;
    text.remove_prefix(4);
    // Counts the authority too, so the final range of 2 to 16 means 1 to 15 sub authorities.
    // S-1-5-18 has the parts 5 and 18 and passes; S-1-5 has one and fails.
    int parts = 0;
    while (true) {
        const std::size_t end = std::min(text.find('-'), text.size());
        const std::string_view part = text.substr(0, end);
        // The length limits keep std::stoull below from throwing on overflow; ten digits can still
        // exceed 32 bits, hence the second test. A trailing dash, as in S-1-5-, leaves an empty
        // part and is refused here.
        if (part.empty() || part.size() > (parts == 0 ? 15u : 10u)) return false;
        if (!std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) return false;
        if (parts > 0 && std::stoull(std::string(part)) > 0xFFFFFFFFull) return false;
        ++parts;
        if (end == text.size()) break;
        text.remove_prefix(end + 1);
    }
    return parts >= 2 && parts <= 16;
}

// Aliases must match exactly, including case: SY is found, sy is not and then fails as a literal
// too.
std::optional<Sid> sddl_sid(std::string_view text) {
    if (auto it = std::ranges::find(sddl_aliases, text, &SddlAlias::name); it != std::end(sddl_aliases))
        return *it->sid;
    if (sid_literal(text)) return Sid::of(std::string(text));
    return std::nullopt;
}

// SIDs as texts compare without case, as the system compares them.
bool same_sid(const Sid& a, const Sid& b) { return a.text() && b.text() && same_name(*a.text(), *b.text()); }

// Entries for everyone, interactive users and authenticated users apply to any account. Other
// entries, administrators among them, apply only when the SID is the account's own, as no group
// membership is looked up.
bool covers(const Sid& entry, const Sid& account) {
    return same_sid(entry, account) || same_sid(entry, everyone) || same_sid(entry, interactive_users) ||
           same_sid(entry, authenticated_users);
}

constexpr std::uint32_t want_read = 1, want_write = 2;

// Reduces a mask to the two bits the check works with: GA gives 3, GR gives 1, and GX alone gives
// 0, so such an entry neither grants nor denies anything.
std::uint32_t wanted_of(std::uint32_t mask) {
    std::uint32_t out = 0;
    if (mask & (rights::generic_all | rights::generic_read)) out |= want_read;
    if (mask & (rights::generic_all | rights::generic_write)) out |= want_write;
    return out;
}

Error timed_out() { return Error("기한 안에 오지 않았다").kind(PipeTimedOut{}); }

// Waits for `events` on `fd` until the deadline: true when it came.
Result<bool> wait_for(int fd, short events, PipeDeadline deadline) {
    while (true) {
        // A negative timeout makes poll wait without limit, which is what an absent deadline asks
        // for.
        int ms = -1;
        if (deadline) {
            // Worked out anew on each round, so a signal that interrupts poll does not lengthen
            // the wait.
            const auto left = *deadline - std::chrono::steady_clock::now();
            // Rounded up, since 0.4 ms cut to 0 would report a timeout early. A deadline already
            // past is clamped to 0, which still checks once without waiting.
            const auto count = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            ms = static_cast<int>(std::clamp<long long>(count, 0, INT_MAX));
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, ms);
        // poll also returns for an error or a hang-up, so true means the next call will not block,
        // not that it will succeed.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return fail(os_error(errno));
    }
}

// These codes are reported as PeerClosed, the same as an orderly end, and not as errors.
bool peer_gone(int code) { return code == ECONNRESET || code == EPIPE; }

}  // namespace

Result<fs::path> pipe_path(std::string_view name) {
    if (!name.starts_with(prefix)) return fail("파이프 이름이 \\\\.\\pipe\\ 로 시작하지 않는다");
    const std::string_view rest = name.substr(prefix.size());
    // Refusing slashes and the dot names keeps the socket directly inside pipe_dir(): by default
    // \\.\pipe\agent becomes /run/halvora/agent.
    if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string_view::npos)
        return fail("파이프 이름으로 쓸 수 없다");
    return pipe_dir() / fs::path(rest);
}

PipeServer::PipeServer(local::acceptor acceptor, fs::path path, ino_t inode)
    : acceptor_(std::move(acceptor)), path_(std::move(path)), inode_(inode) {}

// Taking the inode and leaving 0 behind stops the moved-from object's destructor from removing the
// socket file now owned here.
PipeServer::PipeServer(PipeServer&& other) noexcept
    : acceptor_(std::move(other.acceptor_)), path_(std::move(other.path_)), inode_(std::exchange(other.inode_, 0)) {}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
    if (this != &other) {
        // Our own socket and file go first; once path_ and inode_ are overwritten nothing could
        // find the old file again.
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
    // Makes a second close(), such as the destructor's after accept(), leave the path alone.
    inode_ = 0;
}

Result<PipeServer> PipeServer::create(const asio::any_io_executor& executor, std::string_view name) {
    const fs::path path = HV_TRY(pipe_path(name));
    if (auto made = make_pipe_folder(path.parent_path())) return fail(os_error(made));
    std::error_code mk;
    // symlink_status does not follow links, so a dangling link counts as present and is cleared as
    // well; bind would otherwise fail on it.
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
    // The inode can be read only now, because bind is what creates the file.
    return PipeServer(std::move(acceptor), path, inode_of(path));
}

asio::awaitable<Result<PipeClient>> PipeServer::accept() {
    auto [ec, socket] = co_await acceptor_.async_accept(async::use_tuple);
    if (ec) co_return fail(asio_error(ec));
    // One server takes one client: the listener and its name go away at once, while the accepted
    // socket lives on by itself.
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

// Parses the access list part of SDDL and refuses whatever it does not know. D:P(A;;GA;;;SY) sets
// protected_list and gives one entry that allows generic_all to local_system. D: alone gives an
// empty list, which access_allows_read_write answers with false.
Result<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl) {
    auto refuse = [&](std::uint32_t code) {
        return fail(windows_error(code).context(fmt::format("권한 {} 을 만들지 못했다", sddl)));
    };
    SecurityDescriptor out;
    std::string_view rest = sddl;
    if (!rest.starts_with("D:")) return refuse(error_invalid_parameter);
    rest.remove_prefix(2);
    while (!rest.empty() && rest.front() != '(') {
        if (rest.starts_with("P")) {
            out.protected_list = true;
            rest.remove_prefix(1);
        } else if (rest.starts_with("AI") || rest.starts_with("AR")) {
            rest.remove_prefix(2);
        } else {
            return refuse(error_invalid_parameter);
        }
    }
    while (!rest.empty()) {
        if (rest.front() != '(') return refuse(error_invalid_parameter);
        const std::size_t close = rest.find(')');
        if (close == std::string_view::npos) return refuse(error_invalid_parameter);
        std::string_view ace = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        std::vector<std::string_view> parts;
        // Splits at the semicolons, with the last field added after the loop even when empty:
        // A;;GA;;;SY gives A, empty, GA, empty, empty, SY, which are the six fields required.
        for (std::size_t at; (at = ace.find(';')) != std::string_view::npos; ace.remove_prefix(at + 1))
            parts.push_back(ace.substr(0, at));
        parts.push_back(ace);
        if (parts.size() != 6) return refuse(error_invalid_parameter);
        AccessEntry entry;
        if (parts[0] == "A")
            entry.type = access_allowed;
        else if (parts[0] == "D")
            entry.type = access_denied;
        else
            return refuse(error_invalid_parameter);
        auto flags = sddl_codes(parts[1], sddl_ace_flags);
        auto mask = sddl_mask(parts[2]);
        // The fourth and fifth fields hold object GUIDs in SDDL; AccessEntry gets nothing from
        // them here, so they must be empty.
        if (!flags || !mask || !parts[3].empty() || !parts[4].empty()) return refuse(error_invalid_parameter);
        auto sid = sddl_sid(parts[5]);
        if (!sid) return refuse(error_invalid_sid);
        entry.flags = static_cast<std::uint8_t>(*flags);
        entry.mask = *mask;
        entry.sid = std::move(*sid);
        out.access.push_back(std::move(entry));
    }
    return out;
}

// Entries count in list order, and a denial matters only for bits not yet granted. A denial of GW
// before an allowance of GA gives false; with GA first both bits are granted and the loop returns
// true before it sees the denial. Read alone or write alone is not enough.
bool access_allows_read_write(const SecurityDescriptor& descriptor, const Sid& account) {
    std::uint32_t granted = 0;
    for (const AccessEntry& e : descriptor.access) {
        if (!covers(e.sid, account)) continue;
        const std::uint32_t bits = wanted_of(e.mask);
        if (e.type == access_denied && (bits & ~granted)) return false;
        if (e.type == access_allowed) granted |= bits;
        if (granted == (want_read | want_write)) return true;
    }
    return false;
}

// Tries the socket first and waits only when it is empty, so bytes already there are returned even
// after the deadline. The buffer must not be empty, because a zero-length recv returns 0 and would
// pass for a closed peer.
Result<PipeIo> PipeConnection::read(std::span<char> into, PipeDeadline deadline) {
    while (true) {
        const ssize_t n = ::recv(fd_.get(), into.data(), into.size(), MSG_DONTWAIT);
        if (n > 0) return PipeIo(static_cast<std::size_t>(n));
        if (n == 0) return PipeIo(PeerClosed{});
        if (peer_gone(errno)) return PipeIo(PeerClosed{});
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error(errno));
        if (!HV_TRY(wait_for(fd_.get(), POLLIN, deadline))) return fail(timed_out());
    }
}

// May take fewer bytes than given, so the caller has to send the rest. MSG_NOSIGNAL turns the
// SIGPIPE for a vanished reader, which by default ends the process, into EPIPE.
Result<PipeIo> PipeConnection::write(std::span<const char> data, PipeDeadline deadline) {
    while (true) {
        const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return PipeIo(static_cast<std::size_t>(n));
        if (peer_gone(errno)) return PipeIo(PeerClosed{});
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error(errno));
        if (!HV_TRY(wait_for(fd_.get(), POLLOUT, deadline))) return fail(timed_out());
    }
}

PipeInstance::PipeInstance(Fd listener, fs::path path, ino_t inode, SecurityDescriptor access, SimRoot sim)
    : listener_(std::move(listener)),
      path_(std::move(path)),
      inode_(inode),
      access_(std::move(access)),
      sim_(std::move(sim)) {}

// The mutex itself is not moved; the new object has its own. The other's is held while its
// listener is taken, as shut_down() may be using that descriptor on another thread.
PipeInstance::PipeInstance(PipeInstance&& other) noexcept
    : listener_([&other] {
          std::lock_guard lock(other.mu_);
          return std::move(other.listener_);
      }()),
      path_(std::move(other.path_)),
      inode_(std::exchange(other.inode_, 0)),
      access_(std::move(other.access_)),
      sim_(std::move(other.sim_)) {}

PipeInstance& PipeInstance::operator=(PipeInstance&& other) noexcept {
    if (this != &other) {
        close();
        // The listener passes through a local so the two mutexes are held one after the other,
        // never together, and two opposite moves cannot deadlock.
        Fd taken;
        {
            std::lock_guard lock(other.mu_);
            taken = std::move(other.listener_);
        }
        {
            std::lock_guard lock(mu_);
            listener_ = std::move(taken);
        }
        path_ = std::move(other.path_);
        inode_ = std::exchange(other.inode_, 0);
        access_ = std::move(other.access_);
        sim_ = std::move(other.sim_);
    }
    return *this;
}

PipeInstance::~PipeInstance() { close(); }

void PipeInstance::close() {
    {
        std::lock_guard lock(mu_);
        listener_.reset();
    }
    if (inode_ != 0 && inode_of(path_) == inode_) ::unlink(path_.c_str());
    inode_ = 0;
}

Result<PipeInstance> PipeInstance::create(std::string_view name, SecurityDescriptor access, SimRoot sim) {
    const fs::path path = HV_TRY(pipe_path(name));
    if (auto made = make_pipe_folder(path.parent_path())) return fail(os_error(made));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) return fail(os_error(ENAMETOOLONG));
    std::copy(path.native().begin(), path.native().end(), addr.sun_path);
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return fail(os_error(errno));
    auto bind = [&] { return ::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0; };
    // Binding comes first, and the socket is probed only when the name is in use. A live listener
    // gives access denied, where PipeServer::create gives EADDRINUSE.
    if (!bind()) {
        if (errno != EADDRINUSE) return fail(os_error(errno));
        if (listened_on(path)) return fail(windows_error(error_access_denied));
        ::unlink(path.c_str());
        // Another process may take the name between the unlink and this second try, which again
        // counts as a pipe that is being served.
        if (!bind()) return fail(errno == EADDRINUSE ? windows_error(error_access_denied) : os_error(errno));
    }
    const ino_t inode = inode_of(path);
    // The access list decides, not the file's mode: every account must be able to connect.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(s.get(), 0) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int code = errno;
        ::unlink(path.c_str());
        return fail(os_error(code));
    }
    return PipeInstance(std::move(s), path, inode, std::move(access), std::move(sim));
}

// Goes on until a permitted client arrives, the deadline passes or accepting fails. The deadline
// is a fixed point in time, so refused clients do not extend it.
Result<std::variant<PipeConnection, LostClient>> PipeInstance::connect(PipeDeadline deadline) {
    using Accepted = std::variant<PipeConnection, LostClient>;
    while (true) {
        // Without a deadline accept4 does the waiting itself.
        if (deadline && !HV_TRY(wait_for(listener_.get(), POLLIN, deadline))) return fail(timed_out());
        Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) {
            const int code = errno;
            if (code == EINTR) continue;
            // These codes mean the listener itself is unusable, as after shut_down(), so trying
            // again is pointless. The rest go back as LostClient, and the caller can call connect
            // again.
            if (code == EBADF || code == EINVAL || code == ENOTSOCK || code == EOPNOTSUPP) return fail(os_error(code));
            return Accepted(LostClient{code});
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
        auto sid = account_sid_of_uid(sim_, cred.uid);
        // A client whose SID cannot be found or is not granted both read and write is dropped: c
        // closes its socket at the end of the round.
        if (!sid || !access_allows_read_write(access_, Sid::of(*sid))) continue;
        return Accepted(PipeConnection(std::move(c), cred.pid > 0 ? static_cast<std::uint32_t>(cred.pid) : 0));
    }
}

// Wakes a thread blocked in connect(), whose accept4 then fails with EINVAL. The descriptor stays
// open until close(), so its number cannot be reused while that thread still holds it, and the
// lock keeps the listener from being reset between the test and the call.
void PipeInstance::shut_down() {
    std::lock_guard lock(mu_);
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
}

}  // namespace hv::platform
