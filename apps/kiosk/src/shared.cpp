/*
 * Reads the place from the latest IoT authorisation; without a grant, or with a grant that has no
 * place, gives nullopt.
 */
#include "hv/kiosk/shared.hpp"

#include <variant>

namespace hv::kiosk {

std::optional<hv::json::OwnedValue> granted_place(Shared& shared) {
    const auto state = shared.iot_auth.subscribe().latest();
    const auto* granted = std::get_if<Granted>(&state);
    if (!granted || !granted->place) return std::nullopt;
    return *granted->place;
}

}  // namespace hv::kiosk
