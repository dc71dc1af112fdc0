#pragma once
// The pages' view of the keys: which the assistant lacks, and the one key a page itself uses
// (the map widget's).
#include "hv/kiosk/command_table.hpp"

namespace hv::kiosk::ai {

// `ai_status` {"missing": ["anthropic"?, "openai"?], "ready"} and `kakao_map_key` (text or null).
void add_key_commands(CommandTable& table);

}  // namespace hv::kiosk::ai
