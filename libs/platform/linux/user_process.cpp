// Starts as another account by fork and execve. Everything the child needs is made before the
// fork, so that between fork and exec it only makes async-signal-safe calls; a failure there
// comes back as an errno through a pipe that the exec closes.
#include "hv/platform/user_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <mutex>

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/platform/accounts.hpp"
#include "hv/platform/sessions.hpp"

#include "child.hpp"

namespace hv::platform {
namespace {

// The sim's two process files are read, changed and written whole; one start at a time.
std::mutex files_mu;

// Gives nothing when the lookup fails, the user is unknown or the entry does not fit the buffer;
// query_user_token then falls back to a group with the uid's number.
std::optional<gid_t> primary_group(uid_t uid) {
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
    return found->pw_gid;
}

// Maps the pid, written as decimal text, to its session; no file means an empty map. Callers hold
// files_mu, since they change or search what is read here as one step.
Result<std::map<std::string, std::uint32_t>> load_process_sessions(const SimRoot& sim) {
    const auto path = sim.root / process_sessions_file_name;
    auto text =
        HV_TRY(with_context(read_file_if_present(path, hv::state_file_limit), path.string() + " 을 읽지 못했다"));
    if (!text) return std::map<std::string, std::uint32_t>{};
    return with_context(json::decode<std::map<std::string, std::uint32_t>>(*text),
                        path.string() + " 을 해석하지 못했다");
}

// Replaces the file as a whole, so a caller must pass the complete record and not just its new
// entry.
template <class T>
Status save_whole(const std::filesystem::path& path, const T& record) {
    if (auto w = write_file_atomic(path, json::encode_pretty(record)); !w)
        return fail(std::move(w.error().cause).context(path.string() + " 를 쓰지 못했다"));
    return {};
}

using detail::pointers;

// Sends errno to the parent and ends the child. _exit is used because exit would run the parent's
// exit handlers and flush its copied stdio buffers a second time.
[[noreturn]] void child_fail(int report) {
    // Saved first, since the write may change errno.
    int code = errno;
    [[maybe_unused]] ssize_t n = ::write(report, &code, sizeof code);
    ::_exit(127);
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void child(int report, int null_fd, bool as_account, uid_t uid, gid_t gid, const char* cwd,
                        const char* program, char* const* argv, char* const* envp) {
    // A Unix session of its own: neither the starter's terminal nor its process group's
    // signals reach it, and no death signal is set, so it outlives the starter.
    if (::setsid() < 0) child_fail(report);
    detail::reset_signals();
    // The null descriptor was opened close-on-exec, but the copies dup2 makes do not carry that
    // flag, so the program starts with them open.
    for (int i = 0; i < 3; ++i)
        if (::dup2(null_fd, i) < 0) child_fail(report);
    // No handle is inherited: everything above the standard streams closes at exec.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Clearing the supplementary groups keeps root's from passing to the account.
    if (as_account) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) child_fail(report);
    }
    // Done after the switch of account, so the directory is entered with the account's own rights.
    if (cwd && ::chdir(cwd) != 0) child_fail(report);
    ::execve(program, argv, envp);
    // Reached only if execve failed. The report pipe still works here because close_range merely
    // marked the descriptors to close at exec.
    child_fail(report);
}

}  // namespace

// Goes from the session to its user's name, from the name to a SID and from the SID to the local
// account, then gathers what a later start needs: ids, name and environment.
Result<UserToken> query_user_token(const SimRoot& sim, std::uint32_t session) {
    if (auto code = sim_fault(sim, "WTSQueryUserToken", std::to_string(session))) return fail(windows_error(*code));
    auto table = HV_TRY(load_sessions(sim));
    const SessionEntry* entry = nullptr;
    for (const auto& e : table.sessions)
        if (e.id == session) entry = &e;
    // A session with nobody signed in gives the same error as one that does not exist.
    if (!entry || entry->user.empty()) return fail(windows_error(error_no_token));
    const std::string name = entry->domain.empty() ? entry->user : entry->domain + "\\" + entry->user;
    auto sid = HV_TRY(account_sid_of_name(sim, name));
    auto account = HV_TRY(account_of_sid(sim, sid));
    if (!account) return fail(windows_error(error_none_mapped));
    UserToken token;
    token.session = session;
    token.sid = std::move(sid);
    token.name = name;
    token.uid = account->uid;
    token.gid = primary_group(account->uid).value_or(static_cast<gid_t>(account->uid));
    token.environment = std::move(account->environment);
    return token;
}

