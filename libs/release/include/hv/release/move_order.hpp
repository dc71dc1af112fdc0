#pragma once
// Signed server-move orders: the only way a kiosk is moved to another fleet server and
// release store. The records are the shared ones (SignedMove, MoveOrder in proto); the order
// text is carried exactly as signed, and the signed message is always rebuilt from that
// text, never from a decoded order.
#include <cstdint>
#include <span>
#include <string_view>

#include "hv/error.hpp"
#include "hv/hex.hpp"
#include "hv/proto/command.hpp"
#include "hv/proto/identity.hpp"

namespace hv::release {

using proto::MoveOrder;
using proto::parse_move_order;
using proto::SignedMove;

// The server-move label (30 bytes, ending in a line feed) followed by the order text.
Bytes server_move_message(std::string_view order);

// Signature, then reading, then the kiosk ID, then the device key; the first failure's text
// is the error. No clock is looked at: the caller checks issue and expiry times.
Result<MoveOrder> verify_signed_move(const SignedMove& move, std::span<const std::uint8_t, 32> key,
                                     const proto::KioskId& kiosk, const proto::DevicePublicKey& device);

}  // namespace hv::release
