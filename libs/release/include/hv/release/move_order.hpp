#pragma once
// Signed server-move orders: the only way a kiosk is moved to another fleet server and
// release store. The order text is carried and stored exactly as signed, and the signed
// message is always rebuilt from that text, never from a decoded order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hv/error.hpp"
#include "hv/hex.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"

namespace hv::release {

struct SignedMove {
    std::string order;      // the MoveOrder's JSON text, exactly as signed
    std::string signature;  // 128 hex digits over server_move_message(order)
    bool operator==(const SignedMove&) const = default;
};
HV_RECORD(SignedMove, "SignedMove", HV_FIELD(order), HV_FIELD(signature));

struct MoveOrder {
    proto::KioskId kiosk;
    proto::DevicePublicKey device;
    std::string server;                   // checked by the caller, not here
    std::optional<std::string> releases;  // none: the store in force stays
    std::int64_t issued_at = 0;           // ms since 1970
    std::int64_t expires_at = 0;
    bool operator==(const MoveOrder&) const = default;
};

// The server-move label (30 bytes, ending in a line feed) followed by the order text.
Bytes server_move_message(std::string_view order);

// One JSON value with only white space after it; `releases` may be absent or null.
Result<MoveOrder> parse_move_order(std::string_view text);
// Compact, members in declaration order, `releases` left out when none.
std::string write_move_order(const MoveOrder& order);
Result<SignedMove> parse_signed_move(std::string_view text);
std::string write_signed_move(const SignedMove& move);

// Signature, then reading, then the kiosk ID, then the device key; the first failure's text
// is the error. No clock is looked at: the caller checks issue and expiry times.
Result<MoveOrder> verify_signed_move(const SignedMove& move, std::span<const std::uint8_t, 32> key,
                                     const proto::KioskId& kiosk, const proto::DevicePublicKey& device);

}  // namespace hv::release
