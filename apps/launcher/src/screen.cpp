#include "hv/launcher/screen.hpp"

#include <chrono>
#include <map>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "hv/async/use_tuple.hpp"
#include "hv/log.hpp"
#include "hv/platform/pipe.hpp"
#include "hv/text.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using proto::app_line_limit;

constexpr hv::log::Target log("hv_launcher::supervisor::pipe");

constexpr auto create_retry = 300ms;
constexpr std::uint32_t failures_logged_at = 10;

// The lines of one connection, at most `app_line_limit` bytes each. A line may be a megabyte
// read in pieces of a few kilobytes, so each piece is searched for the line feed once.
class LineReader {
public:
    enum class Got { Line, End };
    // Takes the next complete line out of what has been read; the end of the stream gives its
    // last bytes as a line.
    std::optional<std::string> take(bool at_end) {
        const auto lf = find_lf();
        if (lf == std::string::npos) {
            if (!at_end || buffer_.empty()) return std::nullopt;
            scanned_ = 0;
            return std::exchange(buffer_, {});
        }
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        if (line.ends_with('\r')) line.pop_back();
        return line;
    }
    void add(const char* data, std::size_t n) { buffer_.append(data, n); }
    // Past the bound with no line feed in sight: the line can only be too long.
    bool overlong() {
        const auto lf = find_lf();
        const std::size_t line = lf == std::string::npos ? buffer_.size() : lf;
        return line > app_line_limit + 1;  // a carriage return may still come off
    }

private:
    // The first line feed; the bytes before `scanned_` are known to hold none.
    std::size_t find_lf() {
        const auto lf = buffer_.find('\n', scanned_);
        scanned_ = lf == std::string::npos ? buffer_.size() : lf;
        return lf;
    }

    std::string buffer_;
    std::size_t scanned_ = 0;
};

asio::awaitable<bool> send_app_down(platform::PipeSocket& socket, const proto::AppDown& message) {
    std::string text;
    text.reserve(128);
    text += proto::encode_app_down(message);
    text += '\n';
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), async::use_tuple);
    co_return !ec;
}

enum class Served { Next, Stop };

// One connection, from the first show to its end.
asio::awaitable<Served> serve(platform::PipeSocket socket, AppPipeInputs& in) {
    // Named before it is sent (g++ 12 rule: hv/async/named_arguments.hpp).
    // Read only once ready, so that a read never loses the race it waits in.
    boost::system::error_code unblocked;
    socket.non_blocking(true, unblocked);
    const proto::AppDown first = proto::AppDownShow{in.screen.latest()};
    if (!co_await send_app_down(socket, first)) co_return Served::Next;

    auto [media_tx, media_rx] = async::push_channel<MediaRequest>();
    *in.link->lock() = std::make_shared<async::PushSender<MediaRequest>>(std::move(media_tx));
    std::map<std::uint64_t, async::OneShotSender<proto::CommandReply>> pending;
    std::uint64_t last_id = 0;
    LineReader lines;
    char buffer[8192];
    Served result = Served::Next;

    for (bool open = true; open;) {
        // Whole lines already read come first; only then is more read.
        if (auto line = lines.take(false)) {
            if (line->size() > app_line_limit || !is_utf8(*line)) break;
            auto up = proto::read_app_up_text(*line);
            if (!up) {
                log.warn("앱이 보낸 것을 해석하지 못했다. 버린다", {{"error", up.error()}});
                continue;
            }
            if (auto* hello = std::get_if<proto::AppUpHello>(&*up)) {
                if (!in.signals.push(hello->app_version)) {
                    result = Served::Stop;
                    break;
                }
            } else if (std::holds_alternative<proto::AppUpAlive>(*up)) {
                if (!in.signals.push(std::nullopt)) {
                    result = Served::Stop;
                    break;
                }
            } else if (auto* answer = std::get_if<proto::AppUpAnswer>(&*up)) {
                if (auto it = pending.find(answer->id); it != pending.end()) {
                    std::move(it->second).send(std::move(answer->reply));
                    pending.erase(it);
                }
            }
            continue;
        }
        if (lines.overlong()) break;

        // Only readiness is raced: a side that loses at the instant it was ready keeps what it
        // had, and the winner takes it after.
        auto event = co_await (socket.async_wait(asio::socket_base::wait_read, async::use_tuple) || media_rx.ready() ||
                               in.screen.ready());
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
        switch (event.index()) {
            case 0: {
                if (auto [waited] = std::get<0>(event); waited) {
                    open = false;
                    break;
                }
                boost::system::error_code ec;
                const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
                if (ec == asio::error::would_block) break;
                if (!ec) {
                    lines.add(buffer, n);
                    break;
                }
                // The end of the stream: a last line without a line feed still counts.
                if (auto last = lines.take(true); last && last->size() <= app_line_limit && is_utf8(*last)) {
                    if (auto up = proto::read_app_up_text(*last)) {
                        if (auto* hello = std::get_if<proto::AppUpHello>(&*up)) in.signals.push(hello->app_version);
                        if (std::holds_alternative<proto::AppUpAlive>(*up)) in.signals.push(std::nullopt);
                    } else {
                        log.warn("앱이 보낸 것을 해석하지 못했다. 버린다", {{"error", up.error()}});
                    }
                }
                open = false;
                break;
            }
            case 1: {
                auto request = media_rx.try_receive();
                if (!request) {
                    if (media_rx.is_closed()) open = false;
                    break;
                }
                const std::uint64_t id = ++last_id;
                std::erase_if(pending, [](const auto& entry) { return entry.second.receiver_gone(); });
                const proto::AppDown down = proto::AppDownMedia{id, std::move(request->command)};
                if (!co_await send_app_down(socket, down)) {
                    open = false;
                    break;
                }
                pending.emplace(id, std::move(request->reply));
                break;
            }
            case 2: {
                if (in.screen.is_closed()) {
                    result = Served::Stop;
                    open = false;
                    break;
                }
                const proto::AppDown show = proto::AppDownShow{in.screen.latest()};
                if (!co_await send_app_down(socket, show)) open = false;
                break;
            }
        }
    }

    in.link->lock()->reset();
    pending.clear();
    media_rx.close();
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return result;
}

}  // namespace

asio::awaitable<void> run_app_pipe(AppPipeInputs in) {
    auto executor = co_await asio::this_coro::executor;
    std::uint32_t failures = 0;
    for (;;) {
        if (in.signals.is_closed() || in.screen.is_closed()) co_return;
        auto server = platform::PipeServer::create(executor, in.name);
        if (!server) {
            if (++failures == failures_logged_at)
                log.error("앱과 말할 통로를 만들지 못하고 있다. 계속 다시 해 본다",
                          {{"pipe", in.name}, {"error", server.error()}});
            co_await in.clock->sleep_until(in.clock->now() + create_retry);
            continue;
        }
        failures = 0;
        auto client = co_await server->accept();
        if (!client) continue;
        // Only the launch's own process: any local process could otherwise speak for it.
        if (client->pid != in.app_pid) {
            log.warn("앱이 아닌 프로세스가 앱 통로에 붙었다. 끊는다",
                     {{"pid", static_cast<std::int64_t>(client->pid)}});
            continue;
        }
        if (co_await serve(std::move(client->socket), in) == Served::Stop) co_return;
    }
}

}  // namespace hv::launcher
