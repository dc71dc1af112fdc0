// The bare reference of the link bench: connects to a Unix socket and writes every line it
// reads straight back, one write a line, as the link writes one answer a line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 1;
    std::string in;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(s, buf, sizeof buf);
        if (n <= 0) return 0;
        in.append(buf, static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (auto lf = in.find('\n'); lf != std::string::npos; lf = in.find('\n', from)) {
            const char* p = in.data() + from;
            for (std::size_t left = lf + 1 - from; left > 0;) {
                const ssize_t w = ::write(s, p, left);
                if (w <= 0) return 1;
                p += w;
                left -= static_cast<std::size_t>(w);
            }
            from = lf + 1;
        }
        in.erase(0, from);
    }
}
