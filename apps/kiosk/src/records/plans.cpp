#include "hv/kiosk/records/plans.hpp"

namespace hv::kiosk {

hv::json::OwnedValue write_planned(const Planned& plan) {
    // The plan's own members are texts and an object: always JSON.
    return *hv::json::OwnedValue::parse(hv::json::encode(plan));
}

void write_control_outcome(const ControlOutcome& outcome, std::string& out) { out += hv::json::encode(outcome); }

void write_media_action(const MediaAction& action, std::string& out) { out += hv::json::encode(action); }

}  // namespace hv::kiosk