// The environment was already fetched with the token, so this only hands it out, after giving a
// fault listed for the SID its chance.
Result<std::vector<std::string>> create_environment_block(const SimRoot& sim, const UserToken& token) {
    if (auto code = sim_fault(sim, "CreateEnvironmentBlock", token.sid)) return fail(windows_error(*code));
    return token.environment;
}

// The child flag decides how poll learns of the end: waitpid works only for processes this one
// started, the pidfd for others too. Destroying a handle does not stop its process.
ProcessHandle::ProcessHandle(pid_t pid, Fd pidfd, bool child) : pid_(pid), pidfd_(std::move(pidfd)), child_(child) {}
ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&&) noexcept = default;
ProcessHandle::~ProcessHandle() = default;

// For a process that is not treated as our child, so poll can tell that it ended but not with
// which code.
Result<ProcessHandle> ProcessHandle::open(pid_t pid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return fail(os_error(errno));
    return ProcessHandle(pid, Fd(static_cast<int>(fd)), false);
}

// Returns at once, with an empty optional while the process runs. The result is kept in exit_,
// because a child can be reaped only once and a second waitpid would fail.
Result<std::optional<std::uint32_t>> ProcessHandle::poll() {
    if (exit_) return exit_;
    if (child_) {
        int status = 0;
        pid_t got;
        do got = ::waitpid(pid_, &status, WNOHANG);
        while (got < 0 && errno == EINTR);
        if (got < 0) return fail(os_error(errno));
        if (got == 0) return std::optional<std::uint32_t>();
        exit_ = detail::exit_code_of(status);
        return exit_;
    }
    // A pidfd becomes readable when its process ends; the zero timeout only asks whether that has
    // happened.
    pollfd p{pidfd_.get(), POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return std::optional<std::uint32_t>();
    // Stands for "ended": the real exit status is not available through this path.
    exit_ = 0;
    return exit_;
}

// Asks poll first, then sleeps on the pidfd until the process ends and asks again. The second pass
// reaps a child and records its code, so blocking and non-blocking callers share one way to the
// result.
Result<std::uint32_t> ProcessHandle::wait() {
    for (;;) {
        if (auto got = HV_TRY(poll())) return *got;
        pollfd p{pidfd_.get(), POLLIN, 0};
        // An interrupted sleep just goes round the loop again.
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail(os_error(errno));
    }
}

// The requested exit code is not used, since SIGKILL ends the process. A process already gone
// (ESRCH) is no error, and the wait makes sure that it has ended, and that exit_ is set, before
// success is returned.
Status ProcessHandle::terminate(std::uint32_t) {
    if (exit_) return {};
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
        return fail(os_error(errno));
    HV_TRY(wait());
    return {};
}

// Prepares arguments, environment and descriptors, forks, and waits on a pipe to learn whether the
// exec worked. Only a started program is entered in the two process files, and the returned handle
// treats it as our child.
Result<ProcessHandle> create_process_as_user(const SimRoot& sim, const CreateAsUser& request) {
    // The fault key is the flags in hexadecimal with a prefix: 1024 is matched as "0x400".
    if (auto code = sim_fault(sim, "CreateProcessAsUser", fmt::format("{:#x}", request.flags)))
        return fail(windows_error(*code));
    const UserToken& token = *request.token;
    // Only root can switch accounts; otherwise the program runs under the current user, whatever
    // ids the token holds.
    const bool as_account = ::geteuid() == 0;

    // The application's path becomes argv[0], so request.argv holds only the arguments after it.
    // The pointer arrays refer to these strings, which must therefore stay alive and unchanged
    // until the fork.
    std::vector<std::string> argv_s{request.application.string()};
    argv_s.insert(argv_s.end(), request.argv.begin(), request.argv.end());
    auto argv = pointers(argv_s);
    std::vector<std::string> env_s = request.environment;
    auto envp = pointers(env_s);
    const std::string cwd = request.cwd.string();
    const std::string program = request.application.string();

    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return fail(os_error(errno));
    int ends[2];
    // Close-on-exec is what signals success: a working exec closes the child's write end, and the
    // parent reads end of file.
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error(errno));
    Fd report_read(ends[0]), report_write(ends[1]);

    // Held from before the fork until both files are written, so a process_session call on another
    // thread waits until the new pid is recorded.
    std::lock_guard lock(files_mu);
    const pid_t pid = ::fork();
    if (pid < 0) return fail(os_error(errno));
    if (pid == 0)
        child(report_write.get(), null_fd.get(), as_account, token.uid, token.gid, cwd.empty() ? nullptr : cwd.c_str(),
              program.c_str(), argv.data(), envp.data());
    // The parent's own copy must be closed, or the read below would never see end of file after a
    // successful exec.
    report_write.reset();
    int code = 0;
    ssize_t n;
    do n = ::read(report_read.get(), &code, sizeof code);
    while (n < 0 && errno == EINTR);
    // A full int is the errno of the step that failed in the child; end of file gives 0 bytes and
    // means the program was started.
    if (n == static_cast<ssize_t>(sizeof code)) {
        // The failed child is reaped here, as no handle will exist to do it.
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(os_error(code));
    }
    // The child has not been waited for yet, so its pid cannot have passed to another process,
    // even if the program has already ended.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return fail(os_error(errno));
    ProcessHandle handle(pid, Fd(static_cast<int>(fd)), true);

    auto sessions = HV_TRY(load_process_sessions(sim));
    // Overwrites an entry left by an earlier process that had the same pid.
    sessions[std::to_string(pid)] = token.session;
    HV_TRY_VOID(save_whole(sim.root / process_sessions_file_name, sessions));
    auto created = HV_TRY(load_created_processes(sim));
    created.push_back(CreatedProcess{static_cast<std::uint32_t>(pid), token.session, request.flags, request.desktop,
                                     program, request.command_line, cwd});
    HV_TRY_VOID(save_whole(sim.root / created_processes_file_name, created));
    return handle;
}

