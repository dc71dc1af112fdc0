#include "hv/heap_warmup.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace hv {
namespace {

std::atomic<bool> ended{false};

char* page_down(void* p) {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
}

}  // namespace

void start_heap_warmup() {
    // Small steps past the first: what is faulted in and not used still costs its share of
    // the process's end, when every page is given back.
    constexpr std::size_t first = 8u << 20;
    constexpr std::size_t step = 4u << 20;
    mallopt(M_MMAP_THRESHOLD, 256 << 20);  // large buffers from the heap too, inside the warmed steps
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, step);
    char* from = page_down(sbrk(0));
    free(malloc(first));  // the first step now, before the request is sent
    std::thread([from]() mutable {
        constexpr auto pause = std::chrono::microseconds(200);
        int idle = 0;
        while (!ended.load(std::memory_order_relaxed) && idle < 5000) {
            char* to = page_down(sbrk(0));
            if (to > from) {
                (void)madvise(from, static_cast<std::size_t>(to - from), MADV_POPULATE_WRITE);
                from = to;
                idle = 0;
            } else {
                std::this_thread::sleep_for(pause);
                ++idle;
            }
        }
    }).detach();
}

void stop_heap_warmup() { ended = true; }

void keep_freed_heap() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace hv
