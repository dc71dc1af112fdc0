/*
 * Appends the encoded action to `out`, keeping the text already there.
 */
#include "hv/kiosk/media/action.hpp"

namespace hv::kiosk::media {

void write_media_action(const MediaAction& action, std::string& out) { out += hv::json::encode(action); }

}  // namespace hv::kiosk::media
