#pragma once
// A watch channel: one writer sets a value, any number of readers see the newest one. Values
// set while a reader is busy collapse into the newest, so a slow reader never falls behind
// and never queues. A reader that comes late still sees the latest value; a reader can wait
// for a value it has not seen yet; the writer's end going away wakes every waiting reader.
//
// Every receiver starts having seen nothing, so its first wait gives the current value at
// once, and a loop of waits sees the initial value and every later newest one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hv/async/detail/parked.hpp"
#include "hv/async/use_tuple.hpp"

namespace hv::async {

namespace watch_detail {

namespace asio = boost::asio;

template <class T>
class State : public std::enable_shared_from_this<State<T>> {
public:
    using Signature = void(boost::system::error_code, std::optional<T>);
    // What one receiver has seen, guarded by the state's lock.
    using Seen = std::shared_ptr<std::uint64_t>;

    explicit State(T initial) : value_(std::move(initial)) {}

    void set(T value) {
        std::vector<Ready> ready;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            value_ = std::move(value);
            ++version_;
            ready = take_all();
        }
        for (auto& r : ready) r.finish();
    }

    void close() {
        std::vector<Ready> ready;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
            ready = take_all();
        }
        for (auto& r : ready) r.finish();
    }

    T latest(std::uint64_t& seen) {
        std::lock_guard lock(mu_);
        seen = version_;
        return value_;
    }

    bool closed_and_seen(const std::uint64_t& seen) const {
        std::lock_guard lock(mu_);
        return closed_ && seen == version_;
    }

    bool unseen(const std::uint64_t& seen) const {
        std::lock_guard lock(mu_);
        return seen != version_;
    }

    std::uint64_t seen_copy(const std::uint64_t& seen) const {
        std::lock_guard lock(mu_);
        return seen;
    }

    template <class Token>
    auto async_changed(Seen seen, Token&& token, bool peek = false) {
        return asio::async_initiate<Token, Signature>(
            [self = this->shared_from_this(), seen = std::move(seen), peek](auto handler) mutable {
                self->initiate(std::move(handler), std::move(seen), peek);
            },
            token);
    }

private:
    // Held by pointer: Boost 1.81's any_completion_handler cannot be move-assigned.
    using Handler = asio::any_completion_handler<Signature>;

    struct Waiter final : detail::ParkedBase, std::enable_shared_from_this<Waiter> {
        std::weak_ptr<State> state;
        Seen seen;
        std::unique_ptr<Handler> handler;  // under the state's lock; none once taken
        asio::any_io_executor executor;
        detail::ParkedReceives* service = nullptr;
        bool peek = false;  // a readiness wait: nothing becomes seen

        void drop_parked() override {
            std::unique_ptr<Handler> dropped;
            auto s = state.lock();
            if (!s) return;
            {
                std::lock_guard lock(s->mu_);
                s->unlink(*this);
                dropped = std::move(handler);
            }
            // Destroyed here, outside the lock: it may own the frame that owns this watch.
        }
    };

    // A completion taken under the lock, delivered after it.
    struct Ready {
        std::unique_ptr<Handler> handler;
        asio::any_io_executor executor;
        boost::system::error_code ec;
        std::optional<T> value;

        void finish() {
            // Only the posted work holds the loop's work count: a counting copy let go here, after
            // the post, could outlive a loop that already ran the handler and was destroyed.
            auto ex = asio::prefer(executor, asio::execution::outstanding_work.untracked);
            asio::post(ex,
                       [h = std::move(handler), keep = std::move(executor), ec = ec, v = std::move(value)]() mutable {
                           // Cleared on the receiver's executor, where a cancellation would be emitted too.
                           h->get_cancellation_slot().clear();
                           std::move (*h)(ec, std::move(v));
                       });
        }
    };

    template <class H>
    void initiate(H handler, Seen seen, bool peek) {
        auto ex = asio::get_associated_executor(handler);
        asio::execution_context& ctx = asio::query(ex, asio::execution::context);
        auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);

