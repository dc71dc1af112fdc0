/*
 * Replaces the program's global operator new and delete with forms over malloc and free that keep
 * a tally of heap bytes for each thread. The new forms end in take() or take_aligned(), the delete
 * forms in uncounted(), and the tally moves only while it is switched on for the calling thread.
 * HeapWatch holds no data: it resets and starts the tally, stops it when destroyed, and reads it
 * in between, so it must be used on the thread that made it.
 */
#include "hv/testing/heap_watch.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace hv::testing {
namespace {

// Constant-initialised: an allocation on a thread being made needs no set-up.
struct Count {
    bool on = false;
    std::int64_t held = 0;
    std::int64_t peak = 0;
};
thread_local Count count;

void* counted(void* p) {
    if (p && count.on) {
        // Counts the usable size, not the size asked for, because uncounted() can learn only the
        // former from a pointer.
        count.held += static_cast<std::int64_t>(::malloc_usable_size(p));
        count.peak = std::max(count.peak, count.held);
    }
    return p;
}

void uncounted(void* p) {
    // The size must be read before the block is freed. A block taken before the watch began is
    // subtracted too, so held can fall below zero.
    if (p && count.on) count.held -= static_cast<std::int64_t>(::malloc_usable_size(p));
    std::free(p);
}

void* take(std::size_t n) {
    // malloc(0) may return null, which would be mistaken for a lack of memory.
    if (void* p = counted(std::malloc(n ? n : 1))) return p;
    throw std::bad_alloc();
}

void* take_aligned(std::size_t n, std::align_val_t a) {
    void* p = nullptr;
    // posix_memalign refuses alignments below a pointer's size, so 4 is raised to 8 on a 64-bit
    // system.
    if (::posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(a)), n ? n : 1) != 0)
        throw std::bad_alloc();
    return counted(p);
}

}  // namespace

HeapWatch::HeapWatch() { count = Count{true, 0, 0}; }
HeapWatch::~HeapWatch() { count.on = false; }
std::int64_t HeapWatch::held() const { return count.held; }
std::int64_t HeapWatch::peak() const { return count.peak; }

}  // namespace hv::testing

using hv::testing::take;
using hv::testing::take_aligned;
using hv::testing::uncounted;

void* operator new(std::size_t n) { return take(n); }
void* operator new[](std::size_t n) { return take(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    // take() throws on failure, while this form has to return null.
    try {
        return take(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) { return take_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return take_aligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return take_aligned(n, a);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
    return operator new(n, a, t);
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
// Blocks from posix_memalign also go back through free, so the aligned forms need no path of their
// own.
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(p); }
