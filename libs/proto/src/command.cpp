/*
 * Reads a move order from JSON under the decoder's default options.
 */
#include "hv/proto/command.hpp"

namespace hv::proto {

Result<MoveOrder> parse_move_order(std::string_view text) { return json::decode<MoveOrder>(text); }

}  // namespace hv::proto
