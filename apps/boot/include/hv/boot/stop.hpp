#pragma once
// The stop channel between the service control handler and the supervision loop: empty
// messages, where a message or the sender going away both mean stop.
#include <chrono>
#include <memory>
#include <utility>

namespace hv::boot {

namespace detail {
struct StopState;
}

class StopSender {
public:
    explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&&) noexcept;
    ~StopSender();  // closes the channel
    void send();

private:
    std::shared_ptr<detail::StopState> state_;
};

class StopReceiver {
public:
    explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
    // True once a message came or the sender is gone; waits up to `limit` for that.
    bool wait_for(std::chrono::milliseconds limit);
    bool stopped() { return wait_for(std::chrono::milliseconds(0)); }

private:
    std::shared_ptr<detail::StopState> state_;
};

std::pair<StopSender, StopReceiver> make_stop_channel();

}  // namespace hv::boot
