/*
 * Answers HTTP requests on a loopback port with what a test has scripted, or what its responder
 * returns, chosen by the request's path without the query. Accepting and each connection run as
 * coroutines on one io_context served by two threads. A connection reads a request, picks the
 * answer, records the request, then delays, hangs or writes, and goes round again until the answer
 * closes it or the client goes. The test's threads share the scripts, responders and request log
 * with these coroutines under mu, which is let go before a responder runs or a coroutine waits.
 */
#include "hv/testing/http_stub.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "hv/async/use_tuple.hpp"

namespace hv::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// The first match wins. A missing header and an empty one both give an empty text; count() tells
// them apart.
std::string HttpStub::Request::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return {};
}

std::size_t HttpStub::Request::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += same_name(h.first, name) ? 1 : 0;
    return n;
}

struct HttpStub::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<std::thread> threads;
    mutable std::mutex mu;
    struct Script {
        std::vector<Answer> answers;
        std::size_t next = 0;
    };
    std::map<std::string, Script> scripts;
    // Shared pointers, so that a responder running unlocked lives on when the test replaces it
    // meanwhile.
    std::map<std::string, std::shared_ptr<const Responder>> responders;
    // When false, requests are still answered but leave no record.
    bool keep = true;
    std::vector<Request> requests;
    std::size_t connections = 0;

    Answer answer_for(const Request& request) {
        std::unique_lock lock(mu);
        if (auto r = responders.find(request.path); r != responders.end()) {
            // Called unlocked: a responder may take its time or script the stub itself.
            const std::shared_ptr<const Responder> respond = r->second;
            lock.unlock();
            return (*respond)(request);
        }
        auto it = scripts.find(request.path);
        if (it == scripts.end() || it->second.answers.empty()) {
            Answer none;
            none.status = 404;
            none.reason = "Not Found";
            return none;
        }
        auto& s = it->second;
        // The last answer repeats once the list is used up: with two answers, next = 0, 1, 2 gives
        // the first, the second and the second again.
        const std::size_t i = std::min(s.next, s.answers.size() - 1);
        ++s.next;
        return s.answers[i];
    }

    // One request off the connection: the head up to its blank line, then Content-Length bytes.
    // None once the client has gone.
    asio::awaitable<std::optional<Request>> read_request(tcp::socket& socket, std::string& pending) {
        std::size_t head_end;
        for (;;) {
            // Looked for before reading, since the previous read may already have brought in the
            // next request.
            head_end = pending.find("\r\n\r\n");
            if (head_end != std::string::npos) break;
            char buf[16 * 1024];
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), async::use_tuple);
            if (ec) co_return std::nullopt;
            pending.append(buf, n);
        }
        Request r;
        const std::string_view head(pending.data(), head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string_view first = head.substr(0, line_end);
        const auto sp1 = first.find(' ');
        // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4, "/a?x=1", and the path is "/a".
        const auto sp2 = first.find(' ', sp1 + 1);
        r.method = std::string(first.substr(0, sp1));
        r.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        r.path = r.target.substr(0, r.target.find('?'));
        std::size_t length = 0;
        while (line_end != std::string_view::npos && line_end < head.size()) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            // The head stops short of the blank line, so its last header has no line end after it;
            // npos as the length then takes the rest.
            const std::string_view line =
                head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
            if (same_name(r.headers.back().first, "content-length")) length = std::stoul(r.headers.back().second);
        }
        // With the head ending at 40 and a length of 5, the body starts at 44 and the request
        // takes 49 bytes. From here on `head` must not be used: appending to `pending` may move
        // the text it views.
        const std::size_t whole = head_end + 4 + length;
        while (pending.size() < whole) {
            char buf[64 * 1024];
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), async::use_tuple);
            if (ec) co_return std::nullopt;
            pending.append(buf, n);
        }
        r.body = pending.substr(head_end + 4, length);
        r.raw = pending.substr(0, whole);
        // Bytes past this request stay in `pending` as the start of the next one.
        pending.erase(0, whole);
        co_return r;
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        std::string pending;
        for (;;) {
            auto request = co_await read_request(socket, pending);
            if (!request) co_return;
            const Answer a = answer_for(*request);
            {
                std::lock_guard lock(mu);
                // Recorded before the delay or hang, so a test can see a request whose answer is
                // still held back. A responder runs earlier than this and does not find its own
                // request in the log.
                if (keep) requests.push_back(std::move(*request));
            }
            if (a.delay.count() > 0) {
                asio::steady_timer timer(socket.get_executor(), a.delay);
                co_await timer.async_wait(async::use_tuple);
            }
            // Sends nothing; the read is there to wait until the client closes or sends another
            // byte, and then the connection ends.
            if (a.hang) {
                char byte;
                co_await socket.async_read_some(asio::buffer(&byte, 1), async::use_tuple);
                co_return;
            }
            std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, a.reason);
            for (const auto& [n, v] : a.headers) out += fmt::format("{}: {}\r\n", n, v);
            // Without a Content-Length the client can tell the end of the body only by the
            // connection closing, so an unannounced length forces a close.
            const bool close = a.close || a.unannounced;
            if (!a.unannounced) out += fmt::format("Content-Length: {}\r\n", a.body.size());
            if (close) out += "Connection: close\r\n";
            out += "\r\n";
            out += a.body;
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), async::use_tuple);
            if (ec) co_return;
            // close_unsaid ends the connection as well, but with no "Connection: close" header to
            // warn the client.
            if (close || a.close_unsaid) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
        }
    }

    asio::awaitable<void> accept() {
        for (;;) {
            // Each connection gets a strand of its own, so its steps never overlap while the two
            // threads serve different connections side by side.
            auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), async::use_tuple);
            if (ec) co_return;
            {
                std::lock_guard lock(mu);
                ++connections;
            }
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
};

// Port 0 takes a free one. The socket is already listening when the constructor returns, so a
// client may connect at once. A port that cannot be bound throws here, before any thread exists.
HttpStub::HttpStub(unsigned short port) : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    impl_->acceptor.open(at.protocol());
    // Lets a fixed port be bound again while connections of an earlier stub on it are still
    // winding down.
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    // Queued before the threads start, so that run() finds work and does not return straight away.
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

// Connections still open are dropped where they stand. The join waits for a responder that is
// running, so one that never returns would block here.
HttpStub::~HttpStub() {
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
}

unsigned short HttpStub::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpStub::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }

// Replaces whatever the path had, a responder included, and begins again at the first answer. An
// empty list answers 404.
void HttpStub::script(std::string path, std::vector<Answer> answers) {
    std::lock_guard lock(impl_->mu);
    impl_->responders.erase(path);
    impl_->scripts[std::move(path)] = Impl::Script{std::move(answers), 0};
}

void HttpStub::script(std::string path, Answer answer) {
    std::vector<Answer> one;
    one.push_back(std::move(answer));
    script(std::move(path), std::move(one));
}

// Takes the path over from any script. The responder is called on the stub's threads, possibly by
// both at once for two connections, so what it shares needs its own lock.
void HttpStub::respond(std::string path, Responder answer) {
    std::lock_guard lock(impl_->mu);
    impl_->scripts.erase(path);
    impl_->responders[std::move(path)] = std::make_shared<const Responder>(std::move(answer));
}

void HttpStub::keep_requests(bool keep) {
    std::lock_guard lock(impl_->mu);
    impl_->keep = keep;
}

std::vector<HttpStub::Request> HttpStub::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

void HttpStub::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->requests.clear();
}

std::size_t HttpStub::connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->connections;
}

}  // namespace hv::testing
