#include "hv/platform/io_cancel.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace hv::platform {
namespace {

thread_local IoCancel* current = nullptr;

// A real-time signal nothing else in these programs sends.
int cancel_signal() { return SIGRTMIN + 4; }

extern "C" void on_cancel_signal(int) {}

// Without SA_RESTART: the point of the signal is that the blocked call returns.
void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = on_cancel_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        if (::sigaction(cancel_signal(), &action, nullptr) != 0)
            throw std::runtime_error(std::string("cannot install the I/O cancel handler: ") + std::strerror(errno));
    });
}

}  // namespace

void IoCancel::cancel() {
    cancelled_.store(true);
    std::lock_guard lock(mu_);
    // Under the lock the thread is still inside its scope, so its id names it.
    if (thread_) ::pthread_kill(*thread_, cancel_signal());
}

IoCancelScope::IoCancelScope(std::shared_ptr<IoCancel> cancel) : cancel_(std::move(cancel)) {
    install_handler();
    // A thread started by one that blocks signals inherits the mask; this one must get it.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, cancel_signal());
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::lock_guard lock(cancel_->mu_);
    cancel_->thread_ = ::pthread_self();
    current = cancel_.get();
}

IoCancelScope::~IoCancelScope() {
    std::lock_guard lock(cancel_->mu_);
    cancel_->thread_.reset();
    current = nullptr;
}

bool io_cancelled() { return current != nullptr && current->cancelled(); }

}  // namespace hv::platform
