#include "hv/async/stop_group.hpp"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "hv/async/use_tuple.hpp"

namespace hv::async {

struct StopGroup::State : std::enable_shared_from_this<State> {
    struct Entry {
        boost::asio::any_io_executor ex;
        std::function<void()> stop;
    };

    // The stop of member `id`, on its executor, if it is still there by then.
    void ask(boost::asio::any_io_executor ex, std::uint64_t id) {
        boost::asio::post(ex, [self = shared_from_this(), id] {
            std::lock_guard lock(self->mu);
            auto it = self->members.find(id);
            if (it == self->members.end() || !it->second.stop) return;
            auto stop = std::move(it->second.stop);
            it->second.stop = nullptr;
            stop();
        });
    }

    void leave(std::uint64_t id) {
        OneShotSender<bool> done;
        {
            std::lock_guard lock(mu);
            members.erase(id);
            if (!stopping || !members.empty()) return;
            done = std::move(emptied);
        }
        std::move(done).send(true);
    }

    mutable std::mutex mu;
    bool stopping = false;
    std::uint64_t next = 0;
    std::map<std::uint64_t, Entry> members;
    OneShotSender<bool> emptied;
};

StopGroup::Member::Member(Member&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

StopGroup::Member& StopGroup::Member::operator=(Member&& other) noexcept {
    if (this != &other) {
        leave();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

StopGroup::Member::~Member() { leave(); }

void StopGroup::Member::leave() {
    if (state_) state_->leave(id_);
    state_.reset();
}

StopGroup::StopGroup() : state_(std::make_shared<State>()) {
    auto [sender, receiver] = one_shot<bool>();
    state_->emptied = std::move(sender);
    emptied_ = std::move(receiver);
}

StopGroup::Member StopGroup::join(boost::asio::any_io_executor ex, std::function<void()> stop) {
    std::uint64_t id = 0;
    bool late = false;
    {
        std::lock_guard lock(state_->mu);
        id = ++state_->next;
        state_->members.emplace(id, State::Entry{ex, std::move(stop)});
        late = state_->stopping;
    }
    if (late) state_->ask(ex, id);
    return Member(state_, id);
}

void StopGroup::stop() {
    std::vector<std::pair<boost::asio::any_io_executor, std::uint64_t>> asked;
    OneShotSender<bool> done;
    {
        std::lock_guard lock(state_->mu);
        if (state_->stopping) return;
        state_->stopping = true;
        for (const auto& [id, entry] : state_->members) asked.emplace_back(entry.ex, id);
        if (state_->members.empty()) done = std::move(state_->emptied);
    }
    for (auto& [ex, id] : asked) state_->ask(ex, id);
    std::move(done).send(true);
}

bool StopGroup::stopping() const {
    std::lock_guard lock(state_->mu);
    return state_->stopping;
}

std::size_t StopGroup::size() const {
    std::lock_guard lock(state_->mu);
    return state_->members.size();
}

boost::asio::awaitable<void> StopGroup::ended() {
    auto [ec, emptied] = co_await emptied_.async_receive();
    (void)ec;
    (void)emptied;
}

}  // namespace hv::async
