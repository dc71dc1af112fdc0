#pragma once
// Programs of ours started as people start them: plain pipes on all three standard streams,
// or a pseudo-terminal that the test types into. The child sees the test's environment
// without any HV_ setting, plus what the test gives it, which replaces a variable of that name.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hv/fd.hpp"

namespace hv::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// A program started in its own session (no controlling terminal) with pipes on all three
// standard streams; killed on destruction unless waited for.
class Program {
public:
    Program(const std::filesystem::path& exe, const std::vector<std::string>& args, const Env& env = {},
            const std::filesystem::path& cwd = std::filesystem::current_path());
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void write_stdin(std::string_view data);
    void close_stdin();

    // Standard output up to and including the first line holding `text`; all of it when the
    // program closes it first. Standard error is read meanwhile, so a program that writes much
    // there never stalls; `wait` returns it.
    std::string read_until(std::string_view text);
    // The same, for the first line holding `text` that starts at or after byte `from` of the
    // output, as a program that prints the same line again is followed.
    std::string read_until(std::string_view text, std::size_t from);
    // The same within `limit`: none when no such line came by then.
    std::optional<std::string> read_until(std::string_view text, std::size_t from, std::chrono::milliseconds limit);

    void signal(int sig);
    pid_t pid() const { return pid_; }

    struct Outcome {
        int code = -1;  // the exit code, or 128 + the signal that ended it
        std::string out;
        std::string err;
    };
    // Closes standard input, reads both outputs to their end and waits for the exit.
    Outcome wait();

private:
    // Reads what either output has, waiting until one has something; an output at its end is
    // closed. Nothing to wait for once both are.
    void read_some(int timeout_ms = -1);

    pid_t pid_ = -1;
    hv::Fd in_, out_, err_;
    bool waited_ = false;
    std::string out_seen_, err_seen_;
};

// Runs `exe` to its end with `input` on standard input.
Program::Outcome run(const std::filesystem::path& exe, const std::vector<std::string>& args, const Env& env = {},
                     std::string_view input = "", const std::filesystem::path& cwd = std::filesystem::current_path());

// A prompt the program shows on its terminal and the line the test types after it.
struct Answer {
    std::string prompt;
    std::string line;
};

struct Typed {
    int code = -1;
    std::string screen;  // everything the terminal showed
};

// Runs `exe` on a pseudo-terminal, answering each prompt in turn, and reads the terminal
// to its end.
Typed run_on_terminal(const std::filesystem::path& exe, const std::vector<std::string>& args,
                      const std::vector<Answer>& answers);

// A port of the loopback address that was free a moment ago, for a program that must be
// told where to listen.
unsigned short free_port();

// Asks `done` every `step` until it holds: what a program left behind, for a bench or test
// that waits on another process. Throws std::runtime_error(what) past `limit`.
template <class Done>
void poll_until(Done done, std::chrono::steady_clock::duration limit, const std::string& what,
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(50)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error(what);
        std::this_thread::sleep_for(step);
    }
}

}  // namespace hv::testing
