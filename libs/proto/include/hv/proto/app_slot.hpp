#pragma once
// One build of the kiosk application, the launcher or the session agent: the one installed
// with the kiosk software, or a release from the release store.
#include <string>
#include <variant>

#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"
#include "hv/proto/identity_json.hpp"

namespace hv::proto {

// The build installed with the kiosk software, not fetched from the release store.
struct AppSlotBundled {
    friend bool operator==(const AppSlotBundled&, const AppSlotBundled&) = default;
};
HV_VARIANT_RECORD(AppSlotBundled, "AppSlot::Bundled");

struct AppSlotRelease {
    ReleaseVersion version;
    friend bool operator==(const AppSlotRelease&, const AppSlotRelease&) = default;
};
HV_VARIANT_RECORD(AppSlotRelease, "AppSlot::Release", HV_FIELD(version));

struct AppSlot : std::variant<AppSlotBundled, AppSlotRelease, hv::json::Unknown> {
    using variant::variant;
};
HV_TAGGED(AppSlot, "AppSlot", "kind", hv::json::unit_alt<AppSlotBundled>("bundled"),
          hv::json::member_alt<AppSlotRelease>("release"), hv::json::unknown_alt());

// What people read for a slot: "내장", the release's version, or "?" for a slot this program
// does not know.
std::string app_slot_text(const AppSlot& slot);

}  // namespace hv::proto
