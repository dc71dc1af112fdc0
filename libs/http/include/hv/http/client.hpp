#pragma once
// The HTTP/1.1 client of every program that fetches from outside: the launcher's release store
// and the kiosk's services (places, pictures, feeds, the AI and IoT services).
//
// - One `Client` per service, shared by every task that calls it, from any thread of the run
//   time. It keeps the connections whose answer was read whole and serves later requests to
//   the same scheme, host and port over them; a kept connection the peer has closed meanwhile
//   is replaced by a new one once.
// - https is checked against the program's built-in public roots (never this machine's store),
//   and against the host asked for.
// - Before connecting, each address the host resolves to goes through the `ConnectPolicy`
//   (policy.hpp), on every hop.
// - Per request: a total time limit (from the start until the whole body has been read), a cap
//   on the body (past it the answer counts as unreadable), redirects only when asked for and
//   at most that many, GET or POST with the caller's headers and body.
// - Cookies only through a `CookieHook`: the client keeps none itself.
// - It never logs a header's value, neither sent nor received.
//
// Failures are errors of one kind, `Failed` with a `Failure`: a caller decides by it, never by
// the text. A status outside 2xx is no failure: it is the answer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hv/async/clock.hpp"
#include "hv/crypto/tls.hpp"
#include "hv/error.hpp"
#include "hv/http/policy.hpp"

namespace hv::http {

// The caps the kiosk's callers pass: JSON answers, pictures, news feeds.
inline constexpr std::uint64_t json_body_cap = 8u << 20;
inline constexpr std::uint64_t picture_body_cap = 5u << 20;
inline constexpr std::uint64_t feed_body_cap = 4u << 20;

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

// The value of the first header called `name` (any case), or none.
std::optional<std::string_view> find_header(std::span<const Header> headers, std::string_view name);

// The way a request failed. Its texts are the client's own (Korean, the address at the end);
// the innermost link of the error is the bare cause (the system's or the parser's message).
enum class Failure {
    BadRequest,        // an address that is no http(s) address, a header that cannot be sent
    Refused,           // every address of the host was refused by the connect policy
    Connect,           // name resolution, TCP or TLS failed
    ConnectTimeout,    // ... did not end within the settings' connect limit
    AnswerTimeout,     // no status line and headers within the request's answer limit
    Timeout,           // the request's total limit came
    TooManyRedirects,  // more redirects than the request allows
    TooBig,            // the body went past the request's cap
    Transport,         // the connection broke or the answer was no HTTP
    Aborted,           // the request's AbortSignal was raised
};
struct Failed {
    Failure failure = Failure::Transport;
    bool operator==(const Failed&) const = default;
};
// The failure kind of an error from the client, none for any other error.
std::optional<Failure> failure_of(const Error& error);

// A TooBig failure also carries the status of the answer whose body went past the cap: its head
// had come, and a caller may go by its status alone.
struct AnswerStatus {
    unsigned status = 0;
    bool operator==(const AnswerStatus&) const = default;
};
std::optional<unsigned> answer_status_of(const Error& error);

// "404 Not Found": the code, a space and its standard reason phrase (the IANA registry's),
// "<unknown status code>" for a code without one, such as a proxy's own 599.
std::string status_text(unsigned code);

// A body as a text quotes it ("…({}): {}"): its first 500 characters, then "…" when there
// was more; bytes that are no UTF-8 shown as U+FFFD.
std::string shown_body(std::string_view body);

// application/x-www-form-urlencoded pairs in the order given, space as "+": a query string
// without its "?".
std::string form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs);

// The way a caller keeps cookies (an RFC 6265 jar). Called from the run time's threads, at
// the same time for concurrent requests: an implementation locks what it shares.
class CookieHook {
public:
    virtual ~CookieHook() = default;
    // The Cookie header's value for a request to `url` (each hop's own address), none for no
    // header.
    virtual std::optional<std::string> cookie_header(std::string_view url) = 0;
    // Every Set-Cookie value of one answer from `url`, in the order received; called for each
    // answer that has any, redirects included, before the caller sees the answer.
    virtual void store_set_cookies(std::string_view url, std::span<const std::string> values) = 0;
};

