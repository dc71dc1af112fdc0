#pragma once
// The three changes a trial makes to the slots, in memory only; the caller saves the record
// and passes the time from now_ms.
#include <cstdint>
#include <optional>
#include <string>

#include "hv/slots/records.hpp"

namespace hv::slots {

// Opens the trial, or records the refusal in `refused` and returns its text.
std::optional<std::string> check_try_request(Slots& slots, const TryRequest& request, std::int64_t now);
// Makes the trial of `version` current; false (nothing changed) when that is not on trial.
bool confirm_trial(Slots& slots, const ReleaseVersion& version, std::int64_t now);
// Closes an open trial as reverted; the build that ran before it stays current.
void revert_trial(Slots& slots, std::string detail, std::int64_t now);

}  // namespace hv::slots
