#pragma once
// The processes of this PC as the service-session checks see them: the account a process runs
// as, its session and its program. Here the account is the effective user id and the session
// the Unix session id, both from /proc; the system account of Windows is uid 0.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace hv::platform {

struct ProcessEntry {
    pid_t pid = 0;
    std::optional<uid_t> uid;  // none when the process's owner cannot be read
    std::uint32_t session = 0;
};

// The running process with this id; none when no such process is listed.
std::optional<ProcessEntry> find_process(pid_t pid);

// A process told apart from a later one given the same id: the system hands a freed id out
// again at once, so an id alone may name another program a moment later.
struct ProcessStamp {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot, from /proc/<pid>/stat
    friend bool operator==(const ProcessStamp&, const ProcessStamp&) = default;
};

// The running process's stamp; none when it is not there.
std::optional<ProcessStamp> process_stamp(pid_t pid);

// The full path of the process's program file; none when it cannot be learnt.
std::optional<std::string> process_program(pid_t pid);

// True for the account services run as.
inline bool is_system_account(uid_t uid) { return uid == 0; }

}  // namespace hv::platform
