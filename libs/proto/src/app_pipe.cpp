/*
 * Converts the app pipe's down and up messages to JSON text and back, with the same nesting limit
 * of 128 for reading in either direction.
 */
#include "hv/proto/app_pipe.hpp"

namespace hv::proto {
namespace {

constexpr json::ParseOptions pipe_options{.max_depth = 128};

}  // namespace

std::string encode_app_down(const AppDown& message) { return json::encode(message); }
std::string encode_app_up(const AppUp& message) { return json::encode(message); }

Result<AppUp> read_app_up_text(std::string_view text) { return json::decode<AppUp>(text, pipe_options); }
Result<AppDown> read_app_down_text(std::string_view text) { return json::decode<AppDown>(text, pipe_options); }

}  // namespace hv::proto
