#pragma once
// Every log line while it lives ("LEVEL target: message key=value ..."), with a wait for lines
// that a task writes after the test's last sight of it.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hv::testing {

class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "debug");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // The lines that contain `needle`.
    std::vector<std::string> matching(std::string_view needle) const;
    std::size_t count(std::string_view needle) const { return matching(needle).size(); }
    bool contains(std::string_view needle) const { return count(needle) > 0; }
    // The lines of one log target, such as "hv_server::device".
    std::vector<std::string> target_lines(std::string_view target) const;

    // Blocks until `n` lines hold `needle`; the limit only guards against a hang.
    void wait_for(std::string_view needle, std::size_t n = 1) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace hv::testing
