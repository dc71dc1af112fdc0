// One request to the agent pipe as a launcher stand-in sends it: a line out, a line back. Plain
// sockets only, so the stand-in programs that use it depend on nothing the agent is built from.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace hv::testing {

// The answer without its line end, or "(no pipe)" when nothing listens.
inline std::string ask_agent(const std::string& line) {
    const char* dir = std::getenv("HV_PIPE_DIR");
    const std::string path = std::string(dir ? dir : "/run/halvora") + "/halvora-kiosk-agent";
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return "(no pipe)";
    }
    const std::string request = line + "\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(s, SHUT_WR);
    std::string answer;
    char c = 0;
    while (::read(s, &c, 1) == 1 && c != '\n') answer.push_back(c);
    ::close(s);
    return answer;
}

}  // namespace hv::testing