// Takes no lock: create_process_as_user calls it with files_mu held, and locking that mutex again
// on the same thread would be an error.
Result<std::vector<CreatedProcess>> load_created_processes(const SimRoot& sim) {
    const auto path = sim.root / created_processes_file_name;
    auto text =
        HV_TRY(with_context(read_file_if_present(path, hv::state_file_limit), path.string() + " 을 읽지 못했다"));
    if (!text) return std::vector<CreatedProcess>{};
    return with_context(json::decode<std::vector<CreatedProcess>>(*text), path.string() + " 을 해석하지 못했다");
}

// An unreadable file and a pid without an entry both give nothing, so callers cannot tell the two
// apart.
std::optional<std::uint32_t> process_session(const SimRoot& sim, pid_t pid) {
    std::lock_guard lock(files_mu);
    auto sessions = load_process_sessions(sim);
    if (!sessions) return std::nullopt;
    auto it = sessions->find(std::to_string(pid));
    if (it == sessions->end()) return std::nullopt;
    return it->second;
}

// Reads, changes and saves under one lock, so that an entry added by a start on another thread is
// not lost in between.
Status set_process_session(const SimRoot& sim, pid_t pid, std::uint32_t session) {
    std::lock_guard lock(files_mu);
    auto sessions = HV_TRY(load_process_sessions(sim));
    sessions[std::to_string(pid)] = session;
    return save_whole(sim.root / process_sessions_file_name, sessions);
}

// A snapshot: a listed process may have ended by the time the caller looks at it. If /proc cannot
// be opened the list is empty.
std::vector<pid_t> list_process_ids() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        pid_t pid = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number, so "123" is taken while "self" and a name such as "12a"
        // are passed over.
        if (ec == std::errc{} && end == name.data() + name.size() && pid > 0) out.push_back(pid);
    }
    ::closedir(d);
    // readdir promises no order, so sorting gives callers ascending pids.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace hv::platform
