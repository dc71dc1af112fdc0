#pragma once
// Written files flushed to the disk on a few threads of their own while the caller writes the
// next ones. Several flushes in flight let the file system commit them together: one at a time,
// each file waits for a journal commit of its own, which for many small files costs more than
// writing them.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hv/error.hpp"
#include "hv/fd.hpp"

namespace hv {

class FlushPool {
public:
    // `failure` follows the file's path in the error of a flush that failed. Threads are started
    // as files come, up to `threads`; at most `queued` wait, each holding its descriptor open.
    explicit FlushPool(std::string failure, std::size_t threads = 4, std::size_t queued = 64);
    // Waits for the flushes under way; those still queued are dropped (a caller that gives up
    // leaves its files to its own clean-up).
    ~FlushPool();
    FlushPool(const FlushPool&) = delete;
    FlushPool& operator=(const FlushPool&) = delete;

    // Queues the open file, waiting while the queue is full; the first failure so far. With no
    // thread to be had the file is flushed here.
    Status push(Fd file, std::filesystem::path path);
    // Until every file pushed is on the disk; the first failure.
    Status wait_all();

private:
    struct Unflushed {
        Fd fd;
        std::filesystem::path path;
    };
    Status flush(Unflushed& file) const;
    void run();

    const std::string failure_;
    const std::size_t max_threads_;
    const std::size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Unflushed> queue_;
    std::size_t idle_ = 0;
    std::size_t busy_ = 0;
    bool closing_ = false;
    std::optional<Error> failed_;
    std::vector<std::thread> threads_;
};

}  // namespace hv
