#pragma once
// What the launcher link's tests share: the launcher's end of the pipe, served the way the
// launcher serves it and read and written plainly, and the lines the link says.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "hv/fd.hpp"
#include "hv/platform/pipe.hpp"

namespace hv::kiosk::testing {

namespace fs = std::filesystem;

inline const std::string pipe_name = "\\\\.\\pipe\\halvora-kiosk-KSK-7QF2K3M9";
inline const std::string hello_line = R"({"kind":"hello","app_version":"0.1.0"})";
inline const std::string alive_line = R"({"kind":"alive"})";

inline std::string show_line(const std::string& screen) { return R"({"kind":"show","screen":)" + screen + "}"; }
inline const std::string ready = R"({"screen":"ready","kiosk_id":"KSK-7QF2K3M9"})";
inline const std::string waiting =
    R"({"screen":"waiting_for_approval","kiosk_id":"KSK-7QF2K3M9","code":"ABCD-EFGH-JKMN"})";

// The launcher's end of one connection, read and written plainly; the read limit only guards a hang.
class Peer {
public:
    explicit Peer(Fd fd) : fd_(std::move(fd)) {
        timeval limit{20, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    void send(const std::string& bytes) { ASSERT_EQ(hv::write_all(fd_.get(), bytes), 0); }
    // The next line, or none at the end of the stream.
    std::optional<std::string> line() {
        for (;;) {
            if (auto lf = in_.find('\n'); lf != std::string::npos) {
                std::string l = in_.substr(0, lf);
                in_.erase(0, lf + 1);
                return l;
            }
            char buf[4096];
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            seen_ += static_cast<std::size_t>(n);
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Nothing has come that is not read yet.
    bool quiet() {
        pollfd p{fd_.get(), POLLIN, 0};
        return in_.empty() && ::poll(&p, 1, 0) == 0;
    }
    std::size_t bytes_seen() const { return seen_; }
    void close() { fd_ = Fd(); }

private:
    Fd fd_;
    std::string in_;
    std::size_t seen_ = 0;
};

// A pipe instance the way the launcher makes one: one client, then it stops listening.
class TestPipe {
public:
    TestPipe() {
        const fs::path path = *platform::pipe_path(pipe_name);
        fs::create_directories(path.parent_path());
        fs::remove(path);
        listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), 4) != 0)
            throw std::runtime_error("the test pipe did not listen");
        timeval limit{20, 0};
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    Peer accept() {
        Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) throw std::runtime_error("nobody connected");
        listener_ = Fd();
        return Peer(std::move(client));
    }

private:
    Fd listener_;
};

}  // namespace hv::kiosk::testing
