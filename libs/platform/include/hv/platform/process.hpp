#pragma once
// A child process started from a program path and an argument vector, never through a shell:
// its working folder, variables added to this process's environment, and each standard stream
// on a file, the null device, this process's own stream or a pipe this process reads.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hv/error.hpp"
#include "hv/fd.hpp"

namespace hv::platform {

namespace stdio {
struct Inherit {};  // this process's own stream
struct Null {};     // the null device
// A file: standard input reads it; an output is appended to it, the file created when missing.
struct File {
    std::filesystem::path path;
};
struct Pipe {};      // an output this process reads through `Process::take_output` / `take_error`
struct AsOutput {};  // standard error only: wherever standard output goes, through the same handle
}  // namespace stdio

using Stdio = std::variant<stdio::Inherit, stdio::Null, stdio::File, stdio::Pipe, stdio::AsOutput>;

struct Launch {
    std::filesystem::path program = {};  // a relative path is taken from this process's working folder
    std::vector<std::string> args = {};  // after the program's own name
    std::filesystem::path cwd = {};      // empty: this process's working folder
    // Added to this process's environment; a name already there takes the value given here.
    std::vector<std::pair<std::string, std::string>> env = {};
    Stdio in = stdio::Null{};
    Stdio out = stdio::Inherit{};
    Stdio err = stdio::Inherit{};
};

// "exit code: N", N in decimal, or in hexadecimal with "0x" when the code's high bit is set.
std::string exit_text(std::uint32_t code);

struct Exit {
    std::uint32_t code = 0;  // the exit code; a death by signal N reads as 128 + N
    std::string text() const { return exit_text(code); }
    friend bool operator==(const Exit&, const Exit&) = default;
};

class Process {
public:
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    // A child not yet reaped is killed and reaped.
    ~Process();

    pid_t pid() const;
    // The read end of a piped standard output or error; each is handed out once.
    Fd take_output();
    Fd take_error();

    // Without waiting: none while it runs; its exit once it has ended. The system error when
    // the query fails.
    Result<std::optional<Exit>> poll();
    // Waits for the end.
    Result<Exit> wait();
    // Kills the process alone (not what it started) and waits until it has ended; failures are
    // ignored. `poll` and `wait` then give its exit.
    void terminate();

    struct Impl;
    explicit Process(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Starts the program. Fails with the system error, in a context that names the step, when a
// stream cannot be opened, the working folder cannot be entered or the program cannot run.
Result<Process> start_process(const Launch& launch);

// This program's own file, from /proc/self/exe. Tests make it fail with HV_OWN_EXE_ERROR set
// to an errno number, as a system that cannot say would.
Result<std::filesystem::path> own_program_path();

}  // namespace hv::platform
