#pragma once
// One routine check's result: what is offered, why the rest is held back, and how many are
// switched off. The login keeps the last one, to log only when the place's routines change.
#include <cstdint>
#include <string>
#include <vector>

#include "hv/kiosk/records/routine_preview.hpp"

namespace hv::kiosk::iot {

struct RoutineList {
    std::vector<Routine> routines;  // offered, favourites first
    // One per withheld routine, "{label or name}: {problem}", in the order they were withheld.
    std::vector<std::string> problems;
    // The place's complete, unique manual routines that are switched off.
    std::uint64_t inactive = 0;
    // The same previews (numbers compared as doubles), problems and count.
    friend bool operator==(const RoutineList&, const RoutineList&) = default;
};

}  // namespace hv::kiosk::iot
