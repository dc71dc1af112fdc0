/*
 * Carries HTTP/1.1 requests as coroutines. open_request splits the address, takes a kept
 * connection or connects, writes the request, reads the answer's head and follows redirects; an
 * Answer then owns connection and parser and reads the body, which fetch does whole on a strand of
 * its own. Kept connections sit in Client::Impl::idle under a mutex and return there only after a
 * body read to its end. Network waits run through within, with a close function also registered by
 * AbortAccess::watch; unwatch must follow before the connection is moved or destroyed.
 */
#include "hv/http/client.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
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
#include "hv/log.hpp"
#include "hv/net/roots.hpp"
#include "hv/text.hpp"

namespace hv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using asio::ip::tcp;
using TimePoint = async::SteadyClock::time_point;

// Marks the start and end of a wait in the signal. Both raise watch_, so a number noted by abort()
// matches only while that very wait lasts. The close function runs with mu_ held, here and in
// abort(), so it must not call back into the signal: the mutex is not recursive.
struct AbortAccess {
    // What `signal` closes while the request waits, on the request's executor; none between
    // waits.
    static void watch(AbortSignal* signal, const asio::any_io_executor& executor, std::function<void()> close) {
        // A request without a signal passes null, and its waits simply go unwatched.
        if (!signal) return;
        std::lock_guard lock(signal->mu_);
        ++signal->watch_;
        // Raised before this wait began: it ends at once.
        if (signal->aborted_) close();
        signal->close_ = std::move(close);
        signal->executor_ = executor;
    }
    static void unwatch(AbortSignal* signal) {
        if (!signal) return;
        std::lock_guard lock(signal->mu_);
        // An abort already dispatched but not yet run now finds another number and leaves the
        // connection alone, which may serve a different request by then.
        ++signal->watch_;
        signal->close_ = nullptr;
    }
};

// Raises the flag first. If no wait is registered, that is all: the request finds the flag at its
// next check or its next watch.
void AbortSignal::abort() {
    std::unique_lock lock(mu_);
    aborted_ = true;
    if (!close_) return;
    auto close = close_;
    auto executor = executor_;
    const std::uint64_t watch = watch_;
    // Unlocked before dispatching, because dispatch may run the handler right here when the caller
    // is already on that executor, and the handler locks mu_ again.
    lock.unlock();
    // On the request's strand, and only while it still waits where it did: the socket may be
    // gone once it has moved on.
    asio::dispatch(executor, [self = shared_from_this(), close = std::move(close), watch] {
        // Held across close(), so unwatch cannot finish in the middle of it. Example: abort()
        // noted watch 3; once unwatch has made it 4, this handler does nothing.
        std::lock_guard lock(self->mu_);
        if (self->watch_ == watch) close();
    });
}

bool AbortSignal::aborted() const {
    std::lock_guard lock(mu_);
    return aborted_;
}

