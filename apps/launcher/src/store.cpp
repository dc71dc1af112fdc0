#include "hv/launcher/store.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "hv/async/deadline.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/launcher/version.hpp"
#include "hv/log.hpp"
#include "hv/net/roots.hpp"
#include "hv/text.hpp"

namespace hv::launcher {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace urls = boost::urls;
namespace fs = std::filesystem;
using asio::ip::tcp;

constexpr hv::log::Target log("hv_launcher::store");

constexpr int max_redirects = 5;
constexpr std::uint64_t manifest_limit = 1'048'576;
constexpr std::size_t chunk_capacity = 8;
// Beast reads at most 64 KiB at a time; a chunk holds one read.
constexpr std::size_t chunk_bytes = 64 * 1024;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The URL standard's path-segment percent-encode set: controls, space, non-ASCII and
// " # < > ? ` { } / %.
std::string encode_segment(std::string_view segment) {
    std::string out;
    for (unsigned char c : segment) {
        const bool escape = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                            c == '`' || c == '{' || c == '}' || c == '/' || c == '%';
        if (escape)
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// ---- the chunk channel ----------------------------------------------------------------------

struct Message {
    enum Kind { Chunk, End, Failure };
    Kind kind = Chunk;
    std::string bytes;
    Error error;
};

// Bounded: the network side waits for room, the blocking writer waits for a message. Either
// side going away is seen by the other at once.
class ChunkChannel {
public:
    ChunkChannel() {
        auto [tx, rx] = async::watch<std::uint64_t>(0);
        room_tx_ = std::move(tx);
        room_rx_ = std::move(rx);
    }

    // False once the writer is gone (or the wait was cancelled): nothing was queued.
    asio::awaitable<bool> send(Message message) {
        for (;;) {
            room_rx_.latest();  // what comes after this counts as room made
            {
                std::lock_guard lock(mu_);
                if (receiver_gone_) co_return false;
                if (queue_.size() < chunk_capacity) {
                    queue_.push_back(std::move(message));
                    cv_.notify_one();
                    co_return true;
                }
            }
            auto [ec, value] = co_await room_rx_.async_changed();
            if (ec || !value) co_return false;
        }
    }
    void close_sender() {
        std::lock_guard lock(mu_);
        sender_gone_ = true;
        cv_.notify_one();
    }

    // None once the network side is gone with nothing left.
    std::optional<Message> receive() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || sender_gone_; });
        if (queue_.empty()) return std::nullopt;
        Message m = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        room_tx_.set(++taken_);
        return m;
    }
    void close_receiver() {
        {
            std::lock_guard lock(mu_);
            receiver_gone_ = true;
            queue_.clear();
        }
        room_tx_.set(++taken_);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Message> queue_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
    std::atomic<std::uint64_t> taken_ = 0;
    async::WatchSender<std::uint64_t> room_tx_;
    async::WatchReceiver<std::uint64_t> room_rx_;
};

// The network side's hold on the channel; its end, however the task ends (even one never
// started, whose frame the run time drops at shutdown), tells the writer.
struct SenderEnd {
    std::shared_ptr<ChunkChannel> channel;
    explicit SenderEnd(std::shared_ptr<ChunkChannel> c) : channel(std::move(c)) {}
    SenderEnd(SenderEnd&& other) noexcept : channel(std::move(other.channel)) {}
    SenderEnd(const SenderEnd&) = delete;
    ~SenderEnd() {
        if (channel) channel->close_sender();
    }
};

// ---- connections ----------------------------------------------------------------------------

// TCP, or TLS over TCP, as Beast's readers want a stream.
class Connection {
public:
    using executor_type = tcp::socket::executor_type;

    Connection(std::string key, tcp::socket socket) : key_(std::move(key)), transport_(std::move(socket)) {
        buffer_.reserve(chunk_bytes);  // so every read takes what has come, up to Beast's 64 KiB
    }

