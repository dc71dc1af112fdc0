#include "hv/release/answers.hpp"

#include "hv/proto/identity_json.hpp"

namespace hv::release {

// Read in the order of the text, as the tool's answer is read as it streams: an array form
// stops with "trailing characters" at its first element past the record's members.
Result<Packed> read_packed(std::string_view text) { return json::decode_strict<Packed>(text); }
Result<Signed> read_signed(std::string_view text) { return json::decode_strict<Signed>(text); }
Result<proto::MoveOrder> read_move_order(std::string_view text) { return json::decode_strict<proto::MoveOrder>(text); }

}  // namespace hv::release