namespace {

constexpr hv::log::Target log("hv_http");

// Beast reads at most 64 KiB at a time; so does the whole-body reader.
constexpr std::size_t read_bytes = 64 * 1024;
// The largest head the parser accepts. A longer one is a parse error and is reported as
// Failure::Transport.
constexpr std::size_t header_limit = 64 * 1024;

// ASCII letters only and independent of the locale, which is what header names and schemes need;
// other bytes pass unchanged.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

Error failed(Failure failure, std::string message) {
    return std::move(Error(std::move(message)).kind(Failed{failure}));
}
// A body past the cap: the answer's status had come with its head.
Error too_big(std::string message, unsigned status) {
    // The error carries two kinds side by side: failure_of finds the Failed, answer_status_of the
    // AnswerStatus.
    Error e = failed(Failure::TooBig, std::move(message));
    e.kind(AnswerStatus{status});
    return e;
}
// The cause becomes the innermost link and the lead is wrapped around it, so the bare system or
// parser message can still be reached.
Error failed(Failure failure, std::string lead, std::string cause) {
    return std::move(Error(std::move(cause)).context(std::move(lead)).kind(Failed{failure}));
}

std::string duration_text(async::SteadyClock::duration d) {
    // Whole seconds are shown as seconds, anything else as milliseconds: 2000 ms reads as 2
    // seconds, 1500 ms as 1500 milliseconds. Fractions of a millisecond are cut off.
    if (d % std::chrono::seconds(1) == async::SteadyClock::duration::zero())
        return fmt::format("{}초", std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return fmt::format("{}밀리초", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// None stands for "no limit", so a limit on one side wins over none on the other, and two absent
// ones stay absent.
std::optional<TimePoint> earlier(std::optional<TimePoint> a, std::optional<TimePoint> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Runs `task` until it ends or `at` comes; `close` then ends it for sure. None when the time
// came first. `close` is a named object of the caller's (g++ 12 rule: hv/async/named_arguments.hpp).
template <class T>
asio::awaitable<std::optional<T>> within(async::SteadyClock& clock, std::optional<TimePoint> at,
                                         asio::awaitable<T> task, const std::function<void()>& close) {
    // Without a limit no timer is started, and the result is never empty.
    if (!at) co_return co_await std::move(task);
    co_return co_await async::with_deadline(clock, *at, std::move(task), [&] { close(); });
}

// ---- addresses ------------------------------------------------------------------------------

struct Target {
    // An address split into what connecting and the request line need. key() always spells the
    // port out, so an address with and without its default port shares the same kept connections.
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string path;  // with its query
    std::string key() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port); }
    std::string authority() const {
        // A colon in the host means an IPv6 address, which needs brackets here: "::1" with port
        // 8080 becomes "[::1]:8080". The scheme's default port is left out.
        std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        if (port != (tls ? "443" : "80")) h += ":" + port;
        return h;
    }
};

// Accepts absolute http and https addresses and gives a bare cause otherwise, which open_request
// wraps as BadRequest. A fragment is not carried into the path, since it is not part of what is
// sent.
std::expected<Target, std::string> read_target(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::unexpected(parsed.error().message());
    const std::string scheme = lower_ascii(parsed->scheme());
    if (scheme != "http" && scheme != "https") return std::unexpected("not an http or https address");
    Target t;
    t.tls = scheme == "https";
    // host_name() is empty when the host is an IP literal, so the address form is taken then.
    t.host = parsed->host_name().empty() ? std::string(parsed->encoded_host_address()) : parsed->host_name();
    // The parsed address printed again without brackets, so different spellings of one IPv6
    // address end in the same key.
    if (parsed->host_type() == urls::host_type::ipv6) t.host = parsed->host_ipv6_address().to_string();
    if (t.host.empty()) return std::unexpected("the address has no host");
    t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
    // The request line needs a path, so an empty one becomes "/"; an address ending in "?a=1"
    // right after its host gives "/?a=1".
    t.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
    return t;
}

// The characters HTTP allows in a header name. Space and colon are not among them, as they would
// end the name early.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header the caller may send: a token name that is none of the framing's own, a value
// without control characters (so no header or request can be smuggled in after it).
Status check_header(const Header& h) {
    // The empty name has to be refused separately, since all_of is true for an empty range.
    const bool name_ok = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), is_token_char);
    const bool value_ok = std::all_of(h.value.begin(), h.value.end(), [](char c) {
        // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and
        // fail the 0x20 test. So UTF-8 text passes, tab passes, and CR, LF, NUL and DEL do not.
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 ? u != 0x7F : u == '\t';
    });
    if (!name_ok || !value_ok)
        return fail(
            failed(Failure::BadRequest, fmt::format("요청 머리 {} 에 쓸 수 없는 글자가 있다", quoted_form(h.name))));
    // These decide where the request ends and who gets it. A Content-Length of the caller's, for
    // one, could contradict the one request_head computes from the body.
    for (std::string_view own : {"host", "content-length", "transfer-encoding", "connection"})
        if (same_name(h.name, own))
            return fail(failed(Failure::BadRequest, fmt::format("요청 머리 {} 는 클라이언트가 정한다", h.name)));
    return {};
}

// ---- connections ----------------------------------------------------------------------------

// TCP, or TLS over TCP, as Beast's readers want a stream.
class Connection {
public:
    using executor_type = tcp::socket::executor_type;

    // Starts as plain TCP for https too; connect() switches to TLS once the socket is connected.
    Connection(std::string key, tcp::socket socket) : key_(std::move(key)), transport_(std::move(socket)) {
        buffer_.reserve(read_bytes);  // so every read takes what has come, up to Beast's 64 KiB
    }

