#pragma once
// A point where a thread of the code under test stops until the test lets it go: the test
// arms it, waits until a pass is held, looks at what the held thread has left so far, and
// releases it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace hv::testing {

class Gate {
public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    // Lets every held pass go and waits until each has left, so a test that ends early never
    // leaves a thread stopped on a gate that is gone.
    ~Gate();

    // The pass after `skip` more have gone by is held; an armed gate holds one pass only.
    void arm(int skip = 0);
    // Called by the code under test; returns at once unless the gate is armed.
    void pass();
    // False when no pass is held within `limit`.
    bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Lets the held pass go; passes go by until the gate is armed again.
    void release();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false;
    int skip_ = 0;
    std::uint64_t round_ = 0;     // one more at every arm
    std::uint64_t held_ = 0;      // the round whose pass is held, 0 before any
    std::uint64_t released_ = 0;  // the last round released
    int inside_ = 0;              // passes stopped here now
};

// Releases a shared gate when the scope ends: the code under test may keep the gate alive
// past the test, but never keep a thread stopped on it.
class ReleaseAtExit {
public:
    explicit ReleaseAtExit(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    ~ReleaseAtExit() { gate_->release(); }
    ReleaseAtExit(const ReleaseAtExit&) = delete;
    ReleaseAtExit& operator=(const ReleaseAtExit&) = delete;

private:
    std::shared_ptr<Gate> gate_;
};

}  // namespace hv::testing
