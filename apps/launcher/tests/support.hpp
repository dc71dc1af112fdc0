#pragma once
// The launcher's tests run the real program: a fresh folder per test and the program started
// with pipes on its standard streams, in an environment without the test's own HV_ settings.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace hv::launcher::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hv_launcher_XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// hv-launcher in its own session with pipes on all three standard streams; killed on
// destruction unless waited for.
class Program {
public:
    Program(const std::vector<std::string>& args, const Env& env = {}) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

        std::vector<std::string> argv_s{HV_LAUNCHER_BIN};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<std::string> env_s;
        auto overridden = [&](std::string_view entry) {
            for (const auto& [k, v] : env)
                if (entry.starts_with(k + "=")) return true;
            return false;
        };
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "HV_", 3) != 0 && !overridden(*e)) env_s.emplace_back(*e);
        for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
        auto c_strings = [](std::vector<std::string>& v) {
            std::vector<char*> out;
            for (auto& s : v) out.push_back(s.data());
            out.push_back(nullptr);
            return out;
        };
        auto argv = c_strings(argv_s);
        auto envp = c_strings(env_s);
        int rc = posix_spawn(&pid_, argv_s[0].c_str(), &fa, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1], out_ = out[0], err_ = err[0];
        if (rc != 0) throw std::runtime_error("posix_spawn");
    }
    ~Program() {
        if (!waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }

    // Standard output up to and including the first line holding `text`; all of it when the
    // program closes it first.
    std::string read_until(std::string_view text) {
        for (;;) {
            if (auto at = out_seen_.find(text); at != std::string::npos) {
                auto end = out_seen_.find('\n', at);
                if (end != std::string::npos) {
                    std::string head = out_seen_.substr(0, end + 1);
                    out_seen_.erase(0, end + 1);
                    out_taken_ += head;
                    return head;
                }
            }
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                out_taken_ += out_seen_;
                return std::exchange(out_seen_, {});
            }
            out_seen_.append(buf, static_cast<std::size_t>(n));
        }
    }

    struct Outcome {
        int code = -1;  // the exit code, or 128 + the signal that ended it
        std::string out;  // all of standard output, what read_until gave included
        std::string err;
    };
    Outcome wait() {
        ::close(std::exchange(in_, -1));
        Outcome o;
        o.out = out_taken_ + out_seen_ + read_all(out_);
        o.err = read_all(err_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        waited_ = true;
        o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return o;
    }

private:
    static std::string read_all(int fd) {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool waited_ = false;
    std::string out_seen_, out_taken_;
};

// True for a log line's time: "2026-01-02T03:04:05.123456Z", six fractional digits.
inline bool is_log_time(std::string_view t) {
    constexpr std::string_view form = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (t.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != form[i]) return false;
    return true;
}

// A log line without its time and the blank after it; "(no time): " and the line without one.
inline std::string after_log_time(std::string_view line) {
    if (line.size() < 28 || !is_log_time(line.substr(0, 27)) || line[27] != ' ') return "(no time): " + std::string(line);
    return std::string(line.substr(28));
}

// Runs the program to its end.
inline Program::Outcome run(const std::vector<std::string>& args, const Env& env = {}) { return Program(args, env).wait(); }

}  // namespace hv::launcher::testing
