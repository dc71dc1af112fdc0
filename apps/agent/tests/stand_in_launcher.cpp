// The tests' stand-in for the launcher the agent watches: says how it was started, then sends
// each line of its standard input to the agent pipe as one request and prints the answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

std::string env_or_dash(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "-";
}

std::string ask(const std::string& line) {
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
    std::string answer;
    char c = 0;
    while (::read(s, &c, 1) == 1 && c != '\n') answer.push_back(c);
    ::close(s);
    return answer;
}

}  // namespace

int main() {
    std::cout << "started role=" << env_or_dash("HV_LAUNCHER_ROLE") << " version=" << env_or_dash("HV_LAUNCHER_VERSION")
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) std::cout << "answer " << ask(line) << std::endl;
    return 0;
}
