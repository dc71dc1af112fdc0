/*
 * Walks a fixed order of fallbacks and returns the first build that passes its check, with a note
 * on the stored builds passed over. An open trial either returns at once with its launch counted
 * in `slots`, or is reverted there so the walk goes on to current, previous and bundled. Both
 * paths change `slots`, so the caller has to save it.
 */
#include "hv/slots/choice.hpp"

#include <fmt/format.h>

#include "hv/slots/rules.hpp"

namespace hv::slots {

std::optional<std::string> slot_problem(const BarredVersions& barred, const ReleaseCheck& verify, const AppSlot& slot) {
    if (std::holds_alternative<AppSlotBundled>(slot)) return std::nullopt;
    const auto* r = std::get_if<AppSlotRelease>(&slot);
    if (!r) return "이 hv-boot 가 모르는 자리다";
    if (barred.contains(r->version.str())) return "이번 실행에서 거듭 바로 끝났다";
    return verify(r->version);
}

SlotChoice choose_slot(Slots& slots, const BarredVersions& barred, const ReleaseCheck& verify, std::int64_t now) {
    if (slots.trial) {
        std::string detail;
        // With a limit of 3, counts 0, 1 and 2 start the trial and leave 1, 2 and 3; the next call
        // finds 3 and reverts without asking the verifier.
        if (slots.trial->launches < trial_launch_limit) {
            auto problem = verify(slots.trial->version);
            if (!problem) {
                ++slots.trial->launches;
                return SlotChoice{AgentRole::Trial, AppSlot(AppSlotRelease{slots.trial->version}), std::nullopt};
            }
            // Only here is the verifier's text prefixed: it becomes the trial's recorded outcome.
            detail = fmt::format("서명과 파일 확인을 통과하지 못했다: {}", *problem);
        } else {
            detail = "확인하기 전에 3번 다시 켜졌다";
        }
        revert_trial(slots, std::move(detail), now);
    }
    auto problem = slot_problem(barred, verify, slots.current);
    if (!problem) return SlotChoice{AgentRole::Current, slots.current, std::nullopt};
    std::string note = fmt::format("쓰던 {} 을 띄우지 않았다: {}", proto::app_slot_text(slots.current), *problem);
    // A bundled previous needs no branch of its own: the last return yields the same build.
    if (slots.previous && std::holds_alternative<AppSlotRelease>(*slots.previous)) {
        auto previous_problem = slot_problem(barred, verify, *slots.previous);
        if (!previous_problem) return SlotChoice{AgentRole::Previous, *slots.previous, std::move(note)};
        note +=
            fmt::format(". 그 전의 {} 도 띄우지 않았다: {}", proto::app_slot_text(*slots.previous), *previous_problem);
    }
    return SlotChoice{AgentRole::Bundled, AppSlot(AppSlotBundled{}), std::move(note)};
}

}  // namespace hv::slots
