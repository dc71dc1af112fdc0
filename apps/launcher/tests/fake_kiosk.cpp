// A stand-in for the kiosk application, started by the launcher's tests as hv-kiosk.exe. It
// does what its arguments say, or, started without any as the launcher starts it, what
// fake-kiosk.txt beside it says (so each release of a test behaves its own way), else what
// HV_FAKE_KIOSK says (words separated by spaces):
//   (nothing)       hello, then alive every second, and media commands answered
//   mute            never connects
//   hang            hello, then silence
//   exit N          exits with N at once
//   crash           aborts at once
//   print TEXT      writes TEXT to standard output and "err " TEXT to standard error first
//   env FILE        writes its environment to FILE first
//   lines FILE      appends every line from the launcher to FILE
//   no-answer       leaves media commands unanswered
//   version V       says hello with V instead of 1.0.0-fake
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hv/fd.hpp"
#include "hv/platform/pipe.hpp"
#include "hv/proto/app_pipe.hpp"

extern char** environ;

namespace {

std::vector<std::string> words(int argc, char** argv) {
    std::vector<std::string> out(argv + 1, argv + argc);
    if (!out.empty()) return out;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string script;
    if (n > 0) {
        std::string folder(self, static_cast<std::size_t>(n));
        folder.erase(folder.rfind('/') + 1);
        std::ifstream file(folder + "fake-kiosk.txt");
        std::stringstream text;
        text << file.rdbuf();
        script = text.str();
    }
    const char* env = std::getenv("HV_FAKE_KIOSK");
    std::istringstream in(!script.empty() ? script : env ? env : "");
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

int connect_to_launcher() {
    const char* name = std::getenv("HV_LAUNCHER_PIPE");
    if (!name) return -1;
    auto path = hv::platform::pipe_path(name);
    if (!path) return -1;
    for (;;) {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path->c_str(), sizeof addr.sun_path - 1);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return s;
        ::close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void send(int s, const hv::proto::AppUp& up) { hv::write_all(s, hv::proto::encode_app_up(up) + "\n"); }

}  // namespace

int main(int argc, char** argv) {
    const auto args = words(argc, argv);
    bool mute = false, hang = false, answer = true;
    std::string lines_file;
    std::string version = "1.0.0-fake";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& w = args[i];
        const std::string next = i + 1 < args.size() ? args[i + 1] : "";
        if (w == "mute") mute = true;
        if (w == "hang") hang = true;
        if (w == "no-answer") answer = false;
        if (w == "exit") {
            std::printf("bye\n");
            return std::atoi(next.c_str());
        }
        if (w == "crash") std::abort();
        if (w == "print") {
            std::printf("%s\n", next.c_str());
            std::fprintf(stderr, "err %s\n", next.c_str());
            std::fflush(stdout);
        }
        if (w == "env") {
            std::ofstream out(next);
            for (char** e = environ; *e; ++e) out << *e << "\n";
        }
        if (w == "lines") lines_file = next;
        if (w == "version") version = next;
    }
    if (mute)
        for (;;) ::pause();

    const int s = connect_to_launcher();
    if (s < 0) return 2;
    send(s, hv::proto::AppUpHello{version});
    std::string in;
    auto last_alive = std::chrono::steady_clock::now();
    for (;;) {
        pollfd p{s, POLLIN, 0};
        ::poll(&p, 1, 200);
        if (p.revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            const ssize_t n = ::read(s, buf, sizeof buf);
            if (n <= 0) return 0;  // the launcher ended the connection
            in.append(buf, static_cast<std::size_t>(n));
            for (auto lf = in.find('\n'); lf != std::string::npos; lf = in.find('\n')) {
                const std::string line = in.substr(0, lf);
                in.erase(0, lf + 1);
                if (!lines_file.empty()) std::ofstream(lines_file, std::ios::app) << line << "\n";
                auto down = hv::proto::read_app_down_text(line);
                if (!down || !answer) continue;
                if (auto* media = std::get_if<hv::proto::AppDownMedia>(&*down)) {
                    const std::string did = hv::json::encode(media->media);
                    send(s, hv::proto::AppUpAnswer{media->id, hv::proto::CommandReplyDone{"fake did " + did}});
                }
            }
        }
        if (!hang && std::chrono::steady_clock::now() - last_alive >= std::chrono::seconds(1)) {
            send(s, hv::proto::AppUpAlive{});
            last_alive = std::chrono::steady_clock::now();
        }
    }
}
