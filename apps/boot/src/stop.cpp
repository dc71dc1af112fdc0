/*
 * Both ends of the channel share one flag under a mutex; it goes only from false to true, so a
 * stop sent before the wait begins is not lost.
 */
#include "hv/boot/stop.hpp"

#include <condition_variable>
#include <mutex>

namespace hv::boot {

namespace detail {
struct StopState {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
};
}  // namespace detail

namespace {
void signal(detail::StopState& s) {
    {
        std::lock_guard lock(s.mu);
        s.stop = true;
    }
    s.cv.notify_all();
}
}  // namespace

StopSender& StopSender::operator=(StopSender&& other) noexcept {
    if (this != &other) {
        if (state_) signal(*state_);
        state_ = std::move(other.state_);
    }
    return *this;
}

StopSender::~StopSender() {
    // A moved-from sender holds null, so moving one does not signal.
    if (state_) signal(*state_);
}

void StopSender::send() {
    if (state_) signal(*state_);
}

bool StopReceiver::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    // The predicate is checked before waiting, so a zero limit just reads the flag.
    return state_->cv.wait_for(lock, limit, [&] { return state_->stop; });
}

std::pair<StopSender, StopReceiver> make_stop_channel() {
    auto state = std::make_shared<detail::StopState>();
    return {StopSender(state), StopReceiver(state)};
}

}  // namespace hv::boot
