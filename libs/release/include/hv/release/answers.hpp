#pragma once
// The release packing tool's answers as the operators' tool reads them, and the order text
// inside a signed server move: one declaration each, written by the tool's stand-in and read
// here strictly. A reader takes one whole JSON text (white space around it), nested at most
// 128 levels; every failure names where reading stopped (" at line L column C"). A record may
// also come as an array of its members in order, but never with more elements than members.
#include <string>
#include <string_view>

#include "hv/error.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/command.hpp"

namespace hv::release {

// What `pack --json` answers.
struct Packed {
    std::string version;
    bool trusted = false;  // the kiosks' launchers trust the key that signed it
    friend bool operator==(const Packed&, const Packed&) = default;
};
HV_RECORD(Packed, "Packed", HV_FIELD(version), HV_FIELD(trusted));

// What `sign-move` answers; `signed_move` goes to the kiosk byte for byte.
struct Signed {
    proto::SignedMove signed_move;
    bool trusted = false;
    friend bool operator==(const Signed&, const Signed&) = default;
};
HV_RECORD(Signed, "Signed", HV_FIELD_AS("signed", signed_move), HV_FIELD(trusted));

Result<Packed> read_packed(std::string_view text);
Result<Signed> read_signed(std::string_view text);
// The order of a SignedMove: its form only (the kiosk ID and device key rules, 64-bit
// times); neither the signature nor what the order says is checked here.
Result<proto::MoveOrder> read_move_order(std::string_view text);

}  // namespace hv::release
