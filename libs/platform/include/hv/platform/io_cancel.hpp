#pragma once
// Cancelling another thread's blocking file I/O, the stand-in of CancelSynchronousIo. The
// canceller marks the thread and sends it a signal whose handler is installed without
// SA_RESTART, so an open or read blocked in the system returns EINTR; the thread's own loops
// ask `io_cancelled()` on EINTR and give up instead of trying again. Code that ignores the
// mark goes on as before.
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace hv::platform {

// Shared between the canceller and the thread that does the I/O.
class IoCancel {
public:
    // Marks the thread cancelled and interrupts a call it is blocked in; only the mark once
    // the thread has left its scope, or before it entered it.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

private:
    friend class IoCancelScope;
    std::mutex mu_;
    std::optional<pthread_t> thread_;  // while the thread is inside its scope
    std::atomic<bool> cancelled_{false};
};

// The calling thread's I/O is cancellable through `cancel` while this lives; made and ended
// on that thread.
class IoCancelScope {
public:
    explicit IoCancelScope(std::shared_ptr<IoCancel> cancel);
    ~IoCancelScope();
    IoCancelScope(const IoCancelScope&) = delete;
    IoCancelScope& operator=(const IoCancelScope&) = delete;

private:
    std::shared_ptr<IoCancel> cancel_;
};

// True on a thread inside a scope whose I/O was cancelled.
bool io_cancelled();

}  // namespace hv::platform
