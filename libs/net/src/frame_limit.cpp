/*
 * Follows WebSocket frame headers through a byte stream and fails as soon as one declares a
 * payload over max_, before that payload arrives. The phase and its counters live between calls to
 * feed, so a header may be split at any byte, but the pieces must come in stream order. Once
 * failed, it stays failed.
 */
#include "hv/net/frame_limit.hpp"

#include <algorithm>

namespace hv::net {

bool FrameLimit::feed(const std::uint8_t* data, std::size_t n) {
    std::size_t i = 0;
    while (!failed_ && i < n) {
        switch (phase_) {
            case Phase::first:
                ++i;
                ++begun_;
                phase_ = Phase::second;
                break;
            case Phase::second: {
                std::uint8_t b = data[i++];
                masked_ = (b & 0x80) != 0;
                std::uint8_t len = b & 0x7f;
                if (len >= 126) {
                    length_ = 0;
                    left_ = len == 126 ? 2 : 8;
                    phase_ = Phase::length;
                } else {
                    length_ = len;
                    length_known();
                }
                break;
            }
            case Phase::length:
                // The length comes high byte first: 0x01 then 0x00 gives 256.
                length_ = length_ << 8 | data[i++];
                if (--left_ == 0) length_known();
                break;
            case Phase::mask:
                ++i;
                if (--left_ == 0) payload_next();
                break;
            case Phase::payload: {
                // Payload is skipped in one step, up to the frame's end or the buffer's, whichever
                // is nearer.
                std::uint64_t skip = std::min<std::uint64_t>(left_, n - i);
                i += static_cast<std::size_t>(skip);
                left_ -= skip;
                if (left_ == 0) phase_ = Phase::first;
                break;
            }
        }
    }
    return !failed_;
}

void FrameLimit::length_known() {
    // A length equal to max_ passes.
    if (length_ > max_) {
        failed_ = true;
        return;
    }
    if (masked_) {
        left_ = 4;
        phase_ = Phase::mask;
    } else {
        payload_next();
    }
}

void FrameLimit::payload_next() {
    left_ = length_;
    phase_ = length_ > 0 ? Phase::payload : Phase::first;
}

}  // namespace hv::net
