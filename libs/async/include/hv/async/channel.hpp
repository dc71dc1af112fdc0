#pragma once
// Channels between tasks: a one-shot channel (a waiting kiosk's decision, a command's reply)
// and an unbounded first-in-first-out push channel (what a kiosk's session sends). Either end
// may go away at any time; the receiving side parks on Asio without polling and honours
// per-operation cancellation. A race (`||`, a deadline) waits with ready(), which takes
// nothing: a side that loses the race keeps its value. A parked receive is dropped when its
// execution context shuts down (see detail/parked.hpp).
//
// A receiver outside Asio (a window's thread) takes values with try_receive instead and is told
// of new ones by a waker.
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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

namespace channel_detail {

namespace asio = boost::asio;
using detail::ParkedBase;
using detail::ParkedReceives;

// The state both channel kinds share: queued values, whether each end is still there, and
// at most one parked receive.
template <class T>
class Mailbox final : public ParkedBase, public std::enable_shared_from_this<Mailbox<T>> {
public:
    using Signature = void(boost::system::error_code, std::optional<T>);

    // The value back when the receiving end is gone; none once it is on its way.
    std::optional<T> put(T value) {
        std::unique_ptr<Parked> parked;
        std::optional<T> handed;
        {
            std::lock_guard lock(mu_);
            if (receiver_gone_ || senders_ == 0) return std::optional<T>(std::move(value));
            if (parked_ && !parked_->peek) {
                parked = take_parked();
                handed.emplace(std::move(value));
            } else {
                queue_.push_back(std::move(value));
                wake();
                if (!parked_) return std::nullopt;
                parked = take_parked();  // a readiness wait: the value stays queued
            }
        }
        finish(std::move(parked), {}, std::move(handed));
        return std::nullopt;
    }

    void add_sender() {
        std::lock_guard lock(mu_);
        ++senders_;
    }

    // The channel ends for the receiver when the last sending end goes.
    void close_sender() {
        std::unique_ptr<Parked> parked;
        {
            std::lock_guard lock(mu_);
            if (senders_ > 0 && --senders_ > 0) return;
            if (parked_)
                parked = take_parked();
            else
                wake();
        }
        if (parked) finish(std::move(parked), {}, std::nullopt);
    }

    // Whatever is still queued is discarded with the receiving end. The waker goes under the
    // lock, so once this returns no send calls it again.
    void close_receiver() {
        std::list<T> dropped;
        std::function<void()> waker;
        std::lock_guard lock(mu_);
        receiver_gone_ = true;
        dropped.swap(queue_);
        waker.swap(waker_);
    }

    // Called once for every batch: when a value is queued or the channel ends, unless an earlier
    // call has not yet been followed by a try_take that found the queue empty. Runs under the
    // channel's lock, on the sender's thread: it may only hand the news on (post a call), never
    // touch the channel.
    void set_waker(std::function<void()> waker) {
        std::lock_guard lock(mu_);
        waker_ = std::move(waker);
        wake_pending_ = false;
        if (!queue_.empty() || senders_ == 0) wake();
    }

    bool receiver_gone() const {
        std::lock_guard lock(mu_);
        return receiver_gone_;
    }

    // True once nothing more can arrive: the sender is gone and the queue is empty.
    bool drained() const {
        std::lock_guard lock(mu_);
        return senders_ == 0 && queue_.empty();
    }

    std::optional<T> try_take() {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
            wake_pending_ = false;
            return std::nullopt;
        }
        T v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }

    template <class Token>
    auto async_take(Token&& token) {
        return asio::async_initiate<Token, Signature>(
            [self = this->shared_from_this()](auto handler) mutable { self->initiate(std::move(handler), false); },
            token);
    }

    // Completes once a value waits or the channel has ended, taking nothing.
    template <class Token>
    auto async_ready(Token&& token) {
        return asio::async_initiate<Token, Signature>(
            [self = this->shared_from_this()](auto handler) mutable { self->initiate(std::move(handler), true); },
            token);
    }

private:
    // Held by pointer: Boost 1.81's any_completion_handler cannot be move-assigned.
    struct Parked {
        asio::any_completion_handler<Signature> handler;
        asio::any_io_executor executor;
        ParkedReceives* service = nullptr;
        bool peek = false;  // a readiness wait: values stay queued
    };

