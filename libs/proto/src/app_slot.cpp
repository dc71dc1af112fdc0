/*
 * Gives the display text of an app slot, falling back to "?" for other alternatives.
 */
#include "hv/proto/app_slot.hpp"

namespace hv::proto {

std::string app_slot_text(const AppSlot& slot) {
    if (std::holds_alternative<AppSlotBundled>(slot)) return "내장";
    if (const auto* release = std::get_if<AppSlotRelease>(&slot)) return release->version.str();
    return "?";
}

}  // namespace hv::proto
