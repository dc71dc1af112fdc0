#pragma once
// Programs in another account's session, as Windows starts them with a session's user token:
// the token names the account logged on in that session (sessions.json, accounts.json), its
// default environment comes from the account's entry, and the program runs as the account's
// uid and gid when this process is root (as this process's own otherwise), in a new Unix
// session and with no death signal, so it outlives its starter. Which Windows session a
// process is in is the sim's map process-sessions.json {"<pid>": session}, which the start
// fills and tests may seed. Each start is also recorded, for tests, in
// created-processes.json (flags, desktop, command line, working folder).
//
// A process handle watches a process by a pidfd; for a child of this process the exit code
// comes from waitpid, for any other only its end shows (Linux tells the code to the parent
// alone), and it reads as 0.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hv/error.hpp"
#include "hv/fd.hpp"
#include "hv/json/codec.hpp"
#include "hv/platform/sim.hpp"

namespace hv::platform {

inline constexpr std::uint32_t create_no_window = 0x08000000u;
inline constexpr std::uint32_t create_breakaway_from_job = 0x01000000u;
inline constexpr std::uint32_t create_unicode_environment = 0x00000400u;

// The primary token of the account logged on in a session.
struct UserToken {
    std::uint32_t session = 0;
    std::string sid;
    std::string name;  // "domain\\user", or the user alone
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::string> environment;  // the account's default environment
};

// Fails with code 1008 when nobody is logged on in the session (or it does not exist), and
// with 1332 when the session's account is not known; faults.json "WTSQueryUserToken" by
// session number.
Result<UserToken> query_user_token(const SimRoot& sim, std::uint32_t session);

// The account's default environment without anything of this process's own; faults.json
// "CreateEnvironmentBlock" by SID.
Result<std::vector<std::string>> create_environment_block(const SimRoot& sim, const UserToken& token);

struct CreateAsUser {
    const UserToken* token = nullptr;
    std::filesystem::path application;
    std::string command_line;       // the Windows form, recorded only
    std::vector<std::string> argv;  // what Linux executes, after the program itself
    std::uint32_t flags = 0;
    std::vector<std::string> environment;  // "NAME=value", the whole environment
    std::filesystem::path cwd;
    std::string desktop;
};

class ProcessHandle;
Result<ProcessHandle> create_process_as_user(const SimRoot& sim, const CreateAsUser& request);

class ProcessHandle {
public:
    ProcessHandle(ProcessHandle&&) noexcept;
    ProcessHandle& operator=(ProcessHandle&&) noexcept;
    // Closing the handle leaves the process running.
    ~ProcessHandle();

    pid_t pid() const { return pid_; }
    // Readable once the process has ended.
    int end_fd() const { return pidfd_.get(); }
    // None while it runs, else its exit code.
    Result<std::optional<std::uint32_t>> poll();
    Result<std::uint32_t> wait();
    // SIGKILL, then waits for the end.
    Status terminate(std::uint32_t exit_code = 1);

    // A handle on a running process that is not necessarily a child; the system error when
    // it cannot be opened.
    static Result<ProcessHandle> open(pid_t pid);

private:
    ProcessHandle(pid_t pid, Fd pidfd, bool child);
    friend Result<ProcessHandle> create_process_as_user(const SimRoot&, const CreateAsUser&);

    pid_t pid_ = -1;
    Fd pidfd_;
    bool child_ = false;
    std::optional<std::uint32_t> exit_;
};

// What created-processes.json keeps of one start.
struct CreatedProcess {
    std::uint32_t pid = 0;
    std::uint32_t session = 0;
    std::uint32_t flags = 0;
    std::string desktop;
    std::string application;
    std::string command_line;
    std::string cwd;
    friend bool operator==(const CreatedProcess&, const CreatedProcess&) = default;
};
HV_RECORD(CreatedProcess, "CreatedProcess", HV_FIELD(pid), HV_FIELD(session), HV_FIELD(flags), HV_FIELD(desktop),
          HV_FIELD(application), HV_FIELD(command_line), HV_FIELD(cwd));

inline constexpr const char* created_processes_file_name = "created-processes.json";
inline constexpr const char* process_sessions_file_name = "process-sessions.json";

// Starts the program in the token's session. faults.json "CreateProcessAsUser" by the flags
// in hexadecimal ("0x9000400") makes a start fail with its code before anything runs.
Result<ProcessHandle> create_process_as_user(const SimRoot& sim, const CreateAsUser& request);

Result<std::vector<CreatedProcess>> load_created_processes(const SimRoot& sim);

// The Windows session of a process; none when the map does not list it.
std::optional<std::uint32_t> process_session(const SimRoot& sim, pid_t pid);
Status set_process_session(const SimRoot& sim, pid_t pid, std::uint32_t session);

// Every process id listed in /proc, in rising order.
std::vector<pid_t> list_process_ids();

}  // namespace hv::platform
