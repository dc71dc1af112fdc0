#pragma once
// Domain-separation labels hashed or signed in front of protocol bytes. Every program and
// test client of the system must use these same bytes: changing one breaks every kiosk's
// confirmation code or proof, so they are fixed here and nowhere else.
#include <string_view>

namespace hv::proto::labels {

// Hashed in front of a device key to derive its confirmation code.
inline constexpr std::string_view fingerprint_tag = "halvora-kiosk:device-key-fingerprint:v01";
// Heads the challenge message a kiosk signs with its device key.
inline constexpr std::string_view challenge_tag = "halvora-kiosk:device-challenge:v01";
// Heads the message a server-move order's signature covers, so a release signature (which
// carries no label) can never pass as a move order; one line ending in a line feed.
inline constexpr std::string_view server_move_tag = "halvora-kiosk:server-move:v01\n";

static_assert(fingerprint_tag.size() == 40);
static_assert(challenge_tag.size() == 34);
static_assert(fingerprint_tag != challenge_tag);
static_assert(server_move_tag.size() == 30 && server_move_tag.back() == '\n');

}  // namespace hv::proto::labels
