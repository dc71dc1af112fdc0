// launcher-report-floor: what a report costs at the least, for launcher-report-bench to run
// beside the launcher. Each period it does only what every report must: one timer armed and
// slept on, the memory figures read, the processor figures at most once a second, the free
// space of one disk, and one message of the given size sent on a TCP connection without
// Nagle's delay. Nothing else: no event loop of a library, no JSON, no WebSocket framing.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: launcher-report-floor PORT PERIOD_MS MESSAGE_BYTES DISK_PATH\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long period_ms = std::atol(argv[2]);
    const std::size_t size = static_cast<std::size_t>(std::atol(argv[3]));
    const char* disk = argv[4];

    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || ::connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::perror("launcher-report-floor: connect");
        return 1;
    }
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    const int meminfo = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    const int stat = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    if (meminfo < 0 || stat < 0 || timer < 0 || poller < 0 || ::epoll_ctl(poller, EPOLL_CTL_ADD, timer, &ev) != 0) {
        std::perror("launcher-report-floor");
        return 1;
    }

    std::vector<char> message(size, 'x');
    char figures[4096];
    time_t stat_read_at = 0;
    itimerspec period{};
    period.it_value.tv_sec = period_ms / 1000;
    period.it_value.tv_nsec = (period_ms % 1000) * 1'000'000;
    for (;;) {
        // The next one a period after this one went, as the launcher counts.
        ::timerfd_settime(timer, 0, &period, nullptr);
        epoll_event got{};
        if (::epoll_wait(poller, &got, 1, -1) < 0) continue;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        if (now.tv_sec != stat_read_at) {
            stat_read_at = now.tv_sec;
            (void)::pread(stat, figures, sizeof figures, 0);
        }
        (void)::pread(meminfo, figures, sizeof figures, 0);
        struct statvfs space {};
        (void)::statvfs(disk, &space);
        if (::send(sock, message.data(), message.size(), MSG_NOSIGNAL) < 0) return 0;  // the bench is done
    }
}
