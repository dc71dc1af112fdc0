#pragma once
// The two value rules the command line attaches to options: a span of time as operators type
// it ("90s", "30m", "2h", "1d"; a bare count is minutes) and the name of a kiosk log.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "hv/proto/command.hpp"

namespace hv::hvk {

// Whole seconds, at least 1, or the reason the text is refused.
std::expected<std::uint64_t, std::string> parse_span(std::string_view text);
// Exactly "launcher", "app", "agent" or "boot".
std::expected<proto::LogSource, std::string> parse_log_source(std::string_view text);

}  // namespace hv::hvk
