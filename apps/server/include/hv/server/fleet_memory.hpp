#pragma once
// Memory for the fleet view's long-lived per-kiosk records, in an allocator arena of their own
// when the program runs on jemalloc. A storm of connects or leaves interleaves these records
// with the links' own short-lived memory; sharing pages with them, every record kept would
// hold a page of freed link memory back from the system once the links are gone. Without
// jemalloc (sanitizer and test builds) the records come from the ordinary heap.
#include <cstddef>
#include <new>

namespace hv::server {

void* fleet_allocate(std::size_t bytes);
// `bytes` as given to fleet_allocate.
void fleet_free(void* p, std::size_t bytes) noexcept;
// Whether the records have an arena of their own.
bool fleet_arena_in_use();

// Hands the calling thread's cached free memory back to the allocator's shared pages. A
// network loop left idle by a storm of leaving kiosks would otherwise keep what it freed
// cached for itself, and the pages around it, until it next allocates; nothing without jemalloc.
void return_thread_cache();

template <class T>
struct FleetAllocator {
    using value_type = T;
    FleetAllocator() = default;
    template <class U>
    FleetAllocator(const FleetAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        return static_cast<T*>(fleet_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { fleet_free(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const FleetAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace hv::server