    executor_type get_executor() noexcept { return tcp_socket().get_executor(); }
    tcp::socket& tcp_socket() noexcept {
        if (auto* tls = std::get_if<crypto::TlsStream>(&transport_)) return tls->socket();
        return std::get<tcp::socket>(transport_);
    }
    crypto::TlsStream* tls() noexcept { return std::get_if<crypto::TlsStream>(&transport_); }
    void start_tls(const crypto::TlsContext& context) {
        // The socket is moved out first, because emplace destroys what the variant holds before it
        // builds the TLS stream. Calling this on a stream that is already TLS would throw from
        // std::get.
        tcp::socket s = std::move(std::get<tcp::socket>(transport_));
        transport_.emplace<crypto::TlsStream>(std::move(s), context);
    }
    // Ends every pending operation on it.
    void close() {
        // Only the socket is closed, with no TLS goodbye, since this has to end pending operations
        // without waiting on the peer. They complete with an error, and the coroutine waiting on
        // them resumes.
        boost::system::error_code ignored;
        tcp_socket().close(ignored);
    }
    const std::string& key() const { return key_; }
    // Belongs to the connection and not to one read: bytes that arrived together with the head
    // stay here and are the first the body reads take.
    beast::flat_buffer& buffer() { return buffer_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        if (auto* t = tls()) return t->async_read_some(first(buffers), std::forward<Token>(token));
        return std::get<tcp::socket>(transport_).async_read_some(buffers, std::forward<Token>(token));
    }
    // TLS gets just the first non-empty buffer. That is allowed, as a write_some may write less
    // than it was given: with head and body passed, async_write sends the head, then calls again
    // with what is left.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        if (auto* t = tls()) return t->async_write_some(first_const(buffers), std::forward<Token>(token));
        return std::get<tcp::socket>(transport_).async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <class Buffers>
    static asio::mutable_buffer first(const Buffers& buffers) {
        // Empty buffers are passed over, because handing one on would transfer 0 bytes and look
        // like no progress. If all are empty, an empty buffer is returned.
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

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Other 3xx codes, such as 304, are ordinary answers here.
bool is_redirect(unsigned code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

std::string_view method_name(Method m) { return m == Method::Post ? "POST" : "GET"; }

}  // namespace

// ---- the client's shared part ---------------------------------------------------------------

struct Client::Impl {
    ClientSettings settings;
    crypto::TlsContext roots;
    std::mutex mu;
    // A multimap, as concurrent requests to one origin each have their own connection and all of
    // them may be kept afterwards. Guarded by mu.
    std::multimap<std::string, std::unique_ptr<Connection>> idle;

    Impl(ClientSettings s, crypto::TlsContext r) : settings(std::move(s)), roots(std::move(r)) {}

    std::unique_ptr<Connection> take_idle(const std::string& key) {
        std::lock_guard lock(mu);
        auto it = idle.find(key);
        if (it == idle.end()) return nullptr;
        // Taken out of the map, not lent: a connection carries one request at a time. It may have
        // been closed by the peer meanwhile, which shows only when it is used.
        auto c = std::move(it->second);
        idle.erase(it);
        return c;
    }
    void put_idle(std::unique_ptr<Connection> c) {
        std::lock_guard lock(mu);
        // Copied before the move: key() returns a reference into the connection, and emplace takes
        // both arguments in one call.
        const std::string key = c->key();
        idle.emplace(key, std::move(c));
    }

    // Name resolution, the policy on each address, TCP and TLS, within the connect limit and
    // the request's own.
    asio::awaitable<Result<std::unique_ptr<Connection>>> connect(const Target& target, const std::string& url,
                                                                 std::optional<TimePoint> total, AbortSignal* abort,
                                                                 const std::function<Error()>& timed_out) {
        auto& clock = *settings.clock;
        auto ex = co_await asio::this_coro::executor;
        auto resolver = std::make_shared<tcp::resolver>(ex);
        // Held by shared_ptr, like the resolver, because the close function is copied into the
        // AbortSignal and each copy must keep alive what it closes.
        auto conn =
            std::make_shared<std::unique_ptr<Connection>>(std::make_unique<Connection>(target.key(), tcp::socket(ex)));
        std::vector<std::string> refused;
        int tried = 0;
        // async_connect asks this before trying each endpoint and passes over those it answers
        // false for. The two tallies, refused and tried, later tell "all refused" from "none could
        // be reached".
        auto allowed = [&](const boost::system::error_code&, const tcp::endpoint& endpoint) {
            if (auto why = settings.policy.refusal(endpoint.address())) {
                refused.push_back(fmt::format("{}({})", endpoint.address().to_string(), *why));
                return false;
            }
            ++tried;
            return true;
        };
        auto attempt = [&]() -> asio::awaitable<boost::system::error_code> {
            auto [rec, endpoints] = co_await resolver->async_resolve(target.host, target.port, async::use_tuple);
            if (rec) co_return rec;
            auto [cec, endpoint] =
                co_await asio::async_connect((*conn)->tcp_socket(), endpoints, allowed, async::use_tuple);
            if (cec) co_return cec;
            (*conn)->tcp_socket().set_option(tcp::no_delay(true));
            if (target.tls) {
                (*conn)->start_tls(roots);
                // The expected host must be set before the handshake, where the certificate is
                // checked against it.
                if (auto expected = (*conn)->tls()->expect_host(target.host); !expected)
                    co_return asio::error::make_error_code(asio::error::invalid_argument);
                auto [hec] = co_await (*conn)->tls()->async_handshake(async::use_tuple);
                if (hec) co_return hec;
            }
            co_return boost::system::error_code{};
        };
        const std::function<void()> close = [resolver, conn] {
            resolver->cancel();
            (*conn)->close();
        };
        AbortAccess::watch(abort, ex, close);
        // The connect limit starts anew for each connection, but never runs past the request's
        // total: with 10 s for connecting and 4 s left in all, 4 s apply.
        const auto limit = earlier(clock.now() + settings.connect_timeout, total);
        auto done = co_await within(clock, limit, attempt(), close);
        AbortAccess::unwatch(abort);
        const std::string where = fmt::format("{}:{}", target.host, target.port);
        // Checked before the results, because an abort closes the socket and would otherwise be
        // reported as a failure to connect.
        if (abort && abort->aborted()) co_return fail(failed(Failure::Aborted, "요청을 그만두었다: " + url));
        if (!done) {
            // Either limit may have ended the wait; when the total has passed, it is the one
            // reported.
            if (total && clock.now() >= *total) co_return fail(timed_out());
            co_return fail(failed(Failure::ConnectTimeout,
                                  fmt::format("{}초 안에 연결하지 못했다", settings.connect_timeout.count()),
                                  fmt::format("{} 에 연결이 끝나지 않았다", where)));
        }
        // Refused only when no address got past the policy. With one address refused and another
        // tried in vain it is a Connect failure, and so is a failed name resolution, which leaves
        // the refused list empty.
        if (*done && tried == 0 && !refused.empty()) {
            std::string addresses;
            for (const auto& r : refused) addresses += (addresses.empty() ? "" : ", ") + r;
            co_return fail(failed(Failure::Refused,
                                  fmt::format("이 기기나 안쪽 망의 주소에는 연결하지 않는다: {}", url),
                                  fmt::format("{} 는 {} 이다", target.host, addresses)));
        }
        if (*done) {
            std::string message = fmt::format("{}: {}", where, done->message());
            // tls() is null when TCP itself failed, before start_tls. Otherwise the certificate
            // check's own reason is added, as the handshake's error code alone says little.
            if (target.tls && (*conn)->tls()) {
                if (auto why = (*conn)->tls()->verify_failure(); !why.empty()) message += " (" + why + ")";
            }
            co_return fail(failed(Failure::Connect, "연결하지 못했다", std::move(message)));
        }
        // Leaves a null pointer in the shared holder, which the close function would dereference.
        // The unwatch above has to come first for that reason.
        co_return std::move(*conn);
    }
};

// ---- answers --------------------------------------------------------------------------------

struct Answer::Impl {
    // Shared ownership, so an Answer still has its settings and the idle pool after the Client
    // object is gone.
    std::shared_ptr<Client::Impl> client;
    // Null once the body is finished or a read has failed; watched() then reports an error instead
    // of reading.
    std::unique_ptr<Connection> conn;
    std::unique_ptr<Parser> parser;
    unsigned status = 0;
    std::vector<Header> headers;
    std::string url;
    // A point in time fixed when the request began, so time spent on connecting and redirects has
    // already been used up.
    std::optional<TimePoint> deadline;
    async::SteadyClock::duration limit{};  // the total limit, for its text
    std::uint64_t cap = 0;
    std::uint64_t received = 0;
    std::shared_ptr<AbortSignal> abort;
    bool done = false;

    template <class Reads>
    asio::awaitable<Status> watched(Reads reads);

    // The whole body is in: the connection serves the next request when the peer allows.
    void finish() {
        done = true;
        // Kept only if the answer's version and headers allow another request. Callers come here
        // only once the parser is done, or leftover body bytes would be taken for the next answer.
        if (conn && parser->keep_alive()) client->put_idle(std::move(conn));
        conn.reset();
    }
};

Answer::Answer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// An Answer dropped before its end destroys its connection with it; nothing returns to the pool.
Answer::~Answer() = default;
unsigned Answer::status() const { return impl_->status; }
const std::vector<Header>& Answer::headers() const { return impl_->headers; }
std::optional<std::uint64_t> Answer::content_length() const {
    auto length = impl_->parser->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}
const std::string& Answer::url() const { return impl_->url; }
bool Answer::done() const { return impl_->done; }
void Answer::close() {
    // The pointer stays set: the pending read still uses the connection, and watched() drops it
    // when that read ends with an error.
    if (impl_->conn) impl_->conn->close();
}

// Body bytes for the parser to put at `data`, up to `size` of them.
namespace {
void body_room(Parser& parser, char* data, std::size_t size) {
    // The parser moves data forward and lowers size as it writes, so callers get the count from
    // the room offered minus the room left.
    parser.get().body().data = data;
    parser.get().body().size = size;
}
}  // namespace

// Runs `reads` (which reads on and counts what it took) under the request's deadline and
// abort, and says how it ended in the request's own failures.
template <class Reads>
asio::awaitable<Status> Answer::Impl::watched(Reads reads) {
    if (!conn) co_return fail(failed(Failure::Transport, "답을 더 읽을 수 없다. 연결이 닫혔다: " + url));
    auto& clock = *client->settings.clock;
    // A plain pointer is enough for close: conn is reset or handed back only below, after the
    // unwatch.
    Connection* c = conn.get();
    const std::function<void()> close = [c] { c->close(); };
    auto ex = co_await asio::this_coro::executor;
    AbortAccess::watch(abort.get(), ex, close);
    auto r = co_await within(clock, deadline, reads(), close);
    AbortAccess::unwatch(abort.get());
    // The flag counts even when the read itself succeeded, since the socket may already be closed.
    if (abort && abort->aborted()) {
        conn.reset();
        co_return fail(failed(Failure::Aborted, "요청을 그만두었다: " + url));
    }
    if (!r) {
        conn.reset();
        co_return fail(
            failed(Failure::Timeout, fmt::format("요청이 {} 안에 끝나지 않았다: {}", duration_text(limit), url)));
    }
    // need_buffer only says that the offered room is full. It is the normal end of a step, not a
    // failure.
    if (*r && *r != bhttp::error::need_buffer) {
        conn.reset();
        co_return fail(failed(Failure::Transport, fmt::format("답을 읽다가 끊겼다: {}", url), r->message()));
    }
    // Checked after reading, so up to one room more than the cap may have been taken from the
    // network; a body of exactly the cap passes. It comes before finish(), so an oversized
    // answer's connection is not kept.
    if (received > cap) {
        conn.reset();
        co_return fail(too_big(fmt::format("답의 본문이 한도({}바이트)를 넘어 읽지 않았다: {}", cap, url), status));
    }
    if (parser->is_done()) finish();
    co_return Status{};
}

asio::awaitable<Result<std::size_t>> Answer::read_some(std::span<char> into) {
    Impl& a = *impl_;
    if (a.done) co_return 0;
    std::size_t got = 0;
    auto read = [&]() -> asio::awaitable<boost::system::error_code> {
        Connection& conn = *a.conn;
        body_room(*a.parser, into.data(), into.size());
        auto [ec, n] = co_await bhttp::async_read_some(conn, conn.buffer(), *a.parser, async::use_tuple);
        // With room for 4096 bytes and 1000 left, 3096 were written. 0 is possible when just chunk
        // framing was read.
        got = into.size() - a.parser->get().body().size;
        a.received += got;
        co_return ec;
    };
    HV_CO_TRY_VOID(co_await a.watched(read));
    co_return got;
}

asio::awaitable<Status> Answer::read_rest(std::string& body) {
    Impl& a = *impl_;
    if (a.done) co_return Status{};
    auto read = [&]() -> asio::awaitable<boost::system::error_code> {
        Connection& conn = *a.conn;
        // The loop runs inside one watched() call, so the deadline and the abort are set up once
        // for the whole body.
        for (;;) {
            const std::size_t had = body.size();
            // Room without zeroing it: the parser writes it, the size then shrinks to that.
            // (The size told to the callback may be past the one asked for: libstdc++ 12.)
            body.resize_and_overwrite(had + read_bytes, [&](char*, std::size_t) { return had + read_bytes; });
            // The pointer is taken afresh each round, as growing the string may have moved its
            // storage.
            body_room(*a.parser, body.data() + had, read_bytes);
            auto [ec, n] = co_await bhttp::async_read_some(conn, conn.buffer(), *a.parser, async::use_tuple);
            const std::size_t got = read_bytes - a.parser->get().body().size;
            // Cuts off the unused room. From 100000 bytes, a read that leaves 60000 of the 65536
            // free added 5536, giving 105536.
            body.resize(had + got);
            a.received += got;
            // Going past the cap ends the loop here, so memory does not grow with an endless body;
            // watched() then turns it into TooBig.
            if ((ec && ec != bhttp::error::need_buffer) || a.received > a.cap || a.parser->is_done()) co_return ec;
        }
    };
    co_return co_await a.watched(read);
}

// ---- requests -------------------------------------------------------------------------------

namespace {

// The request line and headers; the body goes out after them from the caller's own string,
// so a large upload is never copied.
std::string request_head(const ClientSettings& settings, const Target& target, Method method,
                         const std::vector<Header>& headers, std::optional<std::string> cookie,
                         const std::string& body) {
    // Everything joined in unchecked here has been through check_header or read_target before,
    // which is what keeps stray line breaks out of the headers.
    std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method_name(method), target.path, target.authority());
    if (!settings.user_agent.empty()) r += fmt::format("User-Agent: {}\r\n", settings.user_agent);
    if (!find_header(headers, "accept")) r += "Accept: */*\r\n";
    for (const auto& h : headers) r += fmt::format("{}: {}\r\n", h.name, h.value);
    if (cookie) r += fmt::format("Cookie: {}\r\n", *cookie);
    // An empty POST still says "Content-Length: 0", so the server does not wait for a body; a GET
    // without a body has no such line.
    if (method == Method::Post || !body.empty()) r += fmt::format("Content-Length: {}\r\n", body.size());
    r += "\r\n";
    return r;
}

// Takes client and request by value because a coroutine's parameters live in its frame: the
// caller's own objects may be gone when it first runs.
asio::awaitable<Result<std::unique_ptr<Answer>>> open_request(std::shared_ptr<Client::Impl> client, Request request) {
    const ClientSettings& settings = client->settings;
    auto& clock = *settings.clock;
    auto ex = co_await asio::this_coro::executor;
    AbortSignal* abort = request.abort.get();
    // Taken once, so redirects and a second connection all draw on the same time.
    const std::optional<TimePoint> total =
        request.timeout ? std::optional<TimePoint>(clock.now() + *request.timeout) : std::nullopt;
    // Reads request.timeout without a check, so it may be called only where a total limit exists;
    // the callers below get here only when that limit has passed.
    auto timed_out = [&](const std::string& url) {
        return failed(Failure::Timeout,
                      fmt::format("요청이 {} 안에 끝나지 않았다: {}", duration_text(*request.timeout), url));
    };
    if (abort && abort->aborted()) co_return fail(failed(Failure::Aborted, "요청을 그만두었다: " + request.url));
    for (const auto& h : request.headers) HV_CO_TRY_VOID(check_header(h));
    // A cookie value comes from the jar, not from the caller: the same rule holds for it.
    auto cookie_for = [&](const std::string& url) -> Result<std::optional<std::string>> {
        if (!settings.cookies) return std::nullopt;
        auto value = settings.cookies->cookie_header(url);
        // A cookie with a line break fails the request as BadRequest, like a bad header of the
        // caller's.
        if (value) HV_TRY_VOID(check_header(Header{"Cookie", *value}));
        return value;
    };

    std::string current = request.url;
    Method method = request.method;
    std::string first_origin;
    for (int hops = 0;; ++hops) {
        auto target = read_target(current);
        if (!target)
            co_return fail(
                failed(Failure::BadRequest, fmt::format("HTTP 주소로 읽을 수 없다: {}", current), target.error()));
        if (hops == 0) first_origin = target->key();
        // A hop elsewhere takes none of the caller's headers along: they may carry a key.
        if (target->key() != first_origin) request.headers.clear();
        // Asked again on each hop, since cookies depend on the address and the previous hop may
        // have set some.
        HV_CO_TRY(cookie, cookie_for(current));
        const std::string head = request_head(settings, *target, method, request.headers, *cookie, request.body);

        std::unique_ptr<Connection> conn = client->take_idle(target->key());
        bool reused = conn != nullptr;
        // A parser handles a single message, so each hop and each new attempt has its own.
        auto parser = std::make_unique<Parser>();
        // Runs twice at most: a failure on a kept connection clears reused, and a failure on a new
        // one is returned.
        for (;;) {
            if (!conn) {
                const std::function<Error()> connect_late = [&] { return timed_out(current); };
                HV_CO_TRY(opened, co_await client->connect(*target, current, total, abort, connect_late));
                conn = std::move(*opened);
            }
            Connection* c = conn.get();
            const std::function<void()> close = [c] { c->close(); };
            auto write = [&]() -> asio::awaitable<boost::system::error_code> {
                // Head and body go out as two buffers. They only point at the strings, both of
                // which live in this frame until the write has ended.
                const std::array<asio::const_buffer, 2> text{asio::buffer(head), asio::buffer(request.body)};
                auto [ec, n] = co_await asio::async_write(*c, text, async::use_tuple);
                co_return ec;
            };
            // One watch spans the write and the reading of the head, as both use the same
            // connection and close function.
            AbortAccess::watch(abort, ex, close);
            auto wrote = co_await within(clock, total, write(), close);
            boost::system::error_code ec = wrote ? *wrote : boost::system::error_code{};
            bool answer_late = false;
            if (wrote && !ec) {
                // Beast's own limit is switched off before the head is read; otherwise a long
                // Content-Length would be a parse error and not the TooBig that the request's cap
                // gives.
                parser->body_limit(boost::none);
                parser->header_limit(header_limit);
                auto read = [&]() -> asio::awaitable<boost::system::error_code> {
                    auto [rec, n] = co_await bhttp::async_read_header(*c, c->buffer(), *parser, async::use_tuple);
                    co_return rec;
                };
                // Counted from the end of the write, so a slow upload does not use up the answer's
                // time.
                const auto answer_limit = request.answer_timeout
                                              ? std::optional<TimePoint>(clock.now() + *request.answer_timeout)
                                              : std::nullopt;
                const auto read_limit = earlier(total, answer_limit);
                auto r = co_await within(clock, read_limit, read(), close);
                if (r)
                    ec = *r;
                else
                    answer_late = true;
            }
            AbortAccess::unwatch(abort);
            if (abort && abort->aborted()) co_return fail(failed(Failure::Aborted, "요청을 그만두었다: " + current));
            // A write can only run into the total limit. A late head may have met either limit,
            // and the total takes precedence once it has passed.
            if (!wrote || (answer_late && total && clock.now() >= *total)) co_return fail(timed_out(current));
            if (answer_late)
                co_return fail(
                    failed(Failure::AnswerTimeout,
                           fmt::format("{} 동안 답이 없었다: {}", duration_text(*request.answer_timeout), current)));
            // A kept connection the peer has closed meanwhile: once more on a new one.
            if (ec && reused) {
                conn.reset();
                reused = false;
                // The old parser may have taken in part of a head, so the second attempt starts
                // with an empty one.
                parser = std::make_unique<Parser>();
                continue;
            }
            if (ec)
                co_return fail(
                    failed(Failure::Transport, fmt::format("답을 받다가 끊겼다: {}", current), ec.message()));
            break;
        }

        const unsigned code = parser->get().result_int();
        std::vector<Header> headers;
        std::vector<std::string> set_cookies;
        // Copied into strings of their own, in the order received. Each Set-Cookie stays a
        // separate value, because joining them with commas would be ambiguous.
        for (const auto& field : parser->get()) {
            headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
            if (field.name() == bhttp::field::set_cookie) set_cookies.emplace_back(field.value());
        }
        // Done before the redirect is followed, so the next hop already sends a cookie set by this
        // answer.
        if (settings.cookies && !set_cookies.empty()) settings.cookies->store_set_cookies(current, set_cookies);
        log.debug("HTTP 답이 왔다", {{"method", method_name(method)}, {"url", current}, {"status", code}});

        if (request.max_redirects > 0 && is_redirect(code)) {
            std::optional<urls::url> resolved;
            // A relative Location such as "/b" is resolved against the current address. If it is
            // absent or cannot be read, nothing is resolved and the redirect itself becomes the
            // answer.
            if (auto location = find_header(headers, "location")) {
                auto base = urls::parse_uri(current);
                auto ref = urls::parse_uri_reference(*location);
                urls::url next;
                if (base && ref && urls::resolve(*base, *ref, next)) resolved = std::move(next);
            }
            if (resolved) {
                const urls::url& next = *resolved;
                // With max_redirects at 2, the redirects met at hops 0 and 1 are followed and the
                // one at hop 2 fails, reported as move 3.
                if (hops == request.max_redirects)
                    co_return fail(failed(Failure::TooManyRedirects,
                                          fmt::format("다른 주소로 넘기기가 {}번을 넘었다", request.max_redirects),
                                          fmt::format("{} 번째 이동: {}", hops + 1, next.buffer())));
                // The POST goes on as a GET: the body is emptied, so request_head writes no
                // Content-Length, and the Content-Type that described it goes as well. 307 and 308
                // repeat the method and the body.
                if (code != 307 && code != 308 && method == Method::Post) {
                    method = Method::Get;
                    request.body.clear();
                    std::erase_if(request.headers, [](const Header& h) { return same_name(h.name, "content-type"); });
                }
                current = std::string(next.buffer());
                continue;  // the connection is not kept: its body was not read
            }
        }

        auto impl = std::make_unique<Answer::Impl>();
        impl->client = client;
        impl->conn = std::move(conn);
        impl->parser = std::move(parser);
        impl->status = code;
        impl->headers = std::move(headers);
        impl->url = current;
        impl->deadline = total;
        if (request.timeout) impl->limit = *request.timeout;
        impl->cap = request.body_cap;
        impl->abort = request.abort;
        // Refused by the announced length before any of the body is read. The connection goes down
        // with impl, as its body is still on the way.
        if (auto length = impl->parser->content_length(); length && *length > request.body_cap)
            co_return fail(too_big(
                fmt::format("답의 본문이 한도({}바이트)보다 커서 읽지 않았다: {}", request.body_cap, current), code));
        // An answer without a body, such as a 204, is complete with its head, so its connection is
        // kept at once.
        if (impl->parser->is_done()) impl->finish();
        co_return std::make_unique<Answer>(std::move(impl));
    }
}

asio::awaitable<Result<Response>> fetch_whole(std::shared_ptr<Client::Impl> client, Request request) {
    HV_CO_TRY(opened, co_await open_request(std::move(client), std::move(request)));
    Answer& answer = **opened;
    Response response{answer.status(), answer.headers(), {}, answer.url()};
    // read_rest asks for 64 KiB of room beyond what it has, even at the end, so that much is added
    // to avoid a reallocation: 3000 bytes reserve 68536. The length is within the cap, which
    // open_request has checked.
    if (auto length = answer.content_length()) response.body.reserve(*length + read_bytes);
    HV_CO_TRY_VOID(co_await answer.read_rest(response.body));
    co_return response;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::build(ClientSettings settings) {
    // The roots are copied out before settings is moved on the next line.
    crypto::TlsContext roots = settings.roots ? *settings.roots : net::builtin_roots();
    return std::make_shared<Client>(std::make_shared<Impl>(std::move(settings), std::move(roots)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

asio::awaitable<Result<Response>> Client::fetch(Request request) {
    // The strand keeps the coroutine and a close dispatched by an abort or a deadline from
    // touching the socket at the same time, even on a pool of several threads.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto task = fetch_whole(impl_, std::move(request));
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<Result<std::unique_ptr<Answer>>> Client::open(Request request) {
    // Hands over its own share of the Impl, so the request can go on after this Client is
    // destroyed.
    return open_request(impl_, std::move(request));
}

// ---- small helpers --------------------------------------------------------------------------

std::optional<std::string_view> find_header(std::span<const Header> headers, std::string_view name) {
    // The first match wins when a name is repeated. The view points into the given headers and is
    // valid only as long as they are.
    for (const auto& h : headers)
        if (same_name(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::optional<Failure> failure_of(const Error& error) {
    if (const Failed* f = error.find_kind<Failed>()) return f->failure;
    return std::nullopt;
}

std::optional<unsigned> answer_status_of(const Error& error) {
    if (const AnswerStatus* s = error.find_kind<AnswerStatus>()) return s->status;
    return std::nullopt;
}

std::string status_text(unsigned code) {
    std::string_view reason;
    switch (code) {
        // Registered with IANA, yet missing from Beast's table.
        case 103: reason = "Early Hints"; break;
        case 425: reason = "Too Early"; break;
        // In Beast's table, yet no standard's: one server's own codes.
        case 444:
        case 499:
        case 599: reason = "<unknown-status>"; break;
        // Beast answers "<unknown-status>" for a code it does not list, which the line below
        // rewords. So 599 and an unlisted code both read like "599 <unknown status code>".
        default: reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
    }
    if (reason == "<unknown-status>") reason = "<unknown status code>";
    return fmt::format("{} {}", code, reason);
}

std::string shown_body(std::string_view body) {
    constexpr std::size_t shown = 500;
    // The limit counts characters while cut is an offset in bytes, so no character is split and
    // comparing it with body.size() tells whether something was left out.
    const std::size_t cut = shown_prefix(body, shown);
    std::string out = utf8_lossy(body.substr(0, cut));
    if (cut < body.size()) out += "…";
    return out;
}

std::string form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs) {
    auto encode = [](std::string& out, std::string_view s) {
        // Unsigned, so that a UTF-8 byte such as 0xEA is written as %EA and not as a negative
        // number. "a b&c" becomes "a+b%26c".
        for (unsigned char c : s) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_')
                out += static_cast<char>(c);
            else if (c == ' ')
                out += '+';
            else
                out += fmt::format("%{:02X}", c);
        }
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Each pair writes at least its "=", so out is empty only before the first pair, even if
        // that pair's name and value are both empty.
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

}  // namespace hv::http