    executor_type get_executor() noexcept { return tcp_socket().get_executor(); }
    tcp::socket& tcp_socket() noexcept {
        if (auto* tls = std::get_if<crypto::TlsStream>(&transport_)) return tls->socket();
        return std::get<tcp::socket>(transport_);
    }
    crypto::TlsStream* tls() noexcept { return std::get_if<crypto::TlsStream>(&transport_); }
    void start_tls(const crypto::TlsContext& context) {
        tcp::socket s = std::move(std::get<tcp::socket>(transport_));
        transport_.emplace<crypto::TlsStream>(std::move(s), context);
    }
    // Ends every pending operation on it.
    void close() {
        boost::system::error_code ignored;
        tcp_socket().close(ignored);
    }
    const std::string& key() const { return key_; }
    beast::flat_buffer& buffer() { return buffer_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        if (auto* t = tls()) return t->async_read_some(first(buffers), std::forward<Token>(token));
        return std::get<tcp::socket>(transport_).async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        if (auto* t = tls()) return t->async_write_some(first_const(buffers), std::forward<Token>(token));
        return std::get<tcp::socket>(transport_).async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <class Buffers>
    static asio::mutable_buffer first(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
            if (asio::mutable_buffer(*it).size() > 0) return *it;
        return {};
    }
    template <class Buffers>
    static asio::const_buffer first_const(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
            if (asio::const_buffer(*it).size() > 0) return *it;
        return {};
    }

    std::string key_;
    std::variant<tcp::socket, crypto::TlsStream> transport_;
    beast::flat_buffer buffer_;
};

struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string path;  // with its query, if a redirect brought one
    std::string key() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port); }
};

std::expected<Target, std::string> read_target(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::unexpected(parsed.error().message());
    const std::string scheme = lower_ascii(parsed->scheme());
    if (scheme != "http" && scheme != "https") return std::unexpected("not an http or https address");
    Target t;
    t.tls = scheme == "https";
    t.host = parsed->host_name().empty() ? std::string(parsed->encoded_host_address()) : parsed->host_name();
    if (parsed->host_type() == urls::host_type::ipv6) t.host = parsed->host_ipv6_address().to_string();
    if (t.host.empty()) return std::unexpected("the address has no host");
    t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
    t.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
    return t;
}

}  // namespace

// ---- the client -----------------------------------------------------------------------------

class StoreClient {
public:
    StoreClient(asio::any_io_executor executor, FetchSettings settings, crypto::TlsContext roots)
        : executor_(std::move(executor)), settings_(std::move(settings)), roots_(std::move(roots)) {}

    const FetchSettings& settings() const { return settings_; }

    // An open connection kept from an earlier transfer, else none.
    std::unique_ptr<Connection> take_idle(const std::string& key) {
        std::lock_guard lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        auto c = std::move(it->second);
        idle_.erase(it);
        return c;
    }
    void put_idle(std::unique_ptr<Connection> c) {
        std::lock_guard lock(mu_);
        const std::string key = c->key();
        idle_.emplace(key, std::move(c));
    }

