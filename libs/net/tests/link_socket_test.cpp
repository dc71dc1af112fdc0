// The link socket's own write of a text frame over real sockets: the bytes the WebSocket layer
// would write, whole behind one header however the system takes them, and begun from another
// thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "hv/async/use_tuple.hpp"
#include "hv/net/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace hv::net;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using hv::async::use_tuple;

std::string joined(const std::vector<std::string_view>& pieces) {
    std::string all;
    for (const auto piece : pieces) all += piece;
    return all;
}

// A bare TCP pair on loopback: the reader's end and the end the frames are written on.
struct Pair {
    asio::io_context io;
    tcp::socket reader{io};
    tcp::socket writer{io};
    // Small buffers on both ends, so the system takes a big frame in part, mid-piece, and the
    // writer waits for room more than once.
    explicit Pair(bool small = false) {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        reader.open(tcp::v4());
        if (small) reader.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
        reader.connect(acceptor.local_endpoint());
        writer = acceptor.accept();
        if (small) writer.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    }
    std::string read(std::size_t n) {
        std::string got(n, '\0');
        error_code ec;
        asio::read(reader, asio::buffer(got), ec);
        EXPECT_FALSE(ec) << ec.message();
        return got;
    }
    // Nothing more has come.
    void expect_nothing_more() {
        reader.non_blocking(true);
        char more = 0;
        error_code ec;
        reader.read_some(asio::buffer(&more, 1), ec);
        EXPECT_EQ(ec, asio::error::would_block);
    }
};

std::string frame_head(std::size_t size) {
    std::string head = "\x81";
    if (size < 126) return head + static_cast<char>(size);
    if (size <= 0xffff) return head + '\x7e' + static_cast<char>(size >> 8) + static_cast<char>(size);
    head += '\x7f';
    for (int i = 0; i < 8; ++i) head += static_cast<char>(size >> (56 - 8 * i));
    return head;
}

