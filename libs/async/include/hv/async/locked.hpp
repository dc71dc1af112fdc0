#pragma once
// A value behind a plain lock, held for a short section that never waits for the network,
// a timer or another task: copy under the lock, work after it.
#include <mutex>
#include <utility>

#include "hv/async/short_mutex.hpp"

namespace hv::async {

// A holder that failed releases the lock as it unwinds; the next one uses the data as it
// was left.
template <class T>
class Locked {
public:
    template <class... Args>
    explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class Guard {
    public:
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }

    private:
        friend class Locked;
        Guard(ShortMutex& mu, T& value) : lock_(mu), value_(&value) {}
        std::unique_lock<ShortMutex> lock_;
        T* value_;
    };

    Guard lock() { return Guard(mu_, value_); }

private:
    ShortMutex mu_;
    T value_;
};

}  // namespace hv::async
