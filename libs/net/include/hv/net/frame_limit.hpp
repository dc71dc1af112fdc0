#pragma once
// The size limits of both links and the frame-size guard the WebSocket layer lacks.
#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>

namespace hv::net {

inline constexpr std::size_t link_max_message = 64 * 1024 * 1024;
inline constexpr std::size_t link_max_frame = 16 * 1024 * 1024;

// Follows the frame headers of what the peer sends and refuses a frame whose payload is
// longer than the limit as soon as its header arrives. The WebSocket layer itself only bounds
// whole messages.
class FrameLimit {
public:
    explicit FrameLimit(std::uint64_t max_payload) : max_(max_payload) {}
    // False from the first frame over the limit on.
    bool feed(const std::uint8_t* data, std::size_t n);
    // Frames whose first byte has come, and whether the last of them is still coming.
    std::uint64_t frames_begun() const { return begun_; }
    bool within_frame() const { return phase_ != Phase::first; }

private:
    enum class Phase : std::uint8_t { first, second, length, mask, payload };
    void length_known();
    void payload_next();
    std::uint64_t max_;
    std::uint64_t left_ = 0;  // bytes of the current phase still to come
    std::uint64_t length_ = 0;
    bool masked_ = false;
    bool failed_ = false;
    Phase phase_ = Phase::first;
    std::uint64_t begun_ = 0;
};

// Hands the first `n` bytes of a buffer sequence, as a read filled them, to `feed` piece by
// piece; false as soon as `feed` refuses one.
template <class MutableBuffers, class Feed>
bool feed_read_bytes(const MutableBuffers& buffers, std::size_t n, Feed&& feed) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b(*it);
        std::size_t take = b.size() < n ? b.size() : n;
        if (!feed(static_cast<const std::uint8_t*>(b.data()), take)) return false;
        n -= take;
    }
    return true;
}

}  // namespace hv::net
