// Children by fork and execve. Everything the child needs is made before the fork, so that
// between fork and exec it only calls what is safe in a copy of a threaded process; a failure
// there comes back to the parent as an errno through a pipe that the exec closes.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "child.hpp"
#include "spawn.hpp"

extern char** environ;

namespace hv::platform {

// Owns the child until it is reaped. A set exit means the kernel has given up the pid, so no later
// call may signal it or wait for it.
struct Process::Impl {
    pid_t pid = -1;
    std::optional<Exit> exit;  // set once reaped
    Fd output, error;

    ~Impl() {
        // A Process dropped while its child is unreaped kills it and waits, so no zombie stays
        // behind. The test for a positive pid matters: kill with -1 would signal every process the
        // user may reach.
        if (pid > 0 && !exit) {
            ::kill(pid, SIGKILL);
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

namespace {

using detail::pointers;

Exit exit_of(int status) { return Exit{detail::exit_code_of(status)}; }

// What the child failed at, sent back with its errno.
enum class Step : int { stdio, chdir, exec, parent_gone };

// Travels through the report pipe as raw bytes, which works because both ends are the same
// program. It is far smaller than PIPE_BUF, so it arrives in one piece or not at all.
struct ChildError {
    Step step;
    int code;
};

// An fd at 3 or above, so that putting the three streams in place never overwrites one not yet
// moved; close-on-exec, so a child forked meanwhile by another thread does not keep it.
Result<Fd> high(int fd) {
    // Takes the result of open or fcntl directly, so a negative value means errno still holds that
    // call's error.
    if (fd < 0) return fail(os_error(errno));
    Fd owned(fd);
    if (fd >= 3) return owned;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(os_error(errno));
    return Fd(moved);
}

struct Streams {
    Fd child[3];       // what becomes 0, 1 and 2; empty: inherited
    Fd output, error;  // the parent's ends of pipes
};

Result<Fd> open_file(const std::filesystem::path& path, bool input) {
    // Output files are created when absent and appended to, never truncated. The umask still
    // reduces the 0644 given below.
    int flags = input ? O_RDONLY : O_WRONLY | O_APPEND | O_CREAT;
    auto fd = high(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (!fd) return fail(std::move(fd.error()).context(fmt::format("{} 를 열지 못했다", path.string())));
    return fd;
}

// Fills the child's slot for stream 0, 1 or 2, and for a pipe the parent's end too. It must run in
// that order, because standard error set to follow standard output copies what slot 1 already
// holds.
Status open_stream(const Stdio& how, int which, Streams& s) {
    const bool input = which == 0;
    if (std::holds_alternative<stdio::Inherit>(how)) return {};
    if (std::holds_alternative<stdio::Null>(how)) {
        s.child[which] = HV_TRY(open_file("/dev/null", input));
        return {};
    }
    if (const auto* file = std::get_if<stdio::File>(&how)) {
        s.child[which] = HV_TRY(open_file(file->path, input));
        return {};
    }
    if (std::holds_alternative<stdio::Pipe>(how)) {
        if (input) return fail("표준 입력은 파이프로 줄 수 없다");
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error(errno).context("파이프를 만들지 못했다"));
        Fd read_end(ends[0]);
        s.child[which] = HV_TRY(high(ends[1]));
        (which == 1 ? s.output : s.error) = std::move(read_end);
        return {};
    }
    // AsOutput
    if (which != 2) return fail("표준 오류만 표준 출력을 따라갈 수 있다");
    if (!s.child[1]) return {};  // standard output is inherited, so is this
    // A duplicate shares the open file and its offset with standard output, so the two streams do
    // not overwrite each other in a file.
    s.child[2] = HV_TRY(high(::fcntl(s.child[1].get(), F_DUPFD_CLOEXEC, 3)));
    return {};
}

// Builds the child's environment from the parent's, leaving out names that the launch sets and
// adding those at the end. With PATH=/bin inherited and PATH=/opt launched, the child gets the
// single entry PATH=/opt.
std::vector<std::string> environment(const Launch& launch) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : launch.env) replaced = replaced || k == name;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [k, v] : launch.env) out.push_back(k + "=" + v);
    return out;
}

// errno is read before anything else can change it. _exit skips exit handlers and stdio flushing,
// which belong to the parent and would otherwise run a second time in the copy.
[[noreturn]] void child_fail(int report, Step step) {
    ChildError e{step, errno};
    [[maybe_unused]] ssize_t n = ::write(report, &e, sizeof e);
    ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void child(const detail::SpawnOptions& options, pid_t parent, Streams& s, const char* cwd,
                        const char* program, char* const* argv, char* const* envp, int report) {
    if (options.own_group) ::setpgid(0, 0);
    if (options.die_with_thread) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The starter may have died before the line above took effect: the child then has
        // another parent already.
        if (::getppid() != parent) {
            // No system call failed here, so there is no errno to report; the parent picks its
            // message from the step alone.
            errno = 0;
            child_fail(report, Step::parent_gone);
        }
    }
    detail::reset_signals();
    // dup2 leaves close-on-exec off on the new number, so 0, 1 and 2 survive the exec while the
    // high originals close. An empty slot keeps the inherited stream.
    for (int i = 0; i < 3; ++i)
        if (s.child[i] && ::dup2(s.child[i].get(), i) < 0) child_fail(report, Step::stdio);
    // Relative stream paths were opened and the program path made absolute before the fork, so
    // this change of folder affects neither.
    if (cwd && ::chdir(cwd) != 0) child_fail(report, Step::chdir);
    ::execve(program, argv, envp);
    child_fail(report, Step::exec);
}

}  // namespace

// Codes with the top bit set are shown in hexadecimal: 0xC0000005 gives "exit code: 0xc0000005",
// while 3 gives "exit code: 3".
std::string exit_text(std::uint32_t code) {
    if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
// Assigning over a Process destroys its old Impl, which kills and reaps a child still held there.
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::pid() const { return impl_->pid; }
Fd Process::take_output() { return std::move(impl_->output); }
Fd Process::take_error() { return std::move(impl_->error); }

// An empty optional means the child still runs. Once reaped, the stored exit answers, since a
// second waitpid on that pid would fail.
Result<std::optional<Exit>> Process::poll() {
    if (impl_->exit) return impl_->exit;
    int status = 0;
    pid_t got;
    do got = ::waitpid(impl_->pid, &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got < 0) return fail(os_error(errno));
    if (got == 0) return std::optional<Exit>();
    impl_->exit = exit_of(status);
    return impl_->exit;
}

Result<Exit> Process::wait() {
    if (impl_->exit) return *impl_->exit;
    int status = 0;
    pid_t got;
    do got = ::waitpid(impl_->pid, &status, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) return fail(os_error(errno));
    impl_->exit = exit_of(status);
    return *impl_->exit;
}

// Gives a descriptor that becomes readable when the child ends, so an event loop can wait on it.
// It does not reap: poll or wait must still collect the exit. Ask for it before that, while the
// pid is sure to mean this child.
Result<Fd> Process::end_watch() const {
    const long fd = ::syscall(SYS_pidfd_open, impl_->pid, 0);
    if (fd < 0) return fail(os_error(errno));
    return Fd(static_cast<int>(fd));
}

// A reaped child is left alone because its pid may have been reused. Otherwise the kill is
// followed by a blocking wait, which also stores the exit.
void Process::terminate() {
    if (impl_->exit) return;
    ::kill(impl_->pid, SIGKILL);
    (void)wait();
}

Result<Process> start_process(const Launch& launch) { return detail::spawn(launch, {}); }

Result<std::filesystem::path> own_program_path() {
    // A non-empty value is taken as an errno number and returned as the failure: "2" gives ENOENT.
    if (const char* injected = std::getenv("HV_OWN_EXE_ERROR"); injected && *injected)
        return fail(os_error(std::atoi(injected)));
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(os_error(ec));
    return path;
}

namespace detail {

// Prepares streams, arguments and environment, forks, then blocks until the child has either
// reached its new program or reported a failed step. A returned Process therefore means that
// execve succeeded, not merely that the fork did.
Result<Process> spawn(const Launch& launch, const SpawnOptions& options) {
    Streams s;
    HV_TRY_VOID(open_stream(launch.in, 0, s));
    HV_TRY_VOID(open_stream(launch.out, 1, s));
    HV_TRY_VOID(open_stream(launch.err, 2, s));

    std::error_code ec;
    // Resolved against the parent's current folder. PATH is not searched, so a bare name means a
    // file in that folder.
    const std::filesystem::path program = std::filesystem::absolute(launch.program, ec);
    if (ec) return fail(os_error(ec).context(fmt::format("{} 를 실행하지 못했다", launch.program.string())));
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), launch.args.begin(), launch.args.end());
    auto argv = pointers(argv_s);
    auto env_s = environment(launch);
    auto envp = pointers(env_s);
    const std::string cwd = launch.cwd.string();

    int report_ends[2];
    if (::pipe2(report_ends, O_CLOEXEC) != 0) return fail(os_error(errno).context("파이프를 만들지 못했다"));
    Fd report_read(report_ends[0]), report_write(report_ends[1]);

    // Taken before the fork so that the child can compare it with getppid and notice a parent that
    // is already gone.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail(os_error(errno).context(fmt::format("{} 를 실행하지 못했다", program.string())));
    if (pid == 0)
        child(options, parent, s, cwd.empty() ? nullptr : cwd.c_str(), program.c_str(), argv.data(), envp.data(),
              report_write.get());

    // The parent's own write end must go first, or the read below would never see end of file
    // after a successful exec.
    report_write.reset();
    // The parent's copies of the child's ends go too; a pipe's write end kept here would stop its
    // reader from ever seeing the end of output.
    for (auto& fd : s.child) fd.reset();
    auto impl = std::make_unique<Process::Impl>();
    impl->pid = pid;
    if (options.own_group) ::setpgid(pid, pid);  // also here, so the group exists once start returns

    ChildError e{};
    ssize_t n;
    // Returns 0 bytes when the exec closed the pipe, or a whole ChildError when a step failed. In
    // the second case the child is reaped before the error is built.
    do n = ::read(report_read.get(), &e, sizeof e);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof e)) {
        (void)Process(std::move(impl)).wait();
        Error err = os_error(e.code);
        switch (e.step) {
            case Step::stdio: return fail(std::move(err).context("표준 입출력을 잇지 못했다"));
            case Step::chdir: return fail(std::move(err).context(fmt::format("{} 폴더로 들어가지 못했다", cwd)));
            case Step::exec:
                return fail(std::move(err).context(fmt::format("{} 를 실행하지 못했다", program.string())));
            case Step::parent_gone: return fail("띄운 스레드가 먼저 끝났다");
        }
    }
    impl->output = std::move(s.output);
    impl->error = std::move(s.error);
    return Process(std::move(impl));
}

}  // namespace detail
}  // namespace hv::platform