    // Name resolution, TCP and TLS within the connect time-out.
    asio::awaitable<std::expected<std::unique_ptr<Connection>, ClientError>> connect(const Target& target) {
        auto ex = co_await asio::this_coro::executor;
        auto resolver = std::make_shared<tcp::resolver>(ex);
        auto conn =
            std::make_shared<std::unique_ptr<Connection>>(std::make_unique<Connection>(target.key(), tcp::socket(ex)));
        auto attempt = [&]() -> asio::awaitable<boost::system::error_code> {
            auto [rec, endpoints] = co_await resolver->async_resolve(target.host, target.port, async::use_tuple);
            if (rec) co_return rec;
            auto [cec, endpoint] = co_await asio::async_connect((*conn)->tcp_socket(), endpoints, async::use_tuple);
            if (cec) co_return cec;
            (*conn)->tcp_socket().set_option(tcp::no_delay(true));
            if (target.tls) {
                (*conn)->start_tls(roots_);
                if (auto expected = (*conn)->tls()->expect_host(target.host); !expected)
                    co_return asio::error::make_error_code(asio::error::invalid_argument);
                auto [hec] = co_await (*conn)->tls()->async_handshake(async::use_tuple);
                if (hec) co_return hec;
            }
            co_return boost::system::error_code{};
        };
        auto done = co_await async::with_deadline(*settings_.clock, settings_.connect_timeout, attempt(), [&] {
            resolver->cancel();
            (*conn)->close();
        });
        const std::string where = fmt::format("{}:{}", target.host, target.port);
        if (!done)
            co_return std::unexpected(
                ClientError{ClientFailure::ConnectTimeout, fmt::format("{} 에 연결이 끝나지 않았다", where)});
        if (*done) {
            std::string message = fmt::format("{}: {}", where, done->message());
            if (target.tls && (*conn)->tls()) {
                if (auto why = (*conn)->tls()->verify_failure(); !why.empty()) message += " (" + why + ")";
            }
            co_return std::unexpected(ClientError{ClientFailure::Connect, std::move(message)});
        }
        co_return std::move(*conn);
    }

private:
    asio::any_io_executor executor_;
    FetchSettings settings_;
    crypto::TlsContext roots_;
    std::mutex mu_;
    std::multimap<std::string, std::unique_ptr<Connection>> idle_;
};

namespace {

// ---- one transfer, network side ---------------------------------------------------------------

struct Transfer {
    std::string url;
    std::uint64_t from = 0;
    std::uint64_t limit = 0;
    std::string too_big;
    std::shared_ptr<StoreClient> client;
    StopFlag stop;
    std::shared_ptr<ChunkChannel> channel;
    // The connection in use, for the stop to close.
    Connection* active = nullptr;
};

using Outcome = Status;

std::string status_text(unsigned code) {
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(code));
    if (reason == "<unknown-status>") reason = "<unknown status code>";
    return fmt::format("{} {}", code, reason);
}

bool printable_header(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 32 && u <= 126) || u == '\t';
    });
}

