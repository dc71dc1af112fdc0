#pragma once
// A lock with one permit that is only ever tried, never waited for: a second request while the
// first is under way is refused at once instead of queued. The holder may keep it across
// network waits (it blocks no thread), and its guard gives it back on every path out.
#include <atomic>
#include <optional>
#include <utility>

namespace hv::async {

class PermitLock {
public:
    PermitLock() = default;
    PermitLock(const PermitLock&) = delete;
    PermitLock& operator=(const PermitLock&) = delete;

    class Guard {
    public:
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        // Gives the permit back before the guard's end; a second call does nothing.
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->held_.store(false, std::memory_order_release);
        }

    private:
        friend class PermitLock;
        explicit Guard(PermitLock* lock) : lock_(lock) {}
        PermitLock* lock_;
    };

    // The permit, or none while another holder has it.
    std::optional<Guard> try_take() {
        if (held_.exchange(true, std::memory_order_acquire)) return std::nullopt;
        return Guard(this);
    }
    bool held() const { return held_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> held_{false};
};

}  // namespace hv::async
