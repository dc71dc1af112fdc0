/*
 * Carries a Slots record through a trial: a request either opens one or is recorded as refused,
 * and an open trial ends confirmed or reverted. The changes are made in place on the caller's
 * record, with the time passed in, and no file is touched. A reversion kept in last makes a later
 * request for that version need retry.
 */
#include "hv/slots/rules.hpp"

#include <fmt/format.h>

namespace hv::slots {
namespace {

std::optional<std::string> refusal_of(const Slots& slots, const TryRequest& request) {
    if (slots.trial) return fmt::format("{} 을 시험하는 중이다", slots.trial->version.str());
    if (const auto* release = std::get_if<AppSlotRelease>(&slots.current))
        if (release->version == request.version) return "이미 쓰고 있는 버전이다";
    // Just the latest outcome counts, so a reversion stops blocking once another trial's outcome
    // replaces it.
    if (!request.retry && slots.last && slots.last->version == request.version &&
        slots.last->result == TrialResult::Reverted)
        return "시험했다가 되돌린 버전이다. 다시 시험하려면 retry 를 준다";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_try_request(Slots& slots, const TryRequest& request, std::int64_t now) {
    auto refusal = refusal_of(slots, request);
    if (refusal) {
        slots.refused = Refusal{request.version, *refusal, now};
        return refusal;
    }
    slots.trial = Trial{request.version, 0};
    slots.refused.reset();
    return std::nullopt;
}

bool confirm_trial(Slots& slots, const ReleaseVersion& confirmed, std::int64_t now) {
    if (!slots.trial || slots.trial->version != confirmed) return false;
    const ReleaseVersion version = confirmed;  // may be the trial's own, reset below
    slots.previous = std::move(slots.current);
    slots.current = AppSlot(AppSlotRelease{version});
    slots.trial.reset();
    slots.last = Outcome{version, TrialResult::Confirmed, std::nullopt, now};
    return true;
}

void revert_trial(Slots& slots, std::string detail, std::int64_t now) {
    if (!slots.trial) return;
    // Must come before the reset, which destroys the version copied here.
    slots.last = Outcome{slots.trial->version, TrialResult::Reverted, std::move(detail), now};
    slots.trial.reset();
}

}  // namespace hv::slots