    template <class Handler>
    void initiate(Handler handler, bool peek) {
        auto ex = asio::get_associated_executor(handler);
        asio::execution_context& ctx = asio::query(ex, asio::execution::context);
        auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);

        std::unique_lock lock(mu_);
        if (!queue_.empty() || senders_ == 0) {
            std::optional<T> v;
            if (!queue_.empty() && !peek) {
                v = std::move(queue_.front());
                queue_.pop_front();
            }
            lock.unlock();
            asio::post(tracked, [h = std::move(handler), v = std::move(v)]() mutable {
                std::move(h)(boost::system::error_code{}, std::move(v));
            });
            return;
        }
        auto& service = asio::use_service<ParkedReceives>(ctx);
        parked_.reset(new Parked{asio::any_completion_handler<Signature>(std::move(handler)),
                                 asio::any_io_executor(tracked), &service, peek});
        // The erased handler puts its own cancellation state between the caller's slot and
        // this one.
        auto slot = parked_->handler.get_cancellation_slot();
        if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
                if (auto self = weak.lock()) self->cancel_parked();
            });
        }
        service.add(this->shared_from_this());
    }

    // Under the lock.
    void wake() {
        if (!waker_ || wake_pending_) return;
        wake_pending_ = true;
        waker_();
    }

    // Under the lock.
    std::unique_ptr<Parked> take_parked() {
        auto p = std::move(parked_);
        p->service->remove(this->shared_from_this());
        return p;
    }

    void cancel_parked() {
        std::unique_ptr<Parked> parked;
        {
            std::lock_guard lock(mu_);
            if (!parked_) return;
            parked = take_parked();
        }
        finish(std::move(parked), asio::error::operation_aborted, std::nullopt);
    }

    void drop_parked() override {
        std::unique_ptr<Parked> parked;
        {
            std::lock_guard lock(mu_);
            parked = std::move(parked_);
        }
        // Destroyed here, outside the lock: it may own the frame that owns this channel.
    }

    static void finish(std::unique_ptr<Parked> parked, boost::system::error_code ec, std::optional<T> value) {
        // Only the handler holds the loop's work: a counting copy left here would be let go
        // after the post, when the loop may have run the handler and been destroyed.
        auto ex = asio::prefer(parked->executor, asio::execution::outstanding_work.untracked);
        asio::post(ex, [p = std::move(parked), ec, v = std::move(value)]() mutable {
            // Cleared on the receiver's executor, where a cancellation would be emitted too.
            p->handler.get_cancellation_slot().clear();
            std::move(p->handler)(ec, std::move(v));
        });
    }

    mutable std::mutex mu_;
    // A list, not a deque: an empty one holds no memory, and most channels stay empty for
    // most of their lives (a connected kiosk's pushes).
    std::list<T> queue_;
    std::unique_ptr<Parked> parked_;
    std::function<void()> waker_;
    std::size_t senders_ = 1;
    bool wake_pending_ = false;
    bool receiver_gone_ = false;
};

// One end of a mailbox; going away (destroyed, assigned over, closed) closes its side.
template <class T, bool Sending>
class End {
public:
    End() = default;
    End(End&&) noexcept = default;
    End& operator=(End&& other) noexcept {
        if (this != &other) {
            reset();
            box_ = std::move(other.box_);
        }
        return *this;
    }
    ~End() { reset(); }

protected:
    explicit End(std::shared_ptr<Mailbox<T>> box) : box_(std::move(box)) {}
    void reset() {
        if (box_) {
            if constexpr (Sending)
                box_->close_sender();
            else
                box_->close_receiver();
        }
        box_.reset();
    }
    std::shared_ptr<Mailbox<T>> box_;
};

}  // namespace channel_detail

template <class T>
class OneShotSender;
template <class T>
class PushSender;
template <class T>
class ChannelReceiver;
template <class T>
std::pair<OneShotSender<T>, ChannelReceiver<T>> one_shot();
template <class T>
std::pair<PushSender<T>, ChannelReceiver<T>> push_channel();

// The receiving end of either channel kind.
template <class T>
class ChannelReceiver : public channel_detail::End<T, false> {
public:
    ChannelReceiver() = default;

