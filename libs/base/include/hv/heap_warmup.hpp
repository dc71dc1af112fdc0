#pragma once
// For a short-lived program that builds tens of megabytes of records at once: every page the
// process has not touched before costs a fault when it is first written. The heap grows in
// steps of megabytes, and a helper thread faults each step in while the main thread waits for
// the network, so the records land on pages that are already there.

namespace hv {

// Call first thing in `main`, before other threads start; the C library's allocator only.
void start_heap_warmup();
// The helper stops at its next look (it also stops by itself once the heap has stopped
// growing for a second, so a program that keeps running keeps no thread awake).
void stop_heap_warmup();

// For a long-running program whose loop threads build and free buffers of hundreds of
// kilobytes again and again (uploads, service answers): the C library would map each one anew
// or hand a freed heap top back to the system, and every page of the next buffer would then
// cost a fault. Buffers up to 32 MiB come from the heap, and up to 64 MiB of freed heap is
// kept. Called once at start-up; the C library's allocator only.
void keep_freed_heap();

}  // namespace hv
