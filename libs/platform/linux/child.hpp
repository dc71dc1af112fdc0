#pragma once
// What every fork-and-exec here does on both sides of the fork.
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hv::platform::detail {

// The argv or envp form of `strings`, made before the fork; valid while `strings` lives.
inline std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// In the child before exec (async-signal-safe): the parent's blocked and ignored signals would
// otherwise carry over into the program.
inline void reset_signals() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
}

// A reaped child's exit code; 128 + the signal for one killed by a signal.
inline std::uint32_t exit_code_of(int status) {
    if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
}

}  // namespace hv::platform::detail
