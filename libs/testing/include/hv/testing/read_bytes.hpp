#pragma once
// How much a piece of work reads, for tests and benches that hold it to the size of its data.
#include <cstdint>
#include <fstream>
#include <string>

namespace hv::testing {

// Bytes this thread's read calls have returned so far, from files and pipes alike.
inline std::uint64_t thread_read_bytes() {
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

}  // namespace hv::testing