struct ClientSettings {
    std::string user_agent;                    // the User-Agent header; empty: none is sent
    std::chrono::seconds connect_timeout{10};  // resolution, TCP and TLS of one connection
    async::SteadyClock* clock = &async::SteadyClock::real();
    std::optional<crypto::TlsContext> roots;  // none: the program's built-in roots
    ConnectPolicy policy = ConnectPolicy::strict();
    std::shared_ptr<CookieHook> cookies;  // none: no Cookie header, Set-Cookie ignored
};

// Ends a request from any thread: what it waits on is closed (on the request's own strand) and
// it fails with Failure::Aborted. Once raised it stays raised. Held by a shared_ptr.
class AbortSignal : public std::enable_shared_from_this<AbortSignal> {
public:
    void abort();
    bool aborted() const;

private:
    friend struct AbortAccess;
    mutable std::mutex mu_;
    bool aborted_ = false;
    std::uint64_t watch_ = 0;      // which wait close_ ends
    std::function<void()> close_;  // what the request waits on now, on executor_
    boost::asio::any_io_executor executor_;
};

enum class Method { Get, Post };

struct Request {
    Method method = Method::Get;
    std::string url;              // http or https, absolute
    std::vector<Header> headers;  // besides Host, User-Agent, Accept, Cookie and Content-Length
    std::string body;             // sent with its Content-Length whenever a POST, or not empty
    // The whole request, from the start until its body has been read; none: no limit.
    std::optional<async::SteadyClock::duration> timeout;
    // From the request sent until the status line and headers have come; none: no limit.
    std::optional<async::SteadyClock::duration> answer_timeout;
    // A longer body fails the request with TooBig, at once when its Content-Length says so.
    std::uint64_t body_cap = json_body_cap;
    // Redirects (301, 302, 303, 307, 308 with a Location) followed; 0 gives the redirect
    // itself as the answer. 301, 302 and 303 continue as a GET without a body. A hop to
    // another scheme, host or port drops the caller's headers, so no key follows it there.
    int max_redirects = 0;
    std::shared_ptr<AbortSignal> abort;
};

// An answer read whole.
struct Response {
    unsigned status = 0;
    std::vector<Header> headers;  // as received, in order
    std::string body;
    std::string url;  // the address that answered: the last hop's
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// An answer whose body is still to be read, for a caller that streams it (to a file, through
// a channel). Its reads run on the strand that opened it.
class Answer {
public:
    ~Answer();
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    unsigned status() const;
    const std::vector<Header>& headers() const;
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }
    std::optional<std::uint64_t> content_length() const;
    const std::string& url() const;
    // True once the whole body has been read; its connection is then the client's again.
    bool done() const;
    // Up to `into.size()` more bytes of the body; 0 once done() (and now and then before it,
    // while framing is read). Failures as the request's: Timeout, TooBig, Transport, Aborted.
    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> into);
    // The rest of the body appended to `body`, with the same failures: one wait for a reader
    // that takes the body whole, so a large one costs no watch of the time and the abort per
    // piece.
    boost::asio::awaitable<Status> read_rest(std::string& body);
    // Ends a pending read at once; the connection is not kept.
    void close();

    struct Impl;
    explicit Answer(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

class Client {
public:
    static Result<std::shared_ptr<Client>> build(ClientSettings settings);
    ~Client();

    // The request through to its whole body, on a strand of its own; callable from any thread.
    boost::asio::awaitable<Result<Response>> fetch(Request request);
    // The request up to its status line and headers; the body is the caller's to read. To be
    // called on a strand (or a loop of one thread), which the answer's reads keep.
    boost::asio::awaitable<Result<std::unique_ptr<Answer>>> open(Request request);

    struct Impl;
    explicit Client(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace hv::http
