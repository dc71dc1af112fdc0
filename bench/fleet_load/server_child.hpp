#pragma once
// The measured process: the real hv-server (or the reference peer) as a child pinned to its own
// cores, and what is read of it and of the machine from /proc.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "hv/fd.hpp"

namespace hv::bench::fleet {

struct ServerProcess {
    pid_t pid = -1;       // the child started, a prefix (a profiler) when one was given
    pid_t measured = -1;  // the server itself, whose CPU time and memory the figures are
    hv::Fd below;         // the server under a prefix, held by a pidfd so its number cannot be reused
    std::uint16_t port = 0;

    ServerProcess() = default;
    ServerProcess(ServerProcess&& o) noexcept
        : pid(std::exchange(o.pid, -1)), measured(o.measured), below(std::move(o.below)), port(o.port) {}
    ServerProcess& operator=(ServerProcess&& o) noexcept {
        if (this != &o) {
            stop();
            pid = std::exchange(o.pid, -1);
            measured = o.measured;
            below = std::move(o.below);
            port = o.port;
        }
        return *this;
    }
    ~ServerProcess() { stop(); }
    void stop();
};

void pin_to(int first, int count);

// Waits until `s` takes connections; throws naming `what` and its `log` when it never does.
void wait_accepting(const ServerProcess& s, const std::string& what, const std::string& log);

// Starts `argv` (a bare name is looked up on PATH) in a child pinned to the first `cores` cores,
// with its output in `log` and `env` added to its environment.
pid_t start_pinned(std::vector<std::string> argv, int cores, const std::string& log,
                   std::initializer_list<std::pair<const char*, const char*>> env = {});

// hv-server `bin` (under `prefix` when given) on a fresh database in `dir`, with the operator
// password set, on the first `cores` cores.
ServerProcess start_server(const std::string& bin, const std::vector<std::string>& prefix,
                           const std::filesystem::path& dir, int cores);

std::uint64_t rss_kib(pid_t pid);
double cpu_seconds(pid_t pid);

// The machine's CPU time so far, in clock ticks: all of it, and the part the host gave to
// others while this machine wanted it (a virtual machine's stolen time).
struct MachineTicks {
    unsigned long long total = 0;
    unsigned long long steal = 0;
};

MachineTicks machine_ticks();
double steal_share(const MachineTicks& a, const MachineTicks& b);

// The raw verify's CPU time on the server's cores: the median of three samples.
double verify_cpu_us(int server_cores, double secs);

}  // namespace hv::bench::fleet
