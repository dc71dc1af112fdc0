/*
 * Checks a signed order to move a kiosk: the signature first, then the parsed order's kiosk and
 * device key against this machine's.
 */
#include "hv/release/move_order.hpp"

#include <fmt/format.h>

#include "hv/proto/labels.hpp"
#include "hv/release/verify.hpp"

namespace hv::release {

// The label in front ties the signature to this purpose: a signature over the bare order text does
// not verify.
Bytes server_move_message(std::string_view order) {
    constexpr auto label = proto::labels::server_move_tag;
    Bytes out;
    out.reserve(label.size() + order.size());
    out.insert(out.end(), label.begin(), label.end());
    out.insert(out.end(), order.begin(), order.end());
    return out;
}

Result<MoveOrder> verify_signed_move(const SignedMove& move, std::span<const std::uint8_t, 32> key,
                                     const proto::KioskId& kiosk, const proto::DevicePublicKey& device) {
    // Verified over the order text exactly as received, before parsing; re-encoding it could
    // change bytes and break a good signature.
    if (!verify_signature(key, server_move_message(move.order), move.signature))
        return fail("서명이 맞지 않는다. 이 런처가 믿는 열쇠로 서명한 명령이 아니다");
    auto order = parse_move_order(move.order);
    if (!order) return fail("명령을 해석할 수 없다: " + order.error().text());
    if (order->kiosk != kiosk)
        return fail(fmt::format("{} 에 내린 명령이다. 이 기기({})의 것이 아니다", order->kiosk.str(), kiosk.str()));
    // A matching kiosk id is not enough; the order must also name this device's key.
    if (order->device != device)
        return fail(fmt::format("다른 기기 키({})에 내린 명령이다. 이 기기의 키는 {} 다",
                                proto::key_fingerprint(order->device).str(), proto::key_fingerprint(device).str()));
    return std::move(*order);
}

}  // namespace hv::release
