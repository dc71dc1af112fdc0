#pragma once
// The heap bytes one thread holds while a piece of code runs, counted exactly: a program that
// uses this gets operator new and delete of its own, which count on the allocating thread
// while a HeapWatch is alive there. For a bound on what a reader keeps at most, which a
// resident size cannot tell under the sanitizers.
#include <cstdint>

namespace hv::testing {

class HeapWatch {
public:
    // Counts from zero on this thread; one watch per thread at a time.
    HeapWatch();
    ~HeapWatch();
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;

    // Bytes allocated on this thread since the start and not freed there.
    std::int64_t held() const;
    // The most of them at one moment.
    std::int64_t peak() const;
};

}  // namespace hv::testing
