#pragma once
// What the channels share about a parked wait: a wait parked on a channel is not an Asio
// operation the run time knows about. To keep a parked task from holding itself alive in a
// cycle (its frame owns the channel that owns its handler) once the run time ends, every
// parked wait is registered with a service of its execution context, which drops it when the
// context shuts down.
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/system_error.hpp>

namespace hv::async::detail {

class ParkedBase {
public:
    virtual ~ParkedBase() = default;
    // Drops the parked wait without completing it.
    virtual void drop_parked() = 0;
};

// Holds the parked waits, per execution context.
class ParkedReceives : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit ParkedReceives(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

    void add(const std::shared_ptr<ParkedBase>& p) {
        std::lock_guard lock(mu_);
        parked_.insert(p);
    }
    void remove(const std::shared_ptr<ParkedBase>& p) {
        std::lock_guard lock(mu_);
        parked_.erase(p);
    }

private:
    void shutdown() override {
        // Dropping one parked task may close channels another one waits on, so take them
        // one at a time and never hold this lock while a task is dropped.
        for (;;) {
            std::shared_ptr<ParkedBase> next;
            {
                std::lock_guard lock(mu_);
                if (parked_.empty()) break;
                next = parked_.begin()->lock();
                parked_.erase(parked_.begin());
            }
            if (next) next->drop_parked();
        }
    }

    std::mutex mu_;
    std::set<std::weak_ptr<ParkedBase>, std::owner_less<std::weak_ptr<ParkedBase>>> parked_;
};

// True for the exception a cancelled Asio wait ends with when it reports by exception.
inline bool is_cancellation(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        return ex.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace hv::async::detail
