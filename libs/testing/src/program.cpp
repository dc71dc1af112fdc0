/*
 * Runs child programs for tests, over pipes or on a pseudo-terminal. Program spawns the child, and
 * read_some gathers both outputs into buffers that read_until searches and wait returns. Both
 * outputs are polled together, because a child stuck on a full stderr pipe would never write the
 * stdout text being awaited. run covers a child's whole life in one call, while run_on_terminal
 * types answers to prompts.
 */
#include "hv/testing/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

extern char** environ;

namespace hv::testing {
namespace {

// What the test gives replaces what it has: a program reads the first of two equal names.
std::vector<std::string> child_env(const Env& extra) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool given = false;
        for (const auto& [k, v] : extra) given = given || k == name;
        // Inherited HV_ variables are dropped even when the test sets none, so settings of the
        // surrounding shell do not reach the child.
        if (!entry.starts_with("HV_") && !given) out.emplace_back(entry);
    }
    for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
    return out;
}

// Pointers into `strings` for an exec call; `strings` must outlive them.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    // exec finds the end of argv and envp by this null pointer.
    out.push_back(nullptr);
    return out;
}

// A child killed by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

Program::Program(const std::filesystem::path& exe, const std::vector<std::string>& args, const Env& env,
                 const std::filesystem::path& cwd) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of other children, where a stray write end would
    // hold back the end of output. The copies that dup2 makes on 0, 1 and 2 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The directory changes before the exec, so a relative exe is looked up from cwd.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // In a session of its own the child has no controlling terminal, and a Ctrl-C typed at the
    // test does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    std::vector<std::string> argv_s{exe.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto argv = c_strings(argv_s);
    auto env_s = child_env(env);
    auto envp = c_strings(env_s);

    int spawned = posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the child's ends closed above, this process holds no write end of out or err, so their
    // end can be seen once the child's side is closed.
    in_ = hv::Fd(in[1]);
    out_ = hv::Fd(out[0]);
    err_ = hv::Fd(err[0]);
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("posix_spawn " + exe.string());
    }
}

Program::~Program() {
    // A child nobody waited for is killed and reaped, so a test that throws leaves no process
    // behind. The pid must be positive, since kill with -1 would address every process it may
    // signal.
    if (pid_ > 0 && !waited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Program::write_stdin(std::string_view data) {
    // Neither output is read during this blocking write, so data larger than the pipe's buffer
    // needs a child that keeps reading its input.
    if (::write(in_.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        throw std::runtime_error("write");
}

void Program::close_stdin() { in_.reset(); }

std::string Program::read_until(std::string_view text) { return read_until(text, 0); }

// The result starts at the beginning of the output, not at from, and runs to the end of the line
// that holds text: "a\nready 1\nb" searched for "ready" gives "a\nready 1\n". Nothing is consumed,
// so the same search succeeds again at once; to wait for a later match, pass the length of the
// earlier result as from. When the output ends first, all of it is returned, and the caller has to
// check for the text.
std::string Program::read_until(std::string_view text, std::size_t from) {
    for (;;) {
        auto at = out_seen_.find(text, from);
        if (at != std::string::npos) {
            auto end = out_seen_.find('\n', at);
            if (end != std::string::npos) return out_seen_.substr(0, end + 1);
        }
        if (!out_) return out_seen_;
        read_some();
    }
}

std::optional<std::string> Program::read_until(std::string_view text, std::size_t from,
                                               std::chrono::milliseconds limit) {
    // The deadline is fixed once, so output that trickles in does not extend it. Unlike the form
    // without a limit, this one gives nullopt when the output ends.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto at = out_seen_.find(text, from);
        if (at != std::string::npos) {
            auto end = out_seen_.find('\n', at);
            if (end != std::string::npos) return out_seen_.substr(0, end + 1);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!out_ || left.count() <= 0) return std::nullopt;
        read_some(static_cast<int>(left.count()));
    }
}

void Program::read_some(int timeout_ms) {
    if (!out_ && !err_) return;
    // An output already at its end has no descriptor, which poll passes over.
    std::array<pollfd, 2> fds{{{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
        if (errno == EINTR) return;
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    const std::array<std::pair<hv::Fd*, std::string*>, 2> outputs{{{&out_, &out_seen_}, {&err_, &err_seen_}}};
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and
        // the read of 0 bytes is what retires the descriptor.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            outputs[i].first->reset();
            continue;
        }
        outputs[i].second->append(buf, static_cast<std::size_t>(n));
    }
}

void Program::signal(int sig) { ::kill(pid_, sig); }

Program::Outcome Program::wait() {
    // Closing stdin lets a child that reads to the end of its input finish. The outputs are
    // drained before waitpid, because a child blocked on a full pipe would not exit.
    close_stdin();
    while (out_ || err_) read_some();
    Outcome o;
    o.out = out_seen_;
    o.err = err_seen_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The pid is free for reuse after the reaping, so the destructor must not signal it.
    waited_ = true;
    o.code = exit_code(status);
    return o;
}

Program::Outcome run(const std::filesystem::path& exe, const std::vector<std::string>& args, const Env& env,
                     std::string_view input, const std::filesystem::path& cwd) {
    Program p(exe, args, env, cwd);
    if (!input.empty()) p.write_stdin(input);
    return p.wait();
}

Typed run_on_terminal(const std::filesystem::path& exe, const std::vector<std::string>& args,
                      const std::vector<Answer>& answers) {
    // Everything the child needs is made before the fork: after it only exec may follow.
    std::vector<std::string> argv_s{exe.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto argv = c_strings(argv_s);
    auto env_s = child_env({});
    auto envp = c_strings(env_s);

    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    // Waiting on no child would read as exit code 0.
    if (pid < 0) throw std::runtime_error(std::string("no pseudo-terminal: ") + std::strerror(errno));
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    Typed t;
    auto read_until = [&](std::string_view text) {
        // The whole screen is searched, so a prompt whose text was already shown matches at once
        // and its answer is typed without waiting.
        while (t.screen.find(text) == std::string::npos) {
            char buf[256];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Linux fails this read with EIO once the child's side is closed, which is the normal
            // end of the screen text.
            if (n <= 0) return;
            t.screen.append(buf, static_cast<std::size_t>(n));
        }
    };
    for (const auto& a : answers) {
        read_until(a.prompt);
        std::string line = a.line + "\n";
        if (::write(master, line.data(), line.size()) < 0) break;
    }
    read_until("\x04");  // reads to the end: the child closes the terminal when it exits
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    // A child killed by a signal gives -1 here, not the 128 plus signal of Program.
    t.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return t;
}

unsigned short free_port() {
    boost::asio::io_context io;
    // Port 0 makes the system choose. The acceptor closes on return, so the port is free for the
    // caller to use but not reserved.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

}  // namespace hv::testing
