/*
 * Keeps the log's lines in memory so that a test can search them or wait for them. The hook given
 * to the log appends under mu_ and then wakes the waiters, and the destructor takes it out because
 * it points to this object.
 */
#include "hv/testing/log_capture.hpp"

#include <chrono>
#include <stdexcept>

#include "hv/log.hpp"

namespace hv::testing {

LogCapture::LogCapture(std::string_view filter) {
    hv::log::set_filter(filter);
    hv::log::set_capture([this](hv::log::Level, std::string_view, std::string_view line) {
        {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        }
        cv_.notify_all();
    });
}

LogCapture::~LogCapture() {
    hv::log::set_capture(nullptr);
    hv::log::set_filter("info");
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

std::vector<std::string> LogCapture::target_lines(std::string_view target) const {
    // The space and colon pin the whole name: target "net" finds " net: " but not " subnet: ".
    return matching(" " + std::string(target) + ": ");
}

void LogCapture::wait_for(std::string_view needle, std::size_t n) const {
    std::unique_lock lock(mu_);
    // Lines logged before the call count too: with n = 2 and one match already held, one more ends
    // the wait.
    auto enough = [&] {
        std::size_t found = 0;
        for (auto& l : lines_)
            if (l.find(needle) != std::string::npos) ++found;
        return found >= n;
    };
    if (!cv_.wait_for(lock, std::chrono::seconds(20), enough))
        throw std::runtime_error("no log line with: " + std::string(needle));
}

}  // namespace hv::testing
