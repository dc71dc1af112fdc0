#pragma once
// The nearby tab's commands: the kiosk's own centre, the place search around it or around a
// point the page gives, and the pictures the application handed out.
#include "hv/kiosk/command_table.hpp"

namespace hv::kiosk::feeds {

// `kiosk_center`, `places_search` {query, lat?, lng?} and `remote_image` {url}.
void add_place_commands(CommandTable& table);

}  // namespace hv::kiosk::feeds
