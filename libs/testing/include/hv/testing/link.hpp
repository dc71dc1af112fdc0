#pragma once
// One client link as the scripted peers use it: opened through the links' own client transport,
// read by one reader at a time, written through a queue so that frames sent from several
// tasks never overlap. Everything runs on the executor the link was made on.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "hv/error.hpp"
#include "hv/net/client.hpp"

namespace hv::testing {

class Link : public std::enable_shared_from_this<Link> {
public:
    explicit Link(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    const boost::asio::any_io_executor& executor() const { return executor_; }

    // Opens the link; to be awaited on the link's executor.
    boost::asio::awaitable<Result<void>> open(std::string url, net::ConnectOptions options = {});
    bool is_open() const { return ws_.has_value(); }

    // The next message, text or binary; an error once the link has ended.
    struct Message {
        boost::system::error_code ec;
        std::string data;
        bool text = true;
    };
    boost::asio::awaitable<Message> read();

    // Writes one message now; for a peer that never has two writes under way.
    boost::asio::awaitable<boost::system::error_code> write(std::string data, bool text = true);
    // Queues a message; it is written after every message queued before it.
    void send(std::string data, bool text = true);
    // Ends the TCP connection without a close frame.
    void drop();

    // For the frames a real peer never sends; only from the link's executor.
    net::ClientStream& stream() { return *ws_; }

private:
    boost::asio::awaitable<void> drain();

    boost::asio::any_io_executor executor_;
    std::optional<net::ClientStream> ws_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::pair<std::string, bool>> queue_;
    bool writing_ = false;
};

}  // namespace hv::testing
