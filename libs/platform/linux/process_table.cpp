/*
 * Looks up single processes through /proc: a stamp of pid and start time, an entry with user and
 * session, and the program path. The stamp tells a process from a later one that was given the
 * same pid. A process may end at any moment, so a file that cannot be opened or parsed yields an
 * empty result and not an error.
 */
#include "hv/platform/process_table.hpp"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <string_view>

namespace hv::platform {
namespace {

std::optional<std::string> read_proc(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class T>
std::optional<T> number(std::string_view text) {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end == text.data()) return std::nullopt;
    return v;
}

// The effective uid: the second number of the "Uid:" line.
std::optional<uid_t> effective_uid(std::string_view status) {
    // The leading newline ties the match to the start of a line. For "Uid: 1000 0 0 0" the real id
    // is 1000 and the result is 0.
    const auto at = status.find("\nUid:");
    if (at == std::string_view::npos) return std::nullopt;
    std::istringstream fields(std::string(status.substr(at + 5, status.find('\n', at + 1) - at - 5)));
    unsigned long real = 0, effective = 0;
    if (!(fields >> real >> effective)) return std::nullopt;
    return static_cast<uid_t>(effective);
}

// The session id: the fourth field after the command name, whose parentheses may hold anything.
std::optional<std::uint32_t> session_of(std::string_view stat) {
    // The last parenthesis is searched for, because a command name such as "a) b" contains one
    // itself. What follows it starts with the state letter.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::istringstream fields(std::string(stat.substr(close + 1)));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    if (!(fields >> state >> ppid >> pgrp >> session) || session < 0) return std::nullopt;
    return static_cast<std::uint32_t>(session);
}

// The start time: the twentieth field after the command name.
std::optional<std::uint64_t> start_time_of(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::istringstream fields(std::string(stat.substr(close + 1)));
    std::string field;
    // Nineteen fields are skipped, the state being the first of them, so the next one read is
    // field 22 of the whole stat line.
    for (int i = 0; i < 19; ++i)
        if (!(fields >> field)) return std::nullopt;
    std::uint64_t ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    return ticks;
}

}  // namespace

std::optional<ProcessStamp> process_stamp(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto stat = read_proc(pid, "stat");
    if (!stat) return std::nullopt;
    auto start = start_time_of(*stat);
    if (!start) return std::nullopt;
    return ProcessStamp{static_cast<std::uint32_t>(pid), *start};
}

std::optional<ProcessEntry> find_process(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto stat = read_proc(pid, "stat");
    if (!stat) return std::nullopt;
    auto session = session_of(*stat);
    if (!session) return std::nullopt;
    ProcessEntry entry{pid, std::nullopt, *session};
    // An unreadable status leaves the uid empty but still returns the entry, whereas a missing
    // session rejects the process.
    if (auto status = read_proc(pid, "status")) entry.uid = effective_uid(*status);
    return entry;
}

std::optional<std::string> process_program(pid_t pid) {
    char buf[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink adds no terminating zero and cuts silently. A result that fills the buffer may be
    // cut, so it counts as a failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace hv::platform
