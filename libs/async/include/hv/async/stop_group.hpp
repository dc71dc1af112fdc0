#pragma once
// Tasks spread over several loops that one call asks to end, as a server asks its links when
// it stops. Each member names what ends it (shutting its socket, say); that runs on the
// member's own executor, the only place where the member's objects may be touched, and only
// while the member is still in the group. A member that joins once the group is stopping is
// asked at once. The group's owner can wait until every member has left.
//
// Members are kept by the loop they run on, each loop's under a lock of its own: thousands of
// links joining and leaving at once on every loop never queue behind one lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hv/async/channel.hpp"

namespace hv::async {

class StopGroup {
    struct State;

public:
    // A task's place in the group; leaves it when destroyed. Destroyed on the member's
    // executor and before whatever its stop touches, so a stop never finds that gone.
    class Member {
    public:
        Member() = default;
        Member(Member&& other) noexcept;
        Member& operator=(Member&& other) noexcept;
        ~Member();

    private:
        friend class StopGroup;
        Member(std::shared_ptr<State> state, std::size_t shard, std::uint64_t id)
            : state_(std::move(state)), shard_(shard), id_(id) {}
        void leave();
        std::shared_ptr<State> state_;
        std::size_t shard_ = 0;
        std::uint64_t id_ = 0;
    };

    StopGroup();

    // `stop` runs at most once, on `ex`, under the group's lock: it must not call the group.
    Member join(boost::asio::any_io_executor ex, std::function<void()> stop);

    // From any thread, any number of times.
    void stop();
    bool stopping() const;
    std::size_t size() const;

    // Completes once stop() has run and no member is left. One waiter only.
    boost::asio::awaitable<void> ended();

private:
    std::shared_ptr<State> state_;
    OneShotReceiver<bool> emptied_;
};

}  // namespace hv::async
