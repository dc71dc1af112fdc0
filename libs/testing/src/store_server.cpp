/*
 * Serves a folder over HTTP on a loopback port, with faults and redirects that a test can switch
 * on. Four threads run one loop; each accepted connection gets a serve coroutine that answers its
 * requests one after another. A request is logged, then meets the faults that replace the whole
 * answer, then the redirects, and last the file lookup, which leads to a head and a body sent in
 * pieces. The switches and the request log are shared with the test and guarded by mu.
 */
#include "hv/testing/store_server.hpp"

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "hv/async/use_tuple.hpp"

namespace hv::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

struct StoreServer::Impl {
    fs::path folder;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<std::thread> threads;
    mutable std::mutex mu;
    Switches switches;
    std::vector<Request> requests;

    Switches current() const {
        std::lock_guard lock(mu);
        return switches;
    }

    static std::string decode(std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // "%20" becomes a space, and the two characters after the sign have to be hex digits.
            // A "%" with fewer than two characters after it is kept as it is.
            if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    }

    asio::awaitable<bool> send(tcp::socket& socket, const std::string& bytes) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), async::use_tuple);
        co_return !ec;
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        // The buffer outlives a single request because a read may already take in bytes of the
        // next one.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [ec, n] = co_await http::async_read(socket, buffer, request, async::use_tuple);
            if (ec) co_return;
            // The copy holds for the whole request, so set takes effect from the next one. It also
            // means before_piece runs without the lock and may call set or requests itself.
            const Switches sw = current();
            std::string target(request.target());
            {
                // Logging comes before any fault, so unanswered and refused requests are listed
                // too, and every redirect hop appears as a request of its own.
                std::lock_guard lock(mu);
                requests.push_back(Request{target, std::string(request[http::field::range]),
                                           std::string(request[http::field::user_agent])});
            }
            if (sw.fault == Fault::Silent) {
                // Held open and never answered, until the client gives up.
                char byte;
                co_await socket.async_read_some(asio::buffer(&byte, 1), async::use_tuple);
                co_return;
            }
            if (sw.fault == Fault::NotFound) {
                if (!co_await send(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) co_return;
                continue;
            }
            // /hop/<n>/<path>: the n-th redirect of this request.
            int hop = 0;
            std::string path = target;
            if (path.starts_with("/hop/")) {
                // The search starts after the five characters of "/hop/": "/hop/2/a/b" gives hop 2
                // and path "/a/b", which keeps its leading slash.
                const auto slash = path.find('/', 5);
                hop = std::stoi(path.substr(5, slash - 5));
                path = path.substr(slash);
            }
            // With redirects at 2, "/a" leads to "/hop/1/a" and then "/hop/2/a", which is served
            // because 2 < 2 fails.
            if (hop < sw.redirects) {
                const std::string to = fmt::format("/hop/{}{}", hop + 1, path);
                if (!co_await send(socket,
                                   fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", to)))
                    co_return;
                continue;
            }
            // relative_path strips the leading slash; joined with an absolute path, folder would
            // be discarded.
            const fs::path file = folder / fs::path(decode(path)).relative_path();
            std::error_code fec;
            // The decoded text is checked, so "%2e%2e" is refused like "..", and so is a file name
            // such as "a..b".
            if (decode(path).find("..") != std::string::npos || !fs::is_regular_file(file, fec)) {
                if (!co_await send(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) co_return;
                continue;
            }
            const std::uint64_t size = fs::file_size(file);
            std::uint64_t from = 0;
            const std::string range(request[http::field::range]);
            // stoull stops at the dash, so an end position is ignored: "bytes=100-199" is served
            // from 100 to the end of the file.
            if (range.starts_with("bytes=")) from = std::stoull(range.substr(6));
            std::string head;
            std::uint64_t start = 0;
            std::uint64_t count = size;
            bool close_after = false;
            // A resumed download takes this branch under every fault but IgnoreRange, so the
            // length faults below apply only to requests from byte 0. IgnoreRange falls through to
            // the plain answer with the whole file.
            if (from > 0 && sw.fault != Fault::IgnoreRange) {
                start = std::min(from, size);
                count = size - start;
                // For 1000 bytes and "bytes=400-" the head says 400-999/1000 with length 600.
                // Under WrongContentRange it says 0-999/1000, while the length and the body stay
                // the same.
                const std::uint64_t shown = sw.fault == Fault::WrongContentRange ? 0 : start;
                head = fmt::format(
                    "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n\r\n",
                    shown, size == 0 ? 0 : size - 1, size, count);
            } else if (sw.fault == Fault::OneByteShort) {
                // Head and body agree on the shorter length, so the response is well formed and
                // only the file's true size gives it away.
                count = size == 0 ? 0 : size - 1;
                head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", count);
            } else if (sw.fault == Fault::OneByteLong) {
                // Without a Content-Length the body lasts until the connection closes, so the
                // extra byte sent after the file counts as part of it.
                close_after = true;
                head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
            } else if (sw.fault == Fault::AnnouncedLong) {
                // The head promises one byte more than the body loop sends, as count stays at
                // size.
                head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size + 1);
            } else {
                head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size);
            }
            if (!co_await send(socket, head)) co_return;
            std::ifstream in(file, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(start));
            std::uint64_t left = count;
            std::uint64_t offset = start;
            std::string piece;
            while (left > 0) {
                // sw.piece must be above 0, or left would never shrink. A file of 10 bytes with
                // piece 4 goes out as 4, 4 and 2 bytes, at offsets 0, 4 and 8.
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sw.piece));
                piece.resize(n);
                in.read(piece.data(), static_cast<std::streamsize>(n));
                // The hook runs on a server thread before its piece is sent, so blocking in it
                // holds the download at that offset and ties up one of the four threads.
                if (sw.before_piece) sw.before_piece(offset, n);
                if (!co_await send(socket, piece)) co_return;
                left -= n;
                offset += n;
            }
            if (close_after) {
                co_await send(socket, "x");
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
            if (sw.fault == Fault::AnnouncedLong) co_return;  // the client has refused it by now
        }
    }

    asio::awaitable<void> accept() {
        for (;;) {
            // A strand for each connection keeps its handlers from running at the same time on two
            // of the threads.
            auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), async::use_tuple);
            if (ec) co_return;
            // A head and its body in separate writes must not wait for the client's delayed ack.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
};

StoreServer::StoreServer(fs::path folder) : impl_(std::make_unique<Impl>()) {
    // The folder is set before any thread starts and not changed afterwards, so serve reads it
    // without the lock.
    impl_->folder = std::move(folder);
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(at);
    // Listening begins inside the constructor, so a client can connect as soon as the object
    // exists, and port already gives the number the system chose.
    impl_->acceptor.listen();
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    // The accept coroutine is queued before the threads start, because run returns at once on a
    // loop without work.
    for (int i = 0; i < 4; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

StoreServer::~StoreServer() {
    // stop abandons open connections where they stand. The threads are joined before impl_ goes,
    // as they run its loop, and a before_piece hook that still blocks would hold up the join.
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
}

unsigned short StoreServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string StoreServer::url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

void StoreServer::set(Switches switches) {
    std::lock_guard lock(impl_->mu);
    impl_->switches = std::move(switches);
}

std::vector<StoreServer::Request> StoreServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

void StoreServer::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->requests.clear();
}

}  // namespace hv::testing
