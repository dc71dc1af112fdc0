#pragma once
// Small things the server's tests share: numbered kiosk IDs, fresh device keys, a clock the
// test sets by hand and a capture of the log.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hv/crypto.hpp"
#include "hv/log.hpp"
#include "hv/proto/identity.hpp"
#include "hv/time.hpp"

namespace hv::server::testing {

inline proto::KioskId kid(std::uint64_t n) {
    return *proto::kiosk_id_new("KSK-" + proto::crockford_encode(n, 8));
}

inline proto::DevicePublicKey new_key() {
    auto key = crypto::P256SigningKey::generate();
    return *proto::public_key_from_bytes(key.public_key_compressed());
}

// A clock the test moves by hand; it starts at a fixed, recent time.
class ManualClock : public hv::Clock {
public:
    explicit ManualClock(std::int64_t start = 1'750'000'000'000) : now_(start) {}
    std::int64_t now_ms() const override { return now_.load(); }
    void advance(std::int64_t ms) { now_ += ms; }
    void set(std::int64_t ms) { now_ = ms; }

private:
    std::atomic<std::int64_t> now_;
};

// Every log line while it lives ("LEVEL target: message key=value ..."), with a wait for lines
// that a session writes after the test's last sight of its link.
class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "debug") {
        hv::log::set_filter(filter);
        hv::log::set_capture([this](hv::log::Level, std::string_view, std::string_view line) {
            {
                std::lock_guard lock(mu_);
                lines_.emplace_back(line);
            }
            cv_.notify_all();
        });
    }
    ~LogCapture() {
        hv::log::set_capture(nullptr);
        hv::log::set_filter("info");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // The lines that contain `needle`.
    std::vector<std::string> matching(std::string_view needle) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    std::size_t count(std::string_view needle) const { return matching(needle).size(); }
    bool contains(std::string_view needle) const { return count(needle) > 0; }
    // The lines of the kiosk link's log target.
    std::vector<std::string> device_lines() const { return matching(" hv_server::device: "); }

    // Blocks until `n` lines hold `needle`; the limit only guards against a hang.
    void wait_for(std::string_view needle, std::size_t n = 1) const {
        std::unique_lock lock(mu_);
        auto enough = [&] {
            std::size_t found = 0;
            for (auto& l : lines_)
                if (l.find(needle) != std::string::npos) ++found;
            return found >= n;
        };
        if (!cv_.wait_for(lock, std::chrono::seconds(20), enough))
            throw std::runtime_error("no log line with: " + std::string(needle));
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace hv::server::testing
