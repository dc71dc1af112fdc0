#pragma once
// A lock for sections of a microsecond or two, taken from many loops at once. A plain mutex
// that finds its lock taken puts the thread to sleep, and waking it again costs more than the
// section it waited for; this one first tries again for a few microseconds.
#include <mutex>

namespace hv::async {

class ShortMutex {
public:
    void lock() {
        for (int i = 0; i < spins; ++i) {
            if (mu_.try_lock()) return;
            relax();
        }
        mu_.lock();
    }
    bool try_lock() { return mu_.try_lock(); }
    void unlock() { mu_.unlock(); }

private:
    static constexpr int spins = 100;
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::mutex mu_;
};

}  // namespace hv::async