std::string request_text(const Target& target, std::uint64_t from) {
    std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    if (target.port != (target.tls ? "443" : "80")) host += ":" + target.port;
    std::string r = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}/{}\r\nAccept: */*\r\n", target.path,
                                host, program_name, program_version);
    if (from > 0) r += fmt::format("Range: bytes={}-\r\n", from);
    r += "\r\n";
    return r;
}

Error client_error(const FetchSettings& settings, ClientFailure failure, std::string message) {
    return Error(store_error_text(settings, ClientError{failure, std::move(message)}));
}

asio::awaitable<Outcome> download_body(Transfer& t) {
    const FetchSettings& settings = t.client->settings();
    auto& clock = *settings.clock;
    std::string current = t.url;
    for (int redirects = 0;; ++redirects) {
        auto target = read_target(current);
        if (!target) co_return fail(client_error(settings, ClientFailure::Other, target.error()));

        std::unique_ptr<Connection> conn = t.client->take_idle(target->key());
        bool reused = conn != nullptr;
        // Emplaced again for a second try; the reference stays good, the storage is the same.
        std::optional<http::response_parser<http::buffer_body>> parser_slot;
        parser_slot.emplace();
        auto& parser = *parser_slot;
        for (;;) {
            if (!conn) {
                auto opened = co_await t.client->connect(*target);
                if (!opened) co_return fail(client_error(settings, opened.error().failure, opened.error().message));
                conn = std::move(*opened);
            }
            t.active = conn.get();
            const std::string request = request_text(*target, t.from);
            auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer(request), async::use_tuple);
            boost::system::error_code hec = wec;
            bool timed_out = false;
            if (!wec) {
                parser.body_limit(boost::none);
                auto read = [&]() -> asio::awaitable<boost::system::error_code> {
                    auto [ec, n] = co_await http::async_read_header(*conn, conn->buffer(), parser, async::use_tuple);
                    co_return ec;
                };
                auto r = co_await async::with_deadline(clock, settings.idle_timeout, read(), [&] { conn->close(); });
                if (!r)
                    timed_out = true;
                else
                    hec = *r;
            }
            if (timed_out)
                co_return fail(
                    fmt::format("보관소가 {}초 동안 답하지 않았다: {}", settings.idle_timeout.count(), t.url));
            if (t.stop.is_set()) co_return fail(fmt::format("받기를 그만두라는 말을 들었다: {}", t.url));
            // A kept connection the store has closed meanwhile: once more on a new one.
            if (hec && reused) {
                conn.reset();
                reused = false;
                parser_slot.emplace();
                continue;
            }
            if (hec) co_return fail(client_error(settings, ClientFailure::Other, hec.message()));
            break;
        }

        const unsigned code = parser.get().result_int();
        if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
            auto location = parser.get().find(http::field::location);
            if (location != parser.get().end()) {
                auto base = urls::parse_uri(current);
                auto ref = urls::parse_uri_reference(std::string_view(location->value()));
                if (base && ref) {
                    urls::url next;
                    if (auto resolved = urls::resolve(*base, *ref, next); resolved) {
                        if (redirects == max_redirects)
                            co_return fail(client_error(settings, ClientFailure::TooManyRedirects,
                                                        fmt::format("{} 번째 이동: {}", redirects + 1, next.buffer())));
                        current = std::string(next.buffer());
                        continue;  // the connection is not reused: its body was not read
                    }
                }
            }
        }
        if (code < 200 || code > 299)
            co_return fail(fmt::format("보관소가 HTTP {} 로 답했다: {}", status_text(code), t.url));
        if (t.from > 0) {
            if (code != 206)
                co_return fail(Error(fmt::format("보관소가 이어 받기를 받지 않았다: {}", t.url)).kind(RangeIgnored{}));
            auto range = parser.get().find(http::field::content_range);
            const std::string wanted = fmt::format("bytes {}-", t.from);
            if (range == parser.get().end() || !printable_header(range->value()) ||
                !std::string_view(range->value()).starts_with(wanted))
                co_return fail(
                    fmt::format("보관소가 달라고 한 자리({}바이트)가 아닌 곳부터 보냈다: {}", t.from, t.url));
        }
        if (auto length = parser.content_length(); length && *length > t.limit)
            co_return fail(fmt::format("{}. 받지 않았다: {}", t.too_big, t.url));

        std::uint64_t total = 0;
        std::uint64_t window_bytes = 0;
        async::SteadyClock::duration waited{};
        while (!parser.is_done()) {
            std::string chunk(chunk_bytes, '\0');
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            const auto started = clock.now();
            auto read = [&]() -> asio::awaitable<boost::system::error_code> {
                auto [ec, n] = co_await http::async_read_some(*conn, conn->buffer(), parser, async::use_tuple);
                co_return ec;
            };
            auto r =
                co_await async::with_deadline(clock, started + settings.idle_timeout, read(), [&] { conn->close(); });
            if (!r)
                co_return fail(
                    fmt::format("보관소가 {}초 동안 아무것도 보내지 않았다: {}", settings.idle_timeout.count(), t.url));
            if (*r && *r != http::error::need_buffer) {
                if (t.stop.is_set()) co_return fail(fmt::format("받기를 그만두라는 말을 들었다: {}", t.url));
                co_return fail(client_error(settings, ClientFailure::Other, r->message()));
            }
            const std::size_t got = chunk.size() - parser.get().body().size;
            waited += clock.now() - started;
            window_bytes += got;
            total += got;
            if (total > t.limit) co_return fail(t.too_big);
            if (got == 0) continue;
            if (waited >= settings.rate_window) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
                if (window_bytes * 1000 < settings.min_rate * static_cast<std::uint64_t>(ms))
                    co_return fail(
                        fmt::format("보관소에서 오는 것이 너무 느리다. {}초 동안 {}바이트가 왔다. 1초에 "
                                    "{}바이트는 와야 한다: {}",
                                    ms / 1000, window_bytes, settings.min_rate, t.url));
                waited = {};
                window_bytes = 0;
            }
            chunk.resize(got);
            // Named first: g++ 12 destroys a temporary inside co_await twice.
            Message message{Message::Chunk, std::move(chunk), {}};
            if (!co_await t.channel->send(std::move(message))) co_return Outcome{};
        }
        t.active = nullptr;
        if (parser.keep_alive()) t.client->put_idle(std::move(conn));
        co_return Outcome{};
    }
}

asio::awaitable<void> watch_stop(Transfer& t) {
    co_await t.stop.wait_set();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    // The body's reads are not all cancellable; a closed socket ends them for sure.
    if (t.active) t.active->close();
}

asio::awaitable<void> run_store_download(Transfer t, SenderEnd end) {
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    auto ex = co_await asio::this_coro::executor;
    Outcome outcome;
    auto body = [&]() -> asio::awaitable<void> { outcome = co_await download_body(t); };
    auto [order, body_error, stop_error] =
        co_await make_parallel_group(asio::co_spawn(ex, body(), asio::deferred),
                                     asio::co_spawn(ex, watch_stop(t), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 || t.stop.is_set()) {
        outcome = fail(fmt::format("받기를 그만두라는 말을 들었다: {}", t.url));
    } else if (body_error) {
        std::rethrow_exception(body_error);
    }
    Message last = outcome ? Message{Message::End, {}, {}} : Message{Message::Failure, {}, std::move(outcome.error())};
    co_await end.channel->send(std::move(last));
}

Status write_all(std::FILE* file, std::span<const char> bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) return fail(os_error(errno));
    return {};
}

}  // namespace

// ---- stores ---------------------------------------------------------------------------------

std::string store_text(const ReleaseStore& store) {
    if (const auto* folder = std::get_if<FolderStore>(&store)) return folder->path.string();
    return std::get<HttpStore>(store).url;
}

std::expected<ReleaseStore, std::string> parse_store(std::string_view text) {
    const std::string trimmed(trim_unicode_space(text));
    const auto sep = trimmed.find("://");
    if (sep != std::string::npos) {
        const std::string scheme = lower_ascii(std::string_view(trimmed).substr(0, sep));
        if (scheme == "http" || scheme == "https") {
            auto parsed = urls::parse_uri(trimmed);
            if (!parsed) return std::unexpected("보관소 주소로 읽을 수 없다: " + parsed.error().message());
            if (parsed->host_type() == urls::host_type::none || parsed->encoded_host().empty())
                return std::unexpected(std::string("보관소 주소로 읽을 수 없다: empty host"));
            if (parsed->has_userinfo())
                return std::unexpected(
                    "보관소 주소에 사용자 이름이나 비밀번호를 넣을 수 없다. 런처는 보관소에 아무것도 증명하지 않는다");
            if (parsed->has_query() || parsed->has_fragment())
                return std::unexpected(
                    "보관소 주소에 `?` 나 `#` 을 붙일 수 없다. 이 주소 아래에 app/<버전>/… 을 이어 붙여 받는다");
            urls::url normal(*parsed);
            normal.set_scheme(scheme);
            return HttpStore{std::string(normal.buffer())};
        }
    }
    return FolderStore{fs::path(trimmed)};
}

StoreChoice open_release_store(const std::optional<std::string>& value) {
    if (!value) return std::unexpected(std::string("이 런처에는 릴리스 보관소가 정해져 있지 않다(--releases)"));
    if (!is_utf8(*value))
        return std::unexpected("릴리스 보관소(--releases)를 쓸 수 없다. 글자로 읽을 수 없는 값이다: " +
                               utf8_lossy(*value));
    auto store = parse_store(*value);
    if (!store) return std::unexpected("릴리스 보관소(--releases)를 쓸 수 없다. " + store.error());
    return *store;
}

std::shared_ptr<ReleaseStoreSetting> make_store_setting(StoreChoice initial) {
    auto [tx, rx] = async::watch<StoreChoice>(std::move(initial));
    return std::make_shared<ReleaseStoreSetting>(ReleaseStoreSetting{std::move(tx), std::move(rx)});
}

StoreChoice read_current_store(const ReleaseStoreSetting& setting) {
    // A copy of the view, so the caller's own "seen" mark is left alone.
    auto view = setting.view;
    return view.latest();
}

// ---- the stop flag --------------------------------------------------------------------------

struct StopFlag::State {
    std::atomic<bool> set = false;
    async::WatchSender<bool> tx;
    async::WatchReceiver<bool> rx;
};

StopFlag::StopFlag() : state_(std::make_shared<State>()) {
    auto [tx, rx] = async::watch<bool>(false);
    state_->tx = std::move(tx);
    state_->rx = std::move(rx);
}

bool StopFlag::is_set() const { return state_->set.load(); }

asio::awaitable<void> StopFlag::wait_set() const {
    auto view = state_->rx;
    for (;;) {
        if (state_->set.load()) co_return;
        auto [ec, value] = co_await view.async_changed();
        if (ec || !value) co_return;
    }
}

bool set_stop_flag(StopFlag& flag, bool value) {
    const bool before = flag.state_->set.exchange(value);
    flag.state_->tx.set(value);
    return before;
}

// ---- the client and the sources ---------------------------------------------------------------

std::string store_error_text(const FetchSettings& settings, const ClientError& error) {
    switch (error.failure) {
        case ClientFailure::TooManyRedirects:
            return fmt::format("보관소가 다른 주소로 넘기기를 {}번 넘게 했다: {}", max_redirects, error.message);
        case ClientFailure::ConnectTimeout:
            return fmt::format("보관소에 {}초 안에 연결하지 못했다: {}", settings.connect_timeout.count(),
                               error.message);
        case ClientFailure::Connect: return "보관소에 연결하지 못했다: " + error.message;
        case ClientFailure::Other: break;
    }
    return "보관소에서 받다가 끊겼다: " + error.message;
}

Result<std::shared_ptr<StoreClient>> build_store_client(asio::any_io_executor executor, const FetchSettings& settings) {
    crypto::TlsContext roots = settings.roots ? *settings.roots : net::builtin_roots();
    return std::make_shared<StoreClient>(std::move(executor), settings, std::move(roots));
}

std::string store_url(std::string_view base, std::initializer_list<std::string_view> segments,
                      std::string_view listed_path) {
    auto parsed = urls::parse_uri(base);
    if (!parsed) return std::string(base);
    urls::url out(*parsed);
    std::string path(out.encoded_path());
    auto append = [&](std::string_view part) {
        if (part == "." || part == "..") return;
        if (path != "/") path += '/';
        path += encode_segment(part);
    };
    for (auto s : segments) append(s);
    if (!listed_path.empty()) {
        std::size_t start = 0;
        for (;;) {
            const auto slash = listed_path.find('/', start);
            append(listed_path.substr(start, slash == std::string_view::npos ? slash : slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }
    out.set_encoded_path(path);
    return std::string(out.buffer());
}

HttpSource::HttpSource(std::string base, FetchSettings settings, std::shared_ptr<StoreClient> client,
                       asio::any_io_executor executor, StopFlag stop)
    : base_(std::move(base)),
      settings_(std::move(settings)),
      client_(std::move(client)),
      executor_(std::move(executor)),
      stop_(std::move(stop)) {}

Result<std::uint64_t> HttpSource::download_to_sink(const std::string& url, std::uint64_t from, std::uint64_t limit,
                                                   const std::string& too_big, const Sink& sink) const {
    auto channel = std::make_shared<ChunkChannel>();
    struct ReceiverEnd {
        ChunkChannel& c;
        ~ReceiverEnd() { c.close_receiver(); }
    } receiver_end{*channel};
    asio::co_spawn(asio::make_strand(executor_),
                   run_store_download(Transfer{url, from, limit, too_big, client_, stop_, channel}, SenderEnd(channel)),
                   asio::detached);
    std::uint64_t count = 0;
    for (;;) {
        auto message = channel->receive();
        if (!message) return fail(fmt::format("받는 작업이 중간에 멈췄다. 런처가 꺼질 때 이렇게 된다: {}", url));
        if (stop_.is_set()) return fail(fmt::format("받기를 그만두라는 말을 들었다: {}", url));
        switch (message->kind) {
            case Message::Chunk:
                HV_TRY_VOID(sink(message->bytes));
                count += message->bytes.size();
                break;
            case Message::End: return count;
            case Message::Failure: return fail(std::move(message->error));
        }
    }
}

Result<std::string> HttpSource::fetch_manifest(std::string_view component, const proto::ReleaseVersion& version) const {
    return store_file_url(*this, component, version);
}

Status HttpSource::fetch_file(std::string_view component, const proto::ReleaseVersion& version,
                              const release::FileEntry& entry, const fs::path& destination) const {
    return fetch_release_file(*this, component, version, entry, destination);
}

Result<std::string> store_file_url(const HttpSource& source, std::string_view component,
                                   const proto::ReleaseVersion& version) {
    const std::string url = store_url(source.base(), {component, version.str(), "manifest.json"});
    std::string text;
    HV_TRY(source.download_to_sink(url, 0, manifest_limit,
                                   fmt::format("목록이 한도({}바이트)보다 크다", manifest_limit),
                                   [&](std::span<const char> bytes) -> Status {
                                       text.append(bytes.data(), bytes.size());
                                       return {};
                                   }));
    return text;
}

Status fetch_release_file(const HttpSource& source, std::string_view component, const proto::ReleaseVersion& version,
                          const release::FileEntry& entry, const fs::path& destination) {
    const std::string url = store_url(source.base(), {component, version.str(), "files"}, entry.path);
    std::FILE* file = std::fopen(destination.c_str(), "wb");
    if (!file) return fail(os_error(errno).context(fmt::format("{} 를 만들지 못했다", destination.string())));
    struct Closer {
        std::FILE*& f;
        ~Closer() {
            if (f) std::fclose(f);
        }
    } closer{file};
    auto received = source.download_to_sink(
        url, 0, entry.size, fmt::format("보관소의 파일이 목록에 적힌 크기({}바이트)보다 크다", entry.size),
        [&](std::span<const char> bytes) -> Status {
            if (auto w = write_all(file, bytes); !w)
                return fail(std::move(w.error()).context(fmt::format("{} 에 쓰지 못했다", destination.string())));
            return {};
        });
    if (!received) return fail(std::move(received.error()));
    const int closed = std::fclose(file);
    file = nullptr;
    if (closed != 0) return fail(os_error(errno).context(fmt::format("{} 에 쓰지 못했다", destination.string())));
    if (*received < entry.size)
        return fail(fmt::format("보관소의 파일이 목록에 적힌 크기({}바이트)보다 작다. {}바이트에서 끝났다: {}",
                                entry.size, *received, url));
    log.debug("파일을 받았다", {{"url", url}, {"bytes", *received}});
    return {};
}

Result<std::shared_ptr<const release::ReleaseSource>> open_fetcher(const ReleaseStore& store, const StopFlag& stop,
                                                                   asio::any_io_executor executor,
                                                                   const FetchSettings& settings) {
    if (const auto* folder = std::get_if<FolderStore>(&store))
        return std::make_shared<const release::FolderSource>(folder->path);
    auto client = build_store_client(executor, settings);
    if (!client) return fail(std::move(client.error()).context("보관소에서 받을 준비를 하지 못했다"));
    return std::make_shared<const HttpSource>(std::get<HttpStore>(store).url, settings, std::move(*client),
                                              std::move(executor), stop);
}

Result<MediaFetcher> open_media_fetcher(const ReleaseStore& store, const StopFlag& stop, asio::any_io_executor executor,
                                        const FetchSettings& settings) {
    if (const auto* folder = std::get_if<FolderStore>(&store)) return MediaFetcher{*folder};
    auto client = build_store_client(executor, settings);
    if (!client) return fail(std::move(client.error()).context("보관소에서 받을 준비를 하지 못했다"));
    return MediaFetcher{std::make_shared<const HttpSource>(std::get<HttpStore>(store).url, settings, std::move(*client),
                                                           std::move(executor), stop)};
}

}  // namespace hv::launcher
