#include "hv/kiosk/shared.hpp"

#include <variant>

namespace hv::kiosk {

std::optional<hv::json::OwnedValue> granted_place(Shared& shared) {
    const iot::IotAuthState state = shared.iot_auth.subscribe().latest();
    if (const auto* granted = std::get_if<Granted>(&state)) return granted->place;
    return std::nullopt;
}

}  // namespace hv::kiosk
