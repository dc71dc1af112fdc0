// agent-idle-bare: waits on a pipe nobody writes to, the least an event-driven program costs
// when idle. With --every-ms N it wakes on that timer and does nothing else, the least any
// program keeping that timing costs. Other arguments are passed over, so it also stands in
// for a launcher that sits idle.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
    int every_ms = -1;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--every-ms") every_ms = std::atoi(argv[i + 1]);
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    for (;;)
        if (::poll(&p, 1, every_ms) < 0 && errno != EINTR) return 1;
}