// Each message twice on one accepted link, by the WebSocket layer and by the socket's own
// write: the reader sees the same bytes twice.
TEST(LinkSocketTest, ATextFrameIsTheBytesTheWebSocketLayerWrites) {
    std::vector<std::vector<std::string_view>> cases = {
        {},
        {"a"},
        {std::string_view("x\0y", 3)},
        {"", "pieces ", "", "of one text"},
    };
    std::vector<std::string> long_texts;
    for (std::size_t size : {125u, 126u, 127u, 65535u, 65536u, 100000u})
        long_texts.push_back(std::string(size, static_cast<char>('a' + size % 26)));
    for (const auto& text : long_texts) {
        std::string_view all(text);
        cases.push_back({all.substr(0, 7), all.substr(7, 0), all.substr(7)});
    }

    Pair pair;
    auto server = [&]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        if (auto [ec, n] = co_await http::async_read(pair.writer, buffer, req, use_tuple); ec) co_return;
        WsStream ws(LinkSocket(std::move(pair.writer)));
        std::string key(req[http::field::sec_websocket_key]);
        if (!co_await accept_link(ws, key)) co_return;
        for (const auto& pieces : cases) {
            std::string text = joined(pieces);
            ws.text(true);
            co_await ws.async_write(asio::buffer(text), use_tuple);
            TextFrame frame(pieces);
            auto sent = co_await ws.next_layer().async_write_text(frame);
            EXPECT_TRUE(sent);
            EXPECT_TRUE(frame.sent());
        }
    };
    asio::co_spawn(pair.io, server(), asio::detached);
    std::thread loop([&] { pair.io.run(); });

    asio::write(pair.reader, asio::buffer(std::string_view("GET /v1/operator HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                           "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                                           "Sec-WebSocket-Version: 13\r\n"
                                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
    asio::streambuf head;
    error_code ec;
    const std::size_t head_size = asio::read_until(pair.reader, head, "\r\n\r\n", ec);
    ASSERT_FALSE(ec) << ec.message();
    head.consume(head_size);
    std::string got(static_cast<const char*>(head.data().data()), head.size());
    std::size_t total = 0;
    for (const auto& pieces : cases) total += 2 * (frame_head(joined(pieces).size()).size() + joined(pieces).size());
    ASSERT_LE(got.size(), total);
    got += pair.read(total - got.size());
    loop.join();

    std::size_t at = 0;
    for (const auto& pieces : cases) {
        const std::string text = joined(pieces);
        SCOPED_TRACE(text.size());
        const std::string frame = frame_head(text.size()) + text;
        EXPECT_TRUE(got.substr(at, frame.size()) == frame);  // the WebSocket layer's
        at += frame.size();
        EXPECT_TRUE(got.substr(at, frame.size()) == frame);  // the socket's own
        at += frame.size();
    }
    char more = 0;
    error_code end;
    pair.reader.read_some(asio::buffer(&more, 1), end);
    EXPECT_EQ(end, asio::error::eof);  // the link closed with nothing after the frames
}

// The link's loop writes `frame` while this thread reads, after `before_reading`: the write
// succeeds and the peer gets one text frame of `payload`.
void expect_sent_whole(Pair& pair, LinkSocket& socket, TextFrame& frame, const std::string& payload,
                       std::chrono::milliseconds before_reading = {}) {
    std::optional<hv::Status> sent;
    asio::co_spawn(
        pair.io, [&]() -> asio::awaitable<void> { sent = co_await socket.async_write_text(frame); }, asio::detached);
    std::thread loop([&] { pair.io.run(); });
    std::this_thread::sleep_for(before_reading);
    const std::string got = pair.read(10 + payload.size());
    loop.join();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent);
    EXPECT_EQ(got.substr(0, 10), frame_head(payload.size()));
    EXPECT_TRUE(got.substr(10) == payload);
}

// More pieces than one system call takes and more bytes than the socket holds, to a peer that
// only starts reading once the writer's side is full: the frame arrives whole, in order, once.
TEST(LinkSocketTest, ManyPiecesToASlowReaderArriveWholeBehindOneHeader) {
    Pair pair(true);
    LinkSocket socket(std::move(pair.writer));

    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 5000; ++i)
        texts.push_back(std::string(1 + (i * 7919) % 1500, static_cast<char>('a' + i % 26)));
    texts.push_back("");  // an empty piece sends nothing
    std::vector<std::string_view> pieces(texts.begin(), texts.end());
    const std::string payload = joined(pieces);
    ASSERT_GT(payload.size(), 3'000'000u);

    TextFrame frame(pieces);
    expect_sent_whole(pair, socket, frame, payload, std::chrono::milliseconds(100));
    pair.expect_nothing_more();
}

// What another thread began, the link's task finishes: the frame arrives whole, once. Once the
// writer is shut, or its socket is gone, another thread writes nothing.
TEST(LinkSocketTest, AFrameBegunOffTheLoopIsFinishedOnIt) {
    Pair pair(true);
    const std::string payload(300'000, 'q');
    std::optional<LinkSocket> socket(std::in_place, std::move(pair.writer));
    auto writer = socket->off_loop_writer();
    EXPECT_EQ(socket->off_loop_writer(), writer);

    TextFrame frame(payload);
    bool open = false;
    std::thread([&] { open = writer->write_now(frame); }).join();
    EXPECT_TRUE(open);
    EXPECT_FALSE(frame.sent());  // more than the socket holds

    expect_sent_whole(pair, *socket, frame, payload);

    TextFrame late(std::string("late"));
    socket.reset();
    EXPECT_FALSE(writer->write_now(late));
    EXPECT_FALSE(late.sent());
    char more = 0;
    error_code ec;
    pair.reader.read_some(asio::buffer(&more, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);  // the socket closed with nothing after the frame

    Pair other;
    LinkSocket open_socket(std::move(other.writer));
    auto shut = open_socket.off_loop_writer();
    shut->shut();
    EXPECT_FALSE(shut->write_now(late));
    other.expect_nothing_more();
}

}  // namespace
