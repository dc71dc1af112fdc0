#pragma once
// An owned file descriptor, closed when it goes away.
#include <string>
#include <string_view>
#include <utility>

#include "hv/error.hpp"

namespace hv {

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up ownership, for a close whose result the caller checks.
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept;

private:
    int fd_;
};

// Everything left to read from `fd`, up to its end; interrupted reads are retried.
Result<std::string> read_to_end(const Fd& fd);
// All of `data`, through as many writes as it takes; 0 or the errno.
int write_all(int fd, std::string_view data);

}  // namespace hv
