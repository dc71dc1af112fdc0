#pragma once
// What the feed's tests put around it: a relay in front of the real server that counts the
// connections and keeps what the monitor sends, and a window stand-in that holds the window's
// queue ends and waits for events the way a window thread would, woken by the queue.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "hv/monitor/feed.hpp"

namespace hv::monitor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class Relay {
public:
    // A text the monitor sent, on its `connection` (1 for the first accepted).
    struct Sent {
        int connection = 0;
        std::string text;
    };

    explicit Relay(unsigned short backend)
        : backend_(backend), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept_all(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Relay() {
        release();
        io_.stop();
        thread_.join();
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    int accepts() const { return accepts_.load(); }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }
    // Ends every open connection and closes each new one at once, until `reopen`.
    void cut() {
        refusing_ = true;
        std::promise<void> done;
        asio::post(io_, [this, &done] {
            for (auto& weak : pairs_)
                if (auto pair = weak.lock()) pair->close();
            done.set_value();
        });
        done.get_future().wait();
    }
    void reopen() { refusing_ = false; }

    // Holds back the next server text, and everything after it, until `release`: the monitor
    // waits inside its request meanwhile.
    void hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    // True while a text is held back.
    bool holding() const { return holding_.load(); }
    void release() {
        {
            std::lock_guard lock(mu_);
            held_ = false;
        }
        released_.notify_all();
    }

    // Runs on the relay's thread with every server text before the monitor gets it.
    void on_down(std::function<void(const std::string&)> hook) {
        std::lock_guard lock(mu_);
        hook_ = std::move(hook);
    }

private:
    using Ws = websocket::stream<tcp::socket>;
    struct Pair {
        Ws down;  // to the monitor
        Ws up;    // to the server
        Pair(tcp::socket s, const asio::any_io_executor& ex) : down(std::move(s)), up(ex) {}
        void close() {
            boost::system::error_code ignored;
            down.next_layer().close(ignored);
            up.next_layer().close(ignored);
        }
    };
    static constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

    asio::awaitable<void> accept_all() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(tuple);
            if (ec) co_return;
            const int n = ++accepts_;
            asio::co_spawn(io_, serve(std::move(socket), n), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket, int n) {
        auto pair = std::make_shared<Pair>(std::move(socket), io_.get_executor());
        if (refusing_) {
            pair->close();
            co_return;
        }
        pairs_.push_back(pair);
        auto [aec] = co_await pair->down.async_accept(tuple);
        if (aec) co_return;
        const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), backend_);
        auto [cec] = co_await pair->up.next_layer().async_connect(server, tuple);
        if (cec) {
            pair->close();
            co_return;
        }
        const std::string host = "127.0.0.1:" + std::to_string(backend_);
        auto [hec] = co_await pair->up.async_handshake(host, "/v1/operator", tuple);
        if (hec) {
            pair->close();
            co_return;
        }
        asio::co_spawn(io_, pump(pair, true, n), asio::detached);
        asio::co_spawn(io_, pump(pair, false, n), asio::detached);
    }

    asio::awaitable<void> pump(std::shared_ptr<Pair> pair, bool upward, int n) {
        Ws& from = upward ? pair->down : pair->up;
        Ws& to = upward ? pair->up : pair->down;
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, size] = co_await from.async_read(buffer, tuple);
            if (ec) break;
            const std::string data = beast::buffers_to_string(buffer.data());
            const bool text = from.got_text();
            if (text) {
                std::function<void(const std::string&)> hook;
                {
                    std::lock_guard lock(mu_);
                    if (upward) sent_.push_back({n, data});
                    hook = hook_;
                }
                if (!upward && hook) hook(data);
            }
            if (!upward) {
                std::unique_lock lock(mu_);
                holding_ = held_;
                released_.wait(lock, [&] { return !held_; });
                holding_ = false;
            }
            to.text(text);
            auto [wec, written] = co_await to.async_write(asio::buffer(data), tuple);
            if (wec) break;
        }
        pair->close();
    }

    unsigned short backend_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<int> accepts_{0};
    std::atomic<bool> refusing_{false};
    std::vector<std::weak_ptr<Pair>> pairs_;  // the relay's thread only
    mutable std::mutex mu_;
    std::vector<Sent> sent_;
    std::function<void(const std::string&)> hook_;
    bool held_ = false;
    std::atomic<bool> holding_{false};
    std::condition_variable released_;
    std::thread thread_;
};

// The window's side: commands out, events in, woken by the events queue.
class Window {
public:
    explicit Window(FeedEnds ends) : commands_(std::move(ends.commands)), events_(std::move(ends.events)) {
        events_.set_waker([this] {
            std::lock_guard lock(mu_);
            woken_ = true;
            cv_.notify_one();
        });
    }
    ~Window() { drop(); }

    bool send(FeedCommand command) { return commands_.send(std::move(command)).has_value(); }

    // The next event; none once the queue has ended. The limit only keeps a test from hanging.
    std::optional<FeedEvent> next_or_end() {
        for (;;) {
            if (auto e = events_.try_receive()) return e;
            if (events_.is_closed()) return std::nullopt;
            std::unique_lock lock(mu_);
            if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return woken_; }))
                throw std::runtime_error("no event came");
            woken_ = false;
        }
    }
    FeedEvent next() {
        auto e = next_or_end();
        if (!e) throw std::runtime_error("the events ended");
        return std::move(*e);
    }
    // The next event that is not a T.
    template <class T>
    FeedEvent next_but() {
        for (;;) {
            auto e = next();
            if (!std::holds_alternative<T>(e.value)) return e;
        }
    }

    void drop_commands() { commands_ = CommandSender(); }
    void drop_events() { events_.close(); }
    void drop() {
        drop_commands();
        drop_events();
    }

private:
    CommandSender commands_;
    EventReceiver events_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;
};

// The names of this process's threads.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return names;
    while (auto* entry = ::readdir(dir)) {
        std::string id = entry->d_name;
        if (id == "." || id == "..") continue;
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

inline bool feed_thread_running() {
    for (const auto& name : thread_names())
        if (name == feed_thread_name) return true;
    return false;
}

// Until the feed thread has gone; the limit only keeps a test from hanging.
inline bool wait_feed_thread_gone() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (feed_thread_running()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace hv::monitor::testing