    // The next value: for a one-shot channel its value, for a push channel the next in order
    // of pushing; none once the sender is gone and nothing is queued. Cancellation completes
    // the wait with boost::asio::error::operation_aborted. Completes with
    // (error_code, std::optional<T>), as a tuple by default.
    template <class Token = UseTuple>
    auto async_receive(Token&& token = {}) {
        return this->box_->async_take(std::forward<Token>(token));
    }
    // The same where a cancelled wait may end by an exception.
    boost::asio::awaitable<std::optional<T>> receive() { co_return co_await async_receive(boost::asio::use_awaitable); }
    // For one side of a race (`||`, a deadline), whose loser's result is dropped: completes once
    // a value waits or the channel has ended, or when cancelled, and takes nothing, so a race
    // lost at the instant a value came loses no value. The winner takes it with try_receive.
    boost::asio::awaitable<void> ready() {
        auto [ec, ignored] = co_await this->box_->async_ready(use_tuple);
        (void)ec;
    }

    // Without waiting: a value that has arrived.
    std::optional<T> try_receive() { return this->box_->try_take(); }
    // True when every sender is gone and no value is waiting.
    bool is_closed() const { return this->box_->drained(); }

    // For a receiver outside Asio: `waker` runs, on a sender's thread and under the channel's
    // lock, when a value arrives or the channel ends; then not again until try_receive has found
    // nothing left. It must only pass the news on (post one call to the receiver's thread) and
    // never touch the channel. Dropping or closing this end clears it first. Calls it at once
    // when something is waiting already.
    void set_waker(std::function<void()> waker) { this->box_->set_waker(std::move(waker)); }

    // Ends the channel from this side and discards what is still queued.
    void close() { this->reset(); }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, ChannelReceiver<U>> one_shot();
    template <class U>
    friend std::pair<PushSender<U>, ChannelReceiver<U>> push_channel();
    explicit ChannelReceiver(std::shared_ptr<channel_detail::Mailbox<T>> box)
        : channel_detail::End<T, false>(std::move(box)) {}
};

// ---- One-shot channel: exactly one value, or the end without one. ----

template <class T>
using OneShotReceiver = ChannelReceiver<T>;

template <class T>
class OneShotSender : public channel_detail::End<T, true> {
public:
    OneShotSender() = default;

    // False when the receiver is gone; the value is then dropped.
    bool send(T value) && {
        auto box = std::move(this->box_);
        if (!box) return false;
        bool ok = !box->put(std::move(value));
        box->close_sender();
        return ok;
    }
    bool receiver_gone() const { return !this->box_ || this->box_->receiver_gone(); }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, ChannelReceiver<U>> one_shot();
    explicit OneShotSender(std::shared_ptr<channel_detail::Mailbox<T>> box)
        : channel_detail::End<T, true>(std::move(box)) {}
};

template <class T>
std::pair<OneShotSender<T>, ChannelReceiver<T>> one_shot() {
    auto box = std::make_shared<channel_detail::Mailbox<T>>();
    return {OneShotSender<T>(box), ChannelReceiver<T>(box)};
}

// ---- Push channel: unbounded, first in first out, any number of senders, one receiver. ----

template <class T>
using PushReceiver = ChannelReceiver<T>;

template <class T>
class PushSender : public channel_detail::End<T, true> {
public:
    PushSender() = default;

    // False when the receiver is gone; the value is then dropped.
    bool push(T value) { return this->box_ && !this->box_->put(std::move(value)); }
    // The value back when the receiver is gone.
    std::expected<void, T> send(T value) {
        if (!this->box_) return std::unexpected<T>(std::move(value));
        if (auto back = this->box_->put(std::move(value))) return std::unexpected<T>(std::move(*back));
        return {};
    }
    bool is_closed() const { return !this->box_ || this->box_->receiver_gone(); }

    // Another sending end of the same channel; the receiver sees the end once all are gone.
    PushSender clone() const {
        if (!this->box_) return PushSender();
        this->box_->add_sender();
        return PushSender(this->box_);
    }

private:
    template <class U>
    friend std::pair<PushSender<U>, ChannelReceiver<U>> push_channel();
    explicit PushSender(std::shared_ptr<channel_detail::Mailbox<T>> box)
        : channel_detail::End<T, true>(std::move(box)) {}
};

template <class T>
std::pair<PushSender<T>, ChannelReceiver<T>> push_channel() {
    auto box = std::make_shared<channel_detail::Mailbox<T>>();
    return {PushSender<T>(box), ChannelReceiver<T>(box)};
}

}  // namespace hv::async
