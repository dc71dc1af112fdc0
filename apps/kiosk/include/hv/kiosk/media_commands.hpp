#pragma once
// The media folder loaded into Shared at start, the pages' media commands, and the launcher
// link's handler of operators' media commands over the same state.
#include "hv/kiosk/command_table.hpp"
#include "hv/kiosk/launcher_link.hpp"
#include "hv/kiosk/shared.hpp"

namespace hv::kiosk::media {

// Loads the media folder (HV_MEDIA_DIR, else beside the application data folder) into
// `shared.media`; without either the catalogs stay empty, with a warning.
void load_media_at_start(Shared& shared);

// `media_catalog`, `current_sub_video` and `media_now`.
void add_media_commands(CommandTable& table);

// Operators' media commands carried out on the touch screen through the window `main`.
MediaHandler media_handler(Shared& shared);

}  // namespace hv::kiosk::media
