/*
 * Keeps a count, a stopping flag and 32 locked maps of members in one shared state, which members
 * and posted stops also hold, so either may outlive the group object. A join raises the count,
 * puts its entry in the shard of its loop and reads the flag; a stop sets the flag, walks the
 * shards and posts each member's stop to that member's executor. Leaving erases the entry and
 * lowers the count. Whichever of stop and the last leave sees the flag set and the count at zero
 * sends the one-shot that ended() waits for.
 */
#include "hv/async/stop_group.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "hv/async/use_tuple.hpp"

namespace hv::async {

struct StopGroup::State : std::enable_shared_from_this<State> {
    struct Entry {
        boost::asio::any_io_executor ex;
        std::function<void()> stop;
    };
    struct Shard {
        std::mutex mu;
        std::unordered_map<std::uint64_t, Entry> members;
    };
    static constexpr std::size_t shard_count = 32;

    // The shard of the loop `ex` runs on.
    static std::size_t shard_of(const boost::asio::any_io_executor& ex) {
        const auto* context = &boost::asio::query(ex, boost::asio::execution::context);
        return std::hash<const void*>{}(context) % shard_count;
    }

    // The stop of member `id`, on its executor, if it is still there by then.
    void ask(boost::asio::any_io_executor ex, std::size_t shard, std::uint64_t id) {
        // The post carries the id rather than the entry, and the state by shared pointer: a member
        // gone before it runs is simply not found.
        boost::asio::post(ex, [self = shared_from_this(), shard, id] {
            Shard& s = self->shards[shard];
            std::lock_guard lock(s.mu);
            auto it = s.members.find(id);
            if (it == s.members.end() || !it->second.stop) return;
            // Moved out before the call: a join that races a stop can be asked twice, and the
            // second ask finds an empty function.
            auto stop = std::move(it->second.stop);
            it->second.stop = nullptr;
            stop();
        });
    }

    void leave(std::size_t shard, std::uint64_t id) {
        {
            Shard& s = shards[shard];
            std::lock_guard lock(s.mu);
            s.members.erase(id);
        }
        // fetch_sub gives the count before, so 1 means this was the last. The count is lowered
        // here before the flag is read, and stop() sets the flag before it reads the count, so at
        // least one side sees both.
        if (count.fetch_sub(1) == 1 && stopping.load()) send_emptied();
    }

    // Once, by whoever sees the group stopped and empty first.
    void send_emptied() {
        OneShotSender<bool> done;
        {
            std::lock_guard lock(emptied_mu);
            if (emptied_sent) return;
            emptied_sent = true;
            done = std::move(emptied);
        }
        std::move(done).send(true);
    }

    std::array<Shard, shard_count> shards;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::size_t> count{0};
    std::mutex emptied_mu;
    bool emptied_sent = false;
    OneShotSender<bool> emptied;
};

StopGroup::Member::Member(Member&& other) noexcept
    : state_(std::move(other.state_)), shard_(other.shard_), id_(std::exchange(other.id_, 0)) {}

StopGroup::Member& StopGroup::Member::operator=(Member&& other) noexcept {
    if (this != &other) {
        // Leaves the old place first, or it would stay counted with nothing left to give it up.
        leave();
        state_ = std::move(other.state_);
        shard_ = other.shard_;
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

StopGroup::Member::~Member() { leave(); }

void StopGroup::Member::leave() {
    if (state_) state_->leave(shard_, id_);
    state_.reset();
}

StopGroup::StopGroup() : state_(std::make_shared<State>()) {
    auto [sender, receiver] = one_shot<bool>();
    state_->emptied = std::move(sender);
    emptied_ = std::move(receiver);
}

StopGroup::Member StopGroup::join(boost::asio::any_io_executor ex, std::function<void()> stop) {
    // Ids start at 1; an empty or moved-from member holds 0.
    const std::uint64_t id = ++state_->next;
    const std::size_t shard = State::shard_of(ex);
    bool late = false;
    // Counted before the entry can be found, so a stop that asks this member cannot then read a
    // count of zero while it is still in.
    state_->count.fetch_add(1);
    {
        State::Shard& s = state_->shards[shard];
        std::lock_guard lock(s.mu);
        s.members.emplace(id, State::Entry{ex, std::move(stop)});
        // Read after the member is in: a stop that walked this shard before it came has set
        // the flag already, so one of the two asks it.
        late = state_->stopping.load();
    }
    if (late) state_->ask(std::move(ex), shard, id);
    return Member(state_, shard, id);
}

void StopGroup::stop() {
    if (state_->stopping.exchange(true)) return;
    std::vector<std::tuple<boost::asio::any_io_executor, std::size_t, std::uint64_t>> asked;
    for (std::size_t shard = 0; shard < State::shard_count; ++shard) {
        State::Shard& s = state_->shards[shard];
        std::lock_guard lock(s.mu);
        for (const auto& [id, entry] : s.members) asked.emplace_back(entry.ex, shard, id);
    }
    for (auto& [ex, shard, id] : asked) state_->ask(ex, shard, id);
    if (state_->count.load() == 0) state_->send_emptied();
}

bool StopGroup::stopping() const { return state_->stopping.load(); }

std::size_t StopGroup::size() const { return state_->count.load(); }

boost::asio::awaitable<void> StopGroup::ended() {
    auto [ec, emptied] = co_await emptied_.async_receive();
    (void)ec;
    (void)emptied;
}

}  // namespace hv::async