        std::unique_lock lock(mu_);
        if (*seen != version_ || closed_) {
            std::optional<T> v;
            if (*seen != version_ && !peek) {
                v = value_;
                *seen = version_;
            }
            lock.unlock();
            asio::post(tracked, [h = std::move(handler), v = std::move(v)]() mutable {
                std::move(h)(boost::system::error_code{}, std::move(v));
            });
            return;
        }
        auto& service = asio::use_service<detail::ParkedReceives>(ctx);
        auto waiter = std::make_shared<Waiter>();
        waiter->state = this->weak_from_this();
        waiter->seen = std::move(seen);
        waiter->handler = std::make_unique<Handler>(std::move(handler));
        waiter->executor = asio::any_io_executor(tracked);
        waiter->service = &service;
        waiter->peek = peek;
        // The erased handler puts its own cancellation state between the caller's slot and
        // this one.
        auto slot = waiter->handler->get_cancellation_slot();
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
                if (auto w = weak.lock()) cancel(*w);
            });
        }
        waiters_.push_back(waiter);
        service.add(waiter);
    }

    static void cancel(Waiter& w) {
        auto s = w.state.lock();
        if (!s) return;
        Ready ready;
        {
            std::lock_guard lock(s->mu_);
            if (!w.handler) return;  // completed meanwhile
            s->unlink(w);
            ready = Ready{std::move(w.handler), w.executor, asio::error::operation_aborted, std::nullopt};
        }
        ready.finish();
    }

    // Under the lock.
    void unlink(Waiter& w) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->get() == &w) {
                waiters_.erase(it);
                break;
            }
        }
        w.service->remove(w.shared_from_this());
    }

    // Under the lock: every parked waiter with what it is to get now.
    std::vector<Ready> take_all() {
        std::vector<Ready> ready;
        ready.reserve(waiters_.size());
        for (auto& w : waiters_) {
            w->service->remove(w);
            std::optional<T> v;
            if (*w->seen != version_ && !w->peek) {
                v = value_;
                *w->seen = version_;
            }
            ready.push_back(Ready{std::move(w->handler), w->executor, {}, std::move(v)});
        }
        waiters_.clear();
        return ready;
    }

    mutable std::mutex mu_;
    T value_;
    std::uint64_t version_ = 1;  // a receiver that has seen nothing holds 0
    bool closed_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace watch_detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// One reader's view; copies are readers of their own, having seen what the original had.
template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    WatchReceiver(const WatchReceiver& other)
        : state_(other.state_),
          seen_(other.state_ ? std::make_shared<std::uint64_t>(other.state_->seen_copy(*other.seen_)) : nullptr) {}
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) *this = WatchReceiver(other);
        return *this;
    }
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

    // The newest value, from now on seen.
    T latest() { return state_->latest(*seen_); }

    // The newest value once it is one this receiver has not seen, at once when it already is;
    // none once the writer is gone and the last value was seen. Cancellation completes the
    // wait with boost::asio::error::operation_aborted. Completes with
    // (error_code, std::optional<T>), as a tuple by default.
    template <class Token = UseTuple>
    auto async_changed(Token&& token = {}) {
        return state_->async_changed(seen_, std::forward<Token>(token));
    }

    // For one side of a race (`||`, a deadline), whose loser's result is dropped: completes once
    // there is a value this receiver has not seen or the writer is gone, or when cancelled, and
    // marks nothing seen, so a race lost at the instant of a change loses no change. The winner
    // reads it with latest() (after is_closed()).
    boost::asio::awaitable<void> ready() {
        auto [ec, ignored] = co_await state_->async_changed(seen_, use_tuple, true);
        (void)ec;
    }

    // True when there is a value this receiver has not seen; marks nothing seen.
    bool has_changed() const { return state_->unseen(*seen_); }

    // True when the writer is gone and its last value was seen.
    bool is_closed() const { return state_->closed_and_seen(*seen_); }

private:
    template <class U>
    friend class WatchSender;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    explicit WatchReceiver(std::shared_ptr<watch_detail::State<T>> state)
        : state_(std::move(state)), seen_(std::make_shared<std::uint64_t>(0)) {}

    std::shared_ptr<watch_detail::State<T>> state_;
    typename watch_detail::State<T>::Seen seen_;
};

// The writing end; going away (destroyed, assigned over, closed) ends the watch.
template <class T>
class WatchSender {
public:
    WatchSender() = default;
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Replaces the value and wakes every waiting reader; after close() it is dropped.
    void set(T value) {
        if (state_) state_->set(std::move(value));
    }
    // A new reader that has seen nothing yet.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

    void close() {
        if (state_) state_->close();
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    explicit WatchSender(std::shared_ptr<watch_detail::State<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<watch_detail::State<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<watch_detail::State<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace hv::async
