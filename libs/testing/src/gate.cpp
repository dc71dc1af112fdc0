#include "hv/testing/gate.hpp"

namespace hv::testing {

Gate::~Gate() {
    std::unique_lock lock(mu_);
    released_ = round_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return inside_ == 0; });
}

void Gate::arm(int skip) {
    std::lock_guard lock(mu_);
    armed_ = true;
    skip_ = skip;
    ++round_;
}

void Gate::pass() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    if (skip_ > 0) {
        --skip_;
        return;
    }
    armed_ = false;
    // A round, not a flag: a pass released a moment ago never stops again on the next arm.
    const std::uint64_t round = round_;
    held_ = round;
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= round; });
    --inside_;
    cv_.notify_all();
}

bool Gate::wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_ == round_ && round_ != 0; });
}

void Gate::release() {
    std::lock_guard lock(mu_);
    released_ = round_;
    armed_ = false;
    cv_.notify_all();
}

}  // namespace hv::testing
