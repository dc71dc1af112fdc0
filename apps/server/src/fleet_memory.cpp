#include "hv/server/fleet_memory.hpp"

#include <cstdlib>

// jemalloc's own entry points, present only when the program is linked with it; the heap of
// a build without it (sanitizers bring their own) is used as it is.
extern "C" {
void* mallocx(std::size_t size, int flags) __attribute__((weak));
void sdallocx(void* ptr, std::size_t size, int flags) __attribute__((weak));
int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen) __attribute__((weak));
}

namespace hv::server {
namespace {

// The flags of every allocation in the records' arena, or -1 for the ordinary heap. The
// thread caches are passed by: a region cached by one link's thread would go back to the
// arena only when that thread next allocates, and an idle loop never does.
int arena_flags() {
    static const int flags = [] {
        if (mallocx == nullptr || sdallocx == nullptr || mallctl == nullptr) return -1;
        unsigned arena = 0;
        std::size_t size = sizeof arena;
        if (mallctl("arenas.create", &arena, &size, nullptr, 0) != 0) return -1;
        constexpr int no_thread_cache = (-1 + 2) << 8;
        return static_cast<int>((arena + 1) << 20) | no_thread_cache;
    }();
    return flags;
}

}  // namespace

void* fleet_allocate(std::size_t bytes) {
    const int flags = arena_flags();
    if (bytes == 0) bytes = 1;
    void* p = flags < 0 ? std::malloc(bytes) : mallocx(bytes, flags);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void fleet_free(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    const int flags = arena_flags();
    if (flags < 0)
        std::free(p);
    else
        sdallocx(p, bytes == 0 ? 1 : bytes, flags);
}

bool fleet_arena_in_use() { return arena_flags() >= 0; }

void return_thread_cache() {
    if (mallctl != nullptr) mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

}  // namespace hv::server
