#include "hv/kiosk/shared.hpp"

namespace hv::kiosk {

// Until the IoT authorisation publishes a grant in Shared there is none to read.
std::optional<hv::json::OwnedValue> granted_place(Shared&) { return std::nullopt; }

}  // namespace hv::kiosk
