// A stand-in for the session agent's pipe, started by the launcher's tests. It serves
// \\.\pipe\halvora-kiosk-agent, every connection on a thread of its own, and answers each request
// as its script says; arguments, or HV_FAKE_AGENT when there are none (words separated by spaces):
//   script FILE   answers, read again for every request, one per line: KIND [after FILE] ACTION
//                 KIND is the request's kind or "*"; after FILE waits until FILE exists; ACTION is
//                 line TEXT (TEXT and a line feed), nolf TEXT (TEXT, then the end), silent (no
//                 answer until the launcher goes), pad N TEXT (TEXT, blanks and a line feed, N
//                 bytes in all). The first matching line counts; without one, a status request is
//                 answered with a status of agent version "fake" and any other with unsupported.
//   record FILE   appends every request line it receives to FILE
//   busy MS       holds its one waiting place taken and accepts nothing for MS milliseconds
// It prints "listening" once the pipe is there.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hv/platform/pipe.hpp"
#include "hv/proto/agent_pipe.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> words(int argc, char** argv) {
    std::vector<std::string> out(argv + 1, argv + argc);
    if (!out.empty()) return out;
    const char* env = std::getenv("HV_FAKE_AGENT");
    std::istringstream in(env ? env : "");
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

struct Options {
    std::optional<fs::path> script;
    std::optional<fs::path> record;
    int busy_ms = 0;
};

std::mutex record_mu;

void record(const Options& options, const std::string& line) {
    if (!options.record) return;
    std::lock_guard lock(record_mu);
    std::ofstream(*options.record, std::ios::app | std::ios::binary) << line << "\n";
}

std::string kind_of(const std::string& line) {
    auto ask = hv::proto::read_agent_ask(line);
    if (!ask) return "unreadable";
    static constexpr const char* names[] = {"status", "try_launcher", "confirm_launcher", "try_agent", "unknown"};
    return names[ask->index()];
}

// The script's action for a kind, with its `after` file; none for the built-in answers.
std::optional<std::string> action_for(const Options& options, const std::string& kind, std::optional<fs::path>& after) {
    if (!options.script) return std::nullopt;
    std::ifstream in(*options.script);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string k;
        words >> k;
        if (k != kind && k != "*") continue;
        std::string rest;
        std::getline(words >> std::ws, rest);
        if (rest.starts_with("after ")) {
            std::istringstream a(rest.substr(6));
            std::string file;
            a >> file;
            after = file;
            std::getline(a >> std::ws, rest);
        }
        return rest;
    }
    return std::nullopt;
}

bool write_all(int s, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void serve(int s, Options options) {
    std::string request;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
        if (request.find('\n') != std::string::npos) break;
    }
    const auto lf = request.find('\n');
    if (lf == std::string::npos) {
        ::close(s);
        return;
    }
    request.resize(lf);
    record(options, request);
    const std::string kind = kind_of(request);
    std::optional<fs::path> after;
    auto action = action_for(options, kind, after);
    if (after)
        while (!fs::exists(*after)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!action) {
        write_all(s, kind == "status" ? R"({"kind":"status","status":{"agent_version":"fake"}})"
                                        "\n"
                                      : "{\"kind\":\"unsupported\"}\n");
    } else if (action->starts_with("line ")) {
        write_all(s, action->substr(5) + "\n");
    } else if (action->starts_with("nolf ")) {
        write_all(s, action->substr(5));
    } else if (action->starts_with("pad ")) {
        std::istringstream a(action->substr(4));
        std::size_t total = 0;
        a >> total;
        std::string text;
        std::getline(a >> std::ws, text);
        if (text.size() + 1 < total) text.append(total - 1 - text.size(), ' ');
        write_all(s, text + "\n");
    } else if (*action == "silent") {
        while (::recv(s, buf, sizeof buf, 0) > 0) {
        }
    }
    // The launcher closes its end after the answer; wait for that, as the agent does.
    ::shutdown(s, SHUT_WR);
    while (::recv(s, buf, sizeof buf, 0) > 0) {
    }
    ::close(s);
}

}  // namespace

int main(int argc, char** argv) {
    const auto w = words(argc, argv);
    Options options;
    for (std::size_t i = 0; i + 1 < w.size(); i += 2) {
        if (w[i] == "script") options.script = w[i + 1];
        if (w[i] == "record") options.record = w[i + 1];
        if (w[i] == "busy") options.busy_ms = std::atoi(w[i + 1].c_str());
    }
    auto path = hv::platform::pipe_path(hv::proto::agent_pipe_name);
    if (!path) return 2;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    ::unlink(path->c_str());
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path->c_str(), sizeof addr.sun_path - 1);
    if (::bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 3;
    if (::listen(server, options.busy_ms > 0 ? 0 : 16) != 0) return 3;
    int filler = -1;
    if (options.busy_ms > 0) {
        filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(filler, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 3;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    if (filler >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.busy_ms));
        ::close(filler);
        const int taken = ::accept(server, nullptr, nullptr);
        if (taken >= 0) ::close(taken);
    }
    for (;;) {
        const int s = ::accept(server, nullptr, nullptr);
        if (s < 0) continue;
        std::thread(serve, s, options).detach();
    }
}
