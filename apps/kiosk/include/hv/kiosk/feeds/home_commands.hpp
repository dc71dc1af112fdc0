#pragma once
// The home screen's commands: the headlines and the market figures, each served from its
// service's cache or fetched anew. Neither ever fails.
#include "hv/kiosk/command_table.hpp"

namespace hv::kiosk::feeds {

// `home_news` and `home_market`, without page arguments.
void add_home_commands(CommandTable& table);

}  // namespace hv::kiosk::feeds
